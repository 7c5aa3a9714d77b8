// Rows of the companies module: "LogIn", the company commands and "SetManagerPassWord".
#pragma once
#include "admin/AdminCommandTable.h"

namespace admin {

TAdminModule CompanyModule();

}  // namespace admin
