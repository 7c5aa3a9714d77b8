// Employees, their memberships and lists through the back-office data server.
#include "admin/employee.h"
#include "tests/admin/PeopleRig.h"

namespace {

using namespace adminrig;

// The tests build on fixed starting data, all in company 1: Alice (10001) is in department 2, Bob
// (10002) in 2 and 4, Carol (10003) and Dave (10004) in 3. The ids, counts and membership texts
// expected below follow from these rows, so a change of that data breaks many tests at once.
class EmployeeTest : public PeopleTest {
 protected:
  // These heads serve EmployeeAdd as they are and EmployeeEdit once a userid is put in. The tests
  // spell the same values out in their expected rows, so a value changed here must be changed
  // there too. Eid is text so that a test can pass one that is no number, such as "1x".
  TJson AddHeads(const std::string& Dept, const std::string& Eid = "1") {
    return {{"username", "erin"}, {"password", "PW-DIGEST"}, {"workcode", "E005"}, {"eid", Eid},
            {"dept", Dept},       {"realname", "Erin Eve"},  {"sex", "F"},        {"birthday", "1999-09-09"},
            {"duty", "Ops"},      {"email", "erin@k.test"},  {"mobile", "139"},   {"telphone", "010"},
            {"fax", "011"},       {"ps", "RXJpbi1QYXNz"}};
  }
  // Gives one "dept@company#sort" per row, each followed by a blank, so department 2 of company 1
  // with sort number 0 reads "2@1#0 ". The coalesce is needed because concat yields null as soon
  // as one argument is null, which would lose the whole row instead of showing a missing sort
  // number. The fixed order makes the text comparable.
  std::string Memberships(int64_t User) {
    std::string all;
    for (const std::string& row :
         Column("select concat(deptid, '@', companyid, '#', coalesce(sortnum, 'null')) from deptemp where userid = " +
                std::to_string(User) + " order by companyid, deptid"))
      all += row + " ";
    return all;
  }
};

TEST_F(EmployeeTest, AddStoresTheUserWithOneMembershipPerDepartment) {
  // The counter stands at 10004 before the first add, as the next test reads it, so the two adds
  // here get 10005 and 10006.
  EXPECT_EQ(Answer("EmployeeAdd", AddHeads("2,3")), "10005");
  // concat_ws leaves out null columns together with their separator, so a column stored as null
  // would shorten the text and fail the comparison.
  EXPECT_EQ(QueryText("select concat_ws('|', username, password, workcode, realname, sex, duty, mail, mobile, "
                      "telphone, fax) from employee where userid = 10005"),
            "erin|PW-DIGEST|E005|Erin Eve|F|Ops|erin@k.test|139|010|011");
  EXPECT_NE(QueryText("select createtime from employee where userid = 10005"), "");
  // The heads carry no sort number, and both rows are expected to hold 0 rather than null, which
  // would read "#null".
  EXPECT_EQ(Memberships(10005), "2@1#0 3@1#0 ");

  // An empty list gives one membership without a department.
  EXPECT_EQ(Answer("EmployeeAdd", AddHeads("")), "10006");
  EXPECT_EQ(Memberships(10006), "@1#0 ");
}

TEST_F(EmployeeTest, AddThatFailsStoresNothing) {
  // Taken before the first attempt and used again at the end. The comparisons with it only work
  // because the extra row 10005 is deleted in between; while that row exists, the second snapshot
  // stands in.
  const std::string before = Snapshot();
  // A company id that is not a number: refused before an id is taken.
  EXPECT_EQ(Answer("EmployeeAdd", AddHeads("2", "1x")), "invalid integer in \"eid\"");
  // The counter must still read 10004 here. Had the refused add used up an id, the next one would
  // be 10006 and would miss the row 10005 that is planted below to provoke the collision.
  EXPECT_EQ(QueryInt("select keyvalue from global_value where typeid = 1"), 10004);
  // The next id is taken by a row the counter does not know of: the insert fails.
  Exec("insert into employee (userid, username) values (10005, 'squatter')");
  const std::string withSquatter = Snapshot();
  EXPECT_EQ(Answer("EmployeeAdd", AddHeads("2,3")), kFailedAnswer);
  EXPECT_NE(LogText().find("EmployeeAdd database error:Duplicate entry"), std::string::npos);
  EXPECT_EQ(Snapshot(), withSquatter);
  // The membership insert after a stored employee row fails: the row goes too.
  Exec("delete from employee where userid = 10005");
  // The condition lets the row of department 2 pass and refuses the one of department 3. The
  // employee row, and the membership of department 2 if it came first, must both be undone for the
  // snapshot to match.
  FailOn("deptemp", "insert", "new.deptid = '3'");
  EXPECT_EQ(Answer("EmployeeAdd", AddHeads("2,3")), kFailedAnswer);
  EXPECT_EQ(Snapshot(), before);
  // No counter: nothing is inserted.
  Exec("delete from global_value where typeid = 1");
  EXPECT_EQ(Answer("EmployeeAdd", AddHeads("2")), "GetID failed");
  EXPECT_EQ(Snapshot(), before);
}

// Two special values are told apart: the text "null" keeps the stored column, an empty text
// overwrites it. So username "null" leaves "alice" in place, while realname "" empties the name.
TEST_F(EmployeeTest, EditReplacesAllButNullValues) {
  TJson heads = AddHeads("9");
  heads["userid"] = "10001";
  heads["username"] = "null";
  heads["realname"] = "";
  heads["key"] = "k";
  EXPECT_EQ(Answer("EmployeeEdit", heads), "成功");
  // The doubled bar after E005 is the emptied realname. It also shows that the column holds an
  // empty text and not null, since concat_ws would have dropped a null and left a single bar.
  EXPECT_EQ(QueryText("select concat_ws('|', username, password, workcode, realname, sex, duty, mail, mobile, "
                      "telphone, fax) from employee where userid = 10001"),
            "alice|PW-DIGEST|E005||F|Ops|erin@k.test|139|010|011");
  // Memberships and createtime are not the edit's business.
  EXPECT_EQ(Memberships(10001), "2@1#1 ");
  EXPECT_EQ(QueryText("select createtime from employee where userid = 10001"), "2026-01-05 09:10:00");

  // Every value "null": nothing to store, the user still has to exist.
  TJson keep = {{"userid", "10002"}};
  // These are the ten heads that map to the columns compared above, with "email" going to the
  // column mail. A newly editable column needs its head in this list, or the request no longer
  // means "keep everything".
  for (const char* k : {"username", "password", "workcode", "realname", "sex", "duty", "email", "mobile", "telphone", "fax"})
    keep[k] = "null";
  EXPECT_EQ(Answer("EmployeeEdit", keep), "成功");
  heads["userid"] = "424242";
  EXPECT_EQ(Answer("EmployeeEdit", heads), "失败");
  // Nothing in these heads would change a row, so the answer has to depend on whether the user
  // exists and not on whether data changed.
  keep["userid"] = "424242";
  EXPECT_EQ(Answer("EmployeeEdit", keep), "失败");
  // A store that fails is no success, and the log says why (never with the values).
  FailOn("employee", "update");
  // The user has to be one who exists: a MySQL trigger fires per affected row, so an update that
  // matches no row would not run into the injected failure.
  heads["userid"] = "10003";
  EXPECT_EQ(Answer("EmployeeEdit", heads), "失败");
  EXPECT_EQ(QueryText("select username from employee where userid = 10003"), "carol");
  const std::string log = LogText();
  EXPECT_NE(log.find(std::string("EmployeeEdit of user 10003 not stored: ") + kInjectedFailure), std::string::npos)
      << log;
  EXPECT_EQ(log.find("PW-DIGEST"), std::string::npos);
}

TEST_F(EmployeeTest, DeleteFromDepartmentsRemovesTheUserOnlyWithHisLastMembership) {
  // Both users get their relations before the first delete. Bob's count of 5 further down
  // therefore shows that neither Dave's removal nor Bob's own leaving of department 4 took
  // anything from him.
  GiveRelations(10004);
  GiveRelations(10002);
  // Dave was only in Sales: "9", and he is gone with everything that refers to him.
  EXPECT_EQ(Answer("EmployeeDeleteByID", {{"userid", "10004"}, {"eid", "1"}, {"dept", "3"}, {"tag", "0"}}), "9");
  EXPECT_EQ(Relations(10004), 0);
  EXPECT_EQ(OtherViewNode(10004), 2);
  EXPECT_EQ(Memberships(10004), "");
  // Bob keeps Development.
  EXPECT_EQ(Answer("EmployeeDeleteByID", {{"userid", "10002"}, {"eid", "1"}, {"dept", "4"}, {"tag", "0"}}), "成功");
  EXPECT_EQ(Relations(10002), 5);
  EXPECT_EQ(Memberships(10002), "2@1#2 ");
  // Alice leaves her last department, Carol keeps Sales: nobody is removed.
  EXPECT_EQ(Answer("EmployeeDeleteByID", {{"userid", "10001,10003"}, {"eid", "1"}, {"dept", "2"}, {"tag", "0"}}),
            "成功");
  // Alice now has an employee row and no membership at all, as the count of 2 below confirms. Code
  // that reads memberships cannot assume that a user has one.
  EXPECT_EQ(Memberships(10001), "");
  EXPECT_EQ(Count("employee where userid in (10001, 10003)"), 2);
  // Other tags change nothing.
  const std::string before = Snapshot();
  // An unknown tag still answers success, so the answer alone cannot show that nothing was done;
  // the snapshot has to.
  EXPECT_EQ(Answer("EmployeeDeleteByID", {{"userid", "10003"}, {"eid", "1"}, {"dept", "3"}, {"tag", "7"}}), "成功");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(EmployeeTest, DeleteFromCompanyKeepsUsersWhoBelongElsewhere) {
  GiveRelations(10001);
  GiveRelations(10002);
  // Bob is also in a department of company 2.
  Exec("insert into deptemp (userid, deptid, companyid, sortnum) values (10002, '77', 2, 1)");
  // Tag 1 works on the company as a whole, with "dept" left empty. Alice has no row outside
  // company 1 and is removed with her relations. Bob loses departments 2 and 4 but keeps "77@2#1",
  // and with it his employee row and relations.
  EXPECT_EQ(Answer("EmployeeDeleteByID", {{"userid", "10001,10002"}, {"eid", "1"}, {"dept", ""}, {"tag", "1"}}),
            "成功");
  EXPECT_EQ(Relations(10001), 0);
  EXPECT_EQ(OtherViewNode(10001), 2);
  EXPECT_EQ(Relations(10002), 5);
  EXPECT_EQ(Memberships(10002), "77@2#1 ");
  // Carol and Dave are in the same company but not in the request, so their two rows must survive.
  EXPECT_EQ(Count("deptemp where userid in (10003, 10004)"), 2);
}

TEST_F(EmployeeTest, DeleteThatFailsInTheMiddleChangesNothing) {
  // The relations are needed for the injected failures to happen: a trigger on view_node or
  // emp_role fires only when a row of that table is really deleted.
  GiveRelations(10004);
  const std::string before = Snapshot();
  // Table and event say which statement fails; the tag picks the way there. Department 3 is Dave's
  // only one, so tag 0 ends in his removal just as tag 1 does, and both reach the tables that
  // refer to him.
  struct Case {
    const char* table;
    const char* event;
    const char* tag;
  } cases[] = {{"employee", "delete", "1"}, {"view_node", "delete", "1"}, {"emp_role", "delete", "0"}};
  for (const Case& k : cases) {
    FailOn(k.table, k.event);
    EXPECT_EQ(Answer("EmployeeDeleteByID", {{"userid", "10004"}, {"eid", "1"}, {"dept", "3"}, {"tag", k.tag}}),
              kFailedAnswer)
        << k.table;
    EXPECT_EQ(Snapshot(), before) << k.table;
    // The injected trigger has to go before the next case, or that case could fail at the old
    // place and prove nothing about its own table. The name is put together as inject_, table,
    // event.
    Exec(std::string("drop trigger inject_") + k.table + "_" + k.event);
  }
  EXPECT_NE(LogText().find(std::string("DeleteUserRelation:") + kInjectedFailure), std::string::npos);
}

TEST_F(EmployeeTest, UserIdsThatAreNoIntegersChangeNothing) {
  const std::string before = Snapshot();
  // One bad entry refuses the whole list: in "1,x" the valid 1 must not be acted on first. A
  // semicolon does not separate ids, and 99999999999 consists of digits but exceeds 2147483647,
  // the largest signed 32-bit integer.
  for (const char* ids : {"../groups/groups", "1,x", "10001;10002", "10001 or 1=1", "99999999999"}) {
    for (const char* tag : {"0", "1"})
      EXPECT_EQ(Answer("EmployeeDeleteByID", {{"userid", ids}, {"eid", "1"}, {"dept", "2"}, {"tag", tag}}),
                "invalid integer in \"userid\"")
          << ids;
    EXPECT_EQ(Answer("EmpInDepts", {{"eid", "1"}, {"userid", ids}, {"dept", "3"}, {"tag", "1"}}),
              "invalid integer in \"userid\"")
        << ids;
    EXPECT_EQ(Answer("EmployeeEdit", {{"userid", ids}, {"username", "x"}}), "invalid integer in \"userid\"") << ids;
  }
  EXPECT_EQ(Answer("EmployeeDeleteByID", {{"userid", "10004"}, {"eid", "x"}, {"dept", "3"}, {"tag", "1"}}),
            "invalid integer in \"eid\"");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(EmployeeTest, EmpInDeptsByTag) {
  // Sorts the answer so that the tests depend on which departments come back and not on their
  // order.
  auto depts = [&](const std::string& Users) {
    std::vector<std::string> d =
        StringToStrings(",", Answer("EmpInDepts", {{"eid", "1"}, {"userid", Users}, {"tag", "0"}}));
    std::sort(d.begin(), d.end());
    return d;
  };
  EXPECT_EQ(depts("10002"), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(depts("10002,10003"), (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(Answer("EmpInDepts", {{"eid", "1"}, {"userid", "424242"}, {"tag", "0"}}), "");

  // 1: add (the list is delimited text: a blank separates too).
  EXPECT_EQ(Answer("EmpInDepts", {{"eid", "1"}, {"userid", "10001, 10003 10004"}, {"dept", "4"}, {"sort", "7"}, {"tag", "1"}}),
            "成功");
  EXPECT_EQ(Memberships(10003), "3@1#1 4@1#7 ");
  // Bob was in department 4 already, and the three listed users joined him.
  EXPECT_EQ(Count("deptemp where deptid = '4'"), 4);
  // 2: remove from one department.
  EXPECT_EQ(Answer("EmpInDepts", {{"eid", "1"}, {"userid", "10001,10003"}, {"dept", "4"}, {"tag", "2"}}), "成功");
  EXPECT_EQ(Count("deptemp where deptid = '4'"), 2);
  // 3: move a membership to another department and company.
  EXPECT_EQ(Answer("EmpInDepts", {{"eid", "1"}, {"userid", "10004"}, {"dept", "4"}, {"newdept", "8"}, {"neweid", "2"},
                                  {"tag", "3"}}),
            "成功");
  // The move rewrites department and company of the one matching row and keeps its sort number 7.
  // Dave's row in department 3 stays as it was.
  EXPECT_EQ(Memberships(10004), "3@1#2 8@2#7 ");

  const std::string before = Snapshot();
  // An unknown tag gives an empty answer here, whereas EmployeeDeleteByID answers success for one.
  EXPECT_EQ(Answer("EmpInDepts", {{"eid", "1"}, {"userid", "10001"}, {"dept", "3"}, {"tag", "5"}}), "");
  EXPECT_EQ(Answer("EmpInDepts", {{"eid", "1"}, {"userid", "10001"}, {"dept", "3"}, {"newdept", "9"}, {"neweid", "two"},
                                  {"tag", "3"}}),
            "invalid integer in \"neweid\"");
  // A failure at the second user of an add, or at any row of a move, leaves everything as it was.
  FailOn("deptemp", "insert", "new.userid = 10004");
  EXPECT_EQ(Answer("EmpInDepts", {{"eid", "1"}, {"userid", "10001,10004"}, {"dept", "3"}, {"tag", "1"}}), kFailedAnswer);
  // This trigger and the ones on insert and delete stay in place together; each fires on its own
  // event, so they do not disturb each other. Dave and Carol are both in department 3, so a row of
  // Dave's may already be changed when Carol's is refused.
  FailOn("deptemp", "update", "old.userid = 10003");
  EXPECT_EQ(Answer("EmpInDepts", {{"eid", "1"}, {"userid", "10004,10003"}, {"dept", "3"}, {"newdept", "9"}, {"neweid", "1"},
                                  {"tag", "3"}}),
            kFailedAnswer);
  FailOn("deptemp", "delete", "old.userid = 10003");
  EXPECT_EQ(Answer("EmpInDepts", {{"eid", "1"}, {"userid", "10004,10003"}, {"dept", "3"}, {"tag", "2"}}), kFailedAnswer);
  // One comparison covers all the refused requests since the snapshot: a leftover of any of them
  // would show here.
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(EmployeeTest, PowerIdReadAndSetInOneTransaction) {
  // The power id is the sortnum column of deptemp: Bob's "2@1#2" is read as 2, and the set below
  // turns it into "#9".
  EXPECT_EQ(Answer("GetEmpInDeptPowerid", {{"userid", "10002"}, {"dept", "2"}, {"eid", "1"}}), "2");
  EXPECT_EQ(Answer("GetEmpInDeptPowerid", {{"userid", "10002"}, {"dept", "3"}, {"eid", "1"}}), "");
  // A user id that is no number reads like a missing membership, an empty answer. The set command
  // names the bad field instead.
  EXPECT_EQ(Answer("GetEmpInDeptPowerid", {{"userid", "x"}, {"dept", "2"}, {"eid", "1"}}), "");

  auto set = Call("SetUserPowerID", {{"userid", "10002"}, {"dept", "4,2"}, {"eid", "1"}, {"powerid", "9"},
                                     {"Request-Session", {{"s", 3}}}});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Cmd, "");
  EXPECT_EQ(set->Heads, (TJson{{"Request-Session", {{"s", 3}}}, {"result", "成功"}}));
  EXPECT_EQ(Memberships(10002), "2@1#9 4@1#9 ");

  // The department list is "4,2", so the refused row is the second one listed. Department 4 must
  // not keep the new value 5 on its own.
  FailOn("deptemp", "update", "new.deptid = '2'");
  EXPECT_EQ(Result(Call("SetUserPowerID", {{"userid", "10002"}, {"dept", "4,2"}, {"eid", "1"}, {"powerid", "5"}})),
            kFailedAnswer);
  EXPECT_EQ(Memberships(10002), "2@1#9 4@1#9 ");
  EXPECT_EQ(Result(Call("SetUserPowerID", {{"userid", "10002"}, {"dept", "4"}, {"eid", "1"}, {"powerid", "high"}})),
            "invalid integer in \"powerid\"");
}

TEST_F(EmployeeTest, ListAnswers) {
  // Carol's membership holds no sort number: it reads 0.
  Exec("update deptemp set sortnum = null where userid = 10003");
  auto info = Call("GetEmployeeInfo", {{"eid", "1"}, {"dept", "3"}});
  EXPECT_EQ(ResponseNo(info), 200);
  EXPECT_EQ(Body(info), R"({"emp":[{"u":10003,"st":0},{"u":10004,"st":2}]})");
  // No member gives an empty body here, not an empty "emp" list, while GetEmployeeInfoByID below
  // answers an unknown user with the empty list. Clients see the difference, so the two must not
  // be unified by accident.
  EXPECT_EQ(Body(Call("GetEmployeeInfo", {{"eid", "1"}, {"dept", "9"}})), "");
  EXPECT_EQ(Body(Call("GetEmployeeInfoStream", {{"eid", "1"}, {"dept", "3"}})),
            R"([{"id":10004,"rm":"Dave Dunn","um":"dave","sort":2},{"id":10003,"rm":"\u9648\u5361\u841d","um":"carol","sort":0}])");
  // A member without an employee row is not listed.
  Exec("delete from employee where userid = 10003");
  EXPECT_EQ(Body(Call("GetEmployeeInfo", {{"eid", "1"}, {"dept", "3"}})), R"({"emp":[{"u":10004,"st":2}]})");

  EXPECT_EQ(Body(Call("GetEmployeeInfoByID", {{"userid", 10002}})),
            R"({"emp":[{"u":10002,"w":"E002","sx":"M","dt":"Engineer","mb":"13800000002","tp":"010-0002","fx":"","ml":"bob@kelvra.test"}]})");
  EXPECT_EQ(Body(Call("GetEmployeeInfoByID", {{"userid", 424242}})), R"({"emp":[]})");
  auto name = Call("GetEmployeeNameByID", {{"userid", 10001}, {"Request-Session", "s1"}});
  ASSERT_TRUE(name);
  EXPECT_EQ(name->Cmd, "");
  EXPECT_EQ(name->Heads, (TJson{{"Request-Session", "s1"}, {"result", "alice"}}));
  EXPECT_EQ(Result(Call("GetEmployeeNameByID", {{"userid", 424242}})), "");

  // Carol is missing because her employee row was deleted above; only her membership is left.
  EXPECT_EQ(Body(Call("getusers", {{"eid", 1}})),
            R"({"users":[{"u":10001,"n":"alice","r":"Alice Archer"},{"u":10002,"n":"bob","r":"Bob Builder"},{"u":10004,"n":"dave","r":"Dave Dunn"}]})");
  EXPECT_EQ(Body(Call("getusersStream", {{"eid", 1}})),
            R"([{"id":10001,"rm":"Alice Archer","um":"alice"},{"id":10002,"rm":"Bob Builder","um":"bob"},{"id":10004,"rm":"Dave Dunn","um":"dave"}])");
  for (const char* cmd : {"getusers", "getusersStream"}) {
    auto byDept = Call(cmd, {{"eid", 1}, {"dept", "2"}});
    EXPECT_EQ(ResponseNo(byDept), 200) << cmd;
    EXPECT_EQ(Body(byDept), "") << cmd;
  }
  EXPECT_EQ(Body(Call("getusersStream", {{"eid", 99}})), "[]");
  EXPECT_EQ(Body(Call("getusers", {{"eid", 99}})), "");

  // Compares the result as a JSON value, so the text "true" would not pass for the boolean. A
  // missing frame gives an empty TJson, which equals neither true nor false.
  auto check = [&](const char* User, const char* Eid) {
    auto f = Call("EmpUserNameCheck", {{"username", User}, {"eid", Eid}});
    return f ? f->Heads["result"] : TJson();
  };
  EXPECT_EQ(check("bob", "1"), TJson(true));
  EXPECT_EQ(check("bob", "2"), TJson(false));
  EXPECT_EQ(check("nobody", "1"), TJson(false));
  EXPECT_EQ(check("bob", "x"), TJson(false));
}

TEST_F(EmployeeTest, PasswordChangeAnswersSuccessForUnknownUsersAndLogsNoPassword) {
  auto f = Call("setuserpassword", {{"userid", "10001"}, {"password", "NEW-DIGEST"}, {"ps", "U2VjcmV0LVBz"},
                                    {"Request-Session", "p"}});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Heads, (TJson{{"Request-Session", "p"}, {"result", "成功"}}));
  EXPECT_EQ(QueryText("select password from employee where userid = 10001"), "NEW-DIGEST");
  // A password change also moves createtime, unlike EmployeeEdit, which leaves it alone.
  EXPECT_NE(QueryText("select createtime from employee where userid = 10001"), "2026-01-05 09:10:00");

  const std::string before = Snapshot();
  // The answer does not tell whether the user exists; that nothing was stored shows only in the
  // snapshot.
  EXPECT_EQ(Answer("setuserpassword", {{"userid", "424242"}, {"password", "x"}, {"ps", "eA=="}}), "成功");
  EXPECT_EQ(Answer("setuserpassword", {{"userid", "1,2"}, {"password", "x"}, {"ps", "eA=="}}),
            "invalid integer in \"userid\"");
  EXPECT_EQ(Snapshot(), before);
  const std::string log = LogText();
  for (const char* secret : {"U2VjcmV0LVBz", "Secret-Ps", "NEW-DIGEST"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
  // The command itself must be logged with the manager's name. This also proves that the search
  // above did not pass merely because the log was empty.
  EXPECT_NE(log.find("manager \"admin\" ran setuserpassword"), std::string::npos) << log;
}

}  // namespace
