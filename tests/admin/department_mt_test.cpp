// The department tree through the back-office data server, and the subtree walk of its delete.
#include "admin/department.h"
#include "tests/admin/PeopleRig.h"

namespace {

using namespace adminrig;

// ---- the walk ----

std::vector<TDpt> Tree(const std::vector<std::pair<std::string, std::string>>& Links) {
  std::vector<TDpt> depts;
  // Each pair is a department and its parent. The last field is the visit mark, 0 for not yet
  // visited.
  for (const auto& [bm, superbm] : Links) depts.push_back({bm, superbm, 0});
  return depts;
}

// The walk goes depth first, a parent before its children, except that the root is held back to
// the end. In the first case B is followed by its child D, then comes C, and A closes the list.
TEST(DepartmentWalk, EachChildInArrayOrderBeforeItsDescendantsThenTheRoot) {
  struct Case {
    // In the four-link loop, root 2 has children 3 and 4. Below 3 comes 1, whose child is 2 again;
    // the root is already taken, so the walk returns to 4 and ends with 2. A root missing from the
    // array, such as X, is still returned.
    std::vector<std::pair<std::string, std::string>> links;
    std::string root;
    std::vector<std::string> order;
  } cases[] = {
      // A with children B and C, B with child D.
      {{{"A", "0"}, {"B", "A"}, {"C", "A"}, {"D", "B"}}, "A", {"B", "D", "C", "A"}},
      // The array decides the order of siblings.
      {{{"C", "A"}, {"D", "B"}, {"B", "A"}, {"A", "0"}}, "A", {"C", "B", "D", "A"}},
      {{{"A", "0"}, {"B", "A"}}, "B", {"B"}},
      {{}, "X", {"X"}},
      // Parent links in a loop: each once.
      {{{"20", "21"}, {"21", "20"}}, "20", {"21", "20"}},
      {{{"1", "3"}, {"2", "1"}, {"3", "2"}, {"4", "2"}}, "2", {"3", "1", "4", "2"}},
      {{{"S", "S"}}, "S", {"S"}},
  };
  for (const Case& k : cases) {
    // Each case builds its own array, because the walk leaves its marks in it and marked entries
    // would be skipped in a second run.
    std::vector<TDpt> depts = Tree(k.links);
    EXPECT_EQ(admin::TDepartment::CollectSubtree(depts, k.root), k.order) << k.root;
  }
}

TEST(DepartmentWalk, ChainDeeperThanAnyStack) {
  constexpr int kDepth = 200000;
  std::vector<TDpt> depts;
  // The deepest link is stored first, so every parent stands behind its child in the array and a
  // single forward pass could not collect the chain. A walk that called itself for each level
  // would need 200,000 nested calls.
  for (int i = kDepth; i >= 1; --i) depts.push_back({"c" + std::to_string(i), "c" + std::to_string(i - 1), 0});
  const std::vector<std::string> order = admin::TDepartment::CollectSubtree(depts, "c0");
  ASSERT_EQ(order.size(), static_cast<size_t>(kDepth + 1));
  EXPECT_EQ(order.front(), "c1");
  // Index 199999 holds the deepest department, and the root c0 follows at index 200000. c0 appears
  // only as a parent, so it has no entry to mark.
  EXPECT_EQ(order[kDepth - 1], "c" + std::to_string(kDepth));
  EXPECT_EQ(order.back(), "c0");
  EXPECT_TRUE(std::all_of(depts.begin(), depts.end(), [](const TDpt& d) { return d.tag == 1; }));
}

// ---- the commands ----

class DepartmentTest : public PeopleTest {
 protected:
  // Gives the tree of company 1 as one line, each row as id<parent:caption#position. The coalesce
  // is needed because concat turns null as soon as one argument is null, which would lose the
  // whole row.
  std::string Depts() {
    std::string all;
    for (const std::string& row :
         Column("select concat(deptid, '<', superid, ':', caption, '#', coalesce(sortnum, 'null')) from dept "
                "where companyid = 1 order by deptid"))
      all += row + " ";
    return all;
  }
  // Department nodes of 2 and 4 in view 1 of company 1, a company node, and a department node of
  // "2" of another company.
  void DeptNodes() {
    // Nodes 2 and 9 both have data id '2' and differ in view and company, so a delete that matched
    // the data id alone would take both.
    FDb->ExecScript(
        "insert into view_node (nodeid, nodetype, nodedataid, viewid, companyid) values "
        "(1, 2, '1', 1, 1), (2, 1, '2', 1, 1), (4, 1, '4', 1, 1), (3, 1, '3', 1, 1), (9, 1, '2', 3, 2);"
        "insert into view_ref (nodeid, parentnodeid, viewid, sortnum) values "
        "(1, '0', 1, 1), (2, '1', 1, 1), (4, '2', 1, 1), (3, '1', 1, 2), (9, '0', 3, 1)");
  }
};

TEST_F(DepartmentTest, AddTakesTheNextIdForAnExistingCompany) {
  // The "dept" sent along is ignored: the answer is the next counter value, 5, and not 77. A new
  // department starts without a position, shown as null.
  EXPECT_EQ(Answer("DepartmentAdd", {{"dept", "77"}, {"name", "Ops"}, {"superdept", "1"}, {"eid", "1"}}), "5");
  EXPECT_EQ(Depts(), "1<0:Head Office#1 2<1:Development#1 3<1:Sales#2 4<2:Backend#1 5<1:Ops#null ");
  const std::string before = Snapshot();
  for (const char* eid : {"2", "", "x"})
    EXPECT_EQ(Answer("DepartmentAdd", {{"name", "Ops"}, {"superdept", "1"}, {"eid", eid}}), "companyid 不存在！") << eid;
  // Type 3 is the department counter, separate from type 1, which serves companies and users.
  Exec("delete from global_value where typeid = 3");
  EXPECT_EQ(Answer("DepartmentAdd", {{"name", "Ops"}, {"superdept", "1"}, {"eid", "1"}}), "GetID failed");
  // The snapshot matches although the counter row was just deleted, so it does not cover
  // global_value; it shows that no refused add left a department behind.
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(DepartmentTest, EditRenamesOnlyWithANameAndAlwaysSetsTheParent) {
  // The blank name leaves the caption Sales alone, yet the parent moves from 1 to 2. In the next
  // call the empty parent is stored as given, which takes department 4 out from under 2.
  EXPECT_EQ(Answer("DepartmentEdit", {{"dept", "3"}, {"name", "  "}, {"superdept", "2"}, {"eid", "1"}}), "成功");
  EXPECT_EQ(Answer("DepartmentEdit", {{"dept", "4"}, {"name", "Core"}, {"superdept", ""}, {"eid", "1"}}), "成功");
  EXPECT_EQ(Depts(), "1<0:Head Office#1 2<1:Development#1 3<2:Sales#2 4<:Core#1 ");
  // An unknown department is answered with success, unlike the edit of an unknown company.
  EXPECT_EQ(Answer("DepartmentEdit", {{"dept", "99"}, {"name", "Ghost"}, {"superdept", "1"}, {"eid", "1"}}), "成功");
  for (const TJson& heads : {TJson{{"dept", ""}, {"eid", "1"}}, TJson{{"dept", "2"}, {"eid", ""}}, TJson{{"dept", "2"}}})
    EXPECT_EQ(Answer("DepartmentEdit", heads), "companyid 或者 deptid 不能为空") << heads.dump();

  // A parent in its own subtree would cut the subtree off.
  const std::string before = Snapshot();
  // After the moves above the tree is 1, then 2, then 3, so these parents are the department
  // itself, its child and its grandchild.
  for (const char* parent : {"1", "2", "3"})
    EXPECT_EQ(Answer("DepartmentEdit", {{"dept", "1"}, {"name", "Top"}, {"superdept", parent}, {"eid", "1"}}), "失败")
        << parent;
  EXPECT_EQ(Answer("DepartmentEdit", {{"dept", "2"}, {"name", "Dev"}, {"superdept", "3"}, {"eid", "1"}}), "失败");
  EXPECT_EQ(Snapshot(), before);
  // Moving 3 back up under 1 closes no loop, so it passes.
  EXPECT_EQ(Answer("DepartmentEdit", {{"dept", "3"}, {"name", "Sales"}, {"superdept", "1"}, {"eid", "1"}}), "成功");
}

TEST_F(DepartmentTest, DeleteKeepsUsersWithTagZero) {
  DeptNodes();
  GiveRelations(10001);
  // Backend (4) lies under Development (2) and goes with it.
  EXPECT_EQ(Answer("DepartMentDelete", {{"dept", "2"}, {"eid", "1"}, {"tag", "0"}}), "成功");
  EXPECT_EQ(Depts(), "1<0:Head Office#1 3<1:Sales#2 ");
  // Development and Backend lose their memberships; the users stay.
  EXPECT_EQ(Count("deptemp where deptid in ('2', '4')"), 0);
  EXPECT_EQ(Count("deptemp"), 2);
  EXPECT_EQ(Count("employee"), 4);
  EXPECT_EQ(Relations(10001), 5);
  // Their department nodes go; the company node, Sales and another company's "2" stay.
  EXPECT_EQ(Column("select concat(viewid, '/', nodeid) from view_node order by viewid, nodeid"),
            (std::vector<std::string>{"1/1", "1/3", "1/10101", "2/10101", "3/9"}));
  // The same list as for view_node: a node and its place in the tree must go together, or one
  // would be left without the other.
  EXPECT_EQ(Column("select concat(viewid, '/', nodeid) from view_ref order by viewid, nodeid"),
            (std::vector<std::string>{"1/1", "1/3", "1/10101", "2/10101", "3/9"}));
}

TEST_F(DepartmentTest, DeleteWithTagOneRemovesMembersWhoBelongNowhereElse) {
  DeptNodes();
  GiveRelations(10001);
  GiveRelations(10002);
  // Bob is also in Sales and in company 2: he leaves company 1 and stays.
  Exec("insert into deptemp (userid, deptid, companyid, sortnum) values (10002, '3', 1, 5), (10002, '8', 2, 1)");
  // User 10001 belongs only to the deleted part and is removed with his relations, while his nodes
  // counted by OtherViewNode stay.
  EXPECT_EQ(Answer("DepartMentDelete", {{"dept", "2"}, {"eid", "1"}, {"tag", "1"}}), "成功");
  EXPECT_EQ(Depts(), "1<0:Head Office#1 3<1:Sales#2 ");
  EXPECT_EQ(Relations(10001), 0);
  EXPECT_EQ(OtherViewNode(10001), 2);
  EXPECT_EQ(Relations(10002), 5);
  // His row in Sales is gone although Sales itself stays, so tag 1 clears memberships across the
  // company and not just in the deleted subtree. The row in company 2 is what keeps him as a user.
  EXPECT_EQ(Column("select concat(deptid, '@', companyid) from deptemp where userid = 10002"),
            (std::vector<std::string>{"8@2"}));
  EXPECT_EQ(Column("select userid from deptemp where companyid = 1 order by userid"),
            (std::vector<std::string>{"10003", "10004"}));
}

TEST_F(DepartmentTest, LoopsAndDeepChainsAreDeletedOnce) {
  FDb->ExecScript(
      "insert into dept (deptid, caption, companyid, superid) values ('20', 'A', 1, '21'), ('21', 'B', 1, '20');"
      "insert into deptemp (userid, deptid, companyid) values (10003, '20', 1), (10003, '21', 1)");
  // 20 and 21 are each other's parent; the walk from 20 takes 21 and then the root, so the delete
  // ends.
  EXPECT_EQ(Answer("DepartMentDelete", {{"dept", "20"}, {"eid", "1"}, {"tag", "0"}}), "成功");
  EXPECT_EQ(Count("dept where deptid in ('20', '21')"), 0);
  EXPECT_EQ(Count("deptemp where deptid in ('20', '21')"), 0);

  // A chain 30,000 deep under Sales, one member at the bottom.
  constexpr int kDepth = 30000;
  // One statement builds the chain from the server's sequence table: c1 hangs under Sales and
  // every further department under the one before it.
  FDb->ExecScript("insert into dept (deptid, caption, companyid, superid) select concat('c', seq), 'chain', 1, "
                  "if(seq = 1, '3', concat('c', seq - 1)) from seq_1_to_" +
                  std::to_string(kDepth) + "; insert into deptemp (userid, deptid, companyid) values (10004, 'c" +
                  std::to_string(kDepth) + "', 1)");
  EXPECT_EQ(Answer("DepartMentDelete", {{"dept", "3"}, {"eid", "1"}, {"tag", "1"}}), "成功");
  EXPECT_EQ(Depts(), "1<0:Head Office#1 2<1:Development#1 4<2:Backend#1 ");
  // User 10004 is also a member at the very bottom, but a membership inside the deleted subtree
  // does not count as belonging elsewhere.
  EXPECT_EQ(Count("employee where userid in (10003, 10004)"), 0);
}

TEST_F(DepartmentTest, DeleteThatFailsInTheMiddleChangesNothing) {
  // Row triggers fire only for rows that are really touched, so the nodes and the user's relations
  // must exist for the injected failures to happen.
  DeptNodes();
  GiveRelations(10001);
  const std::string before = Snapshot();
  struct Case {
    const char* table;
    // The employee and view_user cases need tag 1, since with tag 0 no user is deleted and their
    // triggers would stay silent.
    const char* tag;
  } cases[] = {{"dept", "0"}, {"view_node", "0"}, {"employee", "1"}, {"view_user", "1"}};
  for (const Case& k : cases) {
    FailOn(k.table, "delete");
    EXPECT_EQ(Answer("DepartMentDelete", {{"dept", "2"}, {"eid", "1"}, {"tag", k.tag}}), kFailedAnswer) << k.table;
    EXPECT_EQ(Snapshot(), before) << k.table;
    // Without the drop, an earlier trigger would still be active and the next case could fail at
    // the wrong table.
    Exec(std::string("drop trigger inject_") + k.table + "_delete");
  }
  for (const TJson& heads : {TJson{{"dept", " "}, {"eid", "1"}}, TJson{{"dept", "2"}, {"eid", " "}}})
    EXPECT_EQ(Answer("DepartMentDelete", heads), "DepartMentBm 或 EID 不能为空");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(DepartmentTest, SortByListInOneTransaction) {
  Exec("insert into dept (deptid, caption, companyid, superid, sortnum) values ('5', 'Ops', 1, '1', 9)");
  auto sort = [&](const std::string& List, int Tag) {
    return Answer("DepartmentSort", {{"eid", "1"}, {"superdept", "1"}, {"deptlist", List}, {"tag", Tag}});
  };
  // Ids that are no children of the parent are skipped.
  EXPECT_EQ(sort("5,3,4,2", 0), "成功");
  EXPECT_EQ(Depts(), "1<0:Head Office#1 2<1:Development#4 3<1:Sales#2 4<2:Backend#1 5<1:Ops#1 ");
  // Tag 1 counts from the end of the list: 5 gets 3, 3 gets 2 and 2 gets 1.
  EXPECT_EQ(sort("5,3,2", 1), "成功");
  EXPECT_EQ(Depts(), "1<0:Head Office#1 2<1:Development#1 3<1:Sales#2 4<2:Backend#1 5<1:Ops#3 ");
  const std::string before = Snapshot();
  EXPECT_EQ(sort("2,3,5", 2), "成功");
  // C++ does not fix which side of + is called first. That does not matter here: the first list
  // gives 2, 3 and 5 the positions they already have, and the blank one leaves 2 at 1.
  EXPECT_EQ(sort("2,3,5", 0) + sort("", 0), "成功成功");
  EXPECT_EQ(Snapshot(), before);  // a blank list gives the first child, 2, position 1
  EXPECT_EQ(Answer("DepartmentSort", {{"eid", " "}, {"superdept", "1"}, {"deptlist", "2"}}), "companyid 参数为空！");

  FailOn("dept", "update", "new.deptid = '5'");
  // Counted from the end, 3 would move to position 3 and 5 to 2. The trigger stops only the row of
  // 5, so the snapshot shows that the change to 3 is not kept either.
  EXPECT_EQ(sort("3,5,2", 1), kFailedAnswer);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(DepartmentTest, ListAnswers) {
  // With a parent given, only its direct children are listed; Backend lies one level deeper and is
  // absent. A blank parent lists the whole company.
  EXPECT_EQ(Answer("GetDepartmentInfo", {{"eid", "1"}, {"dept", "1"}}),
            R"({"dept":[{"id":"2","sd":"1","cd":1,"cn":"Development","st":1},{"id":"3","sd":"1","cd":1,"cn":"Sales","st":2}]})");
  EXPECT_EQ(Answer("GetDepartmentInfo", {{"eid", "1"}, {"dept", ""}}),
            R"({"dept":[{"id":"1","sd":"0","cd":1,"cn":"Head Office","st":1},{"id":"2","sd":"1","cd":1,"cn":"Development","st":1},)"
            R"({"id":"3","sd":"1","cd":1,"cn":"Sales","st":2},{"id":"4","sd":"2","cd":1,"cn":"Backend","st":1}]})");
  EXPECT_EQ(Answer("GetDepartmentInfo", {{"eid", "2"}, {"dept", ""}}), R"({"dept":[]})");
  auto stream = Call("GetDepartmentInfoStream", {{"eid", "1"}});
  EXPECT_EQ(ResponseNo(stream), 200);
  EXPECT_EQ(Body(stream),
            R"([{"deptid":"1","superid":"0","caption":"Head Office","sortnum":1},{"deptid":"2","superid":"1","caption":"Development","sortnum":1},)"
            R"({"deptid":"3","superid":"1","caption":"Sales","sortnum":2},{"deptid":"4","superid":"2","caption":"Backend","sortnum":1}])");
  // A company without departments gives an empty body here, not an empty array as in the other
  // command, so a reader of the stream must accept both forms.
  EXPECT_EQ(Body(Call("GetDepartmentInfoStream", {{"eid", "2"}})), "");
}

}  // namespace
