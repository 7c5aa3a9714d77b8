// Rows of the portal entries module: "SetIntegrageteInfo", "GetIntegragePic", "GetIntegragePicFile".
#pragma once
#include "admin/AdminCommandTable.h"

namespace admin {

TAdminModule IntegrateModule();

}  // namespace admin
