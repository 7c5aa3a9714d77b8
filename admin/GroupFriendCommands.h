// The public function "UserFriendInit" of "DisposePubFun": a new user in everyone's default friend group.
#pragma once
#include "admin/AdminCommandTable.h"

namespace admin {

TAdminModule GroupFriendModule();

}  // namespace admin
