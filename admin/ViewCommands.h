// Rows of the views module: views and cross-domain views, and the back office's directory JSON.
#pragma once
#include "admin/AdminCommandTable.h"

namespace admin {

TAdminModule ViewModule();

}  // namespace admin
