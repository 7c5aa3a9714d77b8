// Many threads asking for ids of one type at once never get the same id twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "tests/library/TolvexLibrary.h"
#include "tests/support/TestDatabase.h"

namespace {

// Eight threads with 1000 calls each make 8000 ids, so a row that starts at 100 must end at 8100.
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 1000;

TEST(GlobalIDConcurrency, EightThreadsGetDistinctConsecutiveIds) {
  KELVRA_REQUIRE_DB();
  testenv::TestDatabase db(false);
  db.ExecScript("insert into global_value (typeid, keyvalue) values (30, 100)");
  TolvexLibrary lib("globalid-mt", db.IniPath());

  // The outer vector gets its full size before the threads start. Each thread then appends only to
  // its own element, so the test needs no lock.
  std::vector<std::vector<int32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) got[t].push_back(lib.GetGlobalID(30));
    });
  }
  for (auto& th : threads) th.join();

  std::set<int32_t> ids;
  for (const auto& part : got) ids.insert(part.begin(), part.end());
  // A set drops repeats, so 8000 entries between 101 and 8100 leave room for neither a duplicate
  // nor a gap.
  ASSERT_EQ(ids.size(), static_cast<size_t>(kThreads * kCallsPerThread));
  EXPECT_EQ(*ids.begin(), 101);
  EXPECT_EQ(*ids.rbegin(), 100 + kThreads * kCallsPerThread);
  // Each thread sees its own ids rising.
  for (const auto& part : got) EXPECT_TRUE(std::is_sorted(part.begin(), part.end()));

  auto con = db.Connect();
  TDbQuery q(con.get());
  q.Open("select keyvalue from global_value where typeid = 30");
  EXPECT_EQ(q.Fields(0).AsInt64(), 100 + kThreads * kCallsPerThread);
}

}  // namespace
