// Two recipients confirming the same messages at the same moment, on two connections.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

#include "runtime/base/SuperObjectEx.h"
#include "runtime/db/DbQuery.h"
#include "tests/library/TolvexLibrary.h"
#include "tests/support/TestDatabase.h"

namespace {

// Whether the two confirms really overlap depends on timing, so the race is run 20 times. The
// round number in each id, as in "r3-17", keeps the rounds apart.
constexpr int kRounds = 20;
constexpr int kMessages = 50;

TEST(OfflineMessageConcurrency, TheLastTwoConfirmsLeaveNothingBehind) {
  KELVRA_REQUIRE_DB();
  testenv::TestDatabase db(false);
  TolvexLibrary lib("offline-race", db.IniPath());
  auto con = db.Connect();
  TDbQuery q(con.get());
  auto count = [&](const char* sql) {
    q.Open(sql);
    return q.Fields(0).AsInt64();
  };

  for (int round = 0; round < kRounds; ++round) {
    std::string contents = "insert into offlinemessage_content (msgid, content, createtime, orderid) values ";
    std::string relations = "insert into offlinemessage_relation (msgid, userid, flag) values ";
    TJson ids = EmptySuperArray();
    for (int i = 0; i < kMessages; ++i) {
      std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
      contents += (i ? ",('" : "('") + id + "','c','2025-01-01 10:00:00'," + std::to_string(i) + ")";
      // Users 1 and 2 both receive each message, so whichever confirm finishes second has to
      // remove the content.
      relations += (i ? ",('" : "('") + id + "',1,0),('" + id + "',2,0)";
      ids.push_back(id);
    }
    db.ExecScript(contents + ";" + relations);

    // Each thread builds its request text before it waits here, so the two library calls start
    // close together. A latch cannot be reset, so each round makes a new one.
    std::latch start(2);
    auto confirm = [&](int userid) {
      const std::string text = JsonToText(TJson{{"userid", userid}, {"msgid", ids}});
      start.arrive_and_wait();
      lib.OfflineMessageConfirm(text.c_str(), TolvexCallKey::OfflineMessageConfirm);
    };
    std::thread first(confirm, 1), second(confirm, 2);
    first.join();
    second.join();
    ASSERT_EQ(count("select count(*) from offlinemessage_relation"), 0) << "round " << round;
    // If each confirm still saw the other's row and left the content for it, the relations would
    // be gone and this count would not be 0.
    ASSERT_EQ(count("select count(*) from offlinemessage_content"), 0) << "round " << round;
  }
}

}  // namespace
