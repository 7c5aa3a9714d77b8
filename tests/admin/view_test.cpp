// Views, cross-domain views and the back office's directory JSON against the test database,
// called in-process (the commands themselves are exercised through kelvra in tests/e2e).
#include <gtest/gtest.h>

#include <string>

#include "admin/groupjson.h"
#include "admin/view.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/MySqlConPool_FireDAC.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestEnv.h"

namespace {

using admin::TGroupJson;
using admin::Tview;

constexpr const char* kSuccess = "成功";
constexpr const char* kFailure = "失败";

// Every row of the four view tables, NULL told apart from "".
std::string Snapshot() {
  // Two snapshots are equal only if no row of these tables changed. The fixed row order matters,
  // as a database may return unordered rows differently each time.
  std::string all;
  auto q = DbQryPool().Pop();
  for (const char* sql : {"select * from view_info order by viewid", "select * from view_ref order by viewid, nodeid",
                          "select * from view_node order by viewid, nodeid",
                          "select * from view_user order by viewid, userid, userright"}) {
    all += std::string(sql) + "\n";
    // Values stand in quotes and NULL without them, so an empty text shows as two quotes and even
    // the text NULL would differ from a real one.
    for (q->Open(sql); !q->Eof(); q->Next()) {
      for (std::size_t i = 0; i < q->FieldCount(); ++i)
        all += (i ? "|" : "") + (q->Fields(i).IsNull() ? std::string("NULL") : "'" + q->Fields(i).AsString() + "'");
      all += "\n";
    }
  }
  return all;
}

// The rows of one statement, fields joined with "|" (NULL as NULL), rows with ";".
std::string Rows(const std::string& Sql) {
  // No rows give an empty string, which is how the tests recognise that nothing is stored.
  std::string out;
  auto q = DbQryPool().Pop();
  for (q->Open(Sql); !q->Eof(); q->Next()) {
    if (!out.empty()) out += ";";
    for (std::size_t i = 0; i < q->FieldCount(); ++i)
      out += (i ? "|" : "") + (q->Fields(i).IsNull() ? std::string("NULL") : q->Fields(i).AsString());
  }
  return out;
}

// The tests run in one database that is seeded once per process. SetUp clears the view tables, so
// what a test adds to other tables, such as employees or departments, it must remove itself.
class ViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool ready = false;  // once per process: the suites share the database
    // Derived fixtures run this function again for their own suite. The flag keeps them from
    // loading the seed twice and from moving the log to another folder.
    if (ready || !testenv::TestDatabase::Available()) return;
    ready = true;
    testenv::SharedTestDatabase().LoadSeed();
    const std::string dir = testenv::MakeTempDir("admin-view");
    SysLog().SetBaseDir(dir + "/");
    SysLog().SetConsoleEcho(false);
  }
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    // The trigger has to go first: one left by a run that broke off could refuse the delete from
    // view_user below.
    Db().ExecScript(
        "drop trigger if exists view_test_refuse; delete from view_info; delete from view_ref; delete from view_node;"
        " delete from view_user");
  }
  void TearDown() override {
    // Other suites share the database, and a trigger left behind would make their writes to
    // view_user fail.
    if (testenv::TestDatabase::Available()) Db().ExecScript("drop trigger if exists view_test_refuse");
  }
  static testenv::TestDatabase& Db() { return testenv::SharedTestDatabase(); }
  static std::string LogText() {
    // Lines may still wait in memory, so the log is flushed before its file is read. The text
    // holds everything logged so far today, not just the current test's lines.
    SysLog().Flush();
    return ReadFileBytes(SysLog().TodayFileName()).value_or("");
  }

  // View 5 of company 1 (right 2): a company node, a department under it, Alice as a user node
  // with right 3 of her own, Bob with a right only.
  static std::string SalesView(int Tag) {
    // In "depts" the node's id is "vid", in "users" it is "id". A user with an "id" becomes a node
    // and may have a right; Bob's entry has none and only gives a right. Both rights, 3 and 4,
    // differ from the view's 2 and so are stored.
    return JsonToText({{"vid", 5}, {"n", "Sales view"}, {"desc", "for sales"}, {"right", 2}, {"tag", Tag}, {"cid", 1},
                       {"depts",
                        {{{"vid", 10}, {"pid", "0"}, {"vn", "Kelvra"}, {"sort", 1}, {"ty", -5}, {"did", "1"}, {"cid", 1}, {"vtag", 0}},
                         {{"vid", 11}, {"pid", "10"}, {"vn", "Sales"}, {"sort", 2}, {"ty", -2}, {"did", "3"}, {"cid", 1}}}},
                       {"users",
                        {{{"rt", 3}, {"uid", 10001}, {"cid", 1}, {"sort", 3}, {"id", 12}, {"ty", -4}, {"pid", "11"}},
                         {{"rt", 4}, {"uid", 10002}, {"cid", 1}}}}});
  }
  // View 6, which the tests of view 5 must never touch.
  static void OtherView() {
    // Node ids 10 and 12 also occur in view 5, so a statement that selects by node id and forgets
    // the view id would damage these rows and be noticed.
    ASSERT_EQ(Tview().view_handle(JsonToText(
                  {{"vid", 6}, {"n", "Other"}, {"right", 1}, {"tag", 1}, {"cid", 1},
                   {"depts", {{{"vid", 10}, {"pid", "0"}, {"vn", "Dev"}, {"sort", 1}, {"ty", -2}, {"did", "2"}, {"cid", 1}}}},
                   {"users", {{{"rt", 9}, {"uid", 10003}, {"cid", 1}, {"sort", 2}, {"id", 12}, {"ty", -4}, {"pid", "10"}}}}})),
              kSuccess);
  }
  // Four lines, for the view, its tree, its nodes and its rights, in that order. A view without
  // any rows gives just the three line breaks.
  static std::string RowsOfView(int ViewId) {
    const std::string v = std::to_string(ViewId);
    return Rows("select caption, description, companyid, defaultright from view_info where viewid = " + v) + "\n" +
           Rows("select nodeid, parentnodeid, sortnum, caption from view_ref where viewid = " + v + " order by nodeid") +
           "\n" +
           Rows("select nodeid, nodetype, nodedataid, companyid, tag from view_node where viewid = " + v +
                " order by nodeid") +
           "\n" + Rows("select userid, userright from view_user where viewid = " + v + " order by userid");
  }
};

TEST_F(ViewTest, AddStoresEveryNodeCodeAndOnlyTheRightsThatDiffer) {
  // The node codes map as -5 to type 2, -2 to 1, -3 to 3 and -4 to 0; 99 is unknown and ends as 0
  // too. The users' rights are 0, 2, 5 and 6 in a view whose default is 2.
  const std::string json = JsonToText(
      {{"vid", 7}, {"n", "每个"}, {"desc", ""}, {"right", 2}, {"tag", 1}, {"cid", 1},
       {"depts",
        {{{"vid", 1}, {"pid", "0"}, {"vn", "Co"}, {"sort", 1}, {"ty", -5}, {"did", "1"}, {"cid", 1}, {"vtag", 7}},
         {{"vid", 2}, {"pid", "1"}, {"vn", "Dept"}, {"sort", 2}, {"ty", -2}, {"did", "2"}, {"cid", 1}, {"vtag", 8}},
         {{"vid", 3}, {"pid", "1"}, {"vn", "Own"}, {"sort", 3}, {"ty", -3}, {"did", "x"}, {"cid", 1}},
         {{"vid", 4}, {"pid", "2"}, {"vn", "User"}, {"sort", 4}, {"ty", -4}, {"did", "10004"}, {"cid", 1}},
         {{"vid", 5}, {"pid", "2"}, {"vn", "Odd"}, {"sort", 5}, {"ty", 99}, {"did", "y"}, {"cid", 1}}}},
       {"users",
        {{{"rt", 0}, {"uid", 10001}, {"cid", 1}, {"sort", 6}, {"id", 6}, {"ty", -4}, {"pid", "2"}},
         {{"rt", 2}, {"uid", 10002}, {"cid", 1}, {"sort", 7}, {"id", 7}, {"ty", -4}, {"pid", "2"}},
         {{"rt", 5}, {"uid", 10003}, {"cid", 1}, {"sort", 8}, {"id", 8}, {"ty", -4}, {"pid", "2"}},
         {{"rt", 6}, {"uid", 10004}, {"cid", 1}}}}});
  EXPECT_EQ(Tview().view_handle(json), kSuccess);
  // User nodes get an empty caption, since "users" entries carry no name. Of the rights, 0 and 2
  // are left out, the latter because it equals the default, and 10004 gets its right without a
  // node from "users".
  EXPECT_EQ(RowsOfView(7),
            "每个||1|2\n"
            "1|0|1|Co;2|1|2|Dept;3|1|3|Own;4|2|4|User;5|2|5|Odd;6|2|6|;7|2|7|;8|2|8|\n"
            // Only the company node keeps its "vtag"; unknown codes are user nodes.
            "1|2|1|1|7;2|1|2|1|NULL;3|3|x|1|NULL;4|0|10004|1|NULL;5|0|y|1|NULL;"
            "6|0|10001|1|NULL;7|0|10002|1|NULL;8|0|10003|1|NULL\n"
            "10003|5;10004|6");
}

// A right per user and view: a user named twice gets the right named last.
TEST_F(ViewTest, AUserNamedTwiceHasTheRightNamedLast) {
  const std::string json = JsonToText(
      {{"vid", 8}, {"n", "Twice"}, {"right", 2}, {"tag", 1}, {"cid", 1}, {"depts", TJson::array()},
       {"users",
        {{{"rt", 3}, {"uid", 10001}, {"cid", 1}}, {{"rt", 4}, {"uid", 10002}, {"cid", 1}},
         {{"rt", 5}, {"uid", 10001}, {"cid", 1}, {"sort", 1}, {"id", 1}, {"ty", -4}, {"pid", "0"}}}}});
  EXPECT_EQ(Tview().view_handle(json), kSuccess);
  // 10001 comes with right 3 and later with 5. One row with 5 remains, and 10002, named in
  // between, keeps its 4.
  EXPECT_EQ(Rows("select userid, userright from view_user where viewid = 8 order by userid"), "10001|5;10002|4");
}

TEST_F(ViewTest, DeleteLeavesNoRowOfTheViewAndTouchesNoOther) {
  OtherView();
  const std::string other = RowsOfView(6);
  ASSERT_EQ(Tview().view_handle(SalesView(1)), kSuccess);
  // The lists of a delete are not stored.
  EXPECT_EQ(Tview().view_handle(SalesView(3)), kSuccess);
  EXPECT_EQ(RowsOfView(5), "\n\n\n");
  EXPECT_EQ(RowsOfView(6), other);
  // Deleting a view that is not there is no error.
  EXPECT_EQ(Tview().view_handle(SalesView(3)), kSuccess);
}

TEST_F(ViewTest, ReplaceRewritesTheWholeView) {
  OtherView();
  const std::string other = RowsOfView(6);
  ASSERT_EQ(Tview().view_handle(SalesView(1)), kSuccess);
  // Each node appears in two tables: its place in the tree in the second line, its type and data
  // in the third. Alice is node 12 under department 11, while Bob shows up in the rights only.
  EXPECT_EQ(RowsOfView(5),
            "Sales view|for sales|1|2\n"
            "10|0|1|Kelvra;11|10|2|Sales;12|11|3|\n"
            "10|2|1|1|0;11|1|3|1|NULL;12|0|10001|1|NULL\n"
            "10001|3;10002|4");

  // Node id 10 was the company and is now a user, so the old rows must be gone before the new ones
  // go in, or the ids would collide. Alice's right 3 was stored before but now equals the new
  // default.
  const std::string replacement = JsonToText(
      {{"vid", 5}, {"n", "Renamed"}, {"right", 3}, {"tag", 2}, {"cid", 1},
       {"depts", {{{"vid", 20}, {"pid", "0"}, {"vn", "Dev"}, {"sort", 1}, {"ty", -2}, {"did", "2"}, {"cid", 1}}}},
       {"users", {{{"rt", 3}, {"uid", 10001}, {"cid", 1}, {"sort", 2}, {"id", 10}, {"ty", -4}, {"pid", "20"}}}}});
  EXPECT_EQ(Tview().view_handle(replacement), kSuccess);
  // The missing "desc" becomes an empty text, not NULL, and the rights line is empty because 3 is
  // the view's default.
  EXPECT_EQ(RowsOfView(5),
            "Renamed||1|3\n"
            "10|20|2|;20|0|1|Dev\n"
            "10|0|10001|1|NULL;20|1|2|1|NULL\n");

  // Empty lists leave the view row alone.
  EXPECT_EQ(Tview().view_handle(JsonToText({{"vid", 5}, {"n", "Bare"}, {"right", 1}, {"tag", 2}, {"cid", 1},
                                            {"depts", TJson::array()}, {"users", TJson::array()}})),
            kSuccess);
  EXPECT_EQ(RowsOfView(5), "Bare||1|1\n\n\n");
  EXPECT_EQ(RowsOfView(6), other);
}

// Only tags 1, 2 and 3 touch the view row. With 0 the lists are added to what the view already
// has, and the name in the request is not used.
TEST_F(ViewTest, OtherTagsStoreNodesAndRightsOnly) {
  ASSERT_EQ(Tview().view_handle(SalesView(1)), kSuccess);
  const std::string more = JsonToText(
      {{"vid", 5}, {"n", "ignored"}, {"right", 2}, {"tag", 0},
       {"depts", {{{"vid", 30}, {"pid", "0"}, {"vn", "More"}, {"sort", 9}, {"ty", -2}, {"did", "4"}, {"cid", 1}}}}});
  EXPECT_EQ(Tview().view_handle(more), kSuccess);
  EXPECT_EQ(Rows("select caption from view_info where viewid = 5"), "Sales view");
  EXPECT_EQ(Rows("select nodedataid from view_node where viewid = 5 and nodeid = 30"), "4");
  // Nothing to store: nothing set the answer.
  EXPECT_EQ(Tview().view_handle(R"({"vid":5,"tag":7})"), "");
}

// A failure half-way through a rewrite: the answer is that failure and every row is as before.
TEST_F(ViewTest, AFailureInTheMiddleLeavesEveryRowAsBefore) {
  OtherView();
  ASSERT_EQ(Tview().view_handle(SalesView(1)), kSuccess);
  auto withDuplicateNode = [](int Tag) {
    // Alice's entry is the first of "users". With id 11 she collides with the Sales department
    // from "depts", so the request is well formed and it is the database that refuses it.
    TJson j = GetSuperObject(SalesView(Tag)).value();
    j["vid"] = 8;  // a new view for the add, the existing one for the replace
    if (Tag == 2) j["vid"] = 5;
    j["users"][0]["id"] = 11;  // the department node's id
    return JsonToText(j);
  };
  // An empty Trigger means that the case fails by its data alone. Each case names a different
  // point of failure, and all must end with the tables unchanged.
  struct Case {
    const char* What;
    const char* Trigger;  // made before the call
    std::string Json;
    const char* Logged;  // a part of the database's message, which only the log carries
  } cases[] = {
      {"add with a duplicate node id", "", withDuplicateNode(1), "Duplicate entry"},
      {"add of an existing view id", "", SalesView(1), "Duplicate entry"},
      {"replace with a duplicate node id", "", withDuplicateNode(2), "Duplicate entry"},
      {"replace refused at its first right",
       "create trigger view_test_refuse before insert on view_user for each row"
       " signal sqlstate '45000' set message_text = 'right refused'",
       SalesView(2), "right refused"},
      {"delete refused at the rights",
       "create trigger view_test_refuse before delete on view_user for each row"
       " signal sqlstate '45000' set message_text = 'delete refused'",
       SalesView(3), "delete refused"},
  };
  // The cases build on each other's failure: view 5 with its two rights has to survive each of
  // them. The later ones need it, as a trigger per row fires only if there are rows to delete, and
  // the replace only reaches its trigger because Alice's 3 differs from the default 2.
  for (const Case& c : cases) {
    // The trigger of the case before has to go, since both use one name and the insert trigger has
    // no place in the delete case.
    Db().ExecScript("drop trigger if exists view_test_refuse");
    if (*c.Trigger) Db().ExecScript(c.Trigger);
    // Taken after the trigger is made and before the call, so that the call is the only thing
    // between the two snapshots.
    const std::string before = Snapshot();
    EXPECT_EQ(Tview().view_handle(c.Json), "失败") << c.What;
    EXPECT_NE(LogText().find(std::string("viewhandle database error:") + c.Logged), std::string::npos) << c.What;
    EXPECT_EQ(Snapshot(), before) << c.What;
  }
  // A failed delete logs a line of its own besides the general one checked in the loop.
  EXPECT_NE(LogText().find("DeleteViweAllInfo Error: "), std::string::npos);
  EXPECT_NE(LogText().find("delete refused"), std::string::npos);
}

// Thousands of nodes: several statements' worth, all or nothing.
TEST_F(ViewTest, ABigViewIsStoredWholeOrNotAtAll) {
  constexpr int kUsers = 2345;
  // DuplicateAt names the user who gets node id 0, which the first user already has. With -1 no
  // index matches and all ids differ.
  auto bigView = [](int Tag, int DuplicateAt) {
    TJson users = TJson::array();
    for (int i = 0; i < kUsers; ++i)
      users.push_back({{"rt", i % 3}, {"uid", 40000 + i}, {"cid", 1}, {"sort", i}, {"id", i == DuplicateAt ? 0 : i},
                       {"ty", -4}, {"pid", "0"}});
    return JsonToText({{"vid", 9}, {"n", "Big"}, {"right", 1}, {"tag", Tag}, {"cid", 1}, {"users", users}});
  };
  ASSERT_EQ(Tview().view_handle(bigView(1, -1)), kSuccess);
  // Ids and sort numbers run from 0 to 2344. Count, minimum and maximum together show that no
  // batch was lost at either end.
  EXPECT_EQ(Rows("select count(*), min(nodeid), max(nodeid), max(sortnum) from view_ref where viewid = 9"),
            "2345|0|2344|2344");
  // The last user is 40000 + 2344 = 42344, of type 0 and without a tag.
  EXPECT_EQ(Rows("select nodetype, nodedataid, tag from view_node where viewid = 9 and nodeid = 2344"), "0|42344|NULL");
  // Rights 2 only: 0 and the view's 1 are left out.
  EXPECT_EQ(Rows("select count(*), min(userright), max(userright) from view_user where viewid = 9"), "781|2|2");

  const std::string before = Snapshot();
  // The duplicate is the very last user, so the failure comes as late as it can, after the old
  // view was removed and most of the new rows were sent.
  EXPECT_EQ(Tview().view_handle(bigView(2, kUsers - 1)), "失败");
  // The key consists of view id and node id, here 9 and 0. That is why different views may use the
  // same node ids.
  EXPECT_NE(LogText().find("Duplicate entry '9-0'"), std::string::npos);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ViewTest, JsonOfTheWrongShapeStoresNothing) {
  ASSERT_EQ(Tview().view_handle(SalesView(1)), kSuccess);
  const std::string before = Snapshot();
  // Text that is no JSON, a list instead of an object, an object instead of a list, and a number
  // where a user is expected. The last one is a delete of the existing view 5 with its closing
  // brace cut off: it must not be carried out on the strength of what can be read.
  for (const char* json : {"", "not json", "[]", R"({"vid":9,"tag":1,"depts":{}})", R"({"vid":9,"tag":1,"users":[5]})",
                           R"({"vid":5,"tag":3)"})
    EXPECT_EQ(Tview().view_handle(json), kFailure) << json;
  // Here the outer value has to be a list, so an object that would suit view_handle is refused as
  // well.
  for (const char* json : {"", "not json", R"({"vid":5})", "[5]", R"([{"vid":5,"comps":{}}])", "[{}"})
    EXPECT_EQ(Tview().MuitiDomainEx(json), kFailure) << json;
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(ViewTest, ViewListAndInfoAreTrimmedTextsInOrder) {
  // Inserted directly, to get blanks and NULL into the columns, and in an order that matches
  // neither the ids nor the sort numbers.
  Db().ExecScript(
      "insert into view_info (viewid, caption, description, companyid, defaultright) values"
      " (41, '  Padded  ', null, 1, 2), (40, '陈', 'd', 1, 0), (42, 'Elsewhere', '', 2, 0);"
      "insert into view_ref (nodeid, parentnodeid, viewid, sortnum, caption) values"
      " (3, '1', 41, 2, ' b '), (2, '1', 41, 1, 'a'), (1, '0', 41, 5, 'top'), (4, '1', 41, 3, 'no node');"
      "insert into view_node (nodeid, nodetype, nodedataid, viewid, companyid, tag) values"
      " (1, 2, '1', 41, 1, -1), (2, 1, '2', 41, 1, null), (3, 0, ' 10001 ', 41, 1, 0);"
      "insert into view_user (viewid, userid, userright) values (41, 10002, 4), (41, 10001, 3), (40, 10003, 1)");
  // Sorted by view id, so 40 comes before 41, and 42 is missing because it belongs to company 2.
  // Numbers are given as texts, blanks at the ends are cut off, and a NULL description reads as
  // empty.
  EXPECT_EQ(Tview().viewlist(1),
            R"({"views":[{"viewid":"40","caption":"\u9648","defaultright":"0","companyid":"1","description":"d"},)"
            R"({"viewid":"41","caption":"Padded","defaultright":"2","companyid":"1","description":""}]})");
  EXPECT_EQ(Tview().viewlist(77), R"({"views":[]})");
  // The nodes come by id, not by sort number: node 1 leads with its 5. Node 4 has a place in the
  // tree but no view_node row, and is listed all the same with empty fields. Rights are ordered by
  // user id.
  EXPECT_EQ(Tview().viewinfo(41),
            R"({"refs":[)"
            R"({"nodeid":"1","parentnodeid":"0","viewid":"41","sortnum":"5","caption":"top","nodetype":"2","nodedataid":"1","companyid":"1","tag":"-1"},)"
            R"({"nodeid":"2","parentnodeid":"1","viewid":"41","sortnum":"1","caption":"a","nodetype":"1","nodedataid":"2","companyid":"1","tag":""},)"
            R"({"nodeid":"3","parentnodeid":"1","viewid":"41","sortnum":"2","caption":"b","nodetype":"0","nodedataid":"10001","companyid":"1","tag":"0"},)"
            R"({"nodeid":"4","parentnodeid":"1","viewid":"41","sortnum":"3","caption":"no node","nodetype":"","nodedataid":"","companyid":"","tag":""}],)"
            R"("users":[{"viewid":"41","userid":"10001","userright":"3"},{"viewid":"41","userid":"10002","userright":"4"}]})");
  EXPECT_EQ(Tview().viewinfo(99), R"({"refs":[],"users":[]})");
}

// Company 1's own view 5 and the cross-domain views 900 and 800.
class CrossDomainTest : public ViewTest {
 protected:
  // Both kinds of view are in place before each test, so that a cross-domain save can be checked
  // for leaving a company's own view alone.
  void SetUp() override {
    ViewTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(Tview().MuitiDomainEx(kTwoViews), kSuccess);
    ASSERT_EQ(Tview().view_handle(SalesView(1)), kSuccess);
  }
  // The views come as 900 and 800 and the companies as 3, 1 and 2, so the order of the request and
  // the order by id cannot be mistaken for each other.
  static constexpr const char* kTwoViews =
      R"([{"vid":900,"caption":"跨域","comps":[{"nodeid":1,"tag":-1,"id":3,"name":"Third"},)"
      R"({"nodeid":2,"tag":0,"id":1,"name":"Kelvra"},{"nodeid":3,"tag":5,"id":2,"name":"Second"}]},)"
      R"({"vid":800,"caption":"Empty","comps":[]}])";
};

TEST_F(CrossDomainTest, ThreeCompaniesUnderTheTopInTheirOrder) {
  // The company id 0 marks a view as cross-domain. Sort numbers are counted from the position in
  // the list, and each node has parent 0, type 2 and its company's id both as data and as
  // companyid.
  EXPECT_EQ(RowsOfView(900),
            "跨域|NULL|0|1\n"
            "1|0|1|Third;2|0|2|Kelvra;3|0|3|Second\n"
            "1|2|3|3|-1;2|2|1|1|0;3|2|2|2|5\n");
  EXPECT_EQ(RowsOfView(800), "Empty|NULL|0|1\n\n\n");
  // Views by id, companies by id.
  EXPECT_EQ(Tview().GetMuitiDomainEx(),
            R"([{"vid":800,"caption":"Empty","comps":[]},)"
            R"({"vid":900,"caption":"\u8de8\u57df","comps":[{"nodeid":2,"tag":0,"id":1},{"nodeid":3,"tag":5,"id":2},)"
            R"({"nodeid":1,"tag":-1,"id":3}]}])");
}

TEST_F(CrossDomainTest, ASaveReplacesOnlyTheCrossDomainViews) {
  const std::string own = RowsOfView(5);
  // Makes sure that view 5 really has nodes, so the comparisons below are not between empty texts.
  ASSERT_EQ(Rows("select count(*) from view_node where viewid = 5"), "3");
  EXPECT_EQ(Tview().MuitiDomainEx(R"([{"vid":901,"caption":"New","comps":[{"nodeid":7,"tag":0,"id":1,"name":"K"}]}])"),
            kSuccess);
  EXPECT_EQ(Tview().GetMuitiDomainEx(), R"([{"vid":901,"caption":"New","comps":[{"nodeid":7,"tag":0,"id":1}]}])");
  // The old views' nodes carried company ids, not 0: they are gone all the same.
  EXPECT_EQ(Rows("select count(*) from view_node where viewid in (800, 900)"), "0");
  EXPECT_EQ(Rows("select count(*) from view_ref where viewid in (800, 900)"), "0");
  EXPECT_EQ(RowsOfView(5), own);

  // An empty list is a valid save that removes all cross-domain views, unlike the empty text,
  // which is refused.
  EXPECT_EQ(Tview().MuitiDomainEx("[]"), kSuccess);
  EXPECT_EQ(Tview().GetMuitiDomainEx(), "[]");
  EXPECT_EQ(Rows("select viewid from view_info"), "5");
  EXPECT_EQ(RowsOfView(5), own);
}

TEST_F(CrossDomainTest, AFailureInTheMiddleKeepsThePreviousViews) {
  const std::string before = Snapshot();
  // In the first case view 901 is fine, and its node id 1 does not clash with the one in 902; only
  // the repeat within 902 does. So the save fails after a whole view was accepted, and that one
  // has to go again too.
  struct Case {
    const char* What;
    const char* Json;
  } cases[] = {
      {"duplicate node id in the second view",
       R"([{"vid":901,"caption":"A","comps":[{"nodeid":1,"tag":0,"id":1,"name":"K"}]},)"
       R"({"vid":902,"caption":"B","comps":[{"nodeid":1,"tag":0,"id":1,"name":"K"},{"nodeid":1,"tag":0,"id":2,"name":"S"}]}])"},
      {"the id of a company's own view", R"([{"vid":901,"caption":"A","comps":[]},{"vid":5,"caption":"Taken","comps":[]}])"},
      {"one view twice", R"([{"vid":901,"caption":"A","comps":[]},{"vid":901,"caption":"A","comps":[]}])"},
  };
  // One snapshot serves for all cases, because each of them must leave the tables as it found
  // them.
  for (const Case& c : cases) {
    EXPECT_EQ(Tview().MuitiDomainEx(c.Json), "失败") << c.What;
    EXPECT_EQ(Snapshot(), before) << c.What;
  }
}

TEST_F(ViewTest, ViewDetailIsAsciiAndWritesNoLogLine) {
  ASSERT_EQ(Tview().view_handle(SalesView(1)), kSuccess);
  Db().ExecScript("update view_info set caption = '销售/视图' where viewid = 5; update view_ref set caption = '公司' where nodeid = 10");
  const std::string log = LogText();
  const std::string detail = TGroupJson().GetViewsDetail("5");
  // Unlike viewinfo, ids and rights are numbers here and only "data" stays a text. The slash is
  // escaped as well, a NULL tag reads as 0, and node 12, stored without a caption, shows the
  // employee's real name.
  EXPECT_EQ(detail,
            R"({"id":5,"caption":"\u9500\u552e\/\u89c6\u56fe","defaultright":2,"companyid":1,)"
            R"("rights":[{"userid":10001,"right":3},{"userid":10002,"right":4}],)"
            R"("nodes":[{"caption":"\u516c\u53f8","id":10,"type":2,"data":"1","companyid":1,"tag":0,"parent":0,"sortnum":1},)"
            R"({"caption":"Sales","id":11,"type":1,"data":"3","companyid":1,"tag":0,"parent":10,"sortnum":2},)"
            R"({"caption":"Alice Archer","id":12,"type":0,"data":"10001","companyid":1,"tag":0,"parent":11,"sortnum":3}]})");
  // Read as unsigned, because a plain char may be negative for bytes from 0x80 on and would then
  // pass the comparison.
  for (unsigned char c : detail) EXPECT_LT(c, 0x80);
  // A view without its row: only the rights and nodes; an id that is no number reads as -1.
  Db().ExecScript("delete from view_info where viewid = 5");
  auto bare = GetSuperObject(TGroupJson().GetViewsDetail("5"));
  ASSERT_TRUE(bare);
  // Just "rights" and "nodes": the view's own fields are left out altogether, not given as empty.
  EXPECT_EQ(bare->size(), 2u);
  EXPECT_EQ((*bare)["rights"].size(), 2u);
  EXPECT_EQ((*bare)["nodes"].size(), 3u);
  EXPECT_EQ(TGroupJson().GetViewsDetail("77"), R"({"rights":[],"nodes":[]})");
  // The text is not read up to its first letter, which would give view 5 and its rows, but as -1,
  // which no view has.
  EXPECT_EQ(TGroupJson().GetViewsDetail("5 or 1=1"), R"({"rights":[],"nodes":[]})");
  // Covers all the calls above, including those for ids without a view.
  EXPECT_EQ(LogText(), log);
}

TEST_F(ViewTest, DepartmentMembersBySortnumWithTheirNamesOnly) {
  // Sales: Carol 1, Dave 2, then Aaron (first by name) 3 and a membership without employee 4.
  Db().ExecScript(
      "insert into employee (userid, username, realname) values (20001, 'aaron', 'Aaron Able');"
      "insert into deptemp (userid, deptid, companyid, sortnum) values (20001, '3', 1, 3), (20999, '3', 1, 4);"
      "insert into dept (deptid, caption, companyid, superid, sortnum) values ('9', 'Empty', 1, '1', 9)");
  // Ordered by sort number, so Aaron comes third although his name is the first. "nm" is the real
  // name, and 20999, who has no employee row, is kept with an empty one.
  EXPECT_EQ(TGroupJson().GetDeptEmployee("3", "1", "0"),
            R"({"employee":[{"id":10003,"nm":"\u9648\u5361\u841d"},{"id":10004,"nm":"Dave Dunn"},)"
            R"({"id":20001,"nm":"Aaron Able"},{"id":20999,"nm":""}]})");
  // The view id changes nothing.
  EXPECT_EQ(TGroupJson().GetDeptEmployee("3", "1", "5"), TGroupJson().GetDeptEmployee("3", "1", ""));
  // An empty department id asks for the whole company.
  auto company = GetSuperObject(TGroupJson().GetDeptEmployee("", "1", "0"));
  ASSERT_TRUE(company);
  EXPECT_EQ((*company)["employee"].size(), 7u);
  // Department 9 exists but has no members. The next call names a department with members, but
  // under company 2, which gives the same empty list.
  EXPECT_EQ(TGroupJson().GetDeptEmployee("9", "1", "0"), R"({"employee":[]})");
  EXPECT_EQ(TGroupJson().GetDeptEmployee("3", "2", "0"), R"({"employee":[]})");
  // SetUp clears only the view tables and the seed is not loaded again, so these rows would change
  // the results of later tests.
  Db().ExecScript("delete from deptemp where userid in (20001, 20999); delete from employee where userid = 20001;"
                  "delete from dept where deptid = '9'");
}

}  // namespace
