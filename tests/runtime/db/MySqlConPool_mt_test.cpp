// Many threads sharing the query pool.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestEnv.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 40;

TEST(PoolThreads, QueriesFromManyThreadsShareFewConnections) {
  KELVRA_REQUIRE_DB();
  testenv::TestDatabase& db = testenv::SharedTestDatabase();
  SysLog().SetBaseDir(testenv::MakeTempDir("pool-mt-log"));
  SysLog().SetConsoleEcho(false);
  db.ExecScript("insert into company (companyid, caption) values (1, 'one'), (2, 'two')");

  std::atomic<int> failures{0};
  std::mutex idsLock;
  std::set<unsigned long> serverIds;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        try {
          // The query goes back to the pool at the end of each round, so a thread holds one at a
          // time.
          TPooledQuery q = DbQryPool().Pop();
          // Pop gives a query even when no connection could be had, so this comes before the first
          // use.
          if (!q->Connection()) {
            ++failures;
            continue;
          }
          {
            // Held just for the insert, so that the queries themselves still overlap.
            std::lock_guard<std::mutex> lock(idsLock);
            serverIds.insert(q->Connection()->ServerThreadId());
          }
          q->SetSQL("select caption from company where companyid = :id");
          // The id alternates by round: thread 0 asks for 1, then 2, so a row left from the round
          // before would be noticed.
          q->ParamByName("id").SetInteger((t + i) % 2 + 1);
          q->Open();
          if (q->Eof() || q->Fields(0).AsString() != ((t + i) % 2 ? "two" : "one")) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  // After the joins serverIds can be read without its lock.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Connections are reused: never more than one per thread.
  EXPECT_LE(serverIds.size(), static_cast<std::size_t>(kThreads));
  EXPECT_LE(DbConnectionPool().IdleCount(), static_cast<std::size_t>(kThreads));
  EXPECT_GE(DbConnectionPool().IdleCount(), 1u);
}

}  // namespace
