/*
 * Connects commands to the shared facade object: a handler reads its arguments from the request,
 * calls one facade method and sends the result back as a packet or a body. AddCommands lists the
 * handlers by number and name, AddPublicFunctions registers two facade functions with the packet
 * dispatcher by name, and FacadeModule returns both as one module.
 */
#include "admin/FacadeCommands.h"

#include "admin/DBDataSimpleSvr.h"
#include "admin/ProvideDataCeneter.h"
#include "runtime/packet/IMServerPacketDispatcher.h"

namespace admin {
namespace {

TDbProvideCeneterServer& Facade() { return GlobalDbProvideCeneterServer(); }

void OnDisposePubFun(TAdminRequest& R) { R.PacketBack(Facade().DisposePubFun(R.Text("request"))); }
// Runs for its effect alone: it takes nothing from the request and sets no answer.
void OnPushDataToMap(TAdminRequest&) { Facade().PushDataToMap(); }
void OnGetID(TAdminRequest& R) { R.PacketBack(Facade().GetID(R.Integer("typeid"))); }
void OnSetID(TAdminRequest& R) { R.PacketBack(Facade().SetID(R.Integer("typeid"), R.Integer("value"))); }
void OnNewPage(TAdminRequest& R) { R.BodyBack(Facade().NewPage(R.Packet())); }
void OnSysMsgBroadCast(TAdminRequest& R) { R.BodyBack(Facade().SysMsgBroadCast(R.Packet(), &R.Server())); }

void AddCommands(TAdminCommandList& Rows) {
  Rows.push_back({56, "DisposePubFun", OnDisposePubFun, true});
  Rows.push_back({57, "PushDataToMap", OnPushDataToMap, false});
  Rows.push_back({58, "GetID", OnGetID, true});
  Rows.push_back({59, "SetID", OnSetID, true});
  Rows.push_back({60, "NewPage", OnNewPage, true});
  Rows.push_back({62, "SysMsgBroadCast", OnSysMsgBroadCast, true});
}

void AddPublicFunctions(TIMServerPacketDispatcher& Dispatcher) {
  Dispatcher.RegisterProcess("MsnPost", TDbProvideCeneterServer::MsnPost);
  Dispatcher.RegisterProcess("GetMsnNumber", TDbProvideCeneterServer::GetMsn);
}

}  // namespace

TAdminModule FacadeModule() { return {AddCommands, AddPublicFunctions}; }

}  // namespace admin
