/*
 * Keeps one link to the router, plus lists of bodies and groups that outlive it. After a connect,
 * the router's key query is answered with a proof, a good login result triggers an init carrying
 * both lists, and the init reply raises FActiveRefCount to 1, the value at which sends go through.
 * A close lowers the count, and freeing the closed connection starts the next connect, until Stop.
 * Flock guards the lists, and the owner's callbacks run outside it.
 */
#include "core/frame/IMRouterAgent.h"

#include <algorithm>
#include <exception>

#include "core/frame/IMRouterClientLink.h"
#include "core/frame/IMRouterConst.h"
#include "runtime/packet/IMServerBinaryPacketIO.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/net/NetFun.h"
#include "runtime/base/SysLog.h"

// ---- TBodys ----

void TBodys::Add(TBody body) {
  // Nodes of an unordered_set keep their address through a rehash, so the pointers in Flist stay
  // good as the set grows. For a duplicate name, insert yields the existing node, and pushing that
  // would list one body twice.
  auto [it, added] = FHashMap.insert(std::move(body));
  if (added) Flist.push_back(&*it);
}

void TBodys::Remove(const std::string& Name) {
  auto it = FHashMap.find(Name);
  if (it == FHashMap.end()) return;
  const TBody* b = &*it;
  // The pointer leaves Flist before its node is destroyed, or it would dangle. The search is
  // linear in the number of bodies.
  Flist.erase(std::find(Flist.begin(), Flist.end(), b));
  FHashMap.erase(it);
}

TRouterInfoArray TBodys::ToRouterInfoArray() const {
  TRouterInfoArray out;
  out.reserve(Flist.size());
  for (const auto& b : Flist) out.push_back(TRouterInfo{b->Name, b->time, b->ip, b->version});
  return out;
}

// ---- TIMRouterAgent ----

TIMRouterAgent::TIMRouterAgent(TSvrCompletionPortEngine* ANetEventEngine) {
  FLife = std::make_shared<TRouterClientLife>(this);
  FLink = std::make_unique<TRouterClientLink>();
  // A caller's engine is kept as a plain pointer and must outlive the agent; FOwnEngine then stays
  // null, so the destructor does not close it.
  if (!ANetEventEngine) {
    FOwnEngine = std::make_unique<TSvrCompletionPortEngine>();
    ANetEventEngine = FOwnEngine.get();
  }
  FNetEventEngine = ANetEventEngine;
  FPacketDispatchor = std::make_unique<TBinaryPacketDisptachor>();
  auto reg = [this](int32_t cmd, void (TIMRouterAgent::*handler)(TIMBinaryPacketIO*, TIMBinaryPacket*)) {
    FPacketDispatchor->RegisterProcess(cmd, [this, handler](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
      (this->*handler)(s, p);
    });
  };
  reg(kRouterCmdKeyQuery, &TIMRouterAgent::MainRouterKeyQuery);
  reg(kRouterCmdRouterInitReply, &TIMRouterAgent::MainRouterInitReply);
  reg(kRouterCmdBodyRegisterReply, &TIMRouterAgent::MainRouterBodyRegisterReply);
  reg(kRouterCmdBodyForceOffLine, &TIMRouterAgent::MainRouterForceUnline);
  reg(kRouterCmdMessage, &TIMRouterAgent::MainRouterMessage);
  reg(kRouterCmdLoginResult, &TIMRouterAgent::MainRouterLoginResult);
}

TIMRouterAgent::~TIMRouterAgent() {
  // Logged before Stop, which empties the link and would make Socket() return -1.
  SysLog().LogByTime(NetFormat("[%s] socket:%d,路由代理客户端销毁!", FContext.c_str(), FLink->Socket()));
  Stop();
  if (FOwnEngine) FOwnEngine->Close();
}

void TIMRouterAgent::Run() {
  FActiveRefCount.store(0);
  if (!FConnector) FConnector = std::make_unique<TSvrNetConnector>();
  Connect();
}

// The order matters: FStopped makes a Connect from a late free handler return, and Detach waits
// for handlers on other threads. The close that follows then finds no owner and starts no
// reconnect. FStopped is not cleared again, so a later Run opens nothing.
void TIMRouterAgent::Stop() {
  FStopped.store(true);
  FLife->Detach();
  FConnector.reset();
  FLink->Replace(nullptr);
  FActiveRefCount.store(0);
}

void TIMRouterAgent::Connect() {
  if (FStopped.load() || !FConnector) return;
  ConnectRouterClient(*FConnector, FRouterHost, FRouterPort, FLife, FContext, kReconnectRetryMs,
                      &TIMRouterAgent::OnMainRouterConnect);
}

TIMBinaryPacketIO* TIMRouterAgent::OnMainRouterConnect(int S) {
  if (S < 0) return nullptr;
  // A link closed before its init reply leaves FActiveRefCount at -1; without this reset the next
  // init reply would raise it to 0 and the agent would stay inactive.
  FActiveRefCount.store(0);
  FReloginRefCount.store(0);
  TIMBinaryPacketIO* io = OpenRouterClientLink(FNetEventEngine, S, FContext, FLife, kKeepAliveMs,
                                               &TIMRouterAgent::OnMainRouterPacket, &TIMRouterAgent::OnMainRouterClose,
                                               &TIMRouterAgent::OnMainRouterFree, &TIMRouterAgent::OnMainRouterKeepAlive);
  if (!io) return nullptr;
  SysLog().LogByTime(NetFormat("[%s] Agent Router Socket:%d,链接成功", FContext.c_str(), io->Socket()));
  // The reference from OpenRouterClientLink moves into FLink here, so the caller needs another
  // one, which ConnectRouterClient releases after starting the read.
  FLink->Replace(io);
  io->AddRef();  // the caller's, for starting the read
  return io;
}

void TIMRouterAgent::OnMainRouterPacket(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  DispatchRouterClientPacket(*FPacketDispatchor, Sender, Packet, FContext, "TIMRouterAgent.OnMainRouterPacket");
}

void TIMRouterAgent::MainRouterKeyQuery(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  TCMDS2SKeyQuery query = Stream2CMDS2SKeyQuery(*Packet->Head());
  std::string proof = RouterKeyProof(query.Key);
  // Stored before keep-alive is switched on, since OnMainRouterKeepAlive may send the proof again
  // after a refused login.
  FLink->SetLoginKey(proof);
  SendRouterKeyQueryReply(Sender, proof, kRouterClientAgent, FAgentName, "");
  Sender->SetKeepAlive(true);
}

void TIMRouterAgent::MainRouterLoginResult(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  TCMDS2SLoginResult result = Stream2CMDS2SLoginResult(*Packet->Head());
  if (!result.ret) {
    SysLog().LogByTime(NetFormat("[%s] socket:%d,CMDS2SLoginResult 登录失败！", FContext.c_str(), Sender->Socket()));
    // Not retried at once: a later keep-alive takes this count and resends the stored proof, which
    // paces the retries by kKeepAliveMs.
    FReloginRefCount.fetch_add(1);
    return;
  }
  SysLog().LogByTime(NetFormat("[%s] socket:%d,CMDS2SLoginResult 登录成功！", FContext.c_str(), Sender->Socket()));
  FLink->SetRegisteredName(result.ClientName);
  std::lock_guard<std::mutex> g(Flock);
  TCMDRouterInit init;
  init.Bodys = FBodys.ToRouterInfoArray();
  init.Groups.assign(FGroups.begin(), FGroups.end());
  TIMBinaryPacket* p = new TIMBinaryPacket();
  p->SetCmd(kRouterCmdRouterInit);
  TCMDRouterInit2Stream(*p->Head(), init);
  WritePacketAndRelease(Sender, p);
}

// The bodies in the reply are ones to drop: with A and B held and B in the reply, A stays, while B
// is removed and passed to FOnAgentBodyOverdue. An empty list just makes the agent active.
void TIMRouterAgent::MainRouterInitReply(TIMBinaryPacketIO*, TIMBinaryPacket* Packet) {
  TCMDRouterInit reply = Stream2TCMDRouterInit(*Packet->Head());
  TStringArray overdue;
  {
    std::lock_guard<std::mutex> g(Flock);
    FActiveRefCount.fetch_add(1);
    for (const TRouterInfo& b : reply.Bodys) {
      FBodys.Remove(b.Name);
      overdue.push_back(b.Name);
    }
  }
  // Called after the lock is released: Flock is not recursive, so a handler calling RegisterBody
  // would deadlock under it.
  if (!overdue.empty() && FOnAgentBodyOverdue) FOnAgentBodyOverdue(this, overdue);
}

void TIMRouterAgent::MainRouterBodyRegisterReply(TIMBinaryPacketIO*, TIMBinaryPacket* Packet) {
  TCMDBodyRegisterReply reply = Stream2TCMDBodyRegisterReply(*Packet->Head());
  if (reply.ok) {
    // Built from the reply, not the request, so a later init repeats the values the router
    // reported.
    TBody body{reply.Name, reply.IP, reply.version, reply.time};
    std::lock_guard<std::mutex> g(Flock);
    FBodys.Add(std::move(body));
  }
  if (FOnAgentBodyRegister) FOnAgentBodyRegister(this, reply.Name, reply.Guid, reply.ok, reply.wait);
}

void TIMRouterAgent::MainRouterForceUnline(TIMBinaryPacketIO*, TIMBinaryPacket* Packet) {
  TCMDBodyForceOffLine rec = Stream2TCMDBodyForceOffLine(*Packet->Head());
  if (FOnAgentBodyForceOffLine) FOnAgentBodyForceOffLine(this, rec.Name, rec.ForceLoginBodyIP);
}

void TIMRouterAgent::MainRouterMessage(TIMBinaryPacketIO*, TIMBinaryPacket* Packet) {
  TCMDRouterMessage msg = Stream2TCMDRouterMessage(*Packet->Head());
  if (FOnPacket) FOnPacket(msg.SysFlag, msg.From, msg.ToBodys, msg.ToGroups, Packet->Content(), msg.MessageType);
}

void TIMRouterAgent::OnMainRouterKeepAlive(TSvrNetIoHandler* Sender) {
  auto* io = static_cast<TIMBinaryPacketIO*>(Sender);
  if (TakeRelogin(FReloginRefCount)) SendRouterKeyQueryReply(io, FLink->LoginKey(), kRouterClientAgent, FAgentName, "");
  WriteEmptyPacket(io, kRouterCmdKeepAlive);
}

// An active link goes from 1 to 0, one closed before its init reply from 0 to -1; Active() is
// false for both. The delayed free leads to OnMainRouterFree, so kDelayFreeMs also spaces out
// reconnects.
void TIMRouterAgent::OnMainRouterClose(TSvrNetIoHandler* Sender) {
  int32_t n = FActiveRefCount.fetch_sub(1) - 1;
  SysLog().LogByTime(NetFormat("[%s]  socket:%d,设备客户端链接关闭，AND Decrement FActiveRefCount=%d",
                               FContext.c_str(), Sender->Socket(), n));
  FLink->Closed(Sender, kDelayFreeMs);
}

void TIMRouterAgent::OnMainRouterFree(TSvrNetIoHandler* Sender) {
  SysLog().LogByTime(NetFormat("[%s] socket:%d,设备客户端释放，现在设备客户端重新链接路由服务器[IP:%s,Port:%d]",
                               FContext.c_str(), Sender->LogSocket(), FRouterHost.c_str(), FRouterPort));
  Connect();
}

// The link may go between the two checks, so null is possible even after Active() was true.
TIMBinaryPacketIO* TIMRouterAgent::UserMainRouterConnection() { return Active() ? FLink->Use() : nullptr; }

template <typename F>
bool TIMRouterAgent::SendWhenActive(int32_t Cmd, F&& WriteHead, TSharedMemory* Content) {
  TIMBinaryPacketIO* io = UserMainRouterConnection();
  if (!io) return false;
  // The head is written into a memory of the thread's own, kept for its room: a frame costs no
  // packet and no head memory of its own (the connection copies the head).
  struct THeadRoom {
    TSharedMemory* Memory = new TSharedMemory();
    ~THeadRoom() { Memory->Free(); }
  };
  thread_local THeadRoom room;
  TSharedMemory& head = *room.Memory;
  bool sent = true;
  try {
    // Size and position are left over from this thread's previous frame and must be reset before
    // the head is written.
    head.SetSize(0);
    head.SetPosition(0);
    WriteHead(head);
    io->WriteBinaryFrame(Cmd, head.View(), Content);
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] TIMRouterAgent Cmd:%d send Error: %s", FContext.c_str(), Cmd, e.what()));
    sent = false;
  }
  io->Release();
  return sent;
}

// While the agent is inactive the request is dropped: nothing is sent or noted, so the caller has
// to ask again.
void TIMRouterAgent::RegisterBody(const std::string& Name, const std::string& Guid, const std::string& ip,
                                  const std::string& version) {
  std::lock_guard<std::mutex> g(Flock);
  SendWhenActive(kRouterCmdBodyRegister, [&](TSharedMemory& head) {
    TCMDBodyRegister2Stream(head, TCMDBodyRegister{Name, Guid, ip, version});
  });
}

void TIMRouterAgent::UnRegisterBody(const std::string& Name) {
  std::lock_guard<std::mutex> g(Flock);
  // Removed even when nothing can be sent, so that the next init does not register the name again.
  FBodys.Remove(Name);
  SendWhenActive(kRouterCmdBodyUnRegister,
                 [&](TSharedMemory& head) { TCMDBodyRegister2Stream(head, TCMDBodyRegister{Name, "", "", ""}); });
}

void TIMRouterAgent::RegisterGroup(const std::string& GroupName) {
  std::lock_guard<std::mutex> g(Flock);
  // Noted before the send, so a group registered while the link is down goes out with the next
  // login's init.
  FGroups.insert(GroupName);
  SendWhenActive(kRouterCmdGroupRegister,
                 [&](TSharedMemory& head) { TCMDGroupRegister2Stream(head, TCMDGroupRegister{GroupName}); });
}

void TIMRouterAgent::UnRegisterGroup(const std::string& GroupName) {
  std::lock_guard<std::mutex> g(Flock);
  FGroups.erase(GroupName);
  SendWhenActive(kRouterCmdGroupUnRegister,
                 [&](TSharedMemory& head) { TCMDGroupRegister2Stream(head, TCMDGroupRegister{GroupName}); });
}

void TIMRouterAgent::SendMessage(TSharedMemory* Data, const std::string& From, const TStringArray& ToBodys,
                                 const TStringArray& ToGroups, int32_t Flag, int32_t MessageType) {
  // Flock is not taken, as neither list is touched. A message that cannot be sent is logged and
  // dropped, not queued for the next link.
  bool sent = SendWhenActive(
      kRouterCmdMessage,
      [&](TSharedMemory& head) {
        TCMDRouterMessage2Stream(head, TCMDRouterMessage{Flag, From, MessageType, ToBodys, ToGroups});
      },
      Data);
  if (!sent) LogInactiveSend();
}

void TIMRouterAgent::SendMessageTo(TSharedMemory* Data, std::string_view From, std::string_view ToBody,
                                   int32_t MessageType) {
  bool sent = SendWhenActive(
      kRouterCmdMessage,
      [&](TSharedMemory& head) { RouterMessageToBodies2Stream(head, 0, From, MessageType, {&ToBody, 1}); },
      Data);
  if (!sent) LogInactiveSend();
}

void TIMRouterAgent::LogInactiveSend() {
  SysLog().LogByTime(NetFormat("TIMRouterAgent.SendMessage failed: Connection is not active. FActiveRefCount=%d",
                               FActiveRefCount.load()));
}

std::string TIMRouterAgent::RegisterAgentName() const { return FLink->RegisteredName(); }

TStringArray TIMRouterAgent::BodyNames() const {
  std::lock_guard<std::mutex> g(Flock);
  TStringArray out;
  for (const TRouterInfo& i : FBodys.ToRouterInfoArray()) out.push_back(i.Name);
  return out;
}

TStringArray TIMRouterAgent::GroupNames() const {
  TStringArray out;
  {
    std::lock_guard<std::mutex> g(Flock);
    out.assign(FGroups.begin(), FGroups.end());
  }
  // The set has no order of its own; sorting the copy after the unlock keeps the lock short.
  std::sort(out.begin(), out.end());
  return out;
}
