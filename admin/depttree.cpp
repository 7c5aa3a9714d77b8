/*
 * Merges one department into another, deletes a list of departments with the users who belong
 * nowhere else, and takes listed users out of a company. The methods that receive a TPeopleChange
 * are steps: they write through its query and leave the commit to update_deptid, del_deptid or
 * del_EmpByUserList, so the steps of an operation take effect together. The order of steps
 * matters, since memberships decide who is removed and must be read at the right moment.
 */
#include "admin/depttree.h"

#include <algorithm>
#include <exception>
#include <span>
#include <unordered_map>

#include "admin/PeopleCascade.h"
#include "admin/ProvideDataCeneter.h"
#include "admin/department.h"
#include "common/DirectoryJson.h"
#include "common/common.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"

namespace admin {
namespace {

using directory::ForEachIdBatch;

// Department ids the database takes for the same one (it ignores letter case and trailing blanks).
bool SameDept(std::string_view A, std::string_view B) {
  while (!A.empty() && A.back() == ' ') A.remove_suffix(1);
  while (!B.empty() && B.back() == ' ') B.remove_suffix(1);
  // "D7 " and "d7" count as the same department. The trimming moves only the views; the callers'
  // strings stay unchanged.
  return SameText(A, B);
}

}  // namespace

// ---- merge ----

void Tdept::update_userhandel(TPeopleChange& Change, int64_t Company, const std::string& Des,
                              const std::string& Sour) {
  // A member of both keeps his source row: it is not moved onto a second destination row.
  TDbQuery& q = Change.Q();
  // The join looks for a row of the same user in the destination, and "is null" keeps those
  // without one: a user in the source alone is moved, a user in both is passed over.
  q.SetSQL(
      "update deptemp s left join deptemp d on d.userid = s.userid and d.companyid = s.companyid and d.deptid = :des "
      "set s.deptid = :des where s.companyid = :c and s.deptid = :sour and d.userid is null");
  q.ParamByName("des").SetString(Des);
  q.ParamByName("sour").SetString(Sour);
  q.ParamByName("c").SetInt64(Company);
  q.ExecSQL();
}

void Tdept::update_deptParenthandle(TPeopleChange& Change, int64_t Company, const std::string& Des,
                                    const std::string& Sour) {
  TDbQuery& q = Change.Q();
  // Only direct children are re-pointed; deeper levels follow because their own parent does not
  // change. The moved children keep their sortnum, so they can share positions with the
  // destination's children.
  q.SetSQL("update dept set superid = :des where companyid = :c and superid = :sour");
  q.ParamByName("des").SetString(Des);
  q.ParamByName("sour").SetString(Sour);
  q.ParamByName("c").SetInt64(Company);
  q.ExecSQL();
}

// Removes the single dept row and does not look at its members or children, so a caller must deal
// with those itself.
void Tdept::delete_deptmyselfhandle(TPeopleChange& Change, int64_t Company, const std::string& Dept) {
  TDbQuery& q = Change.Q();
  q.SetSQL("delete from dept where deptid = :d and companyid = :c");
  q.ParamByName("d").SetString(Dept);
  q.ParamByName("c").SetInt64(Company);
  q.ExecSQL();
}

std::string Tdept::update_deptid(const std::string& companyid, const std::string& desdeptid,
                                 const std::string& sourdeptid) {
  const std::optional<int64_t> company = ParseOneId(companyid);
  if (!company) return BadIdAnswer("eid");
  // Merged into itself, the department would be deleted under its members and children.
  if (SameDept(desdeptid, sourdeptid)) return std::string(kAnswerFailure);
  return RunPeopleChange("DepartmentIdUpdate", [&](TPeopleChange& change) {
    BumpDeptTree(change.Q(), *company);
    // Into a department below itself, its children would move under their own descendant: a loop
    // cut off the tree (a move below itself is refused the same way).
    std::vector<TDpt> tree = LoadDeptTree(change.Q(), *company);
    // The result holds the source as well as everything below it. Merging 5 into its child 7 gives
    // 7, 5, finds 7 and is refused before any member or child is moved.
    const std::vector<std::string> below = TDepartment::CollectSubtree(tree, sourdeptid);
    if (std::any_of(below.begin(), below.end(), [&](const std::string& d) { return SameDept(d, desdeptid); }))
      return std::string(kAnswerFailure);
    update_userhandel(change, *company, desdeptid, sourdeptid);
    update_deptParenthandle(change, *company, desdeptid, sourdeptid);
    DelDeptView(change.Q(), *company, {sourdeptid});
    // The source row goes last, after its children have been given their new parent.
    delete_deptmyselfhandle(change, *company, sourdeptid);
    return change.Commit(std::string(kAnswerSuccess));
  });
}

// ---- cascade delete ----

Tdept::TUserLists Tdept::getUseridlist(TPeopleChange& Change, int64_t Company, const std::vector<std::string>& Depts) {
  TDbQuery& q = Change.Q();
  // Must run while the memberships of these departments still exist: both the member list and the
  // counts below are read from deptemp.
  const std::vector<int64_t> members = MembersOf(q, Company, Depts);
  BumpUsers(q, members);

  // Memberships in every company as last committed, and the realname for the users who are kept.
  std::unordered_map<int64_t, int64_t> counts;
  std::unordered_map<int64_t, std::string> names;
  ForEachIdBatch(members, [&](std::span<const int64_t> b) {
    // The count has no company condition, so it covers memberships everywhere. The locking read
    // sees the latest committed rows instead of an older snapshot and keeps them from changing
    // until the transaction ends. The left join keeps users who have no employee row.
    q.SetSQL(
        "select d.userid, count(*), max(e.realname) from deptemp d left join employee e on e.userid = d.userid "
        "where d.userid in (:ids) group by d.userid lock in share mode");
    q.ParamByName("ids").SetIntegerList({b.begin(), b.end()});
    for (q.Open(); !q.Eof(); q.Next()) {
      counts[q.Fields(0).AsInt64()] = q.Fields(1).AsInt64();
      names[q.Fields(0).AsInt64()] = q.Fields(2).AsString();
    }
  });
  TUserLists lists;
  for (int64_t id : members) {
    // A single membership is the one being deleted, so that user goes. If user 4 has one row and
    // user 8 has three, Delete is {4}, DelUser is "4" and MulUser is "8:" with the encoded name.
    if (counts[id] == 1) {
      lists.Delete.push_back(id);
      lists.DelUser += (lists.DelUser.empty() ? "" : ",") + std::to_string(id);
    } else {
      // Base64 contains neither comma nor colon, so a name with such characters cannot break the
      // list apart.
      lists.MulUser += (lists.MulUser.empty() ? "" : ",") + std::to_string(id) + ":" + Base64Encode(names[id]);
    }
  }
  return lists;
}

Tdept::TUserLists Tdept::EmpAndViewHandle(TPeopleChange& Change, int64_t Company,
                                          const std::vector<std::string>& Depts) {
  TUserLists lists = getUseridlist(Change, Company, Depts);
  // Users listed in MulUser are not touched here; they are only reported back to the caller.
  if (!lists.Delete.empty()) {
    DelEmp(Change, lists.Delete);
    DelUserView(Change.Q(), Company, lists.Delete);
  }
  return lists;
}

void Tdept::DelEmp(TPeopleChange& Change, const std::vector<int64_t>& Users) { Change.RemoveUsers(Users); }

void Tdept::DelDeptHandle(TPeopleChange& Change, int64_t Company, const std::vector<std::string>& Depts) {
  DeleteDepts(Change.Q(), Company, Depts);
}

std::string Tdept::del_deptid(const std::string& companyid, const std::string& desdeptidlist,
                              const std::string& sortdeptid) {
  // A blank list succeeds before companyid is looked at. The answer then has no "muluser" or
  // "deluser", and sortdeptid is not deleted either.
  if (TrimText(desdeptidlist).empty()) return JsonToText({{"result", std::string(kAnswerSuccess)}});
  const std::optional<int64_t> company = ParseOneId(companyid);
  if (!company) return BadIdAnswer("eid");
  // The list is taken as it stands: unlike DepartMentDelete, this does not add the departments
  // below a listed one, so the caller must name them.
  const std::vector<std::string> depts = Tcommon::StringToStrings(",", desdeptidlist);
  return RunPeopleChange("DepartmentIdDelete", [&](TPeopleChange& change) {
    BumpDeptTree(change.Q(), *company);
    // Comes before the departments are deleted, because it finds the affected users through them.
    const TUserLists lists = EmpAndViewHandle(change, *company, depts);
    DelDeptHandle(change, *company, depts);
    DelDeptView(change.Q(), *company, depts);
    delete_deptmyselfhandle(change, *company, sortdeptid);
    return change.Commit(
        JsonToText({{"result", std::string(kAnswerSuccess)}, {"muluser", lists.MulUser}, {"deluser", lists.DelUser}}));
  });
}

std::string Tdept::del_EmpByUserList(const std::string& companyid, const std::string& useridlist) {
  const std::optional<int64_t> company = ParseOneId(companyid);
  if (!company) return BadIdAnswer("eid");
  // One text that does not parse rejects the whole list before anything is changed.
  const std::optional<std::vector<int64_t>> users = ParseIds(useridlist);
  if (!users) return BadIdAnswer("userlist");
  if (users->empty()) return std::string(kAnswerSuccess);
  return RunPeopleChange("DeptEmpByUserListDelete", [&](TPeopleChange& change) {
    TDbQuery& q = change.Q();
    BumpUsers(q, *users);
    LeaveCompany(q, *company, *users);
    // Works only after LeaveCompany: a user whose memberships were all in this company now has
    // none and is removed, while one who also belongs to another company stays.
    DelEmp(change, WithoutMembership(q, *users));
    // Takes the full list, since the users who are kept have left this company too.
    DelUserView(q, *company, *users);
    return change.Commit(std::string(kAnswerSuccess));
  });
}

}  // namespace admin
