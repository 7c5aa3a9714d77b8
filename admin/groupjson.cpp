#include "admin/groupjson.h"

#include "common/DirectoryJson.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"

namespace admin {
namespace {

// An id argument as the library reads it: its decimal text, -1 when it is not one.
int64_t IdOf(const std::string& Text) { return TextToInt64(Text).value_or(-1); }

}  // namespace

std::string TGroupJson::GetViewsDetail(const std::string& viewid) {
  return JsonToText(directory::GetViewsDetailJson(IdOf(viewid)));
}

std::string TGroupJson::GetDeptEmployee(const std::string& deptid, const std::string& companyid,
                                        const std::string& viewid) {
  std::string answer = "{";
  directory::AppendDeptEmployeeJson(answer, deptid, IdOf(companyid), directory::TDeptMemberOrder::SortnumOnly,
                                    directory::TDeptMemberFields::IdAndName);
  answer.push_back('}');
  return answer;
}

}  // namespace admin
