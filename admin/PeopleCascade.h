// What the employee, department and merge modules share: ids read from requests, one change as
// one transaction on one pooled connection, and the removal of users together with everything
// that refers to them. A user is removed only by a caller that made sure no membership is left.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "admin/ProvideDataCeneter.h"
#include "common/DirectoryJson.h"
#include "common/common.h"
#include "runtime/db/DbRetry.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace admin {

// User and company ids from a request: a comma list of integers within 32 bits (blanks around a
// piece and empty pieces are skipped); nothing when any piece is not one.
std::optional<std::vector<int64_t>> ParseIds(std::string_view Text);
// Exactly one such id.
std::optional<int64_t> ParseOneId(std::string_view Text);
// The answer that refuses a command whose head Head does not hold integers.
std::string BadIdAnswer(std::string_view Head);
// Decimal texts of ids (to match text columns such as view_node.nodedataid).
std::vector<std::string> IdTexts(const std::vector<int64_t>& Ids);

// Sets the parameters of a statement other than :ids.
using TBind = std::function<void(TDbQuery&)>;
// Binds :c to Company.
TBind BindCompany(int64_t Company);

// Runs Sql once per batch of at most directory::kMaxBoundIds values bound to :ids (integers or
// texts), after Bind set the other parameters.
template <class T>
void ExecForEachBatch(TDbQuery& Q, std::string_view Sql, const std::vector<T>& Values, const TBind& Bind = nullptr) {
  directory::ForEachIdBatch(Values, [&](std::span<const T> b) {
    Q.SetSQL(Sql);
    if constexpr (std::is_same_v<T, std::string>)
      Q.ParamByName("ids").SetStringList({b.begin(), b.end()});
    else
      Q.ParamByName("ids").SetIntegerList({b.begin(), b.end()});
    if (Bind) Bind(Q);
    Q.ExecSQL();
  });
}

// One change of several statements: a query on one pooled connection with its transaction open.
// Commit makes it whole and then deletes the message files of the users it removed; an object
// dropped without Commit rolls everything back. CommitSent and Answer, when given, are set as the
// commit goes out (see RunDbRetried).
class TPeopleChange {
 public:
  explicit TPeopleChange(bool* CommitSent = nullptr, std::string* Answer = nullptr);
  ~TPeopleChange();
  TPeopleChange(const TPeopleChange&) = delete;
  TPeopleChange& operator=(const TPeopleChange&) = delete;

  TDbQuery& Q() { return *FQ; }
  // Employee rows, every membership, roles, view rights and user nodes of Users; their message
  // files go after the commit.
  void RemoveUsers(const std::vector<int64_t>& Users);
  // Commits and answers Answer, the command's answer to the change.
  std::string Commit(std::string Answer);

 private:
  TPooledQuery FQ;
  std::vector<int64_t> FRemoved;
  bool* FCommitSent;
  std::string* FAnswer;
};

// Runs Work(TPeopleChange&) -> answer text as one change, tried again whole on a write conflict
// or a lost database node (Work must commit its change; returning without Commit rolls back).
// When a later try finds that an earlier one committed (Options), the earlier try's answer stands.
// A database error after the last try is answered as DbErrorAnswer says, with Where in its log line.
template <class F>
std::string RunPeopleChange(std::string_view Where, F&& Work, const TDbWriteOptions& Options = {}) {
  std::string answer;
  try {
    RunDbRetried(DbConnectionPool().RetrySettings(), Options, [&](int, bool& CommitSent) {
      TPeopleChange change(&CommitSent, &answer);
      answer = Work(change);
    });
  } catch (const std::exception& e) {
    return DbErrorAnswer(Where, e);
  }
  return answer;
}

// Bumps the company's row of dept_tree: every change that moves or cuts departments writes it
// first, so two such changes of one company through two cluster nodes cannot both commit (a
// locking read alone does not hold across nodes).
void BumpDeptTree(TDbQuery& Q, int64_t Company);

// Bumps the users' rows of emp_version. A change that decides from what a user holds (whether a
// membership is left, whether he has a role already) does this before it reads, so two such
// changes of one user through two cluster nodes cannot both commit, and on one server the second
// waits for the first and then reads what it left.
void BumpUsers(TDbQuery& Q, const std::vector<int64_t>& Users);

// The (deptid, superid) pairs of the company's departments in the order the database returns
// them, locked until the change ends.
std::vector<TDpt> LoadDeptTree(TDbQuery& Q, int64_t Company);

// The users with a membership in one of the departments of Company, ascending.
std::vector<int64_t> MembersOf(TDbQuery& Q, int64_t Company, const std::vector<std::string>& Depts);
// Deletes the departments of Company (the rows only).
void DeleteDepts(TDbQuery& Q, int64_t Company, const std::vector<std::string>& Depts);
// Deletes the users' memberships in Company.
void LeaveCompany(TDbQuery& Q, int64_t Company, const std::vector<int64_t>& Users);
// Users of the list (duplicates dropped, order kept) without a membership in any company, as
// last committed (a locking read).
std::vector<int64_t> WithoutMembership(TDbQuery& Q, const std::vector<int64_t>& Users);
// Roles, view rights and user nodes (in every view) of the users. A failure is logged as
// "DeleteUserRelation:" and the message, and thrown on.
void DeleteUserRelation(TDbQuery& Q, const std::vector<int64_t>& Users);
// User nodes of the users with their view_ref rows: in the views of Company, or in all views.
void DelUserView(TDbQuery& Q, std::optional<int64_t> Company, const std::vector<int64_t>& Users);
// Department nodes of the departments of Company with their view_ref rows.
void DelDeptView(TDbQuery& Q, int64_t Company, const std::vector<std::string>& Depts);
// Deletes data/Msn/<user>.txt of each user; a failure is logged as "DeleteUserMsnInfo:" and the
// message, and the others go on.
void DeleteUserMsnInfo(const std::vector<int64_t>& Users);

}  // namespace admin
