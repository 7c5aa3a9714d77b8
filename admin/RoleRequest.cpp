/*
 * Reads the JSON texts of role requests into plain structs before any work is done with them. Each
 * reader follows the same path: parse to an object, read the integers through IntegerMember, then
 * read the id list if the request has one. The first bad value ends the reader with nullopt, so a
 * caller gets a complete struct or nothing. Values such as the tag are checked for type and range
 * of int32 only, not for meaning.
 */
#include "admin/RoleRequest.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

#include "runtime/base/PubFun.h"

namespace admin {
namespace {

// Compares in 64 bits before narrowing; a plain cast would turn 4294967297 into 1, a different id.
std::optional<int32_t> InRange(int64_t V) {
  if (V < std::numeric_limits<int32_t>::min() || V > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(V);
}

std::optional<TJson> ReadObject(std::string_view Json) {
  std::optional<TJson> o = GetSuperObject(Json);
  if (!o || !o->is_object()) return std::nullopt;
  return o;
}

// The ids under Key of each element of the array List ("user": [{"u": 5}, ...]). A missing or
// null list is empty; an element without its id refuses the request.
std::optional<std::vector<int32_t>> IdList(const TJson& O, std::string_view List, std::string_view Key) {
  std::vector<int32_t> ids;
  const TJson* a = FindMember(O, List);
  // Returns an engaged optional holding an empty vector, which callers must keep apart from
  // nullopt, the refusal.
  if (!a || a->is_null()) return ids;
  if (!a->is_array()) return std::nullopt;
  ids.reserve(a->size());
  for (const TJson& e : *a) {
    // IntegerMember reads a missing key as 0, so without this separate test an element lacking its
    // id would enter the list as id 0.
    if (!FindMember(e, Key)) return std::nullopt;
    std::optional<int32_t> id = IntegerMember(e, Key);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

// Reads the integer members in order into the targets; false at the first that is not one.
bool ReadIntegers(const TJson& O, std::initializer_list<std::pair<std::string_view, int32_t*>> Members) {
  for (const auto& [key, target] : Members) {
    std::optional<int32_t> v = IntegerMember(O, key);
    if (!v) return false;
    *target = *v;
  }
  return true;
}

}  // namespace

std::optional<int32_t> IntegerMember(const TJson& O, std::string_view Key) {
  const TJson* m = FindMember(O, Key);
  // Absence is no error at this level: a request without "companyid", say, goes on with 0.
  if (!m || m->is_null()) return 0;
  switch (m->type()) {
    case TJson::value_t::number_integer: return InRange(m->get<int64_t>());
    case TJson::value_t::number_unsigned:
      // Compared as unsigned before the cast: 2147483648 is refused here and would otherwise turn
      // negative.
      return m->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
                 ? std::nullopt
                 : std::optional<int32_t>(static_cast<int32_t>(m->get<uint64_t>()));
    case TJson::value_t::number_float: {
      const double d = m->get<double>();
      // 5.0 passes and 5.5 does not. The size test has to come before the cast, since converting a
      // double outside the int range is undefined behaviour.
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 2147483647.0) return std::nullopt;
      return static_cast<int32_t>(d);
    }
    case TJson::value_t::string: {
      // Surrounding blanks are trimmed first, so " 12 " reads as 12.
      std::optional<int64_t> v = TextToInt64(TrimText(m->get_ref<const std::string&>()));
      return v ? InRange(*v) : std::nullopt;
    }
    // Booleans, arrays and objects end here; true is not taken as 1.
    default: return std::nullopt;
  }
}

std::optional<TRoleRequest> ReadRoleRequest(std::string_view Json) {
  std::optional<TJson> o = ReadObject(Json);
  if (!o) return std::nullopt;
  TRoleRequest r;
  if (!ReadIntegers(*o, {{"tag", &r.Tag}, {"roleid", &r.RoleId}, {"companyid", &r.CompanyId}})) return std::nullopt;
  r.Caption = AsText(*o, "caption");
  r.Des = AsText(*o, "des");
  return r;
}

std::optional<TRoleRightRequest> ReadRoleRightRequest(std::string_view Json) {
  std::optional<TJson> o = ReadObject(Json);
  if (!o) return std::nullopt;
  TRoleRightRequest r;
  if (!ReadIntegers(*o, {{"tag", &r.Tag}, {"roleid", &r.RoleId}, {"companyid", &r.CompanyId}})) return std::nullopt;
  std::optional<std::vector<int32_t>> rights = IdList(*o, "rights", "rightid");
  if (!rights) return std::nullopt;
  r.Rights = std::move(*rights);
  return r;
}

std::optional<TEmpRoleRequest> ReadEmpRoleRequest(std::string_view Json, bool WithUsers) {
  std::optional<TJson> o = ReadObject(Json);
  if (!o) return std::nullopt;
  TEmpRoleRequest r;
  if (!ReadIntegers(*o, {{"tag", &r.Tag}, {"roleid", &r.RoleId}, {"companyid", &r.CompanyId}, {"dtag", &r.DTag}}))
    return std::nullopt;
  // Without WithUsers a malformed "user" list does not refuse the request, and Users stays empty.
  if (WithUsers) {
    std::optional<std::vector<int32_t>> users = IdList(*o, "user", "u");
    if (!users) return std::nullopt;
    r.Users = std::move(*users);
  }
  return r;
}

std::optional<TRoleUserRequest> ReadRoleUserRequest(std::string_view Json) {
  std::optional<TJson> o = ReadObject(Json);
  if (!o) return std::nullopt;
  TRoleUserRequest r;
  if (!ReadIntegers(*o, {{"userid", &r.UserId}, {"companyid", &r.CompanyId}})) return std::nullopt;
  // A missing "roletable" and an empty array give the same empty list, so the caller cannot tell
  // them apart.
  std::optional<std::vector<int32_t>> roles = IdList(*o, "roletable", "roleid");
  if (!roles) return std::nullopt;
  r.Roles = std::move(*roles);
  return r;
}

std::optional<std::vector<std::string>> ReadRoleLimits(std::string_view Limit) {
  std::optional<TJson> a = GetSuperObject(Limit);
  if (!a || !a->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(a->size());
  // Elements are not checked: order and count are kept, and an empty array gives an empty list,
  // not nullopt.
  for (const TJson& e : *a) texts.push_back(AsText(e));
  return texts;
}

}  // namespace admin
