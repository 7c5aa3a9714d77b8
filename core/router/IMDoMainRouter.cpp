/*
 * Routes messages between the connections of one domain and, when an upper router is set, to other
 * domains. An accepted socket enters the connection table, gets a key query and must answer it
 * with the right hash before it can register names or groups. Two queues split the writing: one
 * keeps the connection table, the other (the routing thread) the name and group tables. Engine
 * workers take packets in, post registrations to the routing queue and forward messages
 * themselves, only reading the tables. Names not found locally go to the upper router's agent.
 * Callbacks given to connections reach the router through a shared life object, which the
 * destructor empties before the tables go.
 */
#include "core/router/IMDoMainRouter.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <random>

#include "core/frame/IMRouterAgent.h"
#include "core/frame/IMRouterConst.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/net/NetFun.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "core/frame/imServerEntironment.h"

namespace {

// Connection events.
constexpr int64_t kIOEventNew = 1;
constexpr int64_t kIOEventGone = 2;
// Posted with parameter 0, so there is no connection behind it.
constexpr int64_t kIOEventTimer = 3;

// Routing events.
constexpr int64_t kRouteBodyRegister = 1;
constexpr int64_t kRouteBodyUnRegister = 2;
constexpr int64_t kRouteClosed = 3;
// Posted with parameter 0 instead of an item; it must be handled before the item is looked at.
constexpr int64_t kRouteTimer = 5;
// The one event whose item carries Init and leaves IO null.
constexpr int64_t kRouteRouterInit = 6;
constexpr int64_t kRouteDeviceRegister = 7;
constexpr int64_t kRouteGroupRegister = 8;
constexpr int64_t kRouteGroupUnRegister = 9;

// Before the proof only the key reply (and the keep-alive, which closes) is served; these
// commands are dropped until then.
constexpr int32_t kFirstProvenCmd = kRouterCmdRouterInit;
// Inclusive end. OnIOPacket compares command numbers, so whatever lies numerically between the two
// constants is held back too.
constexpr int32_t kLastProvenCmd = kRouterCmdMessage;

// A run of drops for slow peers is logged at its first drop and every n-th after it.
constexpr int64_t kSlowPeerLogEvery = 1000;

// Writes a packet built here (command and head record) and drops the local reference.
template <typename F>
void SendRecord(TIMBinaryPacketIO* IO, int32_t Cmd, F&& WriteHead) {
  TIMBinaryPacket* p = new TIMBinaryPacket();
  p->SetCmd(Cmd);
  try {
    WriteHead(*p->Head());
    IO->WritePacket(p);
  } catch (...) {
    // Without this a throwing WriteHead or WritePacket would leak the packet; the exception still
    // goes on to the caller.
    p->Release();
    throw;
  }
  p->Release();
}

// Socket number for log lines; falls back to LogSocket() once Socket() is negative.
int SocketOf(TSvrNetIoHandler* IO) { return IO->Socket() >= 0 ? IO->Socket() : IO->LogSocket(); }

// Declared ahead of TLife and defined after it, because the body needs the complete type.
template <typename F>
void WithOwner(const std::shared_ptr<TIMDomainRouter::TLife>& life, F&& f);

}  // namespace

// Shared with every callback the router hands to its connections, so that one arriving while
// (or after) the router is destroyed finds no owner instead of freed memory.
struct TIMDomainRouter::TLife {
  // Held for the whole of a callback. Recursive, so that a callback running under it can enter
  // WithOwner again on the same thread, for instance when a packet handler closes its connection
  // and the close callback runs at once.
  std::recursive_mutex Lock;
  // Set by the constructor and set back to null by the destructor under Lock.
  TIMDomainRouter* Owner = nullptr;
};

namespace {
// Runs f under the lock, so the router's callbacks run one at a time and the destructor cannot
// clear Owner in the middle of one. With no owner f is skipped silently; a caller that must clean
// up in that case sets a flag inside f and tests it afterwards.
template <typename F>
void WithOwner(const std::shared_ptr<TIMDomainRouter::TLife>& life, F&& f) {
  std::lock_guard<std::recursive_mutex> g(life->Lock);
  if (life->Owner) f(life->Owner);
}
}  // namespace

// A routing event's objects: the connection and the packet (one reference each), or the
// router-init request.
struct TIMDomainRouter::TRoutingItem {
  TIMBinaryPacketIO* IO = nullptr;
  // Null for a close event and for a router-init request.
  TIMBinaryPacket* Packet = nullptr;
  std::unique_ptr<TRouterInitParam> Init;
  // The one place where an item's references are given back, whether the event was handled, failed
  // with an exception or was dropped by a closed queue.
  ~TRoutingItem() {
    TIMBinaryPacket::Release(Packet);
    TSvrNetIoHandler::Release(IO);
    if (Init) TSvrNetIoHandler::Release(Init->IO);
  }
};

// ---------------------------------------------------------------------------------------------
// Life cycle

TIMDomainRouter::TIMDomainRouter() : FLife(std::make_shared<TLife>()) {
  FLife->Owner = this;
  FEventEngine = std::make_unique<TSvrCompletionPortEngine>();
  FRouterMap = std::make_unique<TIMRouterMap>(TIMRouterMap::kRouterHashSize);
  FIOMap = std::make_unique<TIMIOMap>();
  FGroupMap = std::make_unique<TIMGroupManager>();
  // Raised by changes to the group table and passed on to the upper router, see OnGroupEvent.
  FGroupMap->SetOnGroupEvent(
      [this](TIMGroupManager*, const std::string& GroupName, TGroupEvent Event) { OnGroupEvent(GroupName, Event); });
  // The first callback handles an event, the second frees the parameter of one that will not be
  // handled. Both must give back what the poster attached.
  FRouterMapUpdateQueue = std::make_unique<TSysQueue>(
      [this](TSysQueue*, int64_t a, int64_t b) { ONRouterMapChangeEvent(a, b); },
      [this](TSysQueue*, int64_t a, int64_t b) { ONRouterMapDrop(a, b); });
  FIOMapUpdateQueue = std::make_unique<TSysQueue>(
      [this](TSysQueue*, int64_t a, int64_t b) { ONIOMapChangeEvent(a, b); },
      [this](TSysQueue*, int64_t a, int64_t b) { ONIOMapDrop(a, b); });
  // These three commands are handled directly on the engine worker; OnIOPacket sends the other
  // known ones to the routing queue.
  FPacketDisptachor.RegisterProcess(kRouterCmdKeepAlive,
                                    [this](TIMBinaryPacketIO* s, TIMBinaryPacket* p) { OnKeepAlive(s, p); });
  FPacketDisptachor.RegisterProcess(kRouterCmdRouterInit,
                                    [this](TIMBinaryPacketIO* s, TIMBinaryPacket* p) { OnAgentRouterInit(s, p); });
  FPacketDisptachor.RegisterProcess(kRouterCmdMessage,
                                    [this](TIMBinaryPacketIO* s, TIMBinaryPacket* p) { OnMessage(s, p); });
}

// The order matters: first the sources of new work stop (acceptor, timer, device, upper agent),
// then the queues close, then the connections, and the tables go last, when no thread is left that
// uses them.
TIMDomainRouter::~TIMDomainRouter() {
  FAcceptor.reset();
  {
    // The flag is changed under the lock the timer waits with; otherwise the notify could fall
    // between its test and its wait and be missed for a whole interval.
    std::lock_guard<std::mutex> g(FTimerLock);
    FStopTimer = true;
  }
  FStopTimerEvent.notify_all();
  // Joined before the queues are closed and destroyed, since the timer thread posts to both.
  if (FTimerThread.joinable()) FTimerThread.join();
  StopRouterDevice();
  if (FSuperRouterAgent) FSuperRouterAgent->Stop();
  // Queued events are dropped from here on (their references released, new connections closed).
  FIOMapUpdateQueue->Close();
  FRouterMapUpdateQueue->Close();
  // The array holds a reference to each connection, so they can be closed one by one while the
  // table changes; ReleaseNetIoArray gives them back.
  TNetIOArray all = FIOMap->Read_AllIO();
  for (TSvrNetIoHandler* io : all) io->Close();
  ReleaseNetIoArray(all);
  {
    // Waits for a callback that is still running. Later ones find no owner and do not touch the
    // members destroyed below.
    std::lock_guard<std::recursive_mutex> g(FLife->Lock);
    FLife->Owner = nullptr;
  }
  FEventEngine->Close();
  // Their consumers are joined before the tables they write go.
  FIOMapUpdateQueue.reset();
  FRouterMapUpdateQueue.reset();
  // Only after the routing queue is gone, because OnGroupEvent uses the agent from that queue's
  // thread.
  FSuperRouterAgent.reset();
  FGroupMap.reset();
  FRouterMap.reset();
  FIOMap.reset();
}

void TIMDomainRouter::SetRootRouter(std::string host, int32_t port) {
  FRootRouterHost = std::move(host);
  FRootRouterPort = port;
  // Makes StartUpperRouter skip the configuration altogether, including its root-router switch.
  // Must be called before Run, which evaluates it once.
  FRootRouterSet = true;
}

// Listening comes first, so a failure returns false with no timer, device or upper agent started.
bool TIMDomainRouter::Run(const std::string& Context) {
  FContext = Context;
  // Needed before the first connection is accepted: OnDeviceRegister hashes it into the expected
  // key ticket.
  FKeyQueryText = RouterKeyQueryText();
  auto acceptor = std::make_unique<TSvrNetAcceptor>();
  std::shared_ptr<TLife> life = FLife;
  try {
    acceptor->Run(
        FBindIP, FBindPort,
        [life](void*, int S, TNetSocketType, const std::string& Ctx) {
          bool taken = false;
          WithOwner(life, [&](TIMDomainRouter* r) {
            taken = true;
            r->OnSocketAccept(S, Ctx);
          });
          // With the router gone nobody else owns the descriptor, so it would leak if it were not
          // closed here.
          if (!taken && S >= 0) ::close(S);
        },
        Context);
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] 主路由服务器监听失败 %s:%d (%s)", Context.c_str(), FBindIP.c_str(), FBindPort,
                                 e.what()));
    return false;
  }
  // Takes over the port really bound. This must precede StartRouterDevice, whose device connects
  // to the router's own port.
  FBindPort = acceptor->BoundPort();
  FAcceptor = std::move(acceptor);
  FTimerThread = std::thread([this] { TimerExecute(); });
  StartRouterDevice();
  StartUpperRouter();
  return true;
}

void TIMDomainRouter::StartRouterDevice() {
  try {
    FRouterDevice = std::make_unique<TIMDomainRouterDevice>(this, "DomainRouter");
  } catch (const std::exception& e) {
    // Not fatal: the router goes on forwarding, only without its own device and the "VerRangFetch"
    // answers.
    SysLog().LogByTime(NetFormat("[%s] SystemRouterDevice Create Error: %s", FContext.c_str(), e.what()));
  }
}

void TIMDomainRouter::StopRouterDevice() { FRouterDevice.reset(); }

// Connects upwards only in a distributed environment with a positive domain ID, when this is not
// the root router and an address is known. Otherwise FSuperRouterAgent stays null, which the other
// methods take as "no upper router".
void TIMDomainRouter::StartUpperRouter() {
  if (!IsDistributedEnvironment() || ThisDomainID() <= 0) return;
  if (!FRootRouterSet) {
    TPubConfiger& cfg = SysPubConfig();
    FRootRouterHost = cfg.GetString(kSettingsSection, kUpperHostKey, "");
    FRootRouterPort = cfg.GetInteger(kSettingsSection, kUpperPortKey, 0);
    // The present value serves as default, so a missing setting changes nothing.
    FisRootRouter = cfg.GetBoolean(kSettingsSection, kRootRouterKey, FisRootRouter);
  }
  if (FisRootRouter) return;
  if (FRootRouterHost.empty() || FRootRouterPort <= 0) {
    SysLog().LogByTime(NetFormat("[%s] 未设置上级路由服务器地址，不连接上级路由", FContext.c_str()));
    return;
  }
  auto agent = std::make_unique<TIMRouterAgent>(FEventEngine.get());
  // The domain registers upstream under its ID as text, domain 7 as "7". DispatchToRootRouter
  // addresses other domains in the same form, so the two must stay in step.
  agent->SetAgentName(std::to_string(ThisDomainID()));
  agent->SetRouterHost(FRootRouterHost);
  agent->SetRouterPort(FRootRouterPort);
  std::shared_ptr<TLife> life = FLife;
  agent->SetOnPacket([life](int32_t SysFlag, const std::string& From, const TStringArray& ToBodys,
                            const TStringArray& ToGroups, TSharedMemory* Content, int32_t ContentType) {
    WithOwner(life, [&](TIMDomainRouter* r) {
      r->OnRootRouerMessage(SysFlag, From, ToBodys, ToGroups, Content, ContentType);
    });
  });
  // Published before it runs: the group event reads it from the routing thread.
  FSuperRouterAgent = std::move(agent);
  FSuperRouterAgent->Run();
}

// Posts a timer event to both queues every kTimerIntervalMs, so that the clean-ups run on the
// threads that write the tables.
void TIMDomainRouter::TimerExecute() {
  std::unique_lock<std::mutex> lock(FTimerLock);
  while (!FStopTimer) {
    // True means the stop flag is set; a plain time-out returns false and goes on to post.
    if (FStopTimerEvent.wait_for(lock, std::chrono::milliseconds(kTimerIntervalMs), [this] { return FStopTimer; }))
      break;
    // Posting happens without the lock, so the destructor can set the stop flag without waiting
    // for the queues.
    lock.unlock();
    FIOMapUpdateQueue->PostQueueData(kIOEventTimer, 0);
    FRouterMapUpdateQueue->PostQueueData(kRouteTimer, 0);
    lock.lock();
  }
}

// ---------------------------------------------------------------------------------------------
// Connections

void TIMDomainRouter::OnSocketAccept(int S, const std::string& Context) {
  if (S < 0) return;
  auto* io = new TIMBinaryPacketIO(FEventEngine.get(), S, false, Context);
  std::shared_ptr<TLife> life = FLife;
  io->SetOnIMBinaryPacket([life](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
    bool handled = false;
    WithOwner(life, [&](TIMDomainRouter* r) {
      handled = true;
      r->OnIOPacket(s, p);
    });
    // No router is left to handle the packet or ask for the next one, so the connection is closed.
    if (!handled) s->Close();
  });
  io->SetOnClose([life](TSvrNetIoHandler* s) { WithOwner(life, [&](TIMDomainRouter* r) { r->OnIOClose(s); }); });
  // Until OnDeviceRegister changes this tag, OnIOPacket serves little more than the key reply.
  io->SetUTag(kKindUnproven);
  // Proven within the limit of its accept, or closed: neither idleness nor traffic counts.
  io->SetUnvalidatedTimeOut(FUnprovenTimeOut);
  io->SetValidateDeadline(FUnprovenTimeOut);
  if (!io->Open()) {
    io->Release();
    return;
  }
  // This reference belongs to the queued event. ONIOMapChangeEvent or ONIOMapDrop releases it.
  io->AddRef();
  FIOMapUpdateQueue->PostQueueData(kIOEventNew, reinterpret_cast<int64_t>(io));
}

// Consumer of the connection queue and the place where connections enter and leave FIOMap.
// Exceptions are logged here, so one bad event does not stop those behind it.
void TIMDomainRouter::ONIOMapChangeEvent(int64_t Event, int64_t Param) {
  auto* io = reinterpret_cast<TIMBinaryPacketIO*>(Param);
  try {
    switch (Event) {
      case kIOEventNew:
        // The connection may have closed since its accept, and its "gone" event may even have been
        // handled already. Adding it now would then leave a dead entry in the table.
        if (!io->isClosing()) {
          SysLog().LogByTime(NetFormat("主路由器服务器接收路由链接Socket:%d，添加到路由列表中 ", io->Socket()));
          FIOMap->Write_AddIO(io);
          OnIOMapAddIO(io);
        }
        break;
      case kIOEventGone:
        FIOMap->Write_DelIO(io);
        break;
      case kIOEventTimer:
        FIOMap->Write_ClearTimeOutTableMem();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] ONIOMapChangeEvent %lld Error: %s", FContext.c_str(),
                                 static_cast<long long>(Event), e.what()));
  }
  // Reached after an exception too; gives back the event's reference. For a timer event the
  // pointer is null.
  TSvrNetIoHandler::Release(io);
}

void TIMDomainRouter::ONIOMapDrop(int64_t Event, int64_t Param) {
  auto* io = reinterpret_cast<TIMBinaryPacketIO*>(Param);
  // Timer events carry no connection.
  if (!io) return;
  // A connection that never got its key query is of no use to anyone.
  if (Event == kIOEventNew) io->Close();
  io->Release();
}

// Starts the key check: the connection's Guid goes out as the question, and OnDeviceRegister
// expects the MD5 of that Guid followed by the key text.
void TIMDomainRouter::OnIOMapAddIO(TIMBinaryPacketIO* IO) {
  TCMDS2SKeyQuery query;
  query.Key = IO->Guid();
  SendRecord(IO, kRouterCmdKeyQuery, [&](TSharedMemory& head) { CMDS2SKeyQuery2Stream(head, query); });
  SysLog().LogByTime(NetFormat("[%s] 主路服务器向链接的路由(socket:%d),发起关键Key查询(CMDS2SKeyQuery) ",
                               IO->Context().c_str(), IO->Socket()));
  // The first read is requested only here, so no packet is handled before the connection is in the
  // table and its query has been written.
  IO->ReadPacket();
}

void TIMDomainRouter::IOMapDel(TSvrNetIoHandler* IO) {
  IO->Close();
  // Reference for the queued event, released once the event is handled or dropped.
  IO->AddRef();
  FIOMapUpdateQueue->PostQueueData(kIOEventGone, reinterpret_cast<int64_t>(IO));
}

// A closed connection has to leave tables with different writer threads, so it is announced to
// both queues, each event with its own reference.
void TIMDomainRouter::OnIOClose(TSvrNetIoHandler* Sender) {
  PostRoutingEvent(kRouteClosed, static_cast<TIMBinaryPacketIO*>(Sender), nullptr);
  IOMapDel(Sender);
}

// ---------------------------------------------------------------------------------------------
// Packet intake (engine worker)

void TIMDomainRouter::OnIOPacket(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  Packet->Head()->SetPosition(0);
  Packet->Content()->SetPosition(0);
  const int32_t cmd = Packet->Cmd();
  // The tag changes on the routing thread. A client should therefore wait for the login result: a
  // registration sent right behind the key reply may still count as unproven and be dropped.
  const bool unproven = Sender->UTag() == kKindUnproven;
  try {
    switch (cmd) {
      case kRouterCmdKeyQueryReply:
        // Accepted whatever the tag; OnDeviceRegister ignores a repeated reply from a connection
        // that already has its name.
        PostRoutingEvent(kRouteDeviceRegister, Sender, Packet);
        break;
      case kRouterCmdBodyRegister:
        if (!unproven) PostRoutingEvent(kRouteBodyRegister, Sender, Packet);
        break;
      case kRouterCmdBodyUnRegister:
        if (!unproven) PostRoutingEvent(kRouteBodyUnRegister, Sender, Packet);
        break;
      case kRouterCmdGroupRegister:
        if (!unproven) PostRoutingEvent(kRouteGroupRegister, Sender, Packet);
        break;
      case kRouterCmdGroupUnRegister:
        if (!unproven) PostRoutingEvent(kRouteGroupUnRegister, Sender, Packet);
        break;
      default:
        // An unproven peer's keep-alive still gets through to OnKeepAlive, which closes the
        // connection.
        if (!(unproven && cmd >= kFirstProvenCmd && cmd <= kLastProvenCmd))
          FPacketDisptachor.PacketDispatch(Sender, Packet);
        break;
    }
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] Socket:%d OnIOPacket Cmd:%d Error: %s", Sender->Context().c_str(),
                                 Sender->Socket(), cmd, e.what()));
  }
  // The next packet is requested only after this one was posted or handled, so a connection's
  // registrations enter the routing queue in the order they arrived. Also done after an exception:
  // one bad packet does not end the connection.
  if (!Sender->isClosing()) Sender->ReadPacket();
}

// Wraps the event in an item with references of its own, so the caller's may end before the
// routing thread gets to it. Packet is null for a close.
void TIMDomainRouter::PostRoutingEvent(int64_t Event, TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet) {
  auto* item = new TRoutingItem();
  item->IO = static_cast<TIMBinaryPacketIO*>(TSvrNetIoHandler::AddRef(IO));
  item->Packet = TIMBinaryPacket::AddRef(Packet);
  FRouterMapUpdateQueue->PostQueueData(Event, reinterpret_cast<int64_t>(item));
}

void TIMDomainRouter::OnKeepAlive(TIMBinaryPacketIO* Sender, TIMBinaryPacket*) {
  if (Sender->UTag() == kKindUnproven) {
    Sender->Close();
    return;
  }
  // The answer is the bare command with an empty head.
  SendRecord(Sender, kRouterCmdKeepAliveAnswer, [](TSharedMemory&) {});
}

// The request is decoded on the worker, but the names and groups are filed by AgentRouterInit on
// the routing thread.
void TIMDomainRouter::OnAgentRouterInit(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  auto* item = new TRoutingItem();
  item->Init = std::make_unique<TRouterInitParam>();
  item->Init->CB = Stream2TCMDRouterInit(*Packet->Head());
  item->Init->IO = static_cast<TIMBinaryPacketIO*>(Sender->AddRef());
  FRouterMapUpdateQueue->PostQueueData(kRouteRouterInit, reinterpret_cast<int64_t>(item));
}

// ---------------------------------------------------------------------------------------------
// Routing events (routing thread: the only writer of the name and group tables)

void TIMDomainRouter::ONRouterMapChangeEvent(int64_t Event, int64_t Param) {
  // Owns the item from here on, so each return below, and an exception as well, releases its
  // references.
  std::unique_ptr<TRoutingItem> item(reinterpret_cast<TRoutingItem*>(Param));
  try {
    if (Event == kRouteTimer) {
      FRouterMap->Write_CleanMem();
      return;
    }
    if (!item) return;
    if (Event == kRouteRouterInit) {
      // A connection already closing is skipped, since its names could be filed after its close
      // event had removed them.
      if (item->Init && !item->Init->IO->isClosing()) AgentRouterInit(*item->Init);
      return;
    }
    TIMBinaryPacketIO* io = item->IO;
    if (!io) return;
    // Must stand before the isClosing test below, which would otherwise skip the removal and leave
    // the names and groups pointing at a closed connection.
    if (Event == kRouteClosed) {
      FRouterMap->Write_RemoveIO(io);
      FGroupMap->DeviceRemove(io);
      return;
    }
    // Nothing is registered for a closing connection: its close event may already be done, and no
    // later one would remove the new entry.
    if (io->isClosing()) return;
    switch (Event) {
      case kRouteDeviceRegister:
        OnDeviceRegister(io, item->Packet);
        break;
      case kRouteBodyRegister:
        OnBodyRegister(io, item->Packet);
        break;
      case kRouteBodyUnRegister:
        OnBodyUnRegister(io, item->Packet);
        break;
      case kRouteGroupRegister:
        OnGroupRegister(io, item->Packet);
        break;
      case kRouteGroupUnRegister:
        OnGroupUnRegister(io, item->Packet);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] ONRouterMapChangeEvent %lld Error: %s", FContext.c_str(),
                                 static_cast<long long>(Event), e.what()));
  }
}

void TIMDomainRouter::ONRouterMapDrop(int64_t, int64_t Param) {
  delete reinterpret_cast<TRoutingItem*>(Param);
}

// Checks the proof first, then the name. A wrong ticket closes the connection without an answer;
// after a right one a login result is sent in any case, with ret false when the name is taken,
// empty or of an unknown client type.
void TIMDomainRouter::OnDeviceRegister(TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet) {
  // One connection, one name: a second key reply on a registered connection changes nothing.
  if (IO->UTag() == kKindAgent || IO->UTag() == kKindDevice) {
    SysLog().LogByTime(NetFormat("[%s] Socket:%d 已登录的路由链接再次发送CMDS2SKeyQueryReply，忽略",
                                 IO->Context().c_str(), IO->Socket()));
    return;
  }
  TCMDS2SKeyQueryReply reply = Stream2CMDS2SKeyQueryReply(*Packet->Head());
  // The Guid is the one sent in the key query, so the reply has to match this connection's
  // question.
  std::string expected = StringMd5(IO->Guid() + FKeyQueryText);
  if (reply.KeyTicket != expected) {
    SysLog().LogByTime(NetFormat("[%s] Socket:%d 路由客户端Key验证失败，关闭链接", IO->Context().c_str(), IO->Socket()));
    IO->Close();
    return;
  }
  // Set before the name is judged: a connection whose name is refused stays open as proven, and
  // can send another key reply because it is neither agent nor device yet.
  IO->SetUTag(kKindProven);
  IO->SetIsValidated(true);
  const std::string name = reply.ClientName;  // GetRegisterName: the name as asked
  TCMDS2SLoginResult result;
  result.ClientName = name;
  // Remains kKindProven when the client type is neither agent nor device, which leads to the
  // refusal below.
  int32_t kind = kKindProven;
  if (reply.ClientType == kRouterClientAgent)
    kind = kKindAgent;
  else if (reply.ClientType == kRouterClientDevice)
    kind = kKindDevice;
  // The lookup returns the connection with a reference, given back in this branch after the close.
  if (TSvrNetIoHandler* older = FRouterMap->Read_UseRouter(name)) {
    // The name is taken: the older carrier goes; this one stays unregistered and may retry.
    SysLog().LogByTime(NetFormat("[%s] 路由名称[%s]重复登录，关闭旧链接(Socket:%d)", IO->Context().c_str(),
                                 LogText(name).c_str(), SocketOf(older)));
    // Its close handler removes it from the tables.
    older->Close();
    older->Release();
    result.ret = false;
  } else if (kind == kKindProven || name.empty()) {
    SysLog().LogByTime(NetFormat("[%s] Socket:%d 路由客户端类型或名称无效，不予注册", IO->Context().c_str(),
                                 IO->Socket()));
    result.ret = false;
  } else {
    IO->SetTrusty();
    // Optional JSON array of group names, filed together with the login. Text that is no array is
    // ignored, as are entries that are not strings.
    if (!reply.Groups.empty()) {
      if (auto groups = GetSuperObject(reply.Groups); groups && groups->is_array()) {
        for (const auto& g : *groups)
          if (g.is_string()) FGroupMap->GroupAdd(g.get<std::string>(), IO);
      }
    }
    // Name first, then kind: SenderOwnsFrom looks at the name only once the tag says agent or
    // device.
    IO->SetUStrTag(name);
    IO->SetUTag(kind);
    FRouterMap->Write_UpdateRouter(name, "", "", IO, 0, kind);
    result.ret = true;
  }
  IO->SetKeepAlive(true);
  SendRecord(IO, kRouterCmdLoginResult, [&](TSharedMemory& head) { CMDS2SLoginResult2Stream(head, result); });
  SysLog().LogByTime(NetFormat(
      "[%s] 路由服务器收到客户端的Key反馈，验证通过，返回验证信息，告知客户端登录成功（Socket:%d,REV CMDS2SKeyQueryReply AND "
      "SEND  CMDS2SLoginResult)",
      IO->Context().c_str(), IO->Socket()));
}

// Files a user's name for the agent's connection. A name already filed is not taken over: its
// present carrier is told to put the user offline, and the asker gets ok false with a time to wait
// before it tries again. This holds even when the name is filed for the asking connection itself.
void TIMDomainRouter::OnBodyRegister(TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet) {
  TCMDBodyRegister req = Stream2TCMDBodyRegister(*Packet->Head());
  TCMDBodyRegisterReply reply;
  reply.Name = req.Name;
  reply.Guid = req.Guid;
  reply.IP = req.IP;
  reply.time = NowLocal();
  if (TSvrNetIoHandler* older = FRouterMap->Read_UseRouter(req.Name)) {
    reply.ok = false;
    reply.wait = kBodyRegisterWaitMs;
    TCMDBodyForceOffLine force;
    force.Name = req.Name;
    force.ForceLoginBodyIP = req.IP;
    try {
      SendRecord(static_cast<TIMBinaryPacketIO*>(older), kRouterCmdBodyForceOffLine,
                 [&](TSharedMemory& head) { TCMDBodyForceOffLine2Stream(head, force); });
    } catch (...) {
      // The looked-up reference must not be lost when the write fails; the error is then logged by
      // ONRouterMapChangeEvent and no reply is sent.
      older->Release();
      throw;
    }
    older->Release();
  } else {
    // The time filed is the one returned in the reply. AgentRouterInit later compares it with the
    // time an agent reports for the name.
    FRouterMap->Write_UpdateRouter(req.Name, req.IP, req.version, IO, reply.time, kKindAgent);
    reply.ok = true;
    reply.wait = 0;
    reply.version = req.version;
  }
  SendRecord(IO, kRouterCmdBodyRegisterReply, [&](TSharedMemory& head) { TCMDBodyRegisterReply2Stream(head, reply); });
}

// Uses the same record as a registration, but only the name in it counts.
void TIMDomainRouter::OnBodyUnRegister(TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet) {
  TCMDBodyRegister req = Stream2TCMDBodyRegister(*Packet->Head());
  FRouterMap->Write_RemoveRouterItem(req.Name, IO, true);
}

void TIMDomainRouter::OnGroupRegister(TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet) {
  TCMDGroupRegister req = Stream2TCMDGroupRegister(*Packet->Head());
  // An empty group name is ignored without an answer.
  if (!req.GroupName.empty()) FGroupMap->GroupAdd(req.GroupName, IO);
}

void TIMDomainRouter::OnGroupUnRegister(TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet) {
  TCMDGroupRegister req = Stream2TCMDGroupRegister(*Packet->Head());
  FGroupMap->GroupRemove(req.GroupName, IO);
}

// Files an agent's whole list of users and groups at once. Users that were filed later than the
// agent's own record are left as they are and returned as overdue; the reply is sent even when
// that list is empty.
void TIMDomainRouter::AgentRouterInit(TRouterInitParam& Param) {
  TCMDRouterInit overdue;
  for (const TRouterInfo& body : Param.CB.Bodys) {
    TDateTime filed = 0;
    // With 45000.50 filed and 45000.25 reported, the table is newer and the body goes to overdue.
    // With equal times, or no entry at all, the name is filed for this connection.
    if (FRouterMap->Read_RouterTime(body.Name, filed) && filed > body.Time) {
      overdue.Bodys.push_back(body);
      continue;
    }
    FRouterMap->Write_UpdateRouter(body.Name, body.IP, body.version, Param.IO, body.Time, kKindAgent);
  }
  for (const std::string& group : Param.CB.Groups)
    if (!group.empty()) FGroupMap->GroupAdd(group, Param.IO);
  SendRecord(Param.IO, kRouterCmdRouterInitReply, [&](TSharedMemory& head) { TCMDRouterInit2Stream(head, overdue); });
}

// Keeps the upper router's view of this domain's groups in step with the local table. Anything but
// geAdd counts as removal; without an upper router there is nothing to do.
void TIMDomainRouter::OnGroupEvent(const std::string& GroupName, TGroupEvent Event) {
  TIMRouterAgent* agent = FSuperRouterAgent.get();
  if (!agent) return;
  if (Event == geAdd)
    agent->RegisterGroup(GroupName);
  else
    agent->UnRegisterGroup(GroupName);
}

// ---------------------------------------------------------------------------------------------
// Router messages (engine worker; the tables are only read here)

void TIMDomainRouter::WriteTo(TSvrNetIoHandler* IO, TIMBinaryPacket* Packet) {
  if (IO->isClosing()) return;
  // A peer that does not read would let its unsent data grow without end. Past the limit this
  // message is dropped for that peer alone; the connection stays open and the other targets still
  // get theirs.
  if (IO->QueuedBytes() > kMaxPeerUnsentBytes) {
    // fetch_add returns the old value, so n is the number of this drop, counted over all peers
    // together: drops 1, 1000, 2000 and so on are logged.
    int64_t n = FDroppedForSlowPeers.fetch_add(1) + 1;
    if (n == 1 || n % kSlowPeerLogEvery == 0)
      SysLog().LogByTime(NetFormat("[%s] Socket:%d 路由消息未转发：对端未读数据过多 (累计丢弃:%lld)",
                                   IO->Context().c_str(), IO->Socket(), static_cast<long long>(n)));
    return;
  }
  static_cast<TIMBinaryPacketIO*>(IO)->WritePacket(Packet);
}

// Decides whether a connection may send under the name From. Agents and devices may use their own
// registered name; an agent may also use names filed for its connection, as it carries many users.
// An empty From is refused.
bool TIMDomainRouter::SenderOwnsFrom(TIMBinaryPacketIO* Sender, const std::string& From) const {
  const int32_t kind = Sender->UTag();
  if (kind != kKindAgent && kind != kKindDevice) return false;
  if (!From.empty() && Sender->UStrTag() == From) return true;
  if (kind != kKindAgent || From.empty()) return false;
  TSvrNetIoHandler* io = FRouterMap->Read_UseRouter(From);
  // Compares connections, not names. A name that is not filed gives null, which never equals
  // Sender.
  bool own = io == Sender;
  TSvrNetIoHandler::Release(io);
  return own;
}

// Entry for messages from local connections and, with a null Sender, from the upper router. The
// sender name is checked first, then the message is delivered locally, and last the names not
// found here go upwards.
void TIMDomainRouter::OnMessage(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  // OnRootRouerMessage sets this tag before it calls.
  const bool fromRoot = Packet->UerTag() == 1;
  Packet->Head()->SetPosition(0);
  TCMDRouterMessage msg = Stream2TCMDRouterMessage(*Packet->Head());
  // Rewound again because the same packet may be written on to the targets as it stands.
  Packet->Head()->SetPosition(0);
  if (!fromRoot && (!Sender || !SenderOwnsFrom(Sender, msg.From))) {
    FDroppedForgedFrom.fetch_add(1);
    SysLog().LogByTime(NetFormat("[%s] Socket:%d 路由消息的发送者[%s]不属于该链接，丢弃",
                                 Sender ? Sender->Context().c_str() : FContext.c_str(),
                                 Sender ? Sender->Socket() : -1, LogText(msg.From).c_str()));
    return;
  }
  // The upper side may speak for users of other domains, never for ours.
  if (fromRoot && NamesThisDomainUser(msg.From)) {
    FDroppedForgedFrom.fetch_add(1);
    SysLog().LogByTime(NetFormat("[%s] 上级路由转来的消息以本域用户[%s]为发送者，丢弃", FContext.c_str(),
                                 LogText(msg.From).c_str()));
    return;
  }
  std::unique_ptr<TStringArray> unresolved;
  // Stays null for a message from above, so it is never sent back up and cannot circle between
  // routers.
  if (FSuperRouterAgent && !fromRoot) unresolved = std::make_unique<TStringArray>();
  // With a single user or group the packet is forwarded as received. Mixed or multiple targets
  // need OnComplexMessage, which keeps a connection from getting the message twice.
  if (msg.SysFlag != kRouterSysFlagNormal)
    OnSystemMessage(Sender, Packet);
  else if (msg.ToBodys.size() == 1 && msg.ToGroups.empty())
    OnNormalMessageOneBody(Sender, Packet, msg, unresolved.get());
  else if (msg.ToBodys.empty() && msg.ToGroups.size() == 1)
    OnNormalMessageOneGroup(Sender, Packet, msg);
  else
    OnComplexMessage(Sender, Packet, msg, unresolved.get());
  if (unresolved) DispatchToRootRouter(Packet, msg, *unresolved);
}

// Goes to the agents only, not to devices, and not back to the sender. A message from above has no
// Sender, so every agent gets it.
void TIMDomainRouter::OnSystemMessage(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  TNetIOArray all = FIOMap->Read_AllIO();
  for (TSvrNetIoHandler* io : all)
    if (io != Sender && io->UTag() == kKindAgent) WriteTo(io, Packet);
  ReleaseNetIoArray(all);
}

void TIMDomainRouter::OnNormalMessageOneBody(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet,
                                             const TCMDRouterMessage& Msg, TStringArray* Unresolved) {
  TSvrNetIoHandler* io = FRouterMap->Read_UseRouter(Msg.ToBodys[0]);
  if (!io) {
    // Remembered for the upper router; with none, or for a message that came from there, it ends
    // here.
    if (Unresolved) Unresolved->push_back(Msg.ToBodys[0]);
    return;
  }
  // No echo to the sender. The name still counts as found, so the message does not go upwards
  // either.
  if (io != Sender) WriteTo(io, Packet);
  io->Release();
}

// Has no list of names to report: DispatchToRootRouter sends group messages upwards whether or not
// the group has members here.
void TIMDomainRouter::OnNormalMessageOneGroup(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet,
                                              const TCMDRouterMessage& Msg) {
  TNetIOArray members = FGroupMap->UseGroupDevices(Msg.ToGroups[0]);
  for (TSvrNetIoHandler* io : members)
    if (io != Sender) WriteTo(io, Packet);
  ReleaseNetIoArray(members);
}

// Collects the connections behind all names and groups first, then writes one packet to each. If
// users A and B sit on the same agent, which is also in a target group, that agent gets the
// message once and spreads it itself.
void TIMDomainRouter::OnComplexMessage(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet,
                                       const TCMDRouterMessage& Msg, TStringArray* Unresolved) {
  TNetIOArray targets;
  // Each connection once: a second reference of the same connection is dropped at once.
  auto add = [&](TSvrNetIoHandler* io) {
    if (std::find(targets.begin(), targets.end(), io) != targets.end())
      io->Release();
    else
      targets.push_back(io);
  };
  for (const std::string& body : Msg.ToBodys) {
    if (TSvrNetIoHandler* io = FRouterMap->Read_UseRouter(body))
      add(io);
    else if (Unresolved)
      Unresolved->push_back(body);
  }
  for (const std::string& group : Msg.ToGroups) {
    TNetIOArray members = FGroupMap->UseGroupDevices(group);
    // The references in members pass to add, which keeps or releases each, so the array is not
    // released here as a whole.
    for (TSvrNetIoHandler* io : members) add(io);
  }
  if (targets.empty()) return;
  TIMBinaryPacket* out = new TIMBinaryPacket();
  try {
    out->SetCmd(kRouterCmdMessage);
    TCMDRouterMessage2Stream(*out->Head(), Msg);
    // The content is shared with the received packet by reference; only the head is written anew.
    out->SetContent(Packet->Content()->AddRef());
    for (TSvrNetIoHandler* io : targets)
      if (io != Sender) WriteTo(io, out);
  } catch (...) {
    out->Release();
    ReleaseNetIoArray(targets);
    throw;
  }
  out->Release();
  ReleaseNetIoArray(targets);
}

// Passes on what this domain could not settle alone. The message travels as a complete frame
// inside an outer message whose sender is this domain's ID; the receiving router unpacks it in
// OnRootRouerMessage.
void TIMDomainRouter::DispatchToRootRouter(TIMBinaryPacket* Packet, const TCMDRouterMessage& Msg,
                                           const TStringArray& Unresolved) {
  TIMRouterAgent* agent = FSuperRouterAgent.get();
  if (!agent) return;
  // Meant for the agents of one domain only, so it never leaves it.
  if (Msg.SysFlag == kRouterSysFlagDomainAgents) return;
  // Each user was found here and no group is named, so nothing is left for other domains.
  if (Msg.SysFlag == kRouterSysFlagNormal && Unresolved.empty() && Msg.ToGroups.empty()) return;
  const std::string domain = std::to_string(ThisDomainID());
  if (Msg.SysFlag == kRouterSysFlagAllDomains) {
    TSharedMemoryPtr frame = TSharedMemoryPtr::Adopt(Packet->ToFrame());
    // Only the outer message gets the domain-agents flag; the frame inside keeps its own. The
    // receiver does not send it up again, since messages from above are not dispatched upwards.
    agent->SendMessage(frame.get(), domain, {}, {}, kRouterSysFlagDomainAgents, kRouterMessageBinaryFrame);
    return;
  }
  if (Msg.ToBodys.empty()) {
    TSharedMemoryPtr frame = TSharedMemoryPtr::Adopt(Packet->ToFrame());
    agent->SendMessage(frame.get(), domain, {}, Msg.ToGroups, kRouterSysFlagNormal, kRouterMessageBinaryFrame);
    return;
  }
  TStringArray names;
  TStringArray domains;
  for (const std::string& name : Unresolved) {
    // A numeric name is taken as a user ID, other text is looked up as a name. A negative result
    // means no known domain.
    int32_t d = -1;
    if (auto id = TextToInt64(name))
      d = GetUserDomainbyID(*id);
    else
      d = GetDomainIDByStringName(name);
    // A user of this domain who was not found is not registered here, and no other domain could
    // deliver to him.
    if (d < 0 || d == ThisDomainID()) continue;
    names.push_back(name);
    std::string text = std::to_string(d);
    // Each domain is addressed once. Three names from domains 7, 7 and 9 give the domains "7" and
    // "9", while names keeps all three.
    if (std::find(domains.begin(), domains.end(), text) == domains.end()) domains.push_back(text);
  }
  // With groups the message still goes up, even if no name is left.
  if (domains.empty() && Msg.ToGroups.empty()) return;
  TCMDRouterMessage copy = Msg;
  // Only the names still open travel on; those already served here would otherwise be looked up
  // again elsewhere.
  copy.ToBodys = names;
  TIMBinaryPacket* inner = new TIMBinaryPacket();
  TSharedMemory* frame = nullptr;
  try {
    inner->SetCmd(kRouterCmdMessage);
    TCMDRouterMessage2Stream(*inner->Head(), copy);
    inner->SetContent(Packet->Content()->AddRef());
    frame = inner->ToFrame();
  } catch (...) {
    inner->Release();
    throw;
  }
  inner->Release();
  // Takes over the frame's reference, so it is released on return and also when SendMessage
  // throws.
  TSharedMemoryPtr hold = TSharedMemoryPtr::Adopt(frame);
  agent->SendMessage(frame, domain, domains, Msg.ToGroups, kRouterSysFlagNormal, kRouterMessageBinaryFrame);
}

// The outer addressing is ignored: the frame inside carries the real sender and targets. Frames
// with a command other than a message are discarded.
void TIMDomainRouter::OnRootRouerMessage(int32_t, const std::string&, const TStringArray&, const TStringArray&,
                                         TSharedMemory* Content, int32_t ContentType) {
  if (ContentType != kRouterMessageBinaryFrame || !Content) return;
  TIMBinaryPacket* p = ReadBinaryPacketFromStream(*Content);
  if (!p) return;
  try {
    if (p->Cmd() == kRouterCmdMessage) {
      // Must be set before OnMessage, which would otherwise drop the packet for its missing
      // Sender.
      p->SetUerTag(1);
      OnMessage(nullptr, p);
    }
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] OnRootRouerMessage Error: %s", FContext.c_str(), e.what()));
  }
  // Reached after a caught exception too, so the packet is released either way.
  p->Release();
}

// ---------------------------------------------------------------------------------------------
// "VerRangFetch"

TStringArray TIMDomainRouter::FetchVersionBodies(const std::string& Ver, int32_t Count) const {
  // Zero or a negative count asks for the default number.
  if (Count <= 0) Count = kDefaultVersionFetchCount;
  TStringArray all;
  // Only agent entries with exactly this version count; names of devices are passed over.
  for (PRouetItem item = FRouterMap->Read_GetFirstItem(); item; item = FRouterMap->Read_GetNextItem(item))
    if (item->NType == kKindAgent && item->Version() == Ver) all.push_back(item->Name);
  TStringArray out;
  if (all.empty()) return out;
  uint32_t seed = 0;
  RandomBytes(&seed, sizeof seed);
  // A random start spreads repeated requests over all names. With 5 names, Count 3 and start 4 the
  // indexes are 4, 0 and 1; as take never exceeds the size, no name comes twice.
  const size_t start = seed % all.size();
  const size_t take = std::min(all.size(), static_cast<size_t>(Count));
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) out.push_back(all[(start + i) % all.size()]);
  return out;
}

// ---------------------------------------------------------------------------------------------
// TIMDomainRouterDevice

TIMDomainRouterDevice::TIMDomainRouterDevice(TIMDomainRouter* ARouter, const std::string& Context)
    : TIMAppServerBase("127.0.0.1", ARouter->BindPort(), std::string(kRouterDeviceName),
                       NetFormat("%s_%s", Context.c_str(), kDeviceContext), ARouter->EventEngine(),
                       EmptySuperArray()),
      FRouter(ARouter) {
  // The device logs in to its own router over the loopback address like any other client, so
  // others can reach it by name.
  FDisptachor.RegisterProcess("VerRangFetch", [this](TIMServerPacketIO*, TIMPacket* p) { OnVerRangFetch(p); });
}

// Done here and not left to the base class: FDisptachor, which OnPacket uses, is already destroyed
// when the base destructor runs.
TIMDomainRouterDevice::~TIMDomainRouterDevice() { ShutdownDevice(); }

void TIMDomainRouterDevice::OnPacket(TIMPacket* Pkt) {
  // The base class sees the packet first, then the commands registered here are served.
  TIMAppServerBase::OnPacket(Pkt);
  FDisptachor.PacketDispatch(nullptr, Pkt);
}

void TIMDomainRouterDevice::OnVerRangFetch(TIMPacket* Pkt) {
  TJson& heads = Pkt->GetHeads();
  const std::string ver = AsText(heads, "ver");
  const int64_t count = AsInteger(heads, "RcdCnt", 0);
  // A count that is zero, negative or too big for 32 bits, such as 3000000000, is replaced by the
  // default instead of being cut off by the cast.
  TStringArray names = FRouter->FetchVersionBodies(
      ver, count > 0 && count <= INT32_MAX ? static_cast<int32_t>(count) : TIMDomainRouter::kDefaultVersionFetchCount);
  TIMPacketRef rsp(new TIMPacket());
  rsp->SetCmd("VerRangFetchRsp");
  // Copied back unchanged so the asker can match the answer to its request; left out if the
  // request had none.
  if (const TJson* session = FindMember(heads, kHeadRequestSession)) rsp->GetHeads()[std::string(kHeadRequestSession)] = *session;
  rsp->GetHeads()["Users"] = StringsToSuperArray(names);
  SendPacket(Pkt->GetFrom(), rsp.get());
}
