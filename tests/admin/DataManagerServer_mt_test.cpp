// The back-office data server over loopback: the login gate and its limits, the reply forms, a
// failing handler, and the id counters.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "admin/company.h"
#include "runtime/base/ZipStream.h"
#include "tests/admin/ManagerServerRig.h"

namespace {

using namespace adminrig;

using DataManagerServerTest = ManagerServerTest;

TEST_F(DataManagerServerTest, CommandsBeforeLogInAreRefusedAndNotRun) {
  auto c = Connect();
  for (const char* cmd : {"GetEnterPriseID", "EnterPriseAdd", "SetID", "NewPage"}) {
    auto f = c->Call(cmd, {{"name", "Sneaky"}, {"typeid", 3}, {"value", 99}, {"Request-Session", {{"s", 1}}}});
    ASSERT_TRUE(f) << cmd;
    EXPECT_EQ(ResponseNo(f), -1) << cmd;
    EXPECT_TRUE(f->Body.empty());
    EXPECT_EQ(f->Heads["Request-Session"], TJson({{"s", 1}}));
  }
  // The database shows that the refused handlers did not run: EnterPriseAdd would have left a
  // second company, and SetID could have moved the counter from 4.
  EXPECT_EQ(QueryInt("select count(*) from company"), 1);
  EXPECT_EQ(QueryInt("select keyvalue from global_value where typeid = 3"), 4);
}

// Letter case and trailing blanks count, in the password and in the login name.
TEST_F(DataManagerServerTest, WrongLogInsAreRefusedAndTheConnectionServesOn) {
  struct Case {
    const char* what;
    TJson heads;
  } cases[] = {
      {"wrong password", LogInHeads("admin", "nope")},
      {"other company", LogInHeads("admin", "admin-pw", 2)},
      {"upper-case password", LogInHeads("admin", "ADMIN-PW")},
      {"trailing blanks", LogInHeads("admin", "admin-pw  ")},
      {"upper-case name", LogInHeads("ADMIN", "admin-pw")},
      {"name with trailing blank", LogInHeads("admin ", "admin-pw")},
      {"cipher text that is no hex", {{"CompanyID", 1}, {"UserName", "admin"}, {"PassWord", "not hex!"}}},
      {"cipher text of a bad length", {{"CompanyID", 1}, {"UserName", "admin"}, {"PassWord", "ABCD"}}},
      {"no password", {{"CompanyID", 1}, {"UserName", "admin"}}},
  };
  for (const Case& k : cases) {
    // A new connection for each case keeps its failures from adding up towards the limit per
    // connection.
    auto c = Connect();
    EXPECT_EQ(ResponseNo(c->Call("LogIn", k.heads)), -1) << k.what;
    // The failed login must not have opened the gate, and the right login that follows must still
    // work on the same connection.
    EXPECT_EQ(ResponseNo(c->Call("GetEnterPriseID")), -1) << k.what;
    EXPECT_TRUE(c->LogIn()) << k.what;
    auto f = c->Call("GetEnterPriseID");
    ASSERT_TRUE(f) << k.what;
    EXPECT_EQ(f->Cmd, "GetEnterPriseID");
    EXPECT_EQ(f->Heads["result"], "1");
  }
}

TEST_F(DataManagerServerTest, FiveFailedLogInsCloseTheConnection) {
  auto c = Connect();
  // Starts at 1 and so stops one failure short of the limit; the next guess is the one that
  // reaches it.
  for (int i = 1; i < admin::TDataManagerServer::kMaxFailedLogIns; ++i)
    EXPECT_EQ(ResponseNo(c->Call("LogIn", LogInHeads("admin", "guess" + std::to_string(i)))), -1);
  // The last allowed failure is answered, then nothing more is read: not even a right password.
  c->Send("LogIn", LogInHeads("admin", "guess"));
  // Sent without waiting for the previous answer, so the right password may already be on its way
  // when the server stops reading.
  c->Send("LogIn", LogInHeads("admin", "admin-pw"));
  EXPECT_EQ(ResponseNo(c->Next()), -1);
  EXPECT_TRUE(c->WaitEof());
  // Nothing after the single refusal: the right password was not answered.
  EXPECT_TRUE(c->Pending().empty()) << c->Pending();
}

// Guesses sent side by side from one address: only the free failures get a password check, and a
// logged-in connection is served meanwhile.
TEST_F(DataManagerServerTest, SideBySideGuessesGetTheFreeChecksOnly) {
  auto served = LoggedIn();
  constexpr int kGuessers = 8;
  std::vector<std::unique_ptr<TClient>> guessers;
  for (int i = 0; i < kGuessers; ++i) guessers.push_back(Connect());
  // All guesses go out before any answer is read, so that they overlap at the server.
  for (int i = 0; i < kGuessers; ++i) guessers[i]->Send("LogIn", LogInHeads("admin", "guess" + std::to_string(i)));
  EXPECT_EQ(served->Call("GetEnterPriseID")->Heads["result"], "1");
  // The client sees the same -1 whether or not its password was checked, so the log has to tell
  // the two apart.
  for (auto& g : guessers) EXPECT_EQ(ResponseNo(g->Next()), -1);
  // The line of a checked failure may follow its answer.
  auto checked = [] {
    const std::string log = LogText();
    size_t n = 0;
    // The opening bracket belongs to the pattern: the line for a guess refused without a check is
    // worded differently and is not counted.
    for (size_t p = log.find("LogIn refused from 127.0.0.1 ("); p != std::string::npos;
         p = log.find("LogIn refused from 127.0.0.1 (", p + 1))
      ++n;
    return n;
  };
  const auto freeChecks = static_cast<size_t>(FServer->LogInThrottle().Settings().FreeFailures);
  // Waits for at least the expected number; the exact comparison that follows then catches a check
  // too many.
  WaitUntil([&] { return checked() >= freeChecks; });
  EXPECT_EQ(checked(), freeChecks) << LogText();
  EXPECT_NE(LogText().find("LogIn from 127.0.0.1 refused without a check"), std::string::npos);
}

TEST_F(DataManagerServerTest, TwentyRefusedCommandsBeforeLogInCloseTheConnection) {
  auto c = Connect();
  for (int i = 1; i < admin::TDataManagerServer::kMaxRefusedBeforeLogIn; ++i)
    EXPECT_EQ(ResponseNo(c->Call("GetEnterPriseID")), -1) << i;
  // The refusal that reaches the limit is still answered before the connection closes.
  EXPECT_EQ(ResponseNo(c->Call("GetEnterPriseID")), -1);
  EXPECT_TRUE(c->WaitEof());
  // A logged-in connection is never closed for that.
  auto d = LoggedIn();
  // Unknown commands get no answer, so none is read here, and the first packet to arrive belongs
  // to the call that follows.
  for (int i = 0; i < admin::TDataManagerServer::kMaxRefusedBeforeLogIn + 5; ++i) d->Send("NoSuchCommand", TJson::object());
  EXPECT_EQ(d->Call("GetEnterPriseID")->Heads["result"], "1");
}

TEST_F(DataManagerServerTest, UnknownOrWrongCaseCommandGetsNothingAndTheNextIsServed) {
  auto before = Connect();
  before->Send("login", LogInHeads("admin", "admin-pw"));
  // An unknown name is met with silence even before the login, where a known command would get -1.
  EXPECT_TRUE(before->Quiet());
  EXPECT_TRUE(before->LogIn());
  for (const char* cmd : {"getenterpriseid", "GETENTERPRISEID", "NoSuchCommand", "ViewList"}) {
    before->Send(cmd, TJson::object());
    EXPECT_TRUE(before->Quiet()) << cmd;
  }
  auto f = before->Call("GetEnterPriseID");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Heads["result"], "1");
}

TEST_F(DataManagerServerTest, LogInHoldsForItsConnectionOnly) {
  auto first = LoggedIn();
  auto second = Connect();
  // The second connection comes from the same client address, yet it is refused: the login belongs
  // to the connection.
  EXPECT_EQ(ResponseNo(second->Call("GetEnterPriseID")), -1);
  EXPECT_EQ(first->Call("GetEnterPriseID")->Heads["result"], "1");
}

TEST_F(DataManagerServerTest, ResponseCopiesTransactionHeadsOfARequestOnly) {
  auto c = Connect();
  TJson heads = LogInHeads("admin", "admin-pw");
  heads["Transaction-Type"] = "Request";
  heads["Transaction-Id"] = 7;
  heads["Request-Session"] = {{"IO", "x"}};
  auto f = c->Call("LogIn", heads);
  ASSERT_TRUE(f);
  // Comparing the whole heads also proves that the request's user name and password are not sent
  // back.
  EXPECT_EQ(f->Heads, TJson({{"Transaction-Id", 7}, {"Transaction-Type", "Response"}, {"ResponseNo", 200},
                             {"Request-Session", {{"IO", "x"}}}}));
  EXPECT_TRUE(f->Body.empty());
  // One request is typed "Response" and the other has no type. Neither gets transaction heads
  // back, not even the Transaction-Id of 8.
  for (TJson other : {TJson({{"Transaction-Type", "Response"}, {"Transaction-Id", 8}}), TJson::object()}) {
    other["eid"] = 424242;
    f = c->Call("GetEnterPriseInfo", other);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Heads, TJson({{"ResponseNo", 200}}));
  }
}

// packet back, new packet, body back and none; the stream form has a test of its own.
TEST_F(DataManagerServerTest, ReplyForms) {
  auto c = LoggedIn();
  auto pb = c->Call("EnterPriseEdit", {{"eid", 1}, {"name", "Renamed"}, {"extra", "kept"}}, "body bytes");
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->Cmd, "EnterPriseEdit");
  // Packet back: the request's own heads return with the result added, unknown ones included, and
  // the body comes back unchanged.
  EXPECT_EQ(pb->Heads, TJson({{"eid", 1}, {"name", "Renamed"}, {"extra", "kept"}, {"result", "成功"}}));
  EXPECT_EQ(pb->Body, "body bytes");

  auto number = c->Call("GetID", {{"typeid", 3}});
  ASSERT_TRUE(number);
  // The result is a JSON number here, while GetEnterPriseID gives its result as a string.
  EXPECT_EQ(number->Heads["result"], TJson(5));

  auto np = c->Call("SetManagerPassWord", {{"json", "not json"}, {"Request-Session", {{"k", 2}}}, {"more", 1}});
  ASSERT_TRUE(np);
  EXPECT_EQ(np->Cmd, "");
  // New packet: the command is empty and only the session is carried over, so "more" is gone.
  EXPECT_EQ(np->Heads, TJson({{"Request-Session", {{"k", 2}}}, {"result", "失败"}}));
  EXPECT_TRUE(np->Body.empty());

  auto bb = c->Call("NewPage", {{"companyid", 424243}});
  ASSERT_TRUE(bb);
  EXPECT_EQ(bb->Cmd, "NewPage");
  // Body back: the command name returns and the data is in the body, here an empty object.
  EXPECT_EQ(bb->Body, "{}");

  c->Send("PushDataToMap", TJson::object());
  EXPECT_TRUE(c->Quiet());
  // If PushDataToMap had been answered late, that packet would turn up here in place of this
  // result.
  EXPECT_EQ(c->Call("GetEnterPriseID")->Heads["result"], "1");
}

// Companies whose info stream is exactly Size bytes long.
void FillCompanies(size_t Size) {
  auto q = DbQryPool().Pop();
  q->ExecSQL("delete from company");
  for (int id = 1;; ++id) {
    size_t now = admin::TCompany().GetEnterPriseInfo(0).size();
    // With no rows the info is an empty string, not an empty list, so the first row also has to
    // pay for the 14 bytes of the wrapper.
    const size_t empty = now == 0 ? 14 : now;  // {"company":[]} grows by its items
    // The bare item is 15 bytes, plus the digits of the id, plus a comma from the second row on:
    // 16 for id 1, 17 for id 2.
    const size_t item = std::string(R"({"id":,"cn":""})").size() + std::to_string(id).size() + (now == 0 ? 0 : 1);
    ASSERT_LT(empty + item, Size);
    // For Size 1024 the room is 994, 777, 560, 343 and then 126. The first four rows take 200 each
    // and the fifth takes 126, which ends exactly on 1024.
    const size_t room = Size - empty - item;
    q->SetSQL("insert into company (companyid, caption) values (:id, :cn)");
    q->ParamByName("id").SetInteger(id);
    // The letter x needs no JSON escape, so each one adds exactly one byte.
    q->ParamByName("cn").SetString(std::string(std::min<size_t>(room, 200), 'x'));
    q->ExecSQL();
    if (room <= 200) break;
  }
  ASSERT_EQ(admin::TCompany().GetEnterPriseInfo(0).size(), Size);
}

TEST_F(DataManagerServerTest, StreamsGoOutPlainUpTo1024BytesAndZippedFrom1025) {
  auto c = LoggedIn();
  for (size_t size : {size_t(1024), size_t(1025)}) {
    FillCompanies(size);
    const std::string expected = admin::TCompany().GetEnterPriseInfo(0);
    auto f = c->Call("GetEnterPriseInfo", {{"eid", 0}});
    ASSERT_TRUE(f);
    EXPECT_EQ(ResponseNo(f), 200);
    if (size == 1024) {
      EXPECT_EQ(FindMember(f->Heads, "Content-Encoding"), nullptr);
      EXPECT_EQ(f->Body, expected);
    } else {
      EXPECT_EQ(f->Heads["Content-Encoding"], "ZIP");
      // A body that cannot be inflated becomes an empty string and fails the comparison.
      EXPECT_EQ(ZInflate(f->Body).value_or(""), expected);
    }
  }
}

// Before "LogIn" the heads and the body are small, and an idle connection goes.
TEST_F(DataManagerServerTest, LimitsBeforeLogIn) {
  // The pad alone is as long as the limit, so the JSON around it takes the heads past it. The body
  // is one byte over its own limit.
  const std::string bigHeads(admin::TDataManagerServer::kMaxHeadsBeforeLogIn, 'h');
  const std::string bigBody(admin::TDataManagerServer::kMaxBodyBeforeLogIn + 1, 'b');
  {
    auto c = Connect();
    c->Send("LogIn", {{"pad", bigHeads}});
    EXPECT_TRUE(c->WaitEof());
  }
  {
    auto c = Connect();
    c->Send("LogIn", LogInHeads("admin", "admin-pw"), bigBody);
    EXPECT_TRUE(c->WaitEof());
    // The login itself was right, so the missing answer shows that the body's size alone got the
    // connection closed.
    EXPECT_TRUE(c->Pending().empty());
  }
  {
    // The same after the login.
    auto c = LoggedIn();
    auto f = c->Call("EnterPriseEdit", {{"eid", 1}, {"name", "Big"}, {"pad", bigHeads}}, bigBody);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Heads["result"], "成功");
    EXPECT_EQ(f->Body.size(), bigBody.size());
  }
}

TEST_F(DataManagerServerTest, IdleConnectionsCloseBeforeLogInOnly) {
  // Set before either client connects, so both start under the short limit.
  FServer->SetLogInIdleTimeOut(1000);
  auto idle = Connect();
  auto logged = LoggedIn();
  EXPECT_TRUE(idle->WaitEof());
  // Well past the limit the logged-in one still serves.
  EXPECT_TRUE(logged->Quiet(3000));
  EXPECT_EQ(logged->Call("GetEnterPriseID")->Heads["result"], "1");
}

TEST_F(DataManagerServerTest, FailingHandlerIsLoggedAnsweredAndTheNextIsServed) {
  auto c = LoggedIn();
  auto q = DbQryPool().Pop();
  // Makes the handler's query fail for real. The name is put back before the first assertion, so a
  // failed one cannot leave the table away.
  q->ExecSQL("rename table company to company_away");
  auto f = c->Call("GetEnterPriseID", {{"Request-Session", "s"}});
  q->ExecSQL("rename table company_away to company");
  ASSERT_TRUE(f);
  // The same -1 as a refusal, with the session returned so that the client can match it to its
  // request.
  EXPECT_EQ(f->Heads, TJson({{"ResponseNo", -1}, {"Request-Session", "s"}}));
  EXPECT_NE(LogText().find("[DataManagerServer] SocketEvent Exception: "), std::string::npos) << LogText();
  EXPECT_EQ(c->Call("GetEnterPriseID")->Heads["result"], "1");
}

int64_t CallId(TClient& C, const char* Cmd, int32_t Type, int32_t Value = 0) {
  auto f = C.Call(Cmd, {{"typeid", Type}, {"value", Value}});
  // -999 stands for no answer or no number, which keeps it apart from the server's own -1.
  return f && f->Heads["result"].is_number_integer() ? f->Heads["result"].get<int64_t>() : -999;
}

TEST_F(DataManagerServerTest, CountersHandOutStoredIdsAndNeverGoBack) {
  auto c = LoggedIn();
  // The counter starts at 4; GetID raises it and returns the new value, which is also what is
  // stored.
  EXPECT_EQ(CallId(*c, "GetID", 3), 5);
  EXPECT_EQ(CallId(*c, "GetID", 3), 6);
  EXPECT_EQ(QueryInt("select keyvalue from global_value where typeid = 3"), 6);
  // Only the back office's own types.
  for (int32_t type : {9, 2, 0, -1}) {
    EXPECT_EQ(CallId(*c, "GetID", type), -1) << type;
    EXPECT_EQ(CallId(*c, "SetID", type, 500), -1) << type;
  }
  EXPECT_EQ(QueryInt("select keyvalue from global_value where typeid = 9"), 0);
  // SetID stores 100 but answers with the id after it, and the following GetID hands out that very
  // 101.
  EXPECT_EQ(CallId(*c, "SetID", 3, 100), 101);
  EXPECT_EQ(CallId(*c, "GetID", 3), 101);
  EXPECT_EQ(CallId(*c, "SetID", 3, 101), 102);  // unchanged counts as stored
  // 50 lies below the stored 101, so it is refused and the counter stays where it is.
  EXPECT_EQ(CallId(*c, "SetID", 3, 50), -1);
  EXPECT_EQ(QueryInt("select keyvalue from global_value where typeid = 3"), 101);
  // A missing row.
  DbQryPool().Pop()->ExecSQL("delete from global_value where typeid = 5");
  // A counter without a row is refused, not created, as the row count below confirms.
  EXPECT_EQ(CallId(*c, "GetID", 5), -1);
  EXPECT_EQ(CallId(*c, "SetID", 5, 10), -1);
  EXPECT_EQ(QueryInt("select count(*) from global_value where typeid = 5"), 0);
}

TEST_F(DataManagerServerTest, TwoConnectionsNeverGetTheSameId) {
  constexpr int kEach = 100;
  auto a = LoggedIn();
  auto b = LoggedIn();
  std::vector<int64_t> ids[2];
  // Each thread fills its own vector, and the results are read after the join, so no lock is
  // needed.
  std::thread ta([&] {
    for (int i = 0; i < kEach; ++i) ids[0].push_back(CallId(*a, "GetID", 1));
  });
  for (int i = 0; i < kEach; ++i) ids[1].push_back(CallId(*b, "GetID", 1));
  ta.join();
  std::set<int64_t> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  // 200 distinct ids between 10005 and 10204 leave no room for a duplicate or a gap. A failed call
  // would add a negative number and show up as the smallest.
  EXPECT_EQ(all.size(), 2u * kEach);
  EXPECT_EQ(*all.begin(), 10005);
  EXPECT_EQ(*all.rbegin(), 10004 + 2 * kEach);
}

}  // namespace
