/*
 * Links a server to the message router, turning incoming router messages into packets for OnPacket
 * and sending packets to receivers or groups. A message goes from the router's callback to
 * OnMessage, is offered to OnRouterText, and otherwise passes the checks of RouterMessagePacket.
 * With router port 0 there is no router: sends to receivers do nothing and group sends only log.
 * The event engine is the caller's or the object's own, and only its own is closed here.
 */
#include "core/frame/IMDeviceBase.h"

#include <array>

#include "runtime/base/LogText.h"
#include "runtime/net/NetFun.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"
#include "core/frame/imServerEntironment.h"

namespace {

// Keep the size equal to the number of names: a smaller one does not compile, and a larger one
// adds empty entries that would match an empty command.
constexpr std::array<std::string_view, 13> kServerOnlyCommands = {
    "UserValidate",
    "UserValidateResult",
    "TicketValidate",
    "TicketValidateResult",
    "SystemEmployeeTotalCountUpdate",
    "SystemEmployeeOnlineCountUpdate",
    "DomainPNF",
    "DomainPRSSvrHEAT",
    "DomainPSyncReq",
    "DomainPSync",
    "MsgSvrSend",
    "SystemCacheDataUpdate",
    "GetGlobalID",
};

}  // namespace

bool IsServerOnlyCommand(std::string_view Cmd) {
  for (std::string_view c : kServerOnlyCommands)
    if (c == Cmd) return true;
  return false;
}

TIMPacketRef RouterMessagePacket(const std::string& From, TSharedMemory* Content, int32_t ContentType,
                                 std::string_view Context) {
  if (ContentType != kRouterMessageTextPacket || !Content) return TIMPacketRef();
  // OnRouterText may already have read from the content, so parsing starts again from the
  // beginning.
  Content->SetPosition(0);
  TIMPacketRef pkt(StreamToIMPacket(Content));
  if (!pkt) return pkt;
  // The sender is the one the router reported, whatever the content says. OnValidateResult relies
  // on it when it compares GetFrom with the promulgator.
  pkt->SetFrom(From);
  // Checked before the body is inflated. A "TicketValidateResult" from a user body ends here and
  // never reaches OnValidateResult.
  if (IsServerOnlyCommand(pkt->GetCmd()) && IsUserBodyName(From)) {
    SysLog().LogByTime(NetFormat("[%.*s] refused server command %s from user body %s", static_cast<int>(Context.size()),
                                 Context.data(), pkt->GetCmd().c_str(), From.c_str()));
    return TIMPacketRef();
  }
  // A "ZIP" body arrives inflated, within the process-wide cap, or not at all.
  std::string error;
  if (!pkt->CompressCheckWhenRead(GetMaxInflateSize(), &error)) {
    SysLog().LogByTime(NetFormat("[%.*s] dropped %s from %s: %s", static_cast<int>(Context.size()), Context.data(),
                                 LogText(pkt->GetCmd()).c_str(), LogText(From).c_str(), error.c_str()));
    return TIMPacketRef();
  }
  return pkt;
}

TIMDeviceBase::TIMDeviceBase(const std::string& RouterHost, int32_t RouterPort, const std::string& DeviceName,
                             const std::string& Context, TSvrCompletionPortEngine* AEventEngine,
                             const TJson& GroupsArray) {
  if (!AEventEngine) {
    FOwnEngine = std::make_unique<TSvrCompletionPortEngine>();
    AEventEngine = FOwnEngine.get();
  }
  FEventEngine = AEventEngine;
  if (RouterPort == 0) return;
  FDeviceRouter = std::make_unique<TIMRouterDevice>(FEventEngine);
  FDeviceRouter->SetRouterHost(RouterHost);
  FDeviceRouter->SetRouterPort(RouterPort);
  FDeviceRouter->SetDeviceName(DeviceName.empty() ? GetGUIDStr() : DeviceName);
  std::vector<std::string> groups;
  superArrayToStrings(GroupsArray, groups);
  for (const std::string& g : groups) FDeviceRouter->AddToGroup(g);
  // Set before Run, since messages may arrive from then on. The callback holds this, so the router
  // must be stopped before the object goes away.
  FDeviceRouter->SetOnPacket([this](int32_t SysFlag, const std::string& From, const TStringArray& ToBodys,
                                    const TStringArray& ToGroups, TSharedMemory* Content, int32_t ContentType) {
    OnMessage(SysFlag, From, ToBodys, ToGroups, Content, ContentType);
  });
  FDeviceRouter->SetContext(Context);
  FDeviceRouter->Run();
}

// The router works on the engine, so it is stopped and destroyed before an own engine is closed.
TIMDeviceBase::~TIMDeviceBase() {
  ShutdownDevice();
  FDeviceRouter.reset();
  if (FOwnEngine) FOwnEngine->Close();
}

// Runs more than once when a derived destructor calls it too, as ~TIMAppServerBaseEx does. The
// router object stays until ~TIMDeviceBase resets it.
void TIMDeviceBase::ShutdownDevice() {
  if (FDeviceRouter) FDeviceRouter->Stop();
}

void TIMDeviceBase::OnMessage(int32_t, const std::string& From, const TStringArray&, const TStringArray&,
                              TSharedMemory* Content, int32_t ContentType) {
  // True from OnRouterText means the message is dealt with, and no packet is built from it.
  if (ContentType == kRouterMessageTextPacket && Content && OnRouterText(From, Content)) return;
  TIMPacketRef pkt =
      RouterMessagePacket(From, Content, ContentType, FDeviceRouter ? FDeviceRouter->Context() : std::string());
  if (pkt) OnPacket(pkt.get());
}

void TIMDeviceBase::SendPacket(const std::string& Reciver, TIMPacket* Pkt) {
  if (FDeviceRouter) FDeviceRouter->SendPacket(Pkt, Reciver);
}

void TIMDeviceBase::SendPacket(const std::vector<std::string>& Recivers, TIMPacket* Pkt) {
  if (FDeviceRouter) FDeviceRouter->SendPacketEx(Pkt, &Recivers, nullptr);
}

void TIMDeviceBase::SendGroupPacket(const std::string& Group, TIMPacket* Pkt) {
  // Only group sends ask whether the router is ready; SendPacket hands its packet over in any
  // state.
  if (FDeviceRouter && FDeviceRouter->IsReady()) {
    FDeviceRouter->SendPacketGroup(Pkt, Group);
    return;
  }
  SysLog().LogByTime(NetFormat("[%s],SendGroupPacket FActiveRefCount=0， Con is nil，Exit  RouterMessage Send  !",
                               FDeviceRouter ? FDeviceRouter->Context().c_str() : ""));
}
