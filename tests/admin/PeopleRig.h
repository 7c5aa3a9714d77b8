// The back-office server of ManagerServerRig for the employee, department and merge commands:
// the people tables cleared besides the seed, failures injected by triggers, and snapshots of
// every table these commands touch, to show that a failed change left nothing behind.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "runtime/base/PubFun.h"
#include "runtime/base/ZipStream.h"
#include "tests/admin/ManagerServerRig.h"

namespace adminrig {

inline constexpr const char* kInjectedFailure = "injected failure";
// What a command answers for a database error (the error's text goes to the log only).
inline constexpr const char* kFailedAnswer = "失败";
// Tables the people commands write.
inline const std::vector<std::string> kPeopleTables = {"employee", "deptemp", "dept", "emp_role", "view_user",
                                                       "view_node", "view_ref"};

inline std::string Result(const std::optional<testenv::TTextFrame>& F) {
  return F ? AsText(F->Heads, "result") : "<none>";
}
// The body of a "Response", inflated when it came compressed.
inline std::string Body(const std::optional<testenv::TTextFrame>& F) {
  if (!F) return "<none>";
  if (AsText(F->Heads, "Content-Encoding") != "ZIP") return F->Body;
  return ZInflate(F->Body).value_or("<not inflated>");
}

class PeopleTest : public ManagerServerTest {
 protected:
  void SetUp() override {
    ManagerServerTest::SetUp();
    if (IsSkipped()) return;
    for (const std::string& t : Column("select trigger_name from information_schema.triggers where "
                                       "trigger_schema = database()"))
      Exec("drop trigger " + t);
    FDb->ExecScript("delete from emp_role; delete from view_user; delete from view_node; delete from view_ref");
    FClient = LoggedIn();
  }
  void TearDown() override {
    FClient.reset();
    ManagerServerTest::TearDown();
  }

  static void Exec(const std::string& Sql) { DbQryPool().Pop()->ExecSQL(Sql); }
  std::vector<std::string> Column(const std::string& Sql) {
    std::vector<std::string> values;
    auto q = DbQryPool().Pop();
    for (q->Open(Sql); !q->Eof(); q->Next()) values.push_back(q->Fields(0).AsString());
    return values;
  }
  // Every row of the people tables, as sorted text.
  std::string Snapshot() {
    std::string all;
    for (const std::string& t : kPeopleTables) {
      std::vector<std::string> rows;
      auto q = DbQryPool().Pop();
      for (q->Open("select * from " + t); !q->Eof(); q->Next()) {
        std::string row;
        for (size_t i = 0; i < q->FieldCount(); ++i) row += q->Fields(i).AsString() + "|";
        rows.push_back(row);
      }
      std::sort(rows.begin(), rows.end());
      all += "[" + t + "]\n";
      for (const std::string& r : rows) all += r + "\n";
    }
    return all;
  }
  // The Event ("insert", "update", "delete") on Table fails for the rows matching Condition
  // (NEW. / OLD. columns), from now on.
  void FailOn(const std::string& Table, const std::string& Event, const std::string& Condition = "1") {
    FDb->ExecScript("create trigger inject_" + Table + "_" + Event + " before " + Event + " on " + Table +
                    " for each row begin if " + Condition + " then signal sqlstate '45000' set message_text = '" +
                    kInjectedFailure + "'; end if; end");
  }
  static int64_t Count(const std::string& Sql) { return QueryInt("select count(*) from " + Sql); }

  // A user with a role, a view right and a user node in view 1 (nodeid 100 + user), besides
  // view 2's department node under the same node id, which is not his.
  void GiveRelations(int64_t User) {
    const std::string u = std::to_string(User), node = std::to_string(100 + User);
    FDb->ExecScript("insert into emp_role (userid, roleid, companyid) values (" + u + ", 1, 1);" +
                    "insert into view_user (viewid, userid, userright) values (1, " + u + ", 2);" +
                    "insert into view_node (nodeid, nodetype, nodedataid, viewid, companyid) values (" + node + ", 0, '" +
                    u + "', 1, 1), (" + node + ", 1, '" + u + "', 2, 1);" +
                    "insert into view_ref (nodeid, parentnodeid, viewid, sortnum) values (" + node + ", '0', 1, 1), (" +
                    node + ", '0', 2, 1)");
  }
  // The employee row and what GiveRelations stored that belongs to the user: 5 while he has them all.
  int64_t Relations(int64_t User) {
    const std::string u = std::to_string(User), node = std::to_string(100 + User);
    return Count("emp_role where userid = " + u) + Count("view_user where userid = " + u) +
           Count("view_node where viewid = 1 and nodeid = " + node) +
           Count("view_ref where viewid = 1 and nodeid = " + node) + Count("employee where userid = " + u);
  }
  // View 2's node of the same id, which must outlive the user's.
  int64_t OtherViewNode(int64_t User) {
    const std::string node = std::to_string(100 + User);
    return Count("view_node where viewid = 2 and nodeid = " + node) +
           Count("view_ref where viewid = 2 and nodeid = " + node);
  }

  std::optional<testenv::TTextFrame> Call(const std::string& Cmd, const TJson& Heads) {
    return FClient->Call(Cmd, Heads);
  }
  std::string Answer(const std::string& Cmd, const TJson& Heads) { return Result(Call(Cmd, Heads)); }

  std::unique_ptr<TClient> FClient;
};

}  // namespace adminrig
