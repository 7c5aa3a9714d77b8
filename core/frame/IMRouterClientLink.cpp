/*
 * Holds a router client's connection, login proof and registered name under one lock, and supplies
 * shared steps for dispatching packets and logging in. The slot owns one connection reference; Use
 * adds one for its caller, while Replace and Closed empty or refill the slot under the lock and
 * release outside it.
 */
#include "core/frame/IMRouterClientLink.h"

#include <exception>

#include "core/frame/IMRouterConst.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/net/NetFun.h"
#include "runtime/base/SysLog.h"

void TRouterClientLink::Replace(TIMBinaryPacketIO* Io) {
  TIMBinaryPacketIO* old = nullptr;
  {
    std::lock_guard<std::mutex> g(FLock);
    old = FConnection;
    FConnection = Io;
  }
  // The slot no longer holds old, so a Closed call for it finds no match and this reference is
  // dropped once. Closed takes FLock too, hence the close outside it.
  if (old) {
    old->Close();
    old->Release();
  }
}

TIMBinaryPacketIO* TRouterClientLink::Use() const {
  std::lock_guard<std::mutex> g(FLock);
  if (!FConnection) return nullptr;
  FConnection->AddRef();
  return FConnection;
}

void TRouterClientLink::Closed(TSvrNetIoHandler* Sender, uint32_t DelayFreeMs) {
  TIMBinaryPacketIO* mine = nullptr;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FConnection == Sender) std::swap(mine, FConnection);
  }
  // Sender is scheduled for freeing even when another link has already replaced it; the slot's
  // reference is dropped below if the slot still held Sender.
  Sender->DelayFree(DelayFreeMs);
  if (mine) mine->Release();
}

int TRouterClientLink::Socket() const {
  std::lock_guard<std::mutex> g(FLock);
  return FConnection ? FConnection->Socket() : -1;
}

void TRouterClientLink::SetLoginKey(std::string Key) {
  std::lock_guard<std::mutex> g(FLock);
  FLoginKey = std::move(Key);
}

std::string TRouterClientLink::LoginKey() const {
  std::lock_guard<std::mutex> g(FLock);
  return FLoginKey;
}

void TRouterClientLink::SetRegisteredName(std::string Name) {
  std::lock_guard<std::mutex> g(FLock);
  FRegisteredName = std::move(Name);
}

std::string TRouterClientLink::RegisteredName() const {
  std::lock_guard<std::mutex> g(FLock);
  return FRegisteredName;
}

void DispatchRouterClientPacket(const TBinaryPacketDisptachor& Dispatcher, TIMBinaryPacketIO* Sender,
                                TIMBinaryPacket* Packet, const std::string& Context, const char* Where) {
  Packet->Head()->SetPosition(0);
  Packet->Content()->SetPosition(0);
  try {
    Dispatcher.PacketDispatch(Sender, Packet);
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] %s Cmd:%d Error: %s", Context.c_str(), Where, Packet->Cmd(), e.what()));
  }
  Sender->ReadPacket();
}

void SendRouterKeyQueryReply(TIMBinaryPacketIO* IO, const std::string& Proof, std::string_view ClientType,
                             const std::string& ClientName, const std::string& Groups) {
  TCMDS2SKeyQueryReply reply;
  reply.KeyTicket = Proof;
  reply.ClientType = std::string(ClientType);
  reply.ClientName = ClientName;
  reply.Groups = Groups;
  auto* p = new TIMBinaryPacket();
  p->SetCmd(kRouterCmdKeyQueryReply);
  CMDS2SKeyQueryReply2Stream(*p->Head(), reply);
  WritePacketAndRelease(IO, p);
}

bool TakeRelogin(std::atomic<int32_t>& Count) {
  int32_t pending = Count.load();
  // A failed exchange reloads pending, so racing callers cannot take the same re-login. After a
  // success pending keeps the old value: Count at 1 becomes 0 and the result is true.
  while (pending > 0 && !Count.compare_exchange_weak(pending, pending - 1)) {
  }
  return pending > 0;
}
