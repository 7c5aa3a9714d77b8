// Companies and manager logins through the back-office data server.
#include "admin/company.h"
#include "runtime/base/PasswordHash.h"
#include "tests/admin/ManagerServerRig.h"

namespace {

using namespace adminrig;

using CompanyTest = ManagerServerTest;

std::string Result(const std::optional<testenv::TTextFrame>& F) { return F ? AsText(F->Heads, "result") : "<none>"; }

TEST_F(CompanyTest, AddEditDeleteAndList) {
  auto c = LoggedIn();
  EXPECT_EQ(Result(c->Call("EnterPriseAdd", {{"name", "Acme"}})), "成功");
  // Counter 1 stood at 10004 and is shared with the users.
  EXPECT_EQ(QueryText("select caption from company where companyid = 10005"), "Acme");
  EXPECT_NE(QueryText("select createdate from company where companyid = 10005"), "");
  // The counter row holds the last id given out: 10004 before the add, 10005 after it, the same as
  // the new company's id.
  EXPECT_EQ(QueryInt("select keyvalue from global_value where typeid = 1"), 10005);
  EXPECT_EQ(Result(c->Call("GetEnterPriseID")), "1,10005");

  EXPECT_EQ(Result(c->Call("EnterPriseEdit", {{"eid", 10005}, {"name", "陈氏 Acme"}})), "成功");
  // Editing an unknown id fails and must not create a row: the count stays at 2, company 1 and the
  // added one.
  EXPECT_EQ(Result(c->Call("EnterPriseEdit", {{"eid", 424242}, {"name", "Ghost"}})), "失败");
  EXPECT_EQ(QueryInt("select count(*) from company"), 2);

  auto one = c->Call("GetEnterPriseInfo", {{"eid", 10005}});
  ASSERT_TRUE(one);
  EXPECT_EQ(ResponseNo(one), 200);
  EXPECT_EQ(one->Body, R"({"company":[{"id":10005,"cn":"\u9648\u6c0f Acme"}]})");
  // Company id 0 asks for every company instead of one.
  auto all = c->Call("GetEnterPriseInfo", {{"eid", 0}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Body, R"({"company":[{"id":1,"cn":"Kelvra Test Co"},{"id":10005,"cn":"\u9648\u6c0f Acme"}]})");

  EXPECT_EQ(Result(c->Call("EnterPriseDelete", {{"eid", 10005}})), "成功");
  // Deleting is repeatable: a second delete of the same id still reports success, unlike an edit
  // of an id that does not exist.
  EXPECT_EQ(Result(c->Call("EnterPriseDelete", {{"eid", 10005}})), "成功");
  EXPECT_EQ(Result(c->Call("GetEnterPriseID")), "1");
  // Company 1 is removed directly in the database to reach the empty list, which is answered with
  // an empty result and not with an error.
  DbQryPool().Pop()->ExecSQL("delete from company");
  EXPECT_EQ(Result(c->Call("GetEnterPriseID")), "");
}

TEST_F(CompanyTest, AddFailsCleanlyWhenNoIdCanBeTaken) {
  auto c = LoggedIn();
  // Without its counter row no new id can be drawn. The add must then report that and leave the
  // company table with its single row.
  DbQryPool().Pop()->ExecSQL("delete from global_value where typeid = 1");
  EXPECT_EQ(Result(c->Call("EnterPriseAdd", {{"name", "Acme"}})), admin::kGetIDFailed);
  EXPECT_EQ(QueryInt("select count(*) from company"), 1);
}

std::string StoredPassword() { return QueryText("select password from manager_user where logname = 'admin'"); }

std::string PasswordChange(const std::string& Old, const std::string& New) {
  return JsonToText({{"username", "admin"}, {"eid", 1}, {"oldps", Old}, {"newps", New}});
}

TEST_F(CompanyTest, PasswordChangeStoresASaltedDigestAndOnlyTheNewPasswordLogsIn) {
  auto c = LoggedIn();
  // The connection logged in before the change stays usable afterwards: the second change below
  // goes through the same one.
  auto f = c->Call("SetManagerPassWord", {{"json", PasswordChange("admin-pw", "n3w-Pass")}});
  ASSERT_TRUE(f);
  EXPECT_EQ(Result(f), "成功");
  const std::string stored = StoredPassword();
  // The stored text names its method and round count ahead of the digest, so VerifyStoredPassword
  // needs nothing but this text and the candidate password.
  EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$100000$")) << stored;
  EXPECT_TRUE(VerifyStoredPassword(stored, "n3w-Pass"));

  // Refused are the old password, another letter case and a trailing blank. Each attempt opens its
  // own connection, so a refused login cannot disturb the session in c.
  for (const char* wrong : {"admin-pw", "N3W-PASS", "n3w-Pass "}) EXPECT_FALSE(Connect()->LogIn("admin", wrong)) << wrong;
  EXPECT_TRUE(Connect()->LogIn("admin", "n3w-Pass"));
  // The digest is checked as the old password of the next change.
  EXPECT_EQ(Result(c->Call("SetManagerPassWord", {{"json", PasswordChange("n3w-Pass", "third")}})), "成功");
  EXPECT_NE(StoredPassword(), stored);
  EXPECT_TRUE(Connect()->LogIn("admin", "third"));
}

TEST_F(CompanyTest, PasswordChangeRefusals) {
  auto c = LoggedIn();
  // A wrong password, a user name in another case and a wrong company all get the same answer, so
  // it does not tell which part failed. An empty or absent new password and a text that is no JSON
  // object get the general failure instead.
  struct Case {
    std::string json;
    std::string answer;
  } cases[] = {
      {PasswordChange("ADMIN-PW", "x"), "旧密码输入错误！"},
      {PasswordChange("admin-pw ", "x"), "旧密码输入错误！"},
      {JsonToText({{"username", "Admin"}, {"eid", 1}, {"oldps", "admin-pw"}, {"newps", "x"}}), "旧密码输入错误！"},
      {JsonToText({{"username", "admin"}, {"eid", 2}, {"oldps", "admin-pw"}, {"newps", "x"}}), "旧密码输入错误！"},
      {PasswordChange("admin-pw", ""), "失败"},
      {JsonToText({{"username", "admin"}, {"eid", 1}, {"oldps", "admin-pw"}}), "失败"},
      {"", "失败"},
      {"not json", "失败"},
      {"[1,2]", "失败"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Result(c->Call("SetManagerPassWord", {{"json", k.json}})), k.answer) << k.json;
    // The row still holds the clear text it started with, so a refused change neither replaces the
    // password nor turns it into a digest.
    EXPECT_EQ(StoredPassword(), "admin-pw") << k.json;
  }
}

// A row written before passwords were digested still logs in, byte for byte.
TEST_F(CompanyTest, LegacyClearTextRowLogsInExactly) {
  // The password has capitals and a trailing blank on purpose: a comparison in SQL under a
  // case-blind, blank-padding collation would accept the variants tried below.
  DbQryPool().Pop()->ExecSQL("insert into manager_user (logname, password, companyid) values ('ops', 'Ops Pw ', 1)");
  EXPECT_TRUE(Connect()->LogIn("ops", "Ops Pw "));
  for (const char* wrong : {"Ops Pw", "ops pw ", "OPS PW "}) EXPECT_FALSE(Connect()->LogIn("ops", wrong)) << wrong;
}

// Neither a password, its cipher text nor a message-account password reaches the log; the
// manager's writes do, with the name.
TEST_F(CompanyTest, LogHoldsWritesWithTheManagerButNoPassword) {
  auto c = LoggedIn();
  // A failed login comes first, so that a log line quoting the rejected password would be found
  // below.
  EXPECT_FALSE(Connect()->LogIn("admin", "Wrong-Secret"));
  EXPECT_EQ(Result(c->Call("SetManagerPassWord", {{"json", PasswordChange("admin-pw", "Fresh-Secret")}})), "成功");
  // The answer is not checked; the call is here for what it leaves in the log.
  c->Call("DisposePubFun",
          {{"request", JsonToText({{"cmd", "MsnPost"}, {"userid", "7700009"}, {"msncode", "c"}, {"msnps", "Msn-Secret"}})}});
  c->Call("EnterPriseEdit", {{"eid", 1}, {"name", "Renamed"}, {"ps", "UHMtU2VjcmV0"}});
  const std::string log = LogText();
  // Passwords are searched for both in clear and as Cipher gives them, and "pbkdf2" catches a
  // logged digest. On a hit the whole log is printed.
  for (const std::string& secret :
       {std::string("admin-pw"), Cipher("admin-pw"), std::string("Wrong-Secret"), Cipher("Wrong-Secret"),
        std::string("Fresh-Secret"), std::string("Msn-Secret"), std::string("UHMtU2VjcmV0"), std::string("pbkdf2")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  for (const char* cmd : {"SetManagerPassWord", "DisposePubFun", "EnterPriseEdit"})
    EXPECT_NE(log.find(std::string("manager \"admin\" ran ") + cmd), std::string::npos) << cmd << "\n" << log;
  EXPECT_NE(log.find("manager \"admin\" logged in"), std::string::npos);
}

}  // namespace
