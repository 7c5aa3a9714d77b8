// Companies, views, departments, members and friends through the built library's exports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>

#include "runtime/base/SuperObjectEx.h"
#include "tests/library/TolvexLibrary.h"
#include "tests/support/TestDatabase.h"

namespace {

// Calls the exports of the built directory library inside the test process and compares their JSON
// answers, mostly as exact text, with what the seed and kViews put in the database. Every export
// takes its own call key, and Take turns the returned pointer into an optional string that is
// nullopt when the call is refused or fails. The database and the library are shared by the whole
// suite, so a test that changes rows must use ids of its own or restore them. Lower spoils the
// letter case of a key for the test of wrong keys.
std::string Lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Seed company 1 plus: company 2 (Alice in it), 3 (not hers), 4 (hers, without views).
// Views of company 1: 101 holds Alice as a user node (and a hiding company node), 102 holds Head
// Office (above her Development), 103 is hidden by company 1, 104 hidden by company 1 but shown by
// company 2, 106 holds Sales (not hers), 107 holds a department "2" of company 3. View 105 belongs
// to company 2 (shown), 201 to company 3.
constexpr const char* kViews = R"(
insert into company (companyid, caption) values (2, 'Second Co'), (3, 'Third Co'), (4, 'Empty Co');
insert into dept (deptid, caption, companyid, superid, sortnum) values ('A', 'Alpha', 2, '0', 1), ('2', 'Other Dev', 3, '0', 1),
  ('E', 'Empty', 4, '0', 1);
insert into deptemp (userid, deptid, companyid, sortnum) values (10001, 'A', 2, 1), (10001, 'E', 4, 1), (10004, '2', 3, 1);
insert into view_info (viewid, caption, companyid, defaultright) values (101, 'Mine', 1, 3), (102, 'Tree', 1, 0),
  (103, 'Hidden', 1, 0), (104, 'Both', 1, 0), (106, 'Sales', 1, 0), (107, 'Elsewhere', 1, 0), (105, 'Second', 2, 0),
  (201, 'Third', 3, 0);
insert into view_node (nodeid, nodetype, nodedataid, viewid, companyid, tag) values
  (1, 0, '10001', 101, 1, 0), (2, 2, '1', 101, 1, -1),
  (3, 1, '1', 102, 1, 0),
  (4, 2, '1', 103, 1, -1),
  (5, 2, '1', 104, 1, -1), (6, 2, '2', 104, 2, 0),
  (7, 1, '3', 106, 1, 0),
  (8, 1, '2', 107, 3, 0),
  (9, 2, '2', 105, 2, 0);
insert into view_ref (nodeid, parentnodeid, viewid, sortnum, caption) values
  (1, '-1', 101, 3, 'old name'), (2, '05', 101, 1, 'Company node'), (20, '', 101, 2, 'Dept node');
insert into view_node (nodeid, nodetype, nodedataid, viewid, companyid, tag) values (20, 1, '2', 101, 1, 0);
insert into view_user (viewid, userid, userright) values (101, 10002, 7), (999, 10003, 1);
insert into updatetag (tag) values ('tag-7');
)";

// Holds one database and one library for all tests, and pairs each export with its key in a small
// helper where several tests need it.
class DirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a database both pointers stay null, and the tests use them unchecked, so the
    // requirement in SetUp has to come before any test body.
    if (!testenv::TestDatabase::Available()) return;
    db_ = new testenv::TestDatabase(false);
    db_->LoadSeed();
    // Runs after the seed because its rows build on the seed's company 1, departments and users.
    db_->ExecScript(kViews);
    lib_ = new TolvexLibrary("directory", db_->IniPath());
  }
  static void TearDownTestSuite() {
    // Deleting null does nothing, which covers a run without a database. The library is not
    // unloaded here.
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override { KELVRA_REQUIRE_DB(); }

  std::optional<std::string> Views(int32_t userid) {
    return lib_->Take(lib_->GetCompanysAndViews(userid, TolvexCallKey::GetCompanysAndViews));
  }
  std::optional<std::string> Detail(int32_t viewid) {
    return lib_->Take(lib_->GetViewsDetail(viewid, TolvexCallKey::GetViewsDetail));
  }
  std::optional<std::string> Friends(const char* users) {
    return lib_->Take(lib_->GetFriendsDetail(users, TolvexCallKey::GetFriendsDetail));
  }
  std::optional<std::string> ByDept(const char* depts) {
    return lib_->Take(lib_->GetEmployeesByDeptEID(depts, TolvexCallKey::GetEmployeesByDeptEID));
  }

  static inline testenv::TestDatabase* db_ = nullptr;
  static inline TolvexLibrary* lib_ = nullptr;
};

TEST_F(DirectoryTest, CompaniesAndTheViewsTheUserMaySee) {
  std::optional<std::string> alice = Views(10001);
  ASSERT_TRUE(alice);
  // View 101 is not hidden for Alice because her own user node outweighs the hiding company node,
  // and 104 is not because company 2 shows it. The viewcount is that of the company, not of the
  // user: company 1 has six views (101 to 104, 106 and 107), though Alice gets four of them.
  EXPECT_EQ(*alice,
            R"({"views":[{"id":101,"companyid":1},{"id":102,"companyid":1},{"id":103,"companyid":1,"hide":true},)"
            R"({"id":104,"companyid":1},{"id":105,"companyid":2}],"updatetag":"tag-7",)"
            R"("companys":[{"id":1,"name":"Kelvra Test Co","viewcount":6},{"id":2,"name":"Second Co","viewcount":1},)"
            R"({"id":4,"name":"Empty Co","viewcount":0}]})");
  const std::string log = lib_->LogText();
  EXPECT_NE(log.find(" GetCompanysAndViews:" + *alice), std::string::npos);
  // "GetComapnys" is spelled as the library writes it to its log, so the text must stay as it is.
  EXPECT_NE(log.find("return GetComapnys :[{\"id\":1,"), std::string::npos);
  EXPECT_NE(log.find(",SQL:select c.companyid"), std::string::npos);

  // Dave: Sales (below Head Office) in company 1 and department "2" of company 3, which is not
  // Development of company 1; no company shows 101, 103 or 104 to him.
  EXPECT_EQ(*Views(10004),
            R"({"views":[{"id":106,"companyid":1},{"id":102,"companyid":1},{"id":107,"companyid":3},)"
            R"({"id":101,"companyid":1,"hide":true},{"id":103,"companyid":1,"hide":true},)"
            R"({"id":104,"companyid":1,"hide":true}],"updatetag":"tag-7",)"
            R"("companys":[{"id":1,"name":"Kelvra Test Co","viewcount":6},{"id":3,"name":"Third Co","viewcount":1}]})");
  // An unknown user is no error: the lists are empty and the update tag is still given.
  EXPECT_EQ(*Views(42), R"({"views":[],"updatetag":"tag-7","companys":[]})");
}

TEST_F(DirectoryTest, DeepChainsAndCyclesOfDepartmentsEndTheWalk) {
  // Company 7: a chain 30,000 departments deep with the view on its top; company 8: a cycle.
  constexpr int kDepth = 30000;
  std::string chain = "insert into dept (deptid, caption, companyid, superid, sortnum) values ";
  // Each department names the one before it as its parent. The first, d0, names 'd-1', which has
  // no row, so the chain ends there.
  for (int i = 0; i < kDepth; ++i)
    chain += (i ? ",('d" : "('d") + std::to_string(i) + "','D',7,'d" + std::to_string(i - 1) + "',1)";
  // The user sits in d29999 and view 701 on d0, so finding it takes 29,999 steps up. In company 8
  // the walk goes from c1 to c3 to c2, where view 801 is, and then back to c1, so it ends only if
  // a department already visited stops it.
  db_->ExecScript(
      chain +
      ";insert into company (companyid, caption) values (7, 'Deep'), (8, 'Loop');"
      "insert into dept (deptid, caption, companyid, superid, sortnum) values ('c1','C1',8,'c3',1),"
      " ('c2','C2',8,'c1',1), ('c3','C3',8,'c2',1);"
      "insert into deptemp (userid, deptid, companyid) values (50001, 'd" + std::to_string(kDepth - 1) +
      "', 7), (50001, 'c1', 8);"
      "insert into view_info (viewid, caption, companyid) values (701, 'Top', 7), (801, 'Loop', 8);"
      "insert into view_node (nodeid, nodetype, nodedataid, viewid, companyid, tag) values"
      " (70, 1, 'd0', 701, 7, 0), (80, 1, 'c2', 801, 8, 0)");
  std::optional<std::string> answer = Views(50001);
  ASSERT_TRUE(answer);
  auto parsed = GetSuperObject(*answer);
  ASSERT_TRUE(parsed);
  // A set, because only which views are found matters here, not their order.
  std::set<int64_t> views;
  for (const auto& v : (*parsed)["views"]) views.insert(v["id"].get<int64_t>());
  EXPECT_EQ(views, (std::set<int64_t>{701, 801}));
}

TEST_F(DirectoryTest, ViewDetailFollowsSortnumAndCurrentNames) {
  // The nodes come by sortnum (2, 20, 1), not by id. The user node shows the employee's current
  // name in place of the stored 'old name', while the other two keep their stored captions. The
  // parent '-1' comes back as a number, but '05' and the empty one stay text.
  EXPECT_EQ(*Detail(101),
            R"({"id":101,"caption":"Mine","defaultright":3,"companyid":1,"rights":[{"userid":10002,"right":7}],)"
            R"("nodes":[{"caption":"Company node","id":2,"type":2,"data":"1","companyid":1,"tag":-1,"parent":"05","sortnum":1},)"
            R"({"caption":"Dept node","id":20,"type":1,"data":"2","companyid":1,"tag":0,"parent":"","sortnum":2},)"
            R"({"caption":"Alice Archer","id":1,"type":0,"data":"10001","companyid":1,"tag":0,"parent":-1,"sortnum":3}]})");
  // The second call must show the new name at once, so names may not be kept from an earlier call.
  // The old name is put back because other tests compare with it.
  db_->ExecScript("update employee set realname = 'Alice Renamed' where userid = 10001");
  EXPECT_NE(Detail(101)->find(R"("caption":"Alice Renamed","id":1,)"), std::string::npos);
  db_->ExecScript("update employee set realname = 'Alice Archer' where userid = 10001");
  EXPECT_NE(lib_->LogText().find("GetViewsDetail:{\"id\":101,"), std::string::npos);

  // No view_info row: only "rights" and "nodes".
  EXPECT_EQ(*Detail(999), R"({"rights":[{"userid":10003,"right":1}],"nodes":[]})");
  EXPECT_EQ(*Detail(-5), R"({"rights":[],"nodes":[]})");
}

TEST_F(DirectoryTest, TreesAndMembers) {
  auto tree = GetSuperObject(*lib_->Take(lib_->GetCompanyTree(1, 0, TolvexCallKey::GetCompanyTree)));
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)["companyid"], 1);
  EXPECT_EQ((*tree)["companyname"], "Kelvra Test Co");
  ASSERT_EQ((*tree)["dept"].size(), 4u);
  EXPECT_EQ((*tree)["dept"].back(), (TJson{{"id", "3"}, {"name", "Sales"}, {"parent", "1"}, {"sortnum", 2}}));
  // An unknown company gives an empty department list and leaves out companyid and companyname.
  EXPECT_EQ(*lib_->Take(lib_->GetCompanyTree(99, 0, TolvexCallKey::GetCompanyTree)), R"({"dept":[]})");

  // Company 3 also has a department "2", so the answer is right only if the id is looked up
  // together with the company.
  EXPECT_EQ(*lib_->Take(lib_->GetDeptTree("2", 1, 5, TolvexCallKey::GetDeptTree)),
            R"({"dept":[{"id":"2","name":"Development","parent":"1","sortnum":1}],)"
            R"("employeeanddept":[{"ud":10001,"dd":"2","sn":1},{"ud":10002,"dd":"2","sn":2}]})");
  // An empty department id stands for the whole company: here 4 departments and 5 memberships.
  auto whole = GetSuperObject(*lib_->Take(lib_->GetDeptTree("", 1, 0, TolvexCallKey::GetDeptTree)));
  EXPECT_EQ((*whole)["dept"].size(), 4u);
  EXPECT_EQ((*whole)["employeeanddept"].size(), 5u);

  EXPECT_EQ(*lib_->Take(lib_->GetDeptEmployee("3", 1, 0, TolvexCallKey::GetDeptEmployee)),
            R"({"employee":[{"id":10003,"nm":"\u9648\u5361\u841d","mobile":"13800000003","mail":"carol@kelvra.test","telphone":"010-0003"},)"
            R"({"id":10004,"nm":"Dave Dunn","mobile":"13800000004","mail":"dave@kelvra.test","telphone":"010-0004"}]})");
  EXPECT_EQ(*lib_->Take(lib_->GetDeptEmployee("", 2, 0, TolvexCallKey::GetDeptEmployee)),
            R"({"employee":[{"id":10001,"nm":"Alice Archer","mobile":"13800000001","mail":"alice@kelvra.test","telphone":"010-0001"}]})");
  // A null department is accepted, and an unknown company gives an empty list instead of an error.
  EXPECT_EQ(*lib_->Take(lib_->GetDeptEmployee(nullptr, 99, 0, TolvexCallKey::GetDeptEmployee)), R"({"employee":[]})");
}

TEST_F(DirectoryTest, FriendsAreNamedByWholeIntegersOnly) {
  // With nobody to look up, the answer is an empty string and not a JSON object with an empty
  // list.
  EXPECT_EQ(Friends(""), "");
  EXPECT_EQ(Friends("[]"), "");
  // Ids may be text or numbers and repeats count once: three entries give two employees, here with
  // 10001 first although 10004 was asked for first.
  EXPECT_EQ(Friends(R"(["10004", 10001, "10004"])"),
            R"({"employee":[{"id":10001,"nm":"Alice Archer","mobile":"13800000001","telphone":"010-0001","mail":"alice@kelvra.test","exkey":"10001"},)"
            R"({"id":10004,"nm":"Dave Dunn","mobile":"13800000004","telphone":"010-0004","mail":"dave@kelvra.test","exkey":"10004"}]})");
  // A well-formed id without an employee is no error, unlike the malformed ones below.
  EXPECT_EQ(Friends(R"(["7"])"), R"({"employee":[]})");
  const std::string log = lib_->LogText();
  EXPECT_NE(log.find(R"(GetFriendsDetail, userobj: ["10004",10001,"10004"])"), std::string::npos);
  EXPECT_NE(log.find(R"(GetUserFriend:{"employee":[{"id":10001,)"), std::string::npos);

  // One bad element refuses the whole list: [10001, "10002 "] answers nullopt, not the first
  // employee alone, because of the trailing space in the second.
  for (const char* bad : {R"(["1) or (1=1"])", R"([10001, "10002 "])", R"([1.5])", R"([null])", R"([[1]])",
                          R"({"a":1})", "not json"}) {
    EXPECT_EQ(Friends(bad), std::nullopt) << bad;
  }
  EXPECT_NE(lib_->LogText().find("GetFriendsDetail, error "), std::string::npos);
}

TEST_F(DirectoryTest, MoreThanAThousandFriendsAreAllAnswered) {
  constexpr int kCount = 2500;
  std::string rows = "insert into employee (userid, realname) values ";
  TJson ids = EmptySuperArray();
  // Creates ids 60000 to 62499 and asks for all of them in one call, as text.
  for (int i = 0; i < kCount; ++i) {
    rows += (i ? ",(" : "(") + std::to_string(60000 + i) + ",'F')";
    ids.push_back(std::to_string(60000 + i));
  }
  db_->ExecScript(rows);
  auto answer = GetSuperObject(*Friends(JsonToText(ids).c_str()));
  ASSERT_TRUE(answer);
  std::set<int64_t> got;
  for (const auto& c : (*answer)["employee"]) got.insert(c["id"].get<int64_t>());
  // 2500 different ids with 60000 as the lowest and 62499 as the highest leave no gap, so these
  // three checks together prove that every id was answered.
  EXPECT_EQ(got.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(*got.begin(), 60000);
  EXPECT_EQ(*got.rbegin(), 60000 + kCount - 1);
}

TEST_F(DirectoryTest, MembersByDepartmentElements) {
  // Each element comes back with its own fields and types, even unknown ones such as "x", and
  // gains "bds" with the member ids. The text "1" and the number 3 are accepted as ids, and
  // department "9", which does not exist, gets an empty list.
  EXPECT_EQ(ByDept(R"([{"eid":1,"id":"2","x":true},{"eid":"1","id":3},{"eid":1,"id":"9"}])"),
            R"([{"eid":1,"id":"2","x":true,"bds":[10001,10002]},{"eid":"1","id":3,"bds":[10003,10004]},)"
            R"({"eid":1,"id":"9","bds":[]}])");
  EXPECT_EQ(ByDept("[]"), "[]");
  // One bad element refuses the whole call here too. The empty text is also refused, whereas
  // GetFriendsDetail answers it with an empty string.
  for (const char* bad : {R"([1])", R"([{"eid":1,"id":"2"},"x"])", R"([{"eid":"one","id":"2"}])", R"([{"id":"2"}])",
                          R"({"eid":1})", ""}) {
    EXPECT_EQ(ByDept(bad), std::nullopt) << bad;
  }
  EXPECT_NE(lib_->LogText().find("GetEmployeesByDeptEID, error "), std::string::npos);
}

TEST_F(DirectoryTest, WrongKeysAnswerNullAndLogNothing) {
  const std::string before = lib_->LogText();
  // The other arguments would be accepted with the right key, so the key alone causes the refusal.
  // The wrong keys are of three kinds: the right one in lower case, that of another export, and
  // null.
  const std::function<char*()> calls[] = {
      [] { return lib_->GetCompanysAndViews(10001, Lower(TolvexCallKey::GetCompanysAndViews).c_str()); },
      [] { return lib_->GetViewsDetail(101, TolvexCallKey::GetCompanysAndViews); },
      [] { return lib_->GetCompanyTree(1, 0, Lower(TolvexCallKey::GetCompanyTree).c_str()); },
      [] { return lib_->GetDeptTree("2", 1, 0, Lower(TolvexCallKey::GetDeptTree).c_str()); },
      [] { return lib_->GetDeptEmployee("2", 1, 0, nullptr); },
      [] { return lib_->GetEmployeesByDeptEID("[]", Lower(TolvexCallKey::GetEmployeesByDeptEID).c_str()); },
      [] { return lib_->GetFriendsDetail("[10001]", Lower(TolvexCallKey::GetFriendsDetail).c_str()); },
  };
  for (const auto& call : calls) EXPECT_EQ(call(), nullptr);
  // The log must be identical to its text before the calls, so a refused key leaves no trace,
  // unlike bad input with a valid key.
  EXPECT_EQ(lib_->LogText(), before);
}

TEST_F(DirectoryTest, DatabaseErrorsAnswerNullWithTheExportsLogLine) {
  // Moving one table away makes a query of GetViewsDetail fail while the connection stays up. The
  // checks before the table is moved back must be EXPECT, since a failed ASSERT would leave the
  // test there and the table missing for later tests.
  db_->ExecScript("rename table view_user to view_user_away");
  EXPECT_EQ(Detail(101), std::nullopt);
  db_->ExecScript("rename table view_user_away to view_user");
  EXPECT_NE(lib_->LogText().find("GetViewsDetail, error "), std::string::npos);
  // The same call works again once the table is back, so an error does not outlast its cause.
  EXPECT_TRUE(Detail(101));
}

}  // namespace
