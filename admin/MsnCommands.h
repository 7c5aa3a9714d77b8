// Rows of the message-record search: "GetMsnRecrode" and "GetMsnRecCount".
#pragma once
#include "admin/AdminCommandTable.h"

namespace admin {

TAdminModule MsnModule();

}  // namespace admin
