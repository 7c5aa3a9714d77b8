// Two processes sharing data/ share the spool folder: kept records are stored once, whichever
// replays them, while both keep adding.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/OfflineSpool.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestEnv.h"

namespace {

constexpr int kRecordsEach = 200;

TEST(OfflineSpoolSharing, TwoSpoolsOnOneFolderStoreEveryRecordOnce) {
  SysLog().SetBaseDir(testenv::MakeTempDir("offline-spool-mt-log"));
  SysLog().SetConsoleEcho(false);
  const std::string folder = testenv::MakeTempDir("offline-spool-mt") + "/OfflineSpool/";

  std::mutex lock;
  std::map<std::string, int> stored;
  std::atomic<bool> away{true};
  // The shared database: stores a message id once, refuses it after (as the store does).
  auto store = [&](const std::string& record) {
    if (away) return offline::TStoreOutcome::Unavailable;
    std::lock_guard<std::mutex> g(lock);
    return ++stored[record] == 1 ? offline::TStoreOutcome::Stored : offline::TStoreOutcome::Duplicate;
  };
  auto maxBytes = [] { return int64_t{1} << 30; };
  offline::TOfflineSpool a(folder, maxBytes, store, 5);
  offline::TOfflineSpool b(folder, maxBytes, store, 5);

  std::vector<std::thread> adders;
  for (offline::TOfflineSpool* spool : {&a, &b}) {
    const std::string who = spool == &a ? "a" : "b";
    adders.emplace_back([spool, who, &away] {
      for (int i = 0; i < kRecordsEach; ++i) {
        const std::string id = who + "-" + std::to_string(i);
        spool->Add("record " + id, id);
        if (i == kRecordsEach / 2) away = false;  // the database answers again half-way
      }
    });
  }
  for (auto& t : adders) t.join();
  ASSERT_TRUE([&] {
    for (int i = 0; i < 3000 && (a.Waiting() || b.Waiting()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !a.Waiting() && !b.Waiting();
  }());

  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(stored.size(), static_cast<size_t>(2 * kRecordsEach));
  for (const auto& [record, times] : stored) EXPECT_EQ(times, 1) << record;
  EXPECT_EQ(a.Count(), 0u);
}

}  // namespace
