// Department merge, cascade delete by department list and delete by user list, through the
// back-office data server.
#include "admin/depttree.h"
#include "tests/admin/PeopleRig.h"

namespace {

using namespace adminrig;

// A long name: its Base64 text needs a line break.
const std::string kLongName = "Dora Delacroix-Montgomery-Fitzgerald of the Northern Sales Region";

class DeptTreeTest : public PeopleTest {
 protected:
  void SetUp() override {
    PeopleTest::SetUp();
    if (IsSkipped()) return;
    // Company 5: departments 5, 6, 7, 9; users 3 (in 5), 4 (in 5 and 9), 8 (in 5 and 6) and 11 (in 5
    // and in Development of company 1). View 1 of company 5 has its company node and a node for
    // department 5.
    FDb->ExecScript(
        "insert into company (companyid, caption) values (5, 'Five');"
        "insert into dept (deptid, caption, companyid, superid) values ('5', 'D5', 5, '0'), ('6', 'D6', 5, '0'), "
        "('7', 'D7', 5, '0'), ('9', 'D9', 5, '0'), ('51', 'D51', 5, '5');"
        "insert into employee (userid, username, realname) values (3, 'u3', 'Three'), (4, 'u4', '四号'), "
        "(8, 'u8', '" + kLongName + "'), (11, 'u11', 'Eleven');"
        "insert into deptemp (userid, deptid, companyid) values (3, '5', 5), (4, '5', 5), (4, '9', 5), (8, '5', 5), "
        "(8, '6', 5), (11, '5', 5), (11, '2', 1);"
        "insert into view_node (nodeid, nodetype, nodedataid, viewid, companyid) values (1, 2, '5', 1, 5), "
        "(2, 1, '5', 1, 5), (7, 1, '7', 1, 5);"
        "insert into view_ref (nodeid, parentnodeid, viewid, sortnum) values (1, '0', 1, 1), (2, '1', 1, 1), "
        "(7, '1', 1, 2)");
    for (int64_t user : {3, 4, 11}) GiveRelations(user);
  }
  std::string Members(const std::string& Dept) {
    std::string all;
    for (const std::string& u : Column("select userid from deptemp where companyid = 5 and deptid = '" + Dept +
                                       "' order by userid"))
      all += u + " ";
    return all;
  }
  std::vector<std::string> Depts() { return Column("select deptid from dept where companyid = 5 order by deptid"); }
};

TEST_F(DeptTreeTest, MergeMovesMembersAndChildrenAndDropsTheSource) {
  // User 4 is in both: his row in 9 stays where it is.
  Exec("insert into view_node (nodeid, nodetype, nodedataid, viewid, companyid) values (9, 1, '9', 1, 5)");
  Exec("insert into view_ref (nodeid, parentnodeid, viewid, sortnum) values (9, '1', 1, 3)");
  Exec("update dept set superid = '9' where deptid = '6' and companyid = 5");
  EXPECT_EQ(Answer("DepartmentIdUpdate", {{"eid", "5"}, {"desdept", "5"}, {"sourdept", "9"}}), "成功");
  EXPECT_EQ(Members("5"), "3 4 8 11 ");
  EXPECT_EQ(Members("9"), "4 ");
  EXPECT_EQ(QueryText("select superid from dept where deptid = '6' and companyid = 5"), "5");
  EXPECT_EQ(Depts(), (std::vector<std::string>{"5", "51", "6", "7"}));
  EXPECT_EQ(Count("view_node where nodedataid = '9'"), 0);
  EXPECT_EQ(Count("view_ref where viewid = 1 and nodeid = 9"), 0);
  EXPECT_EQ(Count("view_node where viewid = 1 and nodedataid in ('5', '7')"), 3);

}

TEST_F(DeptTreeTest, MergeIntoItselfOrBelowItselfIsRefused) {
  // 511 lies under 51, which lies under 5.
  Exec("insert into dept (deptid, caption, companyid, superid) values ('511', 'D511', 5, '51')");
  const std::string before = Snapshot();
  struct Case {
    const char* What;
    const char* Eid;
    const char* Des;
    const char* Sour;
    const char* Answer;
  } cases[] = {
      // Deleted under its own members.
      {"itself", "5", "5", "5", "失败"},
      {"itself, written otherwise", "5", "5 ", "5", "失败"},
      // Its children would move under their own descendant, cut off the tree in a loop.
      {"its child", "5", "51", "5", "失败"},
      {"its grandchild", "5", "511", "5", "失败"},
      {"a bad company", "5x", "5", "6", "invalid integer in \"eid\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Answer("DepartmentIdUpdate", {{"eid", c.Eid}, {"desdept", c.Des}, {"sourdept", c.Sour}}), c.Answer)
        << c.What;
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(DeptTreeTest, CascadeDeleteRemovesOnlyUsersWithoutAnotherMembership) {
  const std::string answer = Answer("DepartmentIdDelete", {{"eid", "5"}, {"desdept", "5,6"}, {"sourdept", "7"}});
  const std::string b64 = Base64Encode(kLongName);
  ASSERT_NE(b64.find("\r\n"), std::string::npos);
  EXPECT_EQ(GetSuperObject(answer).value_or(TJson()),
            (TJson{{"result", "成功"},
                   {"muluser", "4:" + Base64Encode("四号") + ",8:" + b64 + ",11:" + Base64Encode("Eleven")},
                   {"deluser", "3"}}))
      << answer;
  // User 3 is gone with his role, view right and user node; view 2's node of the same id stays.
  EXPECT_EQ(Relations(3), 0);
  EXPECT_EQ(OtherViewNode(3), 2);
  EXPECT_EQ(Count("deptemp where userid = 3"), 0);
  // The others keep every membership, those in the deleted departments too.
  EXPECT_EQ(Relations(4) + Relations(11), 10);
  EXPECT_EQ(Members("5"), "4 8 11 ");
  EXPECT_EQ(Members("6"), "8 ");
  // 5, 6 and the chosen 7 are gone; so are the nodes of the listed ones, but not the company node.
  EXPECT_EQ(Depts(), (std::vector<std::string>{"51", "9"}));
  EXPECT_EQ(Count("view_node where viewid = 1 and nodeid = 2") + Count("view_ref where viewid = 1 and nodeid = 2"), 0);
  EXPECT_EQ(Count("view_node where viewid = 1 and nodeid = 1 and nodetype = 2") +
                Count("view_ref where viewid = 1 and nodeid = 1"),
            2);
}

TEST_F(DeptTreeTest, CascadeDeleteListsKeepTheirBlanks) {
  const std::string before = Snapshot();
  for (const char* blank : {"", "  "})
    EXPECT_EQ(Answer("DepartmentIdDelete", {{"eid", "5"}, {"desdept", blank}, {"sourdept", "7"}}), R"({"result":"\u6210\u529f"})");
  EXPECT_EQ(Snapshot(), before);
  // " 6" is no department; the last piece is trimmed.
  EXPECT_EQ(GetSuperObject(Answer("DepartmentIdDelete", {{"eid", "5"}, {"desdept", "9, 6,7 "}, {"sourdept", ""}}))
                .value_or(TJson())["result"],
            "成功");
  EXPECT_EQ(Depts(), (std::vector<std::string>{"5", "51", "6"}));
}

TEST_F(DeptTreeTest, UserListDeleteLeavesOtherCompaniesAlone) {
  EXPECT_EQ(Answer("DeptEmpByUserListDelete", {{"eid", "5"}, {"userlist", "3,11"}}), "成功");
  EXPECT_EQ(Relations(3), 0);
  EXPECT_EQ(OtherViewNode(3), 2);
  // User 11 leaves company 5 and keeps Development of company 1; his user node in company 1's
  // view 1 stays.
  EXPECT_EQ(Column("select concat(deptid, '@', companyid) from deptemp where userid = 11"),
            (std::vector<std::string>{"2@1"}));
  EXPECT_EQ(Relations(11), 5);
  EXPECT_EQ(Members("5"), "4 8 ");

  const std::string before = Snapshot();
  EXPECT_EQ(Answer("DeptEmpByUserListDelete", {{"eid", "5"}, {"userlist", ""}}), "成功");
  for (const char* bad : {"4,x", "../groups/groups", "4 8"})
    EXPECT_EQ(Answer("DeptEmpByUserListDelete", {{"eid", "5"}, {"userlist", bad}}), "invalid integer in \"userlist\"")
        << bad;
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(DeptTreeTest, FailuresLeaveEverythingAsItWas) {
  const std::string before = Snapshot();
  struct Case {
    const char* table;
    const char* event;
    const char* cmd;
    TJson heads;
  } cases[] = {
      // The first statement of the user list delete, then one in the middle.
      {"deptemp", "delete", "DeptEmpByUserListDelete", {{"eid", "5"}, {"userlist", "3,4"}}},
      {"emp_role", "delete", "DeptEmpByUserListDelete", {{"eid", "5"}, {"userlist", "3,4"}}},
      {"dept", "delete", "DepartmentIdUpdate", {{"eid", "5"}, {"desdept", "6"}, {"sourdept", "5"}}},
      {"view_node", "delete", "DepartmentIdUpdate", {{"eid", "5"}, {"desdept", "6"}, {"sourdept", "5"}}},
      {"dept", "delete", "DepartmentIdDelete", {{"eid", "5"}, {"desdept", "5,6"}, {"sourdept", "7"}}},
      {"view_user", "delete", "DepartmentIdDelete", {{"eid", "5"}, {"desdept", "5,6"}, {"sourdept", "7"}}},
  };
  for (const Case& k : cases) {
    FailOn(k.table, k.event);
    EXPECT_EQ(Answer(k.cmd, k.heads), kFailedAnswer) << k.cmd << " " << k.table;
    EXPECT_EQ(Snapshot(), before) << k.cmd << " " << k.table;
    Exec(std::string("drop trigger inject_") + k.table + "_" + k.event);
  }
}

}  // namespace
