/*
 * Removes people and departments with the rows that refer to them, as steps on one query that the
 * caller combines into a change. TPeopleChange opens the transaction, the free functions run their
 * statements on its query, and Commit ends it; message files are deleted only after that, since a
 * rollback could not bring them back. Long id lists are split into batches, so results gathered
 * over several batches are made unique again in memory.
 */
#include "admin/PeopleCascade.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <span>
#include <unordered_set>

#include "common/DirectoryJson.h"
#include "common/MsnAccountFile.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"

namespace admin {
namespace {

using directory::ForEachIdBatch;

// view_node.nodetype of the nodes removed here.
constexpr int kUserNode = 0;
constexpr int kDeptNode = 1;

// View nodes of one type that stand for DataIds (in Company's views, or in all), with their
// view_ref rows. A node is its view_ref and view_node rows of one view: node ids repeat across views.
void DeleteNodes(TDbQuery& Q, int NodeType, std::optional<int64_t> Company, const std::vector<std::string>& DataIds) {
  const std::string where =
      std::string(" where n.nodetype = :t and n.nodedataid in (:ids)") + (Company ? " and n.companyid = :c" : "");
  const TBind bind = [&](TDbQuery& q) {
    q.ParamByName("t").SetInteger(NodeType);
    if (Company) q.ParamByName("c").SetInt64(*Company);
  };
  // The view_ref rows must go first: this delete finds them by joining view_node, and would match
  // nothing once the nodes were gone.
  ExecForEachBatch(Q, "delete r from view_ref r join view_node n on n.viewid = r.viewid and n.nodeid = r.nodeid" + where,
                   DataIds, bind);
  ExecForEachBatch(Q, "delete n from view_node n" + where, DataIds, bind);
}

}  // namespace

// One id outside 32 bits refuses the whole list, so a command does not act on part of what was
// asked.
std::optional<std::vector<int64_t>> ParseIds(std::string_view Text) {
  std::optional<std::vector<int64_t>> ids = ParseIdList(Text);
  if (!ids) return std::nullopt;
  for (int64_t id : *ids)
    if (id < std::numeric_limits<int32_t>::min() || id > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return ids;
}

// An empty list and a list of several ids are both refused: "7" gives 7, "7,8" gives nothing.
std::optional<int64_t> ParseOneId(std::string_view Text) {
  std::optional<std::vector<int64_t>> ids = ParseIds(Text);
  if (!ids || ids->size() != 1) return std::nullopt;
  return ids->front();
}

// Company is captured by value, so the returned binder can outlive this call.
TBind BindCompany(int64_t Company) {
  return [Company](TDbQuery& Q) { Q.ParamByName("c").SetInt64(Company); };
}

std::string BadIdAnswer(std::string_view Head) { return "invalid integer in \"" + std::string(Head) + "\""; }

std::vector<std::string> IdTexts(const std::vector<int64_t>& Ids) {
  std::vector<std::string> texts;
  texts.reserve(Ids.size());
  for (int64_t id : Ids) texts.push_back(std::to_string(id));
  return texts;
}

// ---- TPeopleChange ----

TPeopleChange::TPeopleChange(bool* CommitSent, std::string* Answer)
    : FQ(DbQryPool().Pop()), FCommitSent(CommitSent), FAnswer(Answer) {
  FQ->StartTransaction();
}

// After a successful Commit no transaction is open and nothing happens here. Exceptions are
// swallowed because one leaving a destructor would end the program.
TPeopleChange::~TPeopleChange() {
  try {
    if (FQ->InTransaction()) FQ->Rollback();
  } catch (const std::exception&) {
    // A connection that cannot roll back is gone; the server drops what it held.
  }
}

// Deletes the rows inside the open transaction and only notes the ids for Commit. If a statement
// throws, the ids are not noted and the caller's change rolls back as a whole.
void TPeopleChange::RemoveUsers(const std::vector<int64_t>& Users) {
  ExecForEachBatch(*FQ, "delete from employee where userid in (:ids)", Users);
  ExecForEachBatch(*FQ, "delete from deptemp where userid in (:ids)", Users);
  ExecForEachBatch(*FQ, "delete from emp_version where userid in (:ids)", Users);
  DeleteUserRelation(*FQ, Users);
  FRemoved.insert(FRemoved.end(), Users.begin(), Users.end());
}

std::string TPeopleChange::Commit(std::string Answer) {
  // The answer and the flag are set before the commit is sent, because a commit can take effect
  // even when its reply is lost; a retry then still has this answer to return.
  if (FAnswer) *FAnswer = Answer;
  if (FCommitSent) *FCommitSent = true;
  FQ->Commit();
  // Reached only when the commit did not throw, so a failed change leaves the message files in
  // place.
  DeleteUserMsnInfo(FRemoved);
  FRemoved.clear();
  return Answer;
}

// ---- shared steps ----

void BumpDeptTree(TDbQuery& Q, int64_t Company) {
  // The first change of a company creates its row with version 1; later ones add 1.
  Q.SetSQL("insert into dept_tree (companyid, version) values (:c, 1) on duplicate key update version = version + 1");
  Q.ParamByName("c").SetInt64(Company);
  Q.ExecSQL();
}

void BumpUsers(TDbQuery& Q, const std::vector<int64_t>& Users) {
  // In one order everywhere: two changes bumping overlapping users do not deadlock on one server.
  std::vector<int64_t> users = Users;
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  // Builds one multi-row insert per batch: users 9, 4, 9 become 4, 9 and give "(:u0, 1), (:u1,
  // 1)". The parameters are then set by position, which matches the order in which they were
  // written.
  ForEachIdBatch(users, [&](std::span<const int64_t> b) {
    std::string sql = "insert into emp_version (userid, version) values ";
    for (std::size_t i = 0; i < b.size(); ++i) sql.append(i ? ", (:u" : "(:u").append(std::to_string(i)).append(", 1)");
    Q.SetSQL(sql + " on duplicate key update version = version + 1");
    for (std::size_t i = 0; i < b.size(); ++i) Q.Params(i).SetInt64(b[i]);
    Q.ExecSQL();
  });
}

std::vector<TDpt> LoadDeptTree(TDbQuery& Q, int64_t Company) {
  std::vector<TDpt> depts;
  // The "for update" lock lasts until the transaction ends, so the caller can decide from this
  // tree and change it in the same transaction.
  Q.SetSQL("select deptid, superid from dept where companyid = :c for update");
  Q.ParamByName("c").SetInt64(Company);
  for (Q.Open(); !Q.Eof(); Q.Next()) depts.push_back({Q.Fields(0).AsString(), Q.Fields(1).AsString(), 0});
  return depts;
}

std::vector<int64_t> MembersOf(TDbQuery& Q, int64_t Company, const std::vector<std::string>& Depts) {
  std::vector<int64_t> members;
  ForEachIdBatch(Depts, [&](std::span<const std::string> b) {
    Q.SetSQL("select distinct userid from deptemp where companyid = :c and deptid in (:ids)");
    Q.ParamByName("c").SetInt64(Company);
    Q.ParamByName("ids").SetStringList({b.begin(), b.end()});
    for (Q.Open(); !Q.Eof(); Q.Next()) members.push_back(Q.Fields(0).AsInt64());
  });
  // "distinct" works only within one batch; a user in departments of two batches would otherwise
  // appear twice.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

void DeleteDepts(TDbQuery& Q, int64_t Company, const std::vector<std::string>& Depts) {
  ExecForEachBatch(Q, "delete from dept where companyid = :c and deptid in (:ids)", Depts, BindCompany(Company));
}

void LeaveCompany(TDbQuery& Q, int64_t Company, const std::vector<int64_t>& Users) {
  ExecForEachBatch(Q, "delete from deptemp where companyid = :c and userid in (:ids)", Users, BindCompany(Company));
}

// For users 5, 3, 5, 8 where only 3 has a membership, the result is 5, 8. Call it after the
// memberships of the change are deleted, as it sees the transaction's own deletes.
std::vector<int64_t> WithoutMembership(TDbQuery& Q, const std::vector<int64_t>& Users) {
  std::unordered_set<int64_t> members;
  ForEachIdBatch(Users, [&](std::span<const int64_t> b) {
    Q.SetSQL("select distinct userid from deptemp where userid in (:ids) lock in share mode");
    Q.ParamByName("ids").SetIntegerList({b.begin(), b.end()});
    for (Q.Open(); !Q.Eof(); Q.Next()) members.insert(Q.Fields(0).AsInt64());
  });
  std::vector<int64_t> left;
  std::unordered_set<int64_t> seen;
  for (int64_t id : Users)
    if (!members.contains(id) && seen.insert(id).second) left.push_back(id);
  return left;
}

void DeleteUserRelation(TDbQuery& Q, const std::vector<int64_t>& Users) {
  try {
    ExecForEachBatch(Q, "delete from emp_role where userid in (:ids)", Users);
    ExecForEachBatch(Q, "delete from view_user where userid in (:ids)", Users);
    // No company is given, so the nodes go from the views of all companies.
    DelUserView(Q, std::nullopt, Users);
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("DeleteUserRelation:") + e.what());
    // Thrown on so that the surrounding change is not committed with only part of the rows
    // removed.
    throw;
  }
}

void DelUserView(TDbQuery& Q, std::optional<int64_t> Company, const std::vector<int64_t>& Users) {
  // Node data ids are matched as text, so the numeric user ids are converted first; department ids
  // are texts already.
  DeleteNodes(Q, kUserNode, Company, IdTexts(Users));
}

void DelDeptView(TDbQuery& Q, int64_t Company, const std::vector<std::string>& Depts) {
  DeleteNodes(Q, kDeptNode, Company, Depts);
}

// Works on files, outside any transaction; a file that cannot be deleted is logged and does not
// undo the committed change.
void DeleteUserMsnInfo(const std::vector<int64_t>& Users) {
  for (int64_t id : Users) {
    const std::string text = std::to_string(id);
    // Only a canonical id has a file.
    if (!IsCanonicalUserId(text) || msnfile::Delete(text)) continue;
    SysLog().LogByTime("DeleteUserMsnInfo:cannot delete the message file of user " + text + ": " +
                       std::strerror(errno));
  }
}

}  // namespace admin
