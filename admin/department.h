// The department tree of each company (table dept): add, rename and move, delete with the whole
// subtree, list, and order among siblings. One object per command; no state.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.h"

namespace admin {

inline constexpr std::string_view kNoCompany = "companyid 不存在！";
inline constexpr std::string_view kEditArgsMissing = "companyid 或者 deptid 不能为空";
inline constexpr std::string_view kDeleteArgsMissing = "DepartMentBm 或 EID 不能为空";
inline constexpr std::string_view kSortCompanyMissing = "companyid 参数为空！";

class TDepartment {
 public:
  // A department of company eid under ParentBm with the next id of counter 3 (DepartMentBm is
  // not used): the new id, "companyid 不存在！", "GetID failed" or the database's message.
  std::string DepartmentAdd(const std::string& DepartMentBm, const std::string& Name, const std::string& ParentBm,
                            const std::string& eid);
  // Caption := Name unless it is blank; parent := ParentBm. "成功" (also for no such department),
  // "失败" for a parent that is the department itself or lies below it, or a message.
  std::string DepartmentEdit(const std::string& DepartMentBm, const std::string& Name, const std::string& ParentBm,
                             const std::string& eid);
  // The department with its whole subtree, their memberships and department nodes, in one
  // transaction. tag "1": their members lose every membership in the company, and those left
  // without any membership are removed. "成功" or the first failure's message, nothing changed.
  std::string DepartMentDelete(const std::string& DepartMentBm, const std::string& eid, const std::string& tag);
  // {"dept":[{"id","sd","cd","cn","st"}]}: the children of DepartMentBm, or every department of
  // the company when it is blank; ordered by parent, then sortnum.
  std::string GetDepartmentInfo(const std::string& eid, const std::string& DepartMentBm);
  // [{"deptid","superid","caption","sortnum"}] of the company, ordered the same; "" when none.
  std::string GetDepartmentInfoStream(const std::string& companyid);
  // Positions of the children of parentdeptid in list order (tag 0: 1, 2, ...; tag 1: n, n-1,
  // ...); a blank list gives the first child position 1. One transaction.
  std::string DepartmentSort(const std::string& companyid, const std::string& parentdeptid,
                             const std::string& deptid_sortlist, int32_t tag);

  // The subtree of Root in delete order: each child in array order before its own descendants,
  // then Root itself. Walked with an explicit stack: any depth, and a loop in the parent links
  // ends the walk (every department appears once). Marks the taken elements' tag with 1.
  static std::vector<std::string> CollectSubtree(std::vector<TDpt>& Depts, const std::string& Root);

 private:
  // True when company eid exists.
  static bool EIdCheck(int64_t eid);
};

}  // namespace admin
