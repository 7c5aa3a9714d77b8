// The library's business object: one per export call, never shared between calls.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/base/SuperObjectEx.h"

// keys.ini entry of the text the LDAP password key is built from (the clients hold the same).
inline constexpr const char* kLdapPasswordKeyName = "LdapPasswordKey";
inline constexpr int kLdapPasswordKeyLength = 78;

class TUserBusiness {
 public:
  TUserBusiness() = default;
  TUserBusiness(const TUserBusiness&) = delete;
  TUserBusiness& operator=(const TUserBusiness&) = delete;

  // The database path of user validation: the answer JSON, or "" when the user is refused.
  // Throws when the request is not JSON or the database cannot be read.
  std::string ValidateUserEx(const std::string& validateInfo);
  // Deciphers the client's password and asks ldap.dll; false when either step fails.
  bool LdapCheck(const std::string& server, const std::string& base, const std::string& username,
                 const std::string& password, const std::string& challengeCode);

  // Directory answers: compact JSON with every character outside ASCII escaped. Ids arrive as
  // decimal text; viewid is accepted and has no effect. Database errors and malformed requests
  // throw.
  // {"views","updatetag","companys"}: the user's companies and the views he may see.
  std::string GetCompanysAndViews(const std::string& userid);
  // The content of one view.
  std::string GetViewsDetail(const std::string& viewid);
  // {"dept": [department...], "companyid", "companyname"}; the last two only for a known company.
  std::string GetCompanyTree(const std::string& companyid, const std::string& viewid);
  // {"dept", "employeeanddept"} of one department (deptid not empty) or of the whole company.
  std::string GetDeptTree(const std::string& deptid, const std::string& companyid, const std::string& viewid);
  // {"employee": [member...]} in sortnum, then realname order.
  std::string GetDeptEmployee(const std::string& deptid, const std::string& companyid, const std::string& viewid);
  // {"employee": [contact...]} of a JSON array of user ids; "" for "" and for an empty array.
  std::string GetUserFriend(const std::string& userlist);
  // [contact...] of a comma-separated list of user ids.
  std::string GetFriendBase(const std::string& userlist);
  // The request array of {"eid", "id"}, each element with "bds": the department's user ids.
  std::string GetEmployeesByDeptEID(const std::string& DeptEID);

  // Offline messages.
  // Stores one message for its recipients in one transaction; "" or the error (already logged).
  // A message the database cannot take now is kept in the spool and stored later ("").
  std::string OfflineMessageStore(const std::string& OfflineMessage);
  // The user's stored messages, oldest first, as a JSON array of Base64 texts. Throws on error.
  std::string OfflineMessagePickUp(const std::string& PickUpUsers);
  // Removes the user's rows of the named messages, and each message nobody else still waits
  // for; "" or the error (already logged).
  std::string OfflineMessageConfirm(const std::string& MessageKey);

 private:
  // Each adds one member to the answer (employee_table to its text).
  void dept_table(TJson& answer, const std::string& deptid, int64_t companyid);
  void deptemp_table(TJson& answer, const std::string& deptid, int64_t companyid);
  void employee_table(std::string& answer, const std::string& deptid, int64_t companyid);
  void company_table(TJson& answer, int64_t companyid);
  // The contact records of the ids, in query order, batch after batch.
  TJson UserFriend_table(const std::vector<int64_t>& ids);
  // The "bds" of one {"eid", "id"} element.
  TJson employeeEx_table(int64_t companyid, const std::string& deptid);
};
