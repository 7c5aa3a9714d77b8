/*
 * Turns request heads into calls on the employee, department and company code and sends each
 * result back through AnswerWith. Results that are lists travel as JSON text in a stream beside an
 * empty answer object, while single records travel in the answer itself. No state is kept between
 * requests.
 */
#include "library/uSearchData.h"

#include "common/CompanysInfo.h"
#include "library/Department.h"
#include "library/Employee.h"
#include "library/UserDataRequest.h"
#include "runtime/base/PubFun.h"

namespace searchdata {

using handlehelp::AnswerWith;
using handlehelp::HeadInteger;

namespace {

// The request's data stream replaced by the result array; answered {} with it.
void AnswerArray(const TJson& result, TSharedMemory& data, char* context) {
  // Cleared first, so that none of the request's own bytes stay in the answer.
  data.Clear();
  data.Write(JsonToText(result));
  AnswerWith(EmptySuperObject(), data, context);
}

}  // namespace

void BlurSearchUserInfo(const TJson& heads, TSharedMemory& data, char* context) {
  const TJson* arg = FindMember(heads, "BlurSearchUserInfo");
  // Without its argument the handler returns before any callback, so the request gets no answer
  // here.
  if (!arg) return;
  AnswerArray(TEmployee().GetEmployeeInfoByRealName(*arg), data, context);
}

void SearchDeptRecursiveInfo(const TJson& heads, TSharedMemory& data, char* context) {
  const TJson* arg = FindMember(heads, "SearchDeptRecursiveInfo");
  if (!arg) return;
  AnswerArray(TDepartment().GetDeptRecursiveInfo(*arg), data, context);
}

void SearchCompanysInfo(const TJson& /*heads*/, TSharedMemory& data, char* context) {
  // The leading :: is needed: the bare name would find this handler instead of the global
  // function.
  AnswerArray(::SearchCompanysInfo(), data, context);
}

void SearchUserOperatCommonInfo(const TJson& heads, TSharedMemory& /*data*/, char* context) {
  const TJson* ids = FindMember(heads, "BlurSearchUserInfo");
  // The ids come under the same head as the name search, but here a missing or non-array value is
  // answered with {}.
  if (!ids || !ids->is_array()) {
    DoCallBack(EmptySuperObject(), nullptr, 0, context);
    return;
  }
  auto option = static_cast<TOperatCommonOption>(HeadInteger(heads, "OperatCommonCodeType"));
  TSharedMemoryPtr list = TSharedMemoryPtr::New();
  TEmployee().RequetUserOperateCommoninfo(option, AsBoolean(heads, "IsMobile"), *ids, list.get());
  AnswerWith(EmptySuperObject(), *list, context);
}

void GetAddCodeAndSerialNumber(const TJson& heads, TSharedMemory& data, char* context) {
  TJson answer;
  TEmployee().GetAddCodeAndSerialNumber(HeadInteger(heads, "userid"), answer);
  // The stream is passed on untouched, so the request's own data goes back with the answer.
  AnswerWith(answer, data, context);
}

void GetSystemNewPage(const TJson& heads, TSharedMemory& data, char* context) {
  // The folder is built from an integer, so head text never reaches the path; a missing companyid
  // gives NewPage/0/newpage.txt.
  const std::string path = DataDir() + "NewPage/" + std::to_string(HeadInteger(heads, "companyid")) + "/newpage.txt";
  TJson page = GetSuperObjectFromFile(path);
  if (!page.is_object()) page = EmptySuperObject();
  AnswerWith(page, data, context);
}

void GetUserRoleAndRight(const TJson& heads, TSharedMemory& data, char* context) {
  TJson answer;
  TEmployee().GetUserRoleAndRight(HeadInteger(heads, "companyid"), HeadInteger(heads, "userid"),
                                  AsText(heads, "md5value"), answer);
  AnswerWith(answer, data, context);
}

}  // namespace searchdata
