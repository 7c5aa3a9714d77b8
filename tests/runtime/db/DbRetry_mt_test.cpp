// A real deadlock between two write transactions: the one the server picks as its victim is tried
// again whole, and both changes are made exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "runtime/db/DbRetry.h"
#include "tests/support/TestDatabase.h"

namespace {

TEST(DbRetryDeadlock, TheVictimRunsAgainAndBothCommitOnce) {
  KELVRA_REQUIRE_DB();
  auto& db = testenv::SharedTestDatabase();
  db.ExecScript("delete from global_value; insert into global_value (typeid, keyvalue) values (101, 0), (102, 0)");
  std::latch bothHoldOne(2);
  std::atomic<int> tries{0};
  // Each takes its first row, waits until the other holds its own, then wants the other's.
  auto crossing = [&](int First, int Second) {
    DbTransaction([&](TDbQuery& q) {
      const bool firstTry = tries.fetch_add(1) < 2;
      for (int type : {First, Second}) {
        q.SetSQL("update global_value set keyvalue = keyvalue + 1 where typeid = :t");
        q.ParamByName("t").SetInteger(type);
        q.ExecSQL();
        if (type == First && firstTry) bothHoldOne.arrive_and_wait();
      }
    });
  };
  std::thread a(crossing, 101, 102), b(crossing, 102, 101);
  a.join();
  b.join();
  EXPECT_EQ(tries.load(), 3) << "one victim, tried once more";
  auto con = db.Connect();
  TDbQuery q(con.get());
  q.Open("select group_concat(keyvalue order by typeid) from global_value");
  EXPECT_EQ(q.Fields(0).AsString(), "2,2");
}

}  // namespace
