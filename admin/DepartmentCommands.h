// Rows of the departments module: add, edit, delete with the subtree, lists and sort.
#pragma once
#include "admin/AdminCommandTable.h"

namespace admin {

TAdminModule DepartmentModule();

}  // namespace admin
