/*
 * Offers one function through the packet dispatcher, which trims a user id, has the friend setup
 * run for it and answers with a small JSON object.
 */
#include "admin/GroupFriendCommands.h"

#include "admin/uGroupFriendInit.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/packet/IMServerPacketDispatcher.h"

namespace admin {
namespace {

// {"result": "OK" | "Fail"} for the id in "fuserid".
std::string UserFriendInit(const TJson& O) {
  const std::string id = TrimText(AsText(O, "fuserid"));
  TJson answer = EmptySuperObject();
  // A blank id answers "Fail" without touching InitUserFriend.
  answer["result"] = id.empty() ? std::string("Fail") : TGroupFriend().InitUserFriend(id);
  return JsonToText(answer);
}

void AddPublicFunctions(TIMServerPacketDispatcher& Dispatcher) { Dispatcher.RegisterProcess("UserFriendInit", UserFriendInit); }

}  // namespace

// No command rows, so the first slot is null.
TAdminModule GroupFriendModule() { return {nullptr, AddPublicFunctions}; }

}  // namespace admin
