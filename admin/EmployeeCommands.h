// Rows of the employees module: users, their memberships, lists and the password change.
#pragma once
#include "admin/AdminCommandTable.h"

namespace admin {

TAdminModule EmployeeModule();

}  // namespace admin
