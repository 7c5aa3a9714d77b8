// The JSON requests of the roles module read into plain values. Ids must be integers (a JSON
// integer or a decimal text within 32 bits); anything else refuses the whole request, so no text of
// a request reaches a statement other than as a bound integer.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/SuperObjectEx.h"

namespace admin {

// An integer member: a JSON integer (or a number without fraction) or a decimal text, within 32
// bits; a missing or null member reads as 0. nullopt for any other value.
std::optional<int32_t> IntegerMember(const TJson& O, std::string_view Key);

// "setrole": tag 1 add, 2 change, 3 delete.
struct TRoleRequest {
  int32_t Tag = 0;
  int32_t RoleId = 0;
  int32_t CompanyId = 0;
  std::string Caption;
  std::string Des;
};

// "setrole_right": tag 1 add, 2 replace, 3 delete; the rights' ids in request order.
struct TRoleRightRequest {
  int32_t Tag = 0;
  int32_t RoleId = 0;
  int32_t CompanyId = 0;
  std::vector<int32_t> Rights;
};

// "setemp_role" and "setemp_roleStream": tag 1 add, 2 re-add, 3 delete (dtag 1 this role,
// 2 every role of the user); the users of "user" in request order (the stream brings its own).
struct TEmpRoleRequest {
  int32_t Tag = 0;
  int32_t RoleId = 0;
  int32_t CompanyId = 0;
  int32_t DTag = 0;
  std::vector<int32_t> Users;
};

// "UpdateRoleUser": the user's roles in the company become exactly these.
struct TRoleUserRequest {
  int32_t UserId = 0;
  int32_t CompanyId = 0;
  std::vector<int32_t> Roles;
};

// nullopt: not a JSON object, an id that is not an integer, or a list that is not an array of
// objects each carrying its id (a missing list reads as empty).
std::optional<TRoleRequest> ReadRoleRequest(std::string_view Json);
std::optional<TRoleRightRequest> ReadRoleRightRequest(std::string_view Json);
// WithUsers false: "user" is not read (the stream carries the users).
std::optional<TEmpRoleRequest> ReadEmpRoleRequest(std::string_view Json, bool WithUsers = true);
std::optional<TRoleUserRequest> ReadRoleUserRequest(std::string_view Json);
// The "limit" of a role-limit write: a JSON array whose elements become texts;
// nullopt for anything that is not an array.
std::optional<std::vector<std::string>> ReadRoleLimits(std::string_view Limit);

}  // namespace admin
