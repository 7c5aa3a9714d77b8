// Directory answers both deliverables build from the same queries: the content of a view and the
// members of a company or department. Each builder returns JSON values; the caller renders them
// (the library logs and escapes, the back office streams them). Queries are borrowed from the
// query pool; errors of the database reach the caller.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/SuperObjectEx.h"

namespace directory {

// Values bound to one `in (:ids)` list: far below the 65,535 placeholders of a statement.
inline constexpr std::size_t kMaxBoundIds = 1000;

// A JSON integer, a float with no fraction, or a text that is a whole decimal integer; nothing
// for anything else.
std::optional<int64_t> JsonWholeInteger(const TJson& value);

// Calls fn with consecutive slices of at most kMaxBoundIds values, in order.
template <class T, class F>
void ForEachIdBatch(const std::vector<T>& ids, F&& fn, std::size_t batch = kMaxBoundIds) {
  for (std::size_t at = 0; at < ids.size(); at += batch)
    fn(std::span<const T>(ids.data() + at, std::min(batch, ids.size() - at)));
}

// The content of one view: "id", "caption", "defaultright", "companyid" when view_info has the
// view; always "rights" ([{"userid","right"}]) and "nodes" in view_ref sortnum order
// ([{"caption","id","type","data","companyid","tag","parent","sortnum"}]). The caption of a user
// node is the employee's current realname when the employee exists. "parent" is an integer when
// the stored parent id is a canonical decimal, text otherwise.
TJson GetViewsDetailJson(int64_t viewid);

// One membership of a department with its employee (empty texts when the employee row is gone).
// The texts point into the query's row: they live only while the row is visited.
struct TDeptMemberRow {
  int64_t UserId = 0;
  std::string_view RealName;
  std::string_view Mobile;
  std::string_view Mail;
  std::string_view Telphone;
};

enum class TDeptMemberOrder {
  SortnumThenRealname,  // the library's directory
  SortnumOnly,          // the back office: members of one sortnum as the database returns them
};

// Visits the deptemp rows of the company (and of the department when deptid is not empty),
// left-joined with employee on userid, in the given order.
void ForEachDeptMember(std::string_view deptid, int64_t companyid, TDeptMemberOrder order,
                       const std::function<void(const TDeptMemberRow&)>& visit);

// {"id": userid, "nm", "mobile", "mail", "telphone"}.
TJson DeptMemberJson(const TDeptMemberRow& member);
// The same in an object made by DeptMemberJson before, reusing its texts' storage (for long lists).
void AssignDeptMemberJson(TJson& json, const TDeptMemberRow& member);

enum class TDeptMemberFields {
  All,        // DeptMemberJson: the library's directory
  IdAndName,  // {"id", "nm"}: the back office
};

// Appends "employee":[member...] of ForEachDeptMember to out as JSON text, row by row (a company
// may have tens of thousands of members).
void AppendDeptEmployeeJson(std::string& out, std::string_view deptid, int64_t companyid, TDeptMemberOrder order,
                            TDeptMemberFields fields);

}  // namespace directory
