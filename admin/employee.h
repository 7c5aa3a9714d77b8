// Users of the directory: employee rows, their memberships in departments of companies (deptemp),
// the lists the administration client shows, the password change and the per-user message files.
// One object per command. Constructing one reads the mail server settings and loads the mail
// plug-in when it lies next to the program; freeing it unloads the plug-in again.
//
// User and company ids from requests are integers: a piece that is not one refuses the command
// before anything changes. Every change of several statements is one transaction.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/WinMailPlugin.h"
#include "runtime/base/SuperObjectEx.h"

class TDbQuery;

namespace admin {

class TEmployee {
 public:
  // "EmpInDepts" tag 1 pauses this long after each user it adds.
  static constexpr int kEmpInDeptsPauseMs = 10;
  // "EmployeeDeleteByID" tag "0" when the listed users lost their last membership and were removed.
  static constexpr std::string_view kRemovedAnswer = "9";

  TEmployee();
  ~TEmployee();
  TEmployee(const TEmployee&) = delete;
  TEmployee& operator=(const TEmployee&) = delete;

  // A new user (id of counter 1) with one membership per department of dptbm ("," separated;
  // an empty list gives one membership with an empty department id), sortnum 0, all in one
  // transaction: the new id as decimal text, "GetID failed", or the database's message with
  // nothing stored. Birthday and ps are not used.
  std::string EmployeeAdd(const std::string& username, const std::string& password, const std::string& workcode,
                          const std::string& eid, const std::string& dptbm, const std::string& realname,
                          const std::string& sex, const std::string& Birthday, const std::string& duty,
                          const std::string& email, const std::string& mobile, const std::string& telphone,
                          const std::string& Fax, const std::string& ps);
  // Every value other than the text "null" replaces its column: "成功", or "失败" for an unknown
  // user or a failed store. eid, dptbm, Birthday and key are not used.
  std::string EmployeeEdit(const std::string& id, const std::string& username, const std::string& password,
                           const std::string& workcode, const std::string& eid, const std::string& dptbm,
                           const std::string& realname, const std::string& sex, const std::string& Birthday,
                           const std::string& duty, const std::string& email, const std::string& mobile,
                           const std::string& telphone, const std::string& Fax, const std::string& key);
  // id: users; stag "1": their memberships in company eid go, and users left without any
  // membership are removed ("成功"). stag "0": their memberships in the departments of deptid
  // go; when none of them has a membership left they are all removed ("9", else "成功"). Other
  // tags change nothing ("成功"). One transaction; a failure answers its message.
  std::string EmployeeDeleteByID(const std::string& id, const std::string& eid, const std::string& deptid,
                                 const std::string& stag);
  // {"emp":[{"u","st"}]} of the department's members that have an employee row ("st" -1 where
  // the membership holds no sortnum); "" when the department has no member.
  std::string GetEmployeeInfo(const std::string& eid, const std::string& DepartmentBm);
  // [{"id","rm","um","sort"}] of the same members ordered by realname; "" when none.
  std::string GetEmployeeInfoStream(const std::string& eid, const std::string& DepartmentBm);
  // {"emp":[{"u","w","sx","dt","mb","tp","fx","ml"}]}, {"emp":[]} for an unknown user.
  std::string GetEmployeeInfoByID(int32_t userid);
  // The user name; "" for an unknown user.
  std::string GetEmployeeNameByID(int32_t userid);
  // {"users":[{"u","n","r"}]} of the company's members; "" when none or when departmentid is set.
  std::string getusers(int32_t companyid, const std::string& departmentid);
  // [{"id","rm","um"}] of the same users, "[]" when none; "" when departmentid is set.
  std::string getusersStream(int32_t companyid, const std::string& departmentid);
  // tag "0": the users' department ids in the company; "1": adds them to deptid (10 ms pause per
  // user); "2": removes them from deptid; "3": moves their deptid memberships to newdeptid of
  // newcompanyid. "1" to "3" answer "成功" or the first failure, with nothing changed; other tags "".
  std::string EmpInDeptsinfo(const std::string& companyid, const std::string& userid, const std::string& deptid,
                             const std::string& sortnum, const std::string& tag, const std::string& newdeptid,
                             const std::string& newcompanyid);
  // True when a member of the company has this user name.
  bool EmpUserNameCheck(const std::string& username, const std::string& companyid);
  // The membership's sortnum as decimal text; "" when there is none.
  std::string GetEmpInDeptPowerid(const std::string& userid, const std::string& deptid, const std::string& companyid);
  // sortnum := powerid in the user's memberships of the departments of deptid, in one
  // transaction: "成功" or the first failure's message.
  std::string SetUserPowerID(const std::string& userid, const std::string& deptid, const std::string& companyid,
                             const std::string& powerid);
  // New password and createtime of the user: "成功" (also for an unknown user) or the database's
  // message. ps (the password for the mail server) is neither used nor logged.
  std::string setuserpassword(const std::string& userid, const std::string& password, const std::string& ps);
  // The stored message account of O's "userid" as compact JSON; "" when there is none.
  static std::string GetMsn(const TJson& O);

  // The plug-in as loaded by the constructor (0 / null without it).
  uint64_t WinMailHandle() const { return FWinMailHandle; }
  bool HasMailUser() const { return FMailUser != nullptr; }
  const std::string& MailServer() const { return FMailServer; }
  const std::string& MailDomain() const { return FMailDomain; }

 private:
  void LoadWinMailDLL();
  // action "add": one membership per department of deptlist for each user; "delete" with scope
  // "1": the users' memberships in the company, scope "0": those in the departments of deptlist.
  // Throws on the first failure.
  static void deptemphandle(TDbQuery& Q, const std::string& action, const std::vector<int64_t>& userid,
                            int64_t companyid, const std::string& deptlist, int32_t sortnum, const std::string& scope);

  uint64_t FWinMailHandle = 0;
  TMailUser FMailUser = nullptr;
  std::string FMailServer;
  std::string FMailDomain;
};

}  // namespace admin
