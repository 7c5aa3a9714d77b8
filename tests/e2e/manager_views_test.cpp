// Views, cross-domain views and the directory JSON of the back office in the real kelvra process
// ("manager"), and its view details against the library's for the same views, byte for byte.
#include <string>
#include <vector>

#include "runtime/base/ZipStream.h"
#include "tests/e2e/ManagerProcess.h"
#include "tests/library/TolvexLibrary.h"

namespace {

using namespace e2e;

// A "Response" body, inflated when it came compressed.
std::string ResponseBody(const std::optional<testenv::TTextFrame>& F) {
  // Neither the command nor the response number is looked at here, so the tests check ResponseNo
  // separately.
  if (!F) return "<none>";
  if (AsText(F->Heads, "Content-Encoding") != "ZIP") return F->Body;
  return ZInflate(F->Body).value_or("<bad zip>");
}

// An object and not a plain value, so the echo in a reply has to keep its structure.
const TJson kSession = {{"id", 42}};

// View 5 of company 1: a company node, a department under it, Carol as a user node with a right of
// her own, Bob with a right only.
TJson SalesView(int Tag) {
  // Each "pid" names the "vid" of the parent: 11 hangs under 10, and the user node 12 under 11.
  // Bob's entry has no "id", so the view ends up with three nodes but two user rights.
  return {{"vid", 5}, {"n", "销售 / Sales"}, {"desc", "d"}, {"right", 2}, {"tag", Tag}, {"cid", 1},
          {"depts",
           {{{"vid", 10}, {"pid", "0"}, {"vn", "Kelvra"}, {"sort", 1}, {"ty", -5}, {"did", "1"}, {"cid", 1}, {"vtag", 0}},
            {{"vid", 11}, {"pid", "10"}, {"vn", "销售"}, {"sort", 2}, {"ty", -2}, {"did", "3"}, {"cid", 1}}}},
          {"users",
           {{{"rt", 3}, {"uid", 10003}, {"cid", 1}, {"sort", 3}, {"id", 12}, {"ty", -4}, {"pid", "11"}},
            {{"rt", 4}, {"uid", 10002}, {"cid", 1}}}}};
}

using ManagerViewsTest = ManagerProcessTest;

TEST_F(ManagerViewsTest, EveryCommandAnswersInItsForm) {
  auto c = LoggedIn();
  auto handled = c->Call("viewhandle", {{"json", JsonToText(SalesView(1))}, {"Request-Session", kSession}});
  ASSERT_TRUE(handled);
  EXPECT_EQ(handled->Cmd, "");
  // The heads are compared whole, so a head beyond these two would fail the test.
  EXPECT_EQ(handled->Heads, TJson({{"Request-Session", kSession}, {"result", "成功"}}));
  // A failing rewrite answers failure (the database's message goes to the log) and keeps the view.
  TJson broken = SalesView(2);
  // 10 is already the company node's id, so two nodes of the view collide and the database refuses
  // the rewrite.
  broken["users"][0]["id"] = 10;
  EXPECT_EQ(Result(c->Call("viewhandle", {{"json", JsonToText(broken)}})), "失败");
  EXPECT_EQ(Result(c->Call("viewhandle", {{"json", "{not json"}})), "失败");

  auto list = c->Call("viewlist", {{"eid", 1}});
  EXPECT_EQ(ResponseNo(list), 200);
  EXPECT_EQ(ResponseBody(list),
            R"({"views":[{"viewid":"5","caption":"\u9500\u552e \/ Sales","defaultright":"2","companyid":"1","description":"d"}]})");
  auto info = c->Call("viewinfo", {{"viewid", 5}});
  EXPECT_EQ(ResponseNo(info), 200);
  auto refs = GetSuperObject(ResponseBody(info));
  ASSERT_TRUE(refs) << ResponseBody(info);
  // Three nodes are still there after the failed rewrite above: 10, 11 and 12. The two rights come
  // back ordered by user id, though Carol was sent before Bob.
  EXPECT_EQ((*refs)["refs"].size(), 3u);
  EXPECT_EQ((*refs)["users"], TJson::parse(R"([{"viewid":"5","userid":"10002","userright":"4"},
                                               {"viewid":"5","userid":"10003","userright":"3"}])"));

  const std::string domains = R"([{"vid":900,"caption":"X","comps":[{"nodeid":1,"tag":0,"id":1,"name":"Kelvra"}]}])";
  auto saved = c->Call("MuitiDomainEx", {{"json", domains}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Cmd, "MuitiDomainEx");
  EXPECT_EQ(Result(saved), "成功");
  // Saving echoes the request's JSON unchanged, while the read below gives the stored form, which
  // lacks the component's "name".
  EXPECT_EQ(saved->Heads["json"], domains);
  auto read = c->Call("GetMuitiDomainEx");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Cmd, "GetMuitiDomainEx");
  EXPECT_EQ(read->Heads["result"], R"([{"vid":900,"caption":"X","comps":[{"nodeid":1,"tag":0,"id":1}]}])");

  auto detail = c->Call("GetViewsDetail", {{"viewid", "5"}});
  EXPECT_EQ(ResponseNo(detail), 200);
  // SalesView sends no caption for node 12, so the one found here was looked up from the employee,
  // Carol.
  EXPECT_NE(ResponseBody(detail).find(R"("caption":"\u9648\u5361\u841d","id":12,"type":0)"), std::string::npos)
      << ResponseBody(detail);
  auto members = c->Call("GetDeptEmployee", {{"dept", "3"}, {"eid", "1"}, {"viewid", "5"}});
  ASSERT_TRUE(members);
  EXPECT_EQ(members->Cmd, "GetDeptEmployee");
  EXPECT_EQ(Result(members), R"({"employee":[{"id":10003,"nm":"\u9648\u5361\u841d"},{"id":10004,"nm":"Dave Dunn"}]})");

  // A database failure of a read is answered -1 and the connection serves on.
  FDb->ExecScript("rename table view_ref to view_ref_gone");
  // Renaming the table makes the query fail without losing its rows. Once the name is restored,
  // the same call on the same connection succeeds.
  EXPECT_EQ(ResponseNo(c->Call("viewinfo", {{"viewid", 5}})), -1);
  FDb->ExecScript("rename table view_ref_gone to view_ref");
  EXPECT_EQ(ResponseNo(c->Call("viewinfo", {{"viewid", 5}})), 200);

  ASSERT_TRUE(FKelvra->Quit());
  const std::string log = FRun->LogText();
  // Commands that change something are logged with the manager's name; the read GetViewsDetail
  // must leave no line of its own.
  EXPECT_NE(log.find("manager \"admin\" ran viewhandle"), std::string::npos) << log;
  EXPECT_NE(log.find("manager \"admin\" ran MuitiDomainEx"), std::string::npos) << log;
  EXPECT_EQ(log.find("GetViewsDetail:"), std::string::npos) << log;
}

TEST_F(ManagerViewsTest, ViewDetailsAreTheLibrarysByteForByte) {
  // Odd parents, a user node whose employee is gone, a view without its row, and one big enough
  // to travel compressed.
  std::string big =
      "insert into view_info (viewid, caption, companyid, defaultright) values (60, 'Big', 1, 0);"
      "insert into view_ref (nodeid, parentnodeid, viewid, sortnum, caption) values ";
  // The nodes are collected apart from view_ref, because both inserts grow in the same loop and
  // are joined into one script afterwards.
  std::string bigNodes = "insert into view_node (nodeid, nodetype, nodedataid, viewid, companyid, tag) values ";
  for (int i = 0; i < 200; ++i) {
    // The sort number runs against the node id: node 0 gets 200 and node 199 gets 1, so ordering
    // by id instead would show. The employee ids repeat in fives; node 7 gets 10001 + 2 = 10003.
    big += (i ? ",(" : "(") + std::to_string(i) + ", '0', 60, " + std::to_string(200 - i) + ", 'n" +
           std::to_string(i) + "')";
    bigNodes += (i ? ",(" : "(") + std::to_string(i) + ", 0, '" + std::to_string(10001 + i % 5) + "', 60, 1, 0)";
  }
  FDb->ExecScript(big + ";" + bigNodes +
                  ";insert into view_info (viewid, caption, companyid, defaultright) values (41, '跨/域 \"q\"', 0, 1);"
                  "insert into view_ref (nodeid, parentnodeid, viewid, sortnum, caption) values"
                  " (1, '05', 41, 2, 'a'), (2, '', 41, 1, 'b'), (3, '-1', 41, 3, 'stale name'), (4, 'x', 41, 4, '\\t');"
                  "insert into view_node (nodeid, nodetype, nodedataid, viewid, companyid, tag) values"
                  " (1, 2, '1', 41, 1, -1), (2, 1, '2', 41, 1, null), (3, 0, '20999', 41, 1, 0), (4, 3, 'x', 41, 1, 9);"
                  "insert into view_user (viewid, userid, userright) values (41, 10002, 7), (77, 10003, 1)");
  auto c = LoggedIn();
  // View 5 is written through the program itself, the others directly by the script.
  ASSERT_EQ(Result(c->Call("viewhandle", {{"json", JsonToText(SalesView(1))}})), "成功");

  // The library reads the same database as the process, so both answer from the same rows. The
  // run's keys file is set before the library's first call.
  TolvexLibrary lib("views-library", FDb->IniPath());
  SetKeysFile(FRun->KeysFile());
  // 77 has a user right but no view row, and 78 has no rows at all. The library must still give an
  // answer for both, which the program has to match.
  for (int viewid : {5, 41, 60, 77, 78}) {
    const std::optional<std::string> expected = lib.Take(lib.GetViewsDetail(viewid, TolvexCallKey::GetViewsDetail));
    ASSERT_TRUE(expected) << viewid;
    auto f = c->Call("GetViewsDetail", {{"viewid", std::to_string(viewid)}});
    EXPECT_EQ(ResponseNo(f), 200) << viewid;
    // The limit is on the size before compression: an answer of 1024 bytes travels plain, one of
    // 1025 as ZIP. The 200 nodes of view 60 are there to pass it.
    EXPECT_EQ(AsText(f->Heads, "Content-Encoding") == "ZIP", expected->size() >= 1025) << viewid;
    EXPECT_EQ(ResponseBody(f), *expected) << viewid;
  }
}

}  // namespace
