// Rows of the roles module: rights, roles, role rights, role assignments and role limits.
#pragma once
#include "admin/AdminCommandTable.h"

namespace admin {

TAdminModule RoleModule();

}  // namespace admin
