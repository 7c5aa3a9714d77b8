// Roles of the back office: the rights a company offers, its roles, the rights a role grants, the
// users holding a role and free-form limit values per role. One object per command; it borrows one
// pooled query for its lifetime.
//
// Reads answer one compact JSON object whose single key names the array of rows (every value a
// trimmed text). Every write of several statements is one transaction: the first error rolls it
// back and becomes the answer, and "成功" is answered only when everything was stored.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/SuperObjectEx.h"
#include "runtime/db/DbRetry.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace admin {

class TRole {
 public:
  // Users of a bulk role assignment bound to one insert statement.
  static constexpr std::size_t kUsersPerInsert = 500;

  TRole();
  TRole(const TRole&) = delete;
  TRole& operator=(const TRole&) = delete;

  // Ids given as texts ("id", "eid", "userid" heads) that are not integers match nothing.
  // {"right": [rightid, caption, companyid, des]} ordered by sortnumber.
  std::string getright(const std::string& companyid);
  // {"roles": [roleid, caption, companyid, des]}; companyid "0" lists every company's roles.
  std::string getrole(const std::string& companyid);
  // {"role_right": [roleid, rightid, companyid]}.
  std::string getrole_right_info(const std::string& roleid, const std::string& companyid);
  // {"emp_role": [userid, roleid, caption, companyid]}: the user's roles of that company.
  std::string getemp_role(const std::string& userid, const std::string& companyid);
  // {"right": [rightid, caption, companyid, des]}: the rights a role grants, any company.
  std::string getrightsbyroleid(int32_t roleid);
  // The role's users that belong to a department: zlib of one 212-byte record per user, "" for none.
  std::string GetUsersByRoleIdStream(int32_t roleid, int32_t companyid);
  // {"role_user": [userid]}: the same users.
  std::string GetUsersByRoleId(int32_t roleid, int32_t companyid);
  // {"roles": [roleid]}: the roles granting a right in the company.
  std::string getroleinfobyright(int32_t rightid, int32_t companyid);

  // Tag 1 answers the new role's id (counter 5), 2 changes caption and description, 3 deletes the
  // role with its rights, limits and assignments. "" does nothing ("成功").
  std::string setrole(const std::string& json);
  // Tag 1 adds the rights, 2 replaces the role's rights in the company by them, 3 removes the
  // role's rights in the company (when the list is not empty).
  std::string setrole_right_info(const std::string& json);
  // Tag 1 adds the users that do not hold the role yet, 2 assigns them afresh, 3 removes (dtag 1
  // this role, 2 every role of the user). "" does nothing ("成功").
  std::string setemp_role(const std::string& json);
  // The same for the users of a zlib stream of 212-byte records; tags 1 and 2 insert without
  // looking for existing rows, kUsersPerInsert rows per statement. A stream that does not inflate
  // (or passes the inflate cap) stores nothing; an empty one does nothing ("成功").
  std::string setemp_roleStream(const std::string& json, std::string_view stream);
  // The user's roles in the company become exactly those of "roletable".
  std::string UpdateRoleUser(const std::string& json);
  // By "action": 0 the role's limit texts as a JSON array; 1 the limits of "limit" replace the
  // role's ({"state":"成功"|"失败"}, ids from counter 6); anything else "".
  std::string RoleRightLimit(const TJson& obj);

 private:
  // Work() -> answer on qry in one transaction, committed; tried again whole (on a fresh qry)
  // on a write conflict or a lost database node. A database error after the last try is
  // answered as DbErrorAnswer says.
  template <class F>
  std::string InTransaction(std::string_view Where, F&& Work, const TDbWriteOptions& Options = {});
  // The rows of the open query as {Key: [...]}.
  std::string RowsAsObject(std::string_view Key);
  std::vector<int32_t> RoleUsers(int32_t roleid, int32_t companyid);

  void setemp_role_add(int32_t roleid, int32_t companyid, const std::vector<int32_t>& users);
  void setemp_role_del(int32_t roleid, int32_t companyid, int32_t dtag, const std::vector<int32_t>& users);
  void setemp_role_addStream(int32_t roleid, int32_t companyid, const std::vector<int32_t>& users);

  std::string ReadRoleRightLimit(int32_t roleid, int32_t companyid);
  std::string WriteRoleRightLimit(int32_t roleid, int32_t companyid, int32_t type, const std::string& limit);

  TPooledQuery qry;
};

}  // namespace admin
