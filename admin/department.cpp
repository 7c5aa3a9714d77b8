/*
 * Keeps the department tree of a company in table dept, where superid links a row to its parent.
 * Edit and delete bump the tree, load it into an array, let CollectSubtree find what lies below
 * the department, and then write; sorting locks the siblings and renumbers them. These three run
 * inside RunPeopleChange and reach success through change.Commit, while adding is a single insert
 * with an id from the counter. Both listings read through OpenDepartments and depend on its column
 * order.
 */
#include "admin/department.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "admin/PeopleCascade.h"
#include "admin/ProvideDataCeneter.h"
#include "admin/company.h"
#include "runtime/base/PubFun.h"

namespace admin {
namespace {

// Opens the company's departments (children of Parent when it is not blank), ordered by parent
// and sortnum.
void OpenDepartments(TDbQuery& Q, int64_t Company, const std::string& Parent) {
  // Blankness is judged on the trimmed text, but the parent is bound below as it was given. The
  // parameter is bound under the same condition that puts it into the SQL text.
  const bool children = !TrimText(Parent).empty();
  // The listings read these columns by position, 0 deptid to 4 sortnum, so a new column belongs at
  // the end.
  Q.SetSQL(std::string("select deptid, superid, companyid, caption, sortnum from dept where companyid = :c") +
           (children ? " and superid = :p" : "") + " order by superid, sortnum");
  Q.ParamByName("c").SetInt64(Company);
  if (children) Q.ParamByName("p").SetString(Parent);
  Q.Open();
}

// Changes A to Z and leaves other bytes alone, so multi-byte characters survive. DepartmentSort
// uses the result as a lookup key.
std::string LowerAscii(std::string_view Text) {
  std::string s(Text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

bool TDepartment::EIdCheck(int64_t eid) {
  auto q = DbQryPool().Pop();
  q->SetSQL("select companyid from company where companyid = :eid");
  q->ParamByName("eid").SetInt64(eid);
  q->Open();
  return !q->Eof();
}

// Depth-first walk in which a frame holds a child list and the next position in it. With root R,
// children A and B of R, and C below A, it takes A, goes down to C, returns for B and ends with R:
// A, C, B, R.
std::vector<std::string> TDepartment::CollectSubtree(std::vector<TDpt>& Depts, const std::string& Root) {
  // Children of each parent, in array order.
  std::unordered_map<std::string_view, std::vector<size_t>> children;
  // The keys are views into the strings of Depts, so the array must not be resized or its ids
  // changed during the walk; only tag is written.
  for (size_t i = 0; i < Depts.size(); ++i) children[Depts[i].superbm].push_back(i);
  struct TFrame {
    const std::vector<size_t>* Kids;
    size_t Next;
  };
  std::vector<TFrame> stack;
  // Looked up with find, so a department without children adds neither a map entry nor a frame.
  auto expand = [&](std::string_view bm) {
    auto it = children.find(bm);
    if (it != children.end()) stack.push_back({&it->second, 0});
  };
  std::unordered_set<std::string_view> taken{Root};
  std::vector<std::string> order;
  expand(Root);
  while (!stack.empty()) {
    // This reference is valid only until expand pushes a frame, which may move the stack. Next is
    // therefore advanced before that call.
    TFrame& top = stack.back();
    if (top.Next == top.Kids->size()) {
      stack.pop_back();
      continue;
    }
    TDpt& d = Depts[(*top.Kids)[top.Next++]];
    // Root is in the set from the start, so a link back to it is refused too: with A below B and B
    // below A, root A gives B, A.
    if (!taken.insert(d.bm).second) continue;  // a loop in the parent links
    d.tag = 1;
    order.push_back(d.bm);
    expand(d.bm);
  }
  // Root is added without a lookup: it is returned even when no element has that id, and its own
  // tag stays as it was.
  order.push_back(Root);
  return order;
}

std::string TDepartment::DepartmentAdd(const std::string& DepartMentBm, const std::string& Name,
                                       const std::string& ParentBm, const std::string& eid) {
  const std::optional<int64_t> company = ParseOneId(eid);
  try {
    // An eid that is not a single id gets the same answer as a company that does not exist. The
    // check stands inside the try, so a database error in it becomes an answer as well.
    if (!company || !EIdCheck(*company)) return std::string(kNoCompany);
    const int32_t id = GlobalDbProvideCeneterServer().GetID(TDbProvideCeneterServer::kDepartmentCounter);
    if (id == -1) return std::string(kGetIDFailed);
    return DbWrite({.DuplicateKeyMeansDone = true}, [&](TDbQuery& q) {
      // No sortnum is given, so the new row has the column's default position until DepartmentSort
      // sets one.
      q.SetSQL("insert into dept (deptid, caption, companyid, superid) values (:id, :caption, :c, :p)");
      q.ParamByName("id").SetString(std::to_string(id));
      q.ParamByName("caption").SetString(Name);
      q.ParamByName("c").SetInt64(*company);
      q.ParamByName("p").SetString(ParentBm);
      q.ExecSQL();
      return std::to_string(id);
    });
  } catch (const std::exception& e) {
    return DbErrorAnswer("DepartmentAdd", e);
  }
}

std::string TDepartment::DepartmentEdit(const std::string& DepartMentBm, const std::string& Name,
                                        const std::string& ParentBm, const std::string& eid) {
  if (eid.empty() || DepartMentBm.empty()) return std::string(kEditArgsMissing);
  const std::optional<int64_t> company = ParseOneId(eid);
  if (!company) return BadIdAnswer("eid");
  const bool rename = !TrimText(Name).empty();
  return RunPeopleChange("DepartmentEdit", [&](TPeopleChange& change) {
    TDbQuery& q = change.Q();
    BumpDeptTree(q, *company);
    std::vector<TDpt> depts = LoadDeptTree(q, *company);
    // A parent inside its own subtree would cut the subtree off the tree.
    const std::vector<std::string> subtree = CollectSubtree(depts, DepartMentBm);
    // The subtree includes the department itself, so one search covers both cases: if 5 has the
    // child 7, the parents 5 and 7 are refused and 9 is accepted.
    if (std::find(subtree.begin(), subtree.end(), ParentBm) != subtree.end()) return std::string(kAnswerFailure);
    // A blank Name leaves the caption out of the statement, but superid is written in either case.
    // A caller who only renames must pass the current parent, or the department moves.
    q.SetSQL(std::string("update dept set ") + (rename ? "caption = :caption, " : "") +
             "superid = :p where deptid = :d and companyid = :c");
    if (rename) q.ParamByName("caption").SetString(Name);
    q.ParamByName("p").SetString(ParentBm);
    q.ParamByName("d").SetString(DepartMentBm);
    q.ParamByName("c").SetInt64(*company);
    q.ExecSQL();
    return change.Commit(std::string(kAnswerSuccess));
  });
}

std::string TDepartment::DepartMentDelete(const std::string& DepartMentBm, const std::string& eid,
                                          const std::string& tag) {
  if (TrimText(DepartMentBm).empty() || TrimText(eid).empty()) return std::string(kDeleteArgsMissing);
  const std::optional<int64_t> company = ParseOneId(eid);
  if (!company) return BadIdAnswer("eid");
  return RunPeopleChange("DepartMentDelete", [&](TPeopleChange& change) {
    TDbQuery& q = change.Q();
    BumpDeptTree(q, *company);
    std::vector<TDpt> depts = LoadDeptTree(q, *company);
    const std::vector<std::string> doomed = CollectSubtree(depts, DepartMentBm);
    // Any tag other than exactly "1" takes the second branch. For a member of doomed department 5
    // and of department 9 in the same company, "1" ends both memberships; otherwise the one in 9
    // stays, and nobody is removed for having none left.
    if (tag == "1") {
      // Members leave the company; who then belongs nowhere is removed.
      const std::vector<int64_t> members = MembersOf(q, *company, doomed);
      BumpUsers(q, members);
      LeaveCompany(q, *company, members);
      // The order matters: the members are read while their rows still exist, and who belongs
      // nowhere can be told only after LeaveCompany has run.
      change.RemoveUsers(WithoutMembership(q, members));
    } else {
      ExecForEachBatch(q, "delete from deptemp where companyid = :c and deptid in (:ids)", doomed,
                       BindCompany(*company));
    }
    DeleteDepts(q, *company, doomed);
    DelDeptView(q, *company, doomed);
    return change.Commit(std::string(kAnswerSuccess));
  });
}

std::string TDepartment::GetDepartmentInfo(const std::string& eid, const std::string& DepartMentBm) {
  TJson list = EmptySuperArray();
  // An eid that does not parse skips the query and yields an empty "dept" list, whereas
  // GetDepartmentInfoStream answers it with empty text.
  if (const std::optional<int64_t> company = ParseOneId(eid)) {
    auto q = DbQryPool().Pop();
    for (OpenDepartments(*q, *company, DepartMentBm); !q->Eof(); q->Next())
      list.push_back({{"id", q->Fields(0).AsString()},
                      {"sd", q->Fields(1).AsString()},
                      {"cd", q->Fields(2).AsInt64()},
                      {"cn", q->Fields(3).AsString()},
                      {"st", q->Fields(4).AsInt64()}});
  }
  return JsonToText({{"dept", std::move(list)}});
}

std::string TDepartment::GetDepartmentInfoStream(const std::string& companyid) {
  const std::optional<int64_t> company = ParseOneId(companyid);
  if (!company) return {};
  TJson list = EmptySuperArray();
  auto q = DbQryPool().Pop();
  for (OpenDepartments(*q, *company, ""); !q->Eof(); q->Next())
    list.push_back({{"deptid", q->Fields(0).AsString()},
                    {"superid", q->Fields(1).AsString()},
                    {"caption", q->Fields(3).AsString()},
                    {"sortnum", q->Fields(4).AsInt64()}});
  return list.empty() ? std::string() : JsonToText(list);
}

std::string TDepartment::DepartmentSort(const std::string& companyid, const std::string& parentdeptid,
                                        const std::string& deptid_sortlist, int32_t tag) {
  if (TrimText(companyid).empty()) return std::string(kSortCompanyMissing);
  const std::optional<int64_t> company = ParseOneId(companyid);
  if (!company) return BadIdAnswer("eid");
  return RunPeopleChange("DepartmentSort", [&](TPeopleChange& change) {
    TDbQuery& q = change.Q();
    // Locks the children until the change ends, so the rows being numbered cannot be moved or
    // deleted meanwhile.
    q.SetSQL("select deptid from dept where companyid = :c and superid = :p for update");
    q.ParamByName("c").SetInt64(*company);
    q.ParamByName("p").SetString(parentdeptid);
    std::vector<std::string> children;
    for (q.Open(); !q.Eof(); q.Next()) children.push_back(q.Fields(0).AsString());
    // (deptid as stored, position) of the rows to store.
    std::vector<std::pair<std::string, int64_t>> positions;
    if (TrimText(deptid_sortlist).empty()) {
      // One child gets position 1; the others keep the sortnum they have.
      if (!children.empty()) positions.emplace_back(children.front(), 1);
    } else if (tag == 0 || tag == 1) {
      // Maps the lower-case id to the stored spelling. The values point into children, which must
      // not grow from here on. With a tag other than 0 or 1 no position is stored and the answer
      // is still success.
      std::unordered_map<std::string, const std::string*> byName;
      for (const std::string& id : children) byName.emplace(LowerAscii(id), &id);
      const std::vector<std::string> items = Tcommon::StringToStrings(",", deptid_sortlist);
      const int64_t n = static_cast<int64_t>(items.size());
      for (int64_t i = 0; i < n; ++i) {
        auto it = byName.find(LowerAscii(items[static_cast<size_t>(i)]));
        // For "12,7,9", tag 0 gives 1, 2, 3 and tag 1 gives 3, 2, 1. An id that is not a child is
        // skipped but uses up its place: without 7, tag 0 stores 12 as 1 and 9 as 3. For an id
        // listed twice the later position wins, because the updates run in list order.
        if (it != byName.end()) positions.emplace_back(*it->second, tag == 0 ? i + 1 : n - i);
      }
    }
    for (const auto& [id, position] : positions) {
      q.SetSQL("update dept set sortnum = :s where companyid = :c and deptid = :d");
      q.ParamByName("s").SetInt64(position);
      q.ParamByName("c").SetInt64(*company);
      q.ParamByName("d").SetString(id);
      q.ExecSQL();
    }
    return change.Commit(std::string(kAnswerSuccess));
  });
}

}  // namespace admin
