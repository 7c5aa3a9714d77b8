// Roles, rights, role assignments and role limits through the back-office data server.
#include <string>
#include <vector>

#include "common/common.h"
#include "runtime/base/ZipStream.h"
#include "tests/admin/ManagerServerRig.h"

namespace {

using namespace adminrig;

std::string Result(const std::optional<testenv::TTextFrame>& F) { return F ? AsText(F->Heads, "result") : "<none>"; }

// The body of a "Response", inflated when it came as "ZIP".
std::string Body(const std::optional<testenv::TTextFrame>& F) {
  // The two markers keep a missing frame and a body that does not inflate apart from a body that
  // is really empty, which some tests expect.
  if (!F) return "<none>";
  if (AsText(F->Heads, "Content-Encoding") == "ZIP") return ZInflate(F->Body).value_or("<bad zip>");
  return F->Body;
}

// Every row of the role tables, for comparing before and after a refused write.
std::string Snapshot() {
  // Fields end with a comma, rows with a semicolon, tables with a bar, so four empty tables read
  // "||||". The queries sort their rows, because without an order the database may return
  // unchanged rows in a different sequence and the comparison would fail for no reason.
  std::string all;
  auto q = DbQryPool().Pop();
  for (const char* sql :
       {"select roleid, caption, companyid, des from role order by roleid",
        "select roleid, rightid, companyid from role_right order by roleid, rightid, companyid",
        "select id, roleid, companyid, rvalue, type from role_limit order by id",
        "select userid, roleid, companyid from emp_role order by userid, roleid, companyid"}) {
    for (q->Open(sql); !q->Eof(); q->Next()) {
      for (std::size_t i = 0; i < q->FieldCount(); ++i) all += q->Fields(i).AsString() + ",";
      all += ";";
    }
    all += "|";
  }
  return all;
}

std::string EmpRoles(int Role) {
  // Looks at the role in all companies and keeps duplicates: a user assigned twice appears twice,
  // as in "10003,10003". The tests rely on that to tell the adding commands apart.
  auto q = DbQryPool().Pop();
  q->SetSQL("select userid from emp_role where roleid = :r order by userid");
  q->ParamByName("r").SetInteger(Role);
  std::string ids;
  for (q->Open(); !q->Eof(); q->Next()) ids += (ids.empty() ? "" : ",") + q->Fields(0).AsString();
  return ids;
}

TJson Users(std::initializer_list<int64_t> Ids) {
  TJson a = EmptySuperArray();
  for (int64_t id : Ids) a.push_back({{"u", id}});
  return a;
}

// Returns text because the request carries its JSON as a string in the "json" head. The company is
// fixed to 1. DTag matters for deletes (Tag 3), where 1 stands for this role and 2 for all roles
// of the user; the other tags are sent with 0.
std::string EmpRoleJson(int Tag, int Role, const TJson& UserList, int DTag = 0) {
  return JsonToText({{"tag", Tag}, {"roleid", Role}, {"companyid", 1}, {"dtag", DTag}, {"user", UserList}});
}

// The stream body of n users starting at First (ids only, the rest zero).
std::string UserStream(int32_t First, int Count) {
  // Ids run from First upwards without gaps, so (30000, 1001) ends at 31000. The records are
  // compressed as one block, the form setemp_roleStream expects in its body.
  std::vector<int32_t> ids;
  for (int i = 0; i < Count; ++i) ids.push_back(First + i);
  return ZCompress(UserIdRecsToBytes(ids));
}

// Gives every test empty role tables, a fixed set of rights and a logged-in client. Right 1 exists
// in both companies under different captions, so a query that forgets the company shows up in the
// answers.
class RoleTest : public ManagerServerTest {
 protected:
  void SetUp() override {
    ManagerServerTest::SetUp();
    // A skip in the base class only ends the base SetUp, so it has to be checked here before the
    // database is used.
    if (IsSkipped()) return;
    // The trigger goes first: one left over from an aborted run could refuse the deletes that
    // follow. The rights are chosen for the reading test: a caption with blanks around it, a null
    // description, and sort numbers that do not follow the ids.
    FDb->ExecScript(
        "drop trigger if exists role_test_refuse; create table if not exists role_test_seen (n int) engine=InnoDB;"
        " delete from role_test_seen; delete from rights; delete from role; delete from role_right;"
        " delete from role_limit; delete from emp_role;"
        " insert into rights (rightid, caption, companyid, des, sortnumber) values"
        " (1, 'Send files', 1, 'd1', 3), (2, ' Broadcast ', 1, 'd2', 1), (3, 'Meetings', 1, null, 2),"
        " (1, 'Other company', 2, '', 1)");
    FClient = LoggedIn();
  }
  void TearDown() override {
    // FDb can be null when SetUp was skipped. The trigger must not outlive the test, or it would
    // refuse writes of other tests on the same database.
    if (FDb) FDb->ExecScript("drop trigger if exists role_test_refuse");
    FClient.reset();
    ManagerServerTest::TearDown();
  }
  std::optional<testenv::TTextFrame> Call(const std::string& Cmd, const TJson& Heads, std::string_view Body = {}) {
    return FClient->Call(Cmd, Heads, Body);
  }
  std::string Json(const std::string& Cmd, const TJson& Value) { return Result(Call(Cmd, {{"json", JsonToText(Value)}})); }

  std::unique_ptr<TClient> FClient;
};

TEST_F(RoleTest, AddedRoleIsListedChangedAndListedForAllCompanies) {
  // The description is sent as " d " and listed below as "d", so surrounding blanks are trimmed on
  // the way. The session head must come back unchanged, whatever JSON it holds.
  auto add = Call("setrole", {{"json", JsonToText({{"tag", 1}, {"caption", "销售"}, {"companyid", 1}, {"des", " d "}})},
                              {"Request-Session", {{"s", 9}}}});
  ASSERT_TRUE(add);
  EXPECT_EQ(add->Cmd, "");
  EXPECT_EQ(add->Heads["Request-Session"], TJson({{"s", 9}}));
  EXPECT_EQ(Result(add), "1") << "the role counter stood at 0";
  // The company id is accepted as text as well as a number. The id 2 shows that both companies
  // draw role ids from one counter.
  EXPECT_EQ(Json("setrole", {{"tag", 1}, {"caption", "Other"}, {"companyid", "2"}}), "2");

  auto list = Call("getrole", {{"id", "1"}});
  EXPECT_EQ(ResponseNo(list), 200);
  EXPECT_EQ(Body(list), R"({"roles":[{"roleid":"1","caption":"\u9500\u552e","companyid":"1","des":"d"}]})");
  EXPECT_EQ(Json("setrole", {{"tag", 2}, {"roleid", 1}, {"companyid", 1}, {"caption", "Sales"}, {"des", "x"}}), "成功");
  // An id of 0 lists the roles of both companies, while 1 above gave only the first role.
  EXPECT_EQ(Body(Call("getrole", {{"id", 0}})),
            R"({"roles":[{"roleid":"1","caption":"Sales","companyid":"1","des":"x"},)"
            R"({"roleid":"2","caption":"Other","companyid":"2","des":""}]})");
  EXPECT_EQ(Body(Call("getrole", {{"id", "7"}})), R"({"roles":[]})");
  // Text that is no integer gives an empty list. If it reached the SQL as a condition, both roles
  // would be listed.
  EXPECT_EQ(Body(Call("getrole", {{"id", "1 or 1=1"}})), R"({"roles":[]})");

  // No id can be taken: nothing is added.
  FDb->ExecScript("delete from global_value where typeid = 5");
  EXPECT_EQ(Json("setrole", {{"tag", 1}, {"caption", "Lost"}, {"companyid", 1}}), "GetID failed");
  EXPECT_EQ(QueryInt("select count(*) from role"), 2);
}

TEST_F(RoleTest, RightsOfARoleAreAddedReplacedAndRead) {
  // The order is that of sortnumber (1, 2, 3), which puts right 2 first and right 1 last. Blanks
  // around the caption are gone, a null description reads as empty text, and right 1 of company 2
  // is left out.
  EXPECT_EQ(Body(Call("getright", {{"id", "1"}})),
            R"({"right":[{"rightid":"2","caption":"Broadcast","companyid":"1","des":"d2"},)"
            R"({"rightid":"3","caption":"Meetings","companyid":"1","des":""},)"
            R"({"rightid":"1","caption":"Send files","companyid":"1","des":"d1"}]})");
  auto rights = [](std::initializer_list<int> Ids) {
    TJson a = EmptySuperArray();
    for (int id : Ids) a.push_back({{"rightid", id}});
    return a;
  };
  EXPECT_EQ(Json("setrole_right", {{"tag", 1}, {"roleid", 4}, {"companyid", 1}, {"rights", rights({1, 2})}}), "成功");
  // The same role gets a right in a second company, so that the replace and the deletes below can
  // be seen to stop at the company named in the request.
  EXPECT_EQ(Json("setrole_right", {{"tag", 1}, {"roleid", 4}, {"companyid", 2}, {"rights", rights({1})}}), "成功");
  // Replace: exactly the new list in that company; the other company keeps its row.
  EXPECT_EQ(Json("setrole_right", {{"tag", 2}, {"roleid", 4}, {"companyid", 1}, {"rights", rights({2, 3})}}), "成功");
  // Right 2 was in the old list and in the new one and must appear once; right 1 of the old list
  // is gone.
  EXPECT_EQ(Body(Call("getrole_right", {{"id", "4"}, {"eid", "1"}})),
            R"({"role_right":[{"roleid":"4","rightid":"2","companyid":"1"},{"roleid":"4","rightid":"3","companyid":"1"}]})");
  EXPECT_EQ(QueryInt("select count(*) from role_right where companyid = 2"), 1);
  EXPECT_EQ(Body(Call("getroleinfobyright", {{"id", 3}, {"eid", 1}})), R"({"roles":[{"roleid":"4"}]})");
  // Role 4 still has right 1, but only in company 2, so a search in company 1 finds no role.
  EXPECT_EQ(Body(Call("getroleinfobyright", {{"id", 1}, {"eid", 1}})), R"({"roles":[]})");
  // This command takes no company, so the captions come from both. They are searched one by one,
  // which leaves their order open.
  const std::string granted = Body(Call("getrightsbyroleid", {{"id", 4}}));
  for (const char* caption : {"Broadcast", "Meetings", "Other company"})
    EXPECT_NE(granted.find(caption), std::string::npos) << granted;

  // Delete: an empty list deletes nothing, any list all of the role's rights in the company.
  EXPECT_EQ(Json("setrole_right", {{"tag", 3}, {"roleid", 4}, {"companyid", 1}, {"rights", EmptySuperArray()}}), "成功");
  EXPECT_EQ(QueryInt("select count(*) from role_right where companyid = 1"), 2);
  // The list names only right 2, yet right 3 goes as well: its content does not select what is
  // deleted, only its being empty or not matters. The one row left at the end belongs to company
  // 2.
  EXPECT_EQ(Json("setrole_right", {{"tag", 3}, {"roleid", 4}, {"companyid", 1}, {"rights", rights({2})}}), "成功");
  EXPECT_EQ(QueryInt("select count(*) from role_right where companyid = 1"), 0);
  EXPECT_EQ(QueryInt("select count(*) from role_right"), 1);
}

TEST_F(RoleTest, DeletingARoleRemovesItsRightsLimitsAndAssignmentsEverywhere) {
  FDb->ExecScript(
      "insert into role values (4, 'Sales', 1, ''), (5, 'Keep', 1, '');"
      " insert into role_right values (4, 1, 1), (4, 2, 2), (5, 1, 1);"
      " insert into role_limit values (1, 4, 1, 'files:5', 0), (2, 5, 1, 'files:9', 0);"
      " insert into emp_role values (10001, 4, 1), (10002, 4, 2), (10002, 5, 1)");
  // The request names company 1, but role 4 also has a right and a user in company 2, and those
  // rows must go too.
  EXPECT_EQ(Json("setrole", {{"tag", 3}, {"roleid", 4}, {"companyid", 1}}), "成功");
  // Read by table, the rest is role 5 with its right, its limit and its user. 10002 held both
  // roles and keeps only the assignment to role 5.
  EXPECT_EQ(Snapshot(), "5,Keep,1,,;|5,1,1,;|2,5,1,files:9,0,;|10002,5,1,;|");
}

TEST_F(RoleTest, AssignmentsAddNoDuplicateButTheStreamDoes) {
  // 10001 is listed twice in one request and stored once; the next request lists 10002, who
  // already holds the role, and adds only 10003.
  EXPECT_EQ(Result(Call("setemp_role", {{"json", EmpRoleJson(1, 4, Users({10001, 10002, 10001}))}})), "成功");
  EXPECT_EQ(Result(Call("setemp_role", {{"json", EmpRoleJson(1, 4, Users({10002, 10003}))}})), "成功");
  EXPECT_EQ(EmpRoles(4), "10001,10002,10003");
  EXPECT_EQ(Result(Call("setemp_roleStream", {{"json", EmpRoleJson(1, 4, EmptySuperArray())}}, UserStream(10003, 1))),
            "成功");
  EXPECT_EQ(EmpRoles(4), "10001,10002,10003,10003");

  // Re-add: the listed users hold the role once again; the others keep it.
  EXPECT_EQ(Result(Call("setemp_role", {{"json", EmpRoleJson(2, 4, Users({10003}))}})), "成功");
  // 10003 held the role twice before. The re-add removes both rows and inserts one, so it also
  // clears the duplicates that the stream leaves behind.
  EXPECT_EQ(EmpRoles(4), "10001,10002,10003");
  // Delete this role (dtag 1) or every role of the user (dtag 2).
  FDb->ExecScript("insert into emp_role values (10002, 5, 2)");
  EXPECT_EQ(Result(Call("setemp_role", {{"json", EmpRoleJson(3, 4, Users({10001}), 1)}})), "成功");
  // With dtag 2 the role in the request does not limit the delete: the assignment of 10002 to role
  // 5 in company 2 goes too, although role 4 and company 1 were sent.
  EXPECT_EQ(Result(Call("setemp_role", {{"json", EmpRoleJson(3, 4, Users({10002}), 2)}})), "成功");
  EXPECT_EQ(EmpRoles(4), "10003");
  EXPECT_EQ(EmpRoles(5), "");
  EXPECT_EQ(Result(Call("setemp_roleStream", {{"json", EmpRoleJson(3, 4, EmptySuperArray(), 1)}}, UserStream(10003, 1))),
            "成功");
  EXPECT_EQ(EmpRoles(4), "");

  // Nothing to do: an empty json or an empty stream.
  EXPECT_EQ(Result(Call("setemp_role", {{"json", ""}})), "成功");
  // A valid request with an empty body counts as a request for no users and succeeds. A body that
  // is present but does not inflate is refused, as a later test shows.
  EXPECT_EQ(Result(Call("setemp_roleStream", {{"json", EmpRoleJson(1, 4, EmptySuperArray())}})), "成功");
  EXPECT_EQ(EmpRoles(4), "");
}

TEST_F(RoleTest, TheRolesOfAUserAreReplacedAndRead) {
  FDb->ExecScript(
      "insert into role values (4, 'Sales', 1, ''), (5, 'Lead', 1, ''), (6, 'Elsewhere', 2, '');"
      " insert into emp_role values (10001, 4, 1), (10001, 6, 2)");
  // Role ids may come as numbers or as text, and in any order; the read below lists them by role
  // id.
  EXPECT_EQ(Json("UpdateRoleUser", {{"userid", 10001}, {"companyid", 1}, {"roletable", {{{"roleid", 5}}, {{"roleid", "4"}}}}}),
            "成功");
  EXPECT_EQ(Body(Call("getemp_role", {{"userid", "10001"}, {"eid", "1"}})),
            R"({"emp_role":[{"userid":"10001","roleid":"4","caption":"Sales","companyid":"1"},)"
            R"({"userid":"10001","roleid":"5","caption":"Lead","companyid":"1"}]})");
  EXPECT_EQ(QueryInt("select count(*) from emp_role where companyid = 2"), 1) << "another company is not touched";
  // An empty list takes away all roles of the user in the company. This differs from setrole_right
  // with tag 3, where an empty list deletes nothing.
  EXPECT_EQ(Json("UpdateRoleUser", {{"userid", 10001}, {"companyid", 1}, {"roletable", EmptySuperArray()}}), "成功");
  EXPECT_EQ(Body(Call("getemp_role", {{"userid", "10001"}, {"eid", "1"}})), R"({"emp_role":[]})");
}

TEST_F(RoleTest, UsersOfARoleAreThoseInADepartment) {
  // 20001 holds the role but is in no department.
  FDb->ExecScript("insert into emp_role values (10003, 4, 1), (20001, 4, 1), (10001, 4, 1), (10001, 4, 1), (10002, 4, 2)");
  // 10001 has two equal rows and is listed once, 10002 holds the role only in company 2, and the
  // answer is ordered by user id although 10003 was inserted first.
  EXPECT_EQ(Body(Call("GetUsersByRoleId", {{"id", 4}, {"eid", 1}})),
            R"({"role_user":[{"userid":"10001"},{"userid":"10003"}]})");
  auto stream = Call("GetUsersByRoleIdStream", {{"id", 4}, {"eid", 1}});
  EXPECT_EQ(ResponseNo(stream), 200);
  // Inflated a second time on purpose: Body only undoes the encoding named in the frame's heads,
  // and the records inside are a compressed block of their own.
  std::optional<std::string> records = ZInflate(Body(stream));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2 * sizeof(TUserIDRec));
  EXPECT_EQ(UserIdRecsFromBytes(*records), (std::vector<int32_t>{10001, 10003}));
  // Every field but the id is zero.
  EXPECT_EQ(*records, UserIdRecsToBytes({10001, 10003}));

  auto none = Call("GetUsersByRoleIdStream", {{"id", 9}, {"eid", 1}});
  EXPECT_EQ(ResponseNo(none), 200);
  // Reads the raw body, because no users means no bytes at all, not a compressed block of length
  // zero.
  EXPECT_EQ(none->Body, "");
}

TEST_F(RoleTest, StreamRecordsAreCountedByWholeRecords) {
  // 1001 users, from 30000 to 31000. The count is taken over distinct ids, so a user lost or
  // replaced by a repeated one is noticed.
  EXPECT_EQ(Result(Call("setemp_roleStream", {{"json", EmpRoleJson(1, 7, EmptySuperArray())}}, UserStream(30000, 1001))),
            "成功");
  EXPECT_EQ(QueryInt("select count(distinct userid) from emp_role where roleid = 7"), 1001);
  // 424 and 430 bytes: two records each (a short tail is ignored); 211 bytes: none.
  const std::string two = UserIdRecsToBytes({41, 42});
  // A record is 212 bytes long. The tail of 6 bytes is filled with 0x7f, so reading it as a third
  // record would add an id that EmpRoles shows; the 211 bytes are one short of a record.
  for (const std::string& bytes : {two, two + std::string(6, '\x7f'), std::string(211, '\0')}) {
    FDb->ExecScript("delete from emp_role");
    EXPECT_EQ(Result(Call("setemp_roleStream", {{"json", EmpRoleJson(1, 8, EmptySuperArray())}}, ZCompress(bytes))),
              "成功");
    EXPECT_EQ(EmpRoles(8), bytes.size() < sizeof(TUserIDRec) ? "" : "41,42") << bytes.size();
  }
}

TEST_F(RoleTest, AStreamThatDoesNotInflateStoresNothing) {
  // Inflates to one record more than the allowed size. The check below makes sure that it is small
  // as sent, so it is the inflated size that is put to the test and not the length of the request.
  const std::string bomb = ZCompress(std::string(GetMaxInflateSize() + sizeof(TUserIDRec), '\0'), 9);
  ASSERT_LT(bomb.size(), 64u * 1024);
  // The first half of a real stream may well inflate to some whole records before the data ends.
  // None of them may be stored.
  std::string cut = UserStream(100, 50);
  cut.resize(cut.size() / 2);
  for (const std::string& body : {bomb, std::string("not a zlib stream"), cut}) {
    // The wording of the refusal is left open: it has to be an answer, and not the one for
    // success.
    const std::string answer = Result(Call("setemp_roleStream", {{"json", EmpRoleJson(1, 4, EmptySuperArray())}}, body));
    EXPECT_NE(answer, "成功");
    EXPECT_NE(answer, "<none>");
    EXPECT_EQ(QueryInt("select count(*) from emp_role"), 0) << answer;
  }
}

TEST_F(RoleTest, RequestsWithoutIntegerIdsAreRefused) {
  // The cases cover an id that is no integer (4.5 must not be cut to 4), an unknown tag, an
  // unknown dtag, and users that are missing, malformed or not in a list.
  struct Case {
    std::string Json;
    bool StreamToo;  // the stream takes its users from the body, not from "user"
  } cases[] = {
      {"{not json", true},
      {JsonToText({{"tag", 1}, {"roleid", 4}, {"companyid", "1 or 1=1"}, {"user", Users({10001})}}), true},
      {JsonToText({{"tag", 1}, {"roleid", 4.5}, {"companyid", 1}, {"user", Users({10001})}}), true},
      {JsonToText({{"tag", 9}, {"roleid", 4}, {"companyid", 1}, {"user", Users({10001})}}), true},
      {JsonToText({{"tag", 3}, {"dtag", 3}, {"roleid", 4}, {"companyid", 1}, {"user", Users({10001})}}), true},
      {JsonToText({{"tag", 1}, {"roleid", 4}, {"companyid", 1}, {"user", {{{"u", "10001; drop table emp_role"}}}}}), false},
      {JsonToText({{"tag", 1}, {"roleid", 4}, {"companyid", 1}, {"user", {{{"x", 1}}}}}), false},
      {JsonToText({{"tag", 1}, {"roleid", 4}, {"companyid", 1}, {"user", "10001"}}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Result(Call("setemp_role", {{"json", c.Json}})), "失败") << c.Json;
    if (c.StreamToo) {
      // The body holds a valid user, so a refusal can only come from the JSON. The last three
      // cases are left out because just their "user" value is wrong, which the stream command does
      // not take its users from.
      EXPECT_EQ(Result(Call("setemp_roleStream", {{"json", c.Json}}, UserStream(10001, 1))), "失败") << c.Json;
    }
  }
  EXPECT_EQ(Json("setrole", {{"tag", 1}, {"companyid", TJson::array()}}), "失败");
  EXPECT_EQ(Json("setrole", {{"tag", 4}, {"companyid", 1}}), "失败");
  EXPECT_EQ(Json("setrole_right", {{"tag", 1}, {"roleid", 4}, {"companyid", 1}, {"rights", "1,2"}}), "失败");
  // An empty json is refused here, although setemp_role answers success for one.
  EXPECT_EQ(Result(Call("setrole_right", {{"json", ""}})), "失败");
  EXPECT_EQ(Json("UpdateRoleUser", {{"userid", "ten"}, {"companyid", 1}}), "失败");
  EXPECT_EQ(Snapshot(), "||||") << "nothing stored";
}

// A trigger refuses one statement in the middle of each write: everything before it is undone.
TEST_F(RoleTest, AFailureInTheMiddleOfEachWriteRollsItBack) {
  // Each case starts from these rows, so every write finds something to delete or to leave alone.
  // An undone replace must bring the old rows back, not just drop the new ones.
  const std::string seed =
      "insert into role values (4, 'Sales', 1, ''); insert into role_right values (4, 1, 1), (4, 2, 1);"
      " insert into role_limit values (1, 4, 1, 'files:5', 0), (2, 4, 1, 'size:7', 0);"
      " insert into emp_role values (10001, 4, 1), (10002, 4, 1), (10003, 5, 1)";
  const std::string many = UserStream(30000, 1001);
  // Refused is chosen so that work is already done when the trigger strikes. In "setrole_right
  // add" the first right passes and the second is refused; in "setemp_role re-add" even the first
  // insert is late enough, because the old row has been deleted before it.
  struct Case {
    const char* What;
    const char* Trigger;  // the event of "create trigger role_test_refuse ..."
    int Refused;          // the row (counted over the whole write) that is refused
    std::string Cmd;
    TJson Heads;
    std::string Body;
  } cases[] = {
      {"setrole delete", "before delete on role_limit for each row", 1, "setrole",
       {{"json", JsonToText({{"tag", 3}, {"roleid", 4}})}}, ""},
      {"setrole_right replace", "before insert on role_right for each row", 1, "setrole_right",
       {{"json", JsonToText({{"tag", 2}, {"roleid", 4}, {"companyid", 1}, {"rights", {{{"rightid", 3}}}}})}}, ""},
      {"setrole_right add", "before insert on role_right for each row", 2, "setrole_right",
       {{"json", JsonToText({{"tag", 1}, {"roleid", 5}, {"companyid", 1}, {"rights", {{{"rightid", 3}}, {{"rightid", 2}}}}})}}, ""},
      {"setemp_role add", "before insert on emp_role for each row", 2, "setemp_role",
       {{"json", EmpRoleJson(1, 5, Users({10004, 10002}))}}, ""},
      {"setemp_role re-add", "before insert on emp_role for each row", 1, "setemp_role",
       {{"json", EmpRoleJson(2, 4, Users({10001}))}}, ""},
      {"setemp_role delete", "before delete on emp_role for each row", 2, "setemp_role",
       {{"json", EmpRoleJson(3, 4, Users({10003, 10001}), 2)}}, ""},
      {"setemp_roleStream add", "before insert on emp_role for each row", 700, "setemp_roleStream",
       {{"json", EmpRoleJson(1, 6, EmptySuperArray())}}, many},
      {"setemp_roleStream delete", "before delete on emp_role for each row", 2, "setemp_roleStream",
       {{"json", EmpRoleJson(3, 4, EmptySuperArray(), 1)}}, UserStream(10001, 2)},
      {"UpdateRoleUser", "before insert on emp_role for each row", 2, "UpdateRoleUser",
       {{"json", JsonToText({{"userid", 10001}, {"companyid", 1}, {"roletable", {{{"roleid", 6}}, {{"roleid", 7}}}}})}},
       ""},
  };
  for (const Case& c : cases) {
    // The old trigger has to go before the tables are emptied and filled, and the new one is
    // created only afterwards. Otherwise the seed rows themselves would be counted or refused.
    FDb->ExecScript(
        "drop trigger if exists role_test_refuse; delete from role; delete from role_right; delete from role_limit;"
        " delete from emp_role; delete from role_test_seen; " + seed);
    // Rows seen are counted in a table of the same transaction, so a refusal also undoes the count.
    FDb->ExecScript(std::string("create trigger role_test_refuse ") + c.Trigger +
                    " begin insert into role_test_seen values (1); if (select count(*) from role_test_seen) >= " +
                    std::to_string(c.Refused) +
                    " then signal sqlstate '45000' set message_text = 'refused by test'; end if; end");
    const std::string before = Snapshot();
    const std::string answer = Result(Call(c.Cmd, c.Heads, c.Body));
    EXPECT_EQ(answer, "失败") << c.What;
    // The failure answer alone would also fit a write that stopped halfway; only the unchanged
    // tables prove the rollback.
    EXPECT_EQ(Snapshot(), before) << c.What;
  }
}

TEST_F(RoleTest, RoleLimitsAreWrittenReadAndRefusedWhole) {
  // Extra is merged over the default heads, so a test states only what differs. Action 1 writes
  // and 0 reads; another value such as 7 is answered with an empty object.
  auto limit = [&](int Action, const TJson& Extra = TJson::object()) {
    TJson heads = {{"type", 3}, {"roleid", 4}, {"companyid", 1}, {"action", Action}, {"id", 99}};
    heads.update(Extra);
    return Call("RoleRightLimit", heads);
  };
  // Row 51 belongs to the company being written and must be replaced. Row 50 has the same role in
  // another company and must not turn up in the reads below.
  FDb->ExecScript("insert into role_limit values (50, 4, 2, 'other:1', 0), (51, 4, 1, 'old:1', 0)");
  auto write = limit(1, {{"limit", JsonToText({"files:5", "会议:10"})}});
  ASSERT_TRUE(write);
  // The answer carries the command name and puts its state in the body, unlike setrole, which
  // answers with an empty command and a "result" head.
  EXPECT_EQ(write->Cmd, "RoleRightLimit");
  EXPECT_EQ(write->Body, R"({"state":"\u6210\u529f"})");
  // Both rows have the type 3 from the request, and the old row 51 is gone.
  EXPECT_EQ(QueryText("select group_concat(concat(id, ':', type) order by id) from role_limit where companyid = 1"),
            "1:3,2:3") << "ids from counter 6, the request's id unused";
  EXPECT_EQ(limit(0)->Body, R"(["files:5","\u4f1a\u8bae:10"])");
  EXPECT_EQ(limit(7)->Body, "{}");

  // The limits must arrive as a JSON list in text form. An empty text, a plain text that is no
  // JSON, and a missing head are all refused.
  for (const TJson& bad : {TJson({{"limit", ""}}), TJson({{"limit", "files:5"}}), TJson::object()})
    EXPECT_EQ(limit(1, bad)->Body, R"({"state":"\u5931\u8d25"})") << bad;
  // No id for the second limit: the first is not kept and the old ones stay.
  FDb->ExecScript("update global_value set keyvalue = 2147483646 where typeid = 6");
  // With the counter at 2147483646 the first limit can still get 2147483647, the largest signed
  // 32-bit integer, and the second finds no id left. Storing "a:1" alone, or having deleted the
  // old limits, would show in the read below.
  EXPECT_EQ(limit(1, {{"limit", JsonToText({"a:1", "b:2"})}})->Body, R"({"state":"\u5931\u8d25"})");
  EXPECT_EQ(limit(0)->Body, R"(["files:5","\u4f1a\u8bae:10"])");

  // A refused insert: the same, and the log says which statement.
  FDb->ExecScript(
      "update global_value set keyvalue = 10 where typeid = 6; create trigger role_test_refuse before insert on role_limit"
      " for each row begin if new.rvalue = 'b:2' then signal sqlstate '45000' set message_text = 'limit refused';"
      " end if; end");
  // The counter was set back to 10, so ids are available again and the refusal comes from the
  // trigger. It lets "a:1" pass and stops "b:2", so the write fails after the first new row.
  EXPECT_EQ(limit(1, {{"limit", JsonToText({"a:1", "b:2"})}})->Body, R"({"state":"\u5931\u8d25"})");
  EXPECT_EQ(limit(0)->Body, R"(["files:5","\u4f1a\u8bae:10"])");
  EXPECT_NE(LogText().find("WriteRoleRightLimit Error:limit refused sql: insert into role_limit"), std::string::npos)
      << LogText();
}

}  // namespace
