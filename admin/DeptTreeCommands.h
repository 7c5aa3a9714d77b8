// Rows of the department merge and cascade delete module.
#pragma once
#include "admin/AdminCommandTable.h"

namespace admin {

TAdminModule DeptTreeModule();

}  // namespace admin
