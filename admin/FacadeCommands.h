// Rows of the facade's own work: public functions, the plug-in call, the id counters, the new
// page and system messages; and the public functions "MsnPost" and "GetMsnNumber".
#pragma once
#include "admin/AdminCommandTable.h"

namespace admin {

TAdminModule FacadeModule();

}  // namespace admin
