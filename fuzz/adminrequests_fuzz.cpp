// The back office's requests of roles, portal entries and message records on any bytes. The first
// byte picks the reader: 0 the role requests (what is read survives being written back and read
// again), 1 picture names (an accepted name is one plain component), 2 the search text (escaped
// text unescapes to itself and holds no bare wildcard) and the day of a count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "admin/Msn.h"
#include "admin/RoleRequest.h"
#include "common/PortalEntries.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/db/DbQuery.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

TJson IdArray(const std::vector<int32_t>& Ids, const char* Key) {
  TJson a = TJson::array();
  for (int32_t id : Ids) a.push_back({{Key, id}});
  return a;
}

void Roles(std::string_view json) {
  if (auto r = admin::ReadRoleRightRequest(json)) {
    auto again = admin::ReadRoleRightRequest(JsonToText(
        {{"tag", r->Tag}, {"roleid", r->RoleId}, {"companyid", r->CompanyId}, {"rights", IdArray(r->Rights, "rightid")}}));
    Check(again && again->Rights == r->Rights && again->Tag == r->Tag);
  }
  if (auto r = admin::ReadEmpRoleRequest(json)) {
    auto again = admin::ReadEmpRoleRequest(JsonToText({{"tag", r->Tag}, {"roleid", r->RoleId}, {"companyid", r->CompanyId},
                                                       {"dtag", r->DTag}, {"user", IdArray(r->Users, "u")}}));
    Check(again && again->Users == r->Users && again->DTag == r->DTag);
  }
  if (auto r = admin::ReadRoleUserRequest(json)) {
    auto again = admin::ReadRoleUserRequest(
        JsonToText({{"userid", r->UserId}, {"companyid", r->CompanyId}, {"roletable", IdArray(r->Roles, "roleid")}}));
    Check(again && again->Roles == r->Roles && again->UserId == r->UserId);
  }
  if (auto r = admin::ReadRoleRequest(json)) Check(admin::ReadRoleRequest(JsonToText({{"tag", r->Tag}})).has_value());
  if (auto limits = admin::ReadRoleLimits(json)) Check(admin::ReadRoleLimits(JsonToText(*limits)) == limits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: Roles(rest); break;
    case 1:
      if (portal::IsPictureName(rest))
        Check(rest != "." && rest != ".." && rest.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos);
      break;
    case 2: {
      const std::string escaped = EscapeLike(rest);
      std::string back;
      for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] == '\\') {
          Check(i + 1 < escaped.size());
          ++i;
        } else {
          Check(escaped[i] != '%' && escaped[i] != '_');
        }
        back.push_back(escaped[i]);
      }
      Check(back == rest);
      if (admin::TMsn::IsDay(rest)) Check(rest.size() == 10 && rest[4] == '-' && rest[7] == '-');
      break;
    }
  }
  return 0;
}
