// Validations from many threads while the user cache is reloaded: a load is built aside and
// swapped in, so every right digest is accepted, also in mode 2 where nothing stands behind the
// cache.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "tests/library/TolvexLibrary.h"
#include "tests/support/TestDatabase.h"

namespace {

// Each mode runs 8 x 200 = 1600 validations against 20 reloads.
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 200;
constexpr int kRefreshes = 20;
constexpr const char* kChallenge = "{9D8C7B6A-5F4E-4D3C-8B2A-1F0E9D8C7B6A}";

TEST(ValidateUserConcurrency, RefreshesNeverTurnARightDigestAway) {
  KELVRA_REQUIRE_DB();
  testenv::TestDatabase db(false);
  db.ExecScript(
      "insert into employee (userid, username, password, realname) values "
      "(301, 'u1', 'p1', 'U1'), (302, 'u2', 'p2', 'U2');"
      "insert into deptemp (deptid, userid, companyid) values ('D1', 301, 1), ('D1', 302, 1)");
  TolvexLibrary lib("validate-mt", db.IniPath());

  std::vector<std::string> requests;
  for (int u : {1, 2}) {
    std::string n = std::to_string(u);
    // The digest covers password plus challenge, "p1" and kChallenge for user u1, and stays valid
    // for every call because the challenge is fixed.
    TJson r = {{"username", "u" + n}, {"companyid", "1"}, {"password", StringMd5("p" + n + kChallenge)},
               {"challengecode", kChallenge}};
    requests.push_back(JsonToText(r));
  }

  // In mode 1 the database could hide a gap in the cache. Mode 2 has no such fallback and shows
  // it.
  for (int mode : {1, 2}) {
    lib.SetConfig("LoginMode", "ValidateMode", mode);
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. The rest is shared by
      // reference and outlives the threads through the join below.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCallsPerThread; ++i) {
          // Neighbouring threads start with different users: thread 0 begins with u1, thread 1
          // with u2, and both then alternate.
          const std::string& req = requests[static_cast<size_t>((t + i) % 2)];
          auto answer = lib.Take(lib.ValidateUserEx(req.c_str(), TolvexCallKey::ValidateUserEx));
          auto json = GetSuperObject(answer.value_or(""));
          // No answer, an answer that is not JSON and one without a positive user id all count as
          // refused.
          if (!json || AsInteger(*json, "userid", 0) <= 0) refused++;
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kRefreshes; ++i) lib.RefreshUserCache(TolvexCallKey::RefreshUserCache);
    });
    // Joining first makes the count final and keeps the next mode's setting from changing under
    // running calls.
    for (auto& th : threads) th.join();
    EXPECT_EQ(refused.load(), 0) << "mode " << mode;
  }
}

}  // namespace
