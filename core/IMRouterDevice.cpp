/*
 * Keeps one client link to the router: it connects, answers the router's key query with a proof,
 * counts accepted logins and passes received messages to the owner's callback. A link that closes
 * is freed after a delay, and its free handler connects again, so reconnecting goes on until Stop.
 * Handlers reach the object through a shared life object, which lets a connection outlast its
 * owner. FConnLock guards the current link, the proof and the registered name; senders take their
 * own reference to the link and write outside the lock.
 */
#include "IMRouterDevice.h"

#include <unistd.h>

#include <exception>

#include "IMPacket.h"
#include "IMRouterConst.h"
#include "IMServerBinaryPacketIO.h"
#include "IMS2SProtocolBase.h"
#include "NetFun.h"
#include "SysLog.h"

namespace {

// The packet is reference counted; the reference held here is dropped on the normal path and on a
// throw, which still reaches the caller.
void SendEmpty(TIMBinaryPacketIO* IO, int32_t Cmd) {
  TIMBinaryPacket* p = new TIMBinaryPacket();
  p->SetCmd(Cmd);
  try {
    IO->WritePacket(p);
  } catch (...) {
    p->Release();
    throw;
  }
  p->Release();
}

}  // namespace

TIMRouterDevice::TIMRouterDevice(TSvrCompletionPortEngine* ANetEventEngine) {
  // Created before any connection exists, since the connect callback and the link's handlers
  // capture it.
  FLife = std::make_shared<TRouterClientLife>(this);
  if (!ANetEventEngine) {
    FOwnEngine = std::make_unique<TSvrCompletionPortEngine>();
    ANetEventEngine = FOwnEngine.get();
  }
  FNetEventEngine = ANetEventEngine;
  FPacketDispatchor = std::make_unique<TBinaryPacketDisptachor>();
  FPacketDispatchor->RegisterProcess(kRouterCmdKeyQuery, [this](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
    OnRouterKeyQuery(s, p);
  });
  FPacketDispatchor->RegisterProcess(kRouterCmdMessage, [this](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
    OnRouterMessage(s, p);
  });
  FPacketDispatchor->RegisterProcess(kRouterCmdLoginResult, [this](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
    OnRouterLoginResult(s, p);
  });
}

TIMRouterDevice::~TIMRouterDevice() {
  SysLog().LogByTime("TIMRouterDevice Object  not need Destroy ，严重错误 ");
  Stop();
  if (FOwnEngine) FOwnEngine->Close();
}

void TIMRouterDevice::AddToGroup(const std::string& Grp) { FGroups.push_back(Grp); }

void TIMRouterDevice::Run() {
  if (!FConnector) FConnector = std::make_unique<TSvrNetConnector>();
  Connect();
}

// FStopped goes first so that a free handler still running cannot start another connect. Detach
// then waits for handlers on other threads, after which the connector can go and the link can be
// closed without its events reaching this object. Run does not clear the flag, so a stopped device
// does not connect again through it.
void TIMRouterDevice::Stop() {
  FStopped.store(true);
  FLife->Detach();
  FConnector.reset();
  ReplaceRouterClientLink(FConnLock, FRouterConnection, nullptr);
  FActiveRefCount.store(0);
}

void TIMRouterDevice::Connect() {
  if (FStopped.load() || !FConnector) return;
  std::shared_ptr<TRouterClientLife> life = FLife;
  FConnector->Connect(
      FRouterHost, FrouterPort,
      [life](void*, int S, TNetSocketType, const std::string&) {
        // taken tells whether the owner was still there to receive the socket. If Stop came first,
        // nobody holds S, so it is closed here.
        bool taken = false;
        TIMBinaryPacketIO* io = nullptr;
        life->With<TIMRouterDevice>([&](TIMRouterDevice* d) {
          taken = true;
          io = d->OnRouterConnect(S);
        });
        if (!taken && S >= 0) ::close(S);
        // Reading starts outside the owner's lock: packet handlers take it under the read lock.
        if (io) {
          // io carries the reference OnRouterConnect added for this step. The link may be closed
          // or replaced meanwhile, and the reference keeps the object valid until the read has
          // been started.
          io->ReadPacket();
          io->Release();
        }
      },
      FContext, kReconnectRetryMs, 0);
}

TIMBinaryPacketIO* TIMRouterDevice::OnRouterConnect(int S) {
  if (S < 0) return nullptr;
  // OnRouterClose decrements even when no login was accepted, so such a link leaves -1 behind; a
  // new link counts again from 0.
  FActiveRefCount.store(0);
  FReloginRefCount.store(0);
  // A failed Open releases the object, and its free handler starts the next attempt.
  TIMBinaryPacketIO* io = OpenRouterClientLink(FNetEventEngine, S, FContext, FLife, kKeepAliveMs,
                                               &TIMRouterDevice::OnRouterPacket, &TIMRouterDevice::OnRouterClose,
                                               &TIMRouterDevice::OnRouterFree, &TIMRouterDevice::OnRouterKeepAlive);
  if (!io) return nullptr;
  // The slot takes over the reference OpenRouterClientLink returned.
  ReplaceRouterClientLink(FConnLock, FRouterConnection, io);
  // The caller's, for starting the read.
  io->AddRef();
  return io;
}

// The next read is requested after the handler returns, so the packets of a link are handled one
// at a time. A std::exception from a handler is logged and reading goes on, so one unreadable
// packet does not end the link.
void TIMRouterDevice::OnRouterPacket(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  Packet->Head()->SetPosition(0);
  Packet->Content()->SetPosition(0);
  try {
    FPacketDispatchor->PacketDispatch(Sender, Packet);
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] TIMRouterDevice.OnRouterPacket Cmd:%d Error: %s", FContext.c_str(),
                                 Packet->Cmd(), e.what()));
  }
  Sender->ReadPacket();
}

void TIMRouterDevice::SendKeyQueryReply(TIMBinaryPacketIO* IO, const std::string& Proof, bool WithGroups) {
  TCMDS2SKeyQueryReply reply;
  reply.KeyTicket = Proof;
  reply.ClientType = std::string(kRouterClientDevice);
  reply.ClientName = FDeviceName;
  if (WithGroups && !FGroups.empty()) reply.Groups = JsonToText(StringsToSuperArray(FGroups));
  TIMBinaryPacket* p = new TIMBinaryPacket();
  p->SetCmd(kRouterCmdKeyQueryReply);
  CMDS2SKeyQueryReply2Stream(*p->Head(), reply);
  try {
    IO->WritePacket(p);
  } catch (...) {
    p->Release();
    throw;
  }
  p->Release();
}

// The proof is stored because OnRouterKeepAlive may have to repeat the reply without a new query.
// The groups go with this reply and not with the repeated one.
void TIMRouterDevice::OnRouterKeyQuery(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  TCMDS2SKeyQuery query = Stream2CMDS2SKeyQuery(*Packet->Head());
  std::string proof = RouterKeyProof(query.Key);
  {
    std::lock_guard<std::mutex> g(FConnLock);
    FLoginKey = proof;
  }
  SendKeyQueryReply(Sender, proof, true);
  Sender->SetKeepAlive(true);
  SysLog().LogByTime(NetFormat(
      "[%s], Socket:%d, 表示收到服务器的Key查询并回复Key( CMDS2SKeyQuery  AND SND CMDS2SKeyQueryReply)",
      FContext.c_str(), Sender->Socket()));
}

void TIMRouterDevice::OnRouterLoginResult(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  TCMDS2SLoginResult result = Stream2CMDS2SLoginResult(*Packet->Head());
  if (!result.ret) return;
  {
    std::lock_guard<std::mutex> g(FConnLock);
    FRegisterDeviceName = result.ClientName;
  }
  int32_t n = FActiveRefCount.fetch_add(1) + 1;
  SysLog().LogByTime(NetFormat(
      "[%s] RoterDevice socket:%d 表示路由服务器Key验证通过，发送消息告知客户端登录成功( CMDS2SLoginResult AND "
      "Increment FActiveRefCount=%d)",
      FContext.c_str(), Sender->Socket(), n));
}

void TIMRouterDevice::OnRouterMessage(TIMBinaryPacketIO*, TIMBinaryPacket* Packet) {
  TCMDRouterMessage msg = Stream2TCMDRouterMessage(*Packet->Head());
  if (msg.From.empty()) {
    SysLog().LogByTime("TIMRouterDevice.OnRouterMessage CBMessage.From is Empty!");
    return;
  }
  if (FOnPacket) FOnPacket(msg.SysFlag, msg.From, msg.ToBodys, msg.ToGroups, Packet->Content(), msg.MessageType);
}

void TIMRouterDevice::OnRouterKeepAlive(TSvrNetIoHandler* Sender) {
  auto* io = static_cast<TIMBinaryPacketIO*>(Sender);
  int32_t pending = FReloginRefCount.load();
  // Takes one from the count without letting it fall below 0. A failed swap reloads pending and
  // tries again; a successful one leaves the old value in it, so a count of 1 swapped to 0 still
  // passes the test below.
  while (pending > 0 && !FReloginRefCount.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending > 0) {
    std::string key;
    {
      std::lock_guard<std::mutex> g(FConnLock);
      key = FLoginKey;
    }
    SendKeyQueryReply(io, key, false);
    SysLog().LogByTime(NetFormat("[%s] 路由客户端(Socket:%d)重新登录", FContext.c_str(), io->Socket()));
  }
  SendEmpty(io, kRouterCmdKeepAlive);
}

void TIMRouterDevice::OnRouterClose(TSvrNetIoHandler* Sender) {
  int32_t n = FActiveRefCount.fetch_sub(1) - 1;
  SysLog().LogByTime(NetFormat("[%s] RoterDevice socket:%d,设备客户端链接关闭，AND Decrement FActiveRefCount=%d",
                               FContext.c_str(), Sender->LogSocket() >= 0 ? Sender->LogSocket() : Sender->Socket(),
                               n));
  TIMBinaryPacketIO* mine = nullptr;
  {
    std::lock_guard<std::mutex> g(FConnLock);
    // Only the link in the slot is taken out. If a newer link has already replaced it, mine stays
    // null and the newer one is untouched.
    if (FRouterConnection == Sender) std::swap(mine, FRouterConnection);
  }
  // OnRouterFree, which reconnects, runs when the connection is freed, so this delay also spaces
  // the attempts.
  Sender->DelayFree(kDelayFreeMs);
  if (mine) mine->Release();
}

void TIMRouterDevice::OnRouterFree(TSvrNetIoHandler* Sender) {
  SysLog().LogByTime(NetFormat(
      "[%s] RoterDevice socket:%d,设备客户端释放，现在设备客户端重新链接路由服务器[IP:%s,Port:%d]", FContext.c_str(),
      Sender->LogSocket(), FRouterHost.c_str(), FrouterPort));
  Connect();
}

TIMBinaryPacketIO* TIMRouterDevice::UserRouterConnection() {
  std::lock_guard<std::mutex> g(FConnLock);
  if (!FRouterConnection) return nullptr;
  // Added under the lock, since the link could otherwise be replaced and freed between reading the
  // pointer and using it. The caller must Release it.
  FRouterConnection->AddRef();
  return FRouterConnection;
}

std::string TIMRouterDevice::RegisterDeviceName() const {
  std::lock_guard<std::mutex> g(FConnLock);
  return FRegisterDeviceName;
}

void TIMRouterDevice::SendMessage(TSharedMemory* Data, const TStringArray& ToBodys, const TStringArray& ToGroups,
                                  int32_t Flag, int32_t MessageType) {
  // Nothing is queued for later: without a ready link the message is logged and dropped.
  TIMBinaryPacketIO* io = IsReady() ? UserRouterConnection() : nullptr;
  if (!io) {
    SysLog().LogByTime(NetFormat("[%s] TIMRouterDevice.SendMessage Con is nil !", FContext.c_str()));
    return;
  }
  TCMDRouterMessage msg;
  msg.SysFlag = Flag;
  msg.From = RegisterDeviceName();
  msg.MessageType = MessageType;
  msg.ToBodys = ToBodys;
  msg.ToGroups = ToGroups;
  TIMBinaryPacket* p = new TIMBinaryPacket();
  p->SetCmd(kRouterCmdMessage);
  TCMDRouterMessage2Stream(*p->Head(), msg);
  // The packet gets a reference of its own, so the caller's reference to Data stays with the
  // caller.
  if (Data) p->SetContent(Data->AddRef());
  try {
    io->WritePacket(p);
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] TIMRouterDevice.SendMessage Error: %s", FContext.c_str(), e.what()));
  }
  p->Release();
  io->Release();
}

void TIMRouterDevice::SendMessage(TSharedMemory* Data, const std::string& Body) {
  SendMessage(Data, TStringArray{Body}, TStringArray{}, kRouterSysFlagNormal, kRouterMessageTextPacket);
}

// A null list means no receivers of that kind, which is how SendPacket and SendPacketGroup share
// this method.
void TIMRouterDevice::SendPacketEx(TIMPacket* pkt, const TStringArray* Bodys, const TStringArray* Groups) {
  TSharedMemoryPtr data = TSharedMemoryPtr::New();
  pkt->WriteToStream(data.get());
  data->SetPosition(0);
  SendMessage(data.get(), Bodys ? *Bodys : TStringArray{}, Groups ? *Groups : TStringArray{}, kRouterSysFlagNormal,
              kRouterMessageTextPacket);
}

void TIMRouterDevice::SendPacket(TIMPacket* pkt, const std::string& Body) {
  TStringArray bodys{Body};
  SendPacketEx(pkt, &bodys, nullptr);
}

void TIMRouterDevice::SendPacketGroup(TIMPacket* pkt, const std::string& Group) {
  TStringArray groups{Group};
  SendPacketEx(pkt, nullptr, &groups);
}
