/*
 * Collects the presences that agents report over binary links, answers state requests that come
 * through the router, and keeps the presence servers of other domains in step. Network handlers do
 * little themselves: they queue packets, with references, for two queues. FIOMapUpdateQueue writes
 * the connection and agent tables; FPresenceMapUpdateQueue writes the presence table, the change
 * count and the sync states. Agents' filings and removals raise FChangeSeq, which travels in
 * notices and heartbeats, so a receiver that sees a gap asks for a full sync. A timer thread posts
 * the periodic work to both queues.
 */
#include "core/presence/IMPresenceServer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/frame/IMDeviceBase.h"
#include "runtime/packet/IMPacket.h"
#include "core/frame/IMRouterDevice.h"
#include "runtime/packet/IMRouterProtocol.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/packet/IMServerBinaryPacketIO.h"
#include "runtime/packet/IMServerPacketDisptachor.h"
#include "runtime/net/NetFun.h"
#include "runtime/packet/NetParser.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "core/frame/imServerEntironment.h"

namespace {

// FIOMapUpdateQueue events.
enum : int64_t {
  // ParamB carries a referenced connection or packet for every event here except the timer. An
  // event added with a reference needs its case in OnQueueDrop, or the reference leaks.
  kIOEventNew = 1,
  kIOEventClosed = 2,
  kIOEventTimer = 3,
  // The agent table has one writer: registrations run on this queue too.
  kIOEventRegister = 4,
};

// FPresenceMapUpdateQueue events.
enum : int64_t {
  // The closed event carries a connection and the domain packet events carry a packet, one
  // reference each; the remaining events are posted with ParamB 0.
  kPresenceEventClosed = 2,
  kPresenceEventCleanMem = 7,
  kPresenceEventDomainPNF = 8,
  kPresenceEventDomainCheck = 9,
  kPresenceEventTimeOutCheck = 10,
  // Agent requests (1025-1028) waiting in FAgentRequests.
  kPresenceEventAgentRequests = 11,
  // Text packets of other domains' presence servers, in arrival order with "DomainPNF".
  kPresenceEventDomainHeartbeat = 12,
  kPresenceEventDomainSyncRequest = 13,
  kPresenceEventDomainSync = 14,
  // Answers every sync request that has arrived since the last answer.
  kPresenceEventSendDomainSync = 15,
};

// Runs f only while the server exists. The lock is held for the whole call, so the destructor,
// which clears Owner under the same lock, waits for a running handler. The lock is recursive, so a
// handler that sets off another on its own thread does not block itself.
template <typename TLifePtr, typename F>
void WithOwner(const TLifePtr& life, F&& f) {
  std::lock_guard<std::recursive_mutex> g(life->Lock);
  if (life->Owner) f(life->Owner);
}

bool IsOpen(TSvrNetIoHandler* IO) { return IO && !IO->IsClosed() && !IO->isClosing(); }

// L record bytes at the head's position as a new shared buffer; null (nothing consumed) when the
// length is negative or more than what is left.
TSharedBuffer* ReadRecordBytes(TSharedMemory& Head, int32_t Length) {
  // The length comes from the packet, so it is checked before it sizes an allocation. Zero is
  // valid and gives an empty buffer, not null. The caller owns the returned reference.
  if (Length < 0 || Length > StreamRemaining(Head)) return nullptr;
  auto* buffer = new TSharedBuffer(Length);
  if (Length > 0) std::memcpy(buffer->GetDataBuffer(), Head.Memory() + Head.Position(), static_cast<size_t>(Length));
  Head.Seek(Length, SEEK_CUR);
  return buffer;
}

// A text cut of characters below code 33 at both ends.
std::string TrimGroupName(std::string_view s) {
  // The casts to unsigned keep bytes of 128 and above, so UTF-8 text is not cut. " sales\n"
  // becomes "sales", and a name of blanks only becomes empty.
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) < 33) --e;
  return std::string(s.substr(b, e - b));
}

bool HeadBoolean(const TJson& heads, std::string_view key) {
  auto it = heads.find(std::string(key));
  // A missing head counts as false, so a notice without "ol" is a filing and a sync part without
  // "last" is not the final one.
  if (it == heads.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return SameText(AsText(heads, key), "true");
}

// A count head ("seq", "part"): a whole number of 0 or more; nothing when missing or not one.
std::optional<uint64_t> HeadCount(const TJson& heads, std::string_view key) {
  auto it = heads.find(std::string(key));
  if (it == heads.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  // Negative numbers and fractions, also 3.0, give nothing, and the callers then treat the head as
  // absent.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

TDateTime HeadNumber(const TJson& heads, std::string_view key) {
  auto it = heads.find(std::string(key));
  if (it == heads.end()) return 0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    // stod throws for text that does not start with a number or is out of range. The answer is
    // then 0, so a bad time does not cost the whole packet.
    try {
      return std::stod(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

// ---- TDomainPresenceKeepLiver ----

TDomainPresenceKeepLiver::TDomainPresenceKeepLiver(TTickSource ticks)
    : FTicks(ticks ? std::move(ticks) : TTickSource(&GetTickCount)) {}

void TDomainPresenceKeepLiver::DomainUpdate(const std::string& name) {
  std::lock_guard<std::mutex> g(Flock);
  auto& d = FDomainsMap[name];
  if (!d) {
    d = std::make_unique<TDomainPresence>();
    d->name = name;
  }
  d->LastActive = FTicks();
}

// Silent servers are gathered under the lock and reported after it is released, so the onTimeOut
// handler may call back into this object without blocking on Flock.
void TDomainPresenceKeepLiver::DomainCheck() {
  std::vector<std::string> silent;
  {
    std::lock_guard<std::mutex> g(Flock);
    const uint32_t now = FTicks();
    for (auto it = FDomainsMap.begin(); it != FDomainsMap.end();) {
      // An age of exactly kDomainTimeOutMs still counts as alive. The unsigned difference also
      // holds when the tick counter wraps.
      if (now - it->second->LastActive > kDomainTimeOutMs) {
        // The id is copied first because erasing the element destroys the key.
        silent.push_back(it->first);
        it = FDomainsMap.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& id : silent) {
    SysLog().LogByTime(NetFormat("TDomainPresenceKeepLiver: presence server %s went silent", LogText(id).c_str()));
    if (onTimeOut) onTimeOut(id);
  }
}

size_t TDomainPresenceKeepLiver::Count() {
  std::lock_guard<std::mutex> g(Flock);
  return FDomainsMap.size();
}

bool TDomainPresenceKeepLiver::Knows(const std::string& name) {
  std::lock_guard<std::mutex> g(Flock);
  return FDomainsMap.count(name) != 0;
}

// ---- TIMPresenceServer ----

struct TIMPresenceServer::TLife {
  // Shared by every network callback, which holds it by shared_ptr, so it outlives the server and
  // a late callback finds a null Owner instead of a dead object.
  std::recursive_mutex Lock;
  TIMPresenceServer* Owner = nullptr;
};

// What this server knows of another presence server's changes.
struct TIMPresenceServer::TDomainSync {
  bool Known = false;  // LastSeq holds the other server's change count as last heard
  uint64_t LastSeq = 0;
  bool Missing = true;  // a change may have been missed since the last complete sync
  bool Receiving = false;  // parts of a sync are arriving
  // The part number expected next; any other number except 0 ends the sync unfinished.
  uint64_t NextPart = 0;
  uint64_t Mark = 0;  // the table's last serial before the sync's first part
};

TIMPresenceServer::TIMPresenceServer(TSvrCompletionPortEngine* AEventEngine, TTickSource ticks)
    : FTicks(ticks ? std::move(ticks) : TTickSource(&GetTickCount)),
      FServerGuid(GetGUIDStr()),
      FLife(std::make_shared<TLife>()) {
  // Without an engine from the caller the server makes its own, and only that one is closed in the
  // destructor.
  if (!AEventEngine) {
    FOwnEngine = std::make_unique<TSvrCompletionPortEngine>();
    AEventEngine = FOwnEngine.get();
  }
  FEvent = AEventEngine;
  FPresenceMap = std::make_unique<TIMPresenceMap>(FTicks);
  FIoMap = std::make_unique<TIMIOMap>(FTicks);
  FAgentMap = std::make_unique<TIMRouterMap>(TIMRouterMap::kPresenceHashSize, FTicks);
  FDomainServerKeep = std::make_unique<TDomainPresenceKeepLiver>(FTicks);
  // Runs on the presence queue (domain check), which owns the table.
  FDomainServerKeep->SetOnTimeOut([this](const std::string& id) {
    FPresenceMap->Write_RemoveDevice(id);
    // Forgetting the state makes a returning server start as unknown, with Missing set, so its
    // first counted heartbeat leads to a full sync that refills what was just dropped.
    FDomainSync.erase(id);
  });
  FIOMapUpdateQueue = std::make_unique<TSysQueue>(
      [this](TSysQueue*, int64_t a, int64_t b) { OnIOMapEvent(a, b); },
      [](TSysQueue*, int64_t a, int64_t b) { OnQueueDrop(a, b, false); });
  FPresenceMapUpdateQueue = std::make_unique<TSysQueue>(
      [this](TSysQueue*, int64_t a, int64_t b) { OnPresenceMapEvent(a, b); },
      [](TSysQueue*, int64_t a, int64_t b) { OnQueueDrop(a, b, true); });

  FPacketDisptachor = std::make_unique<TBinaryPacketDisptachor>();
  // The one agent command besides keep-alive accepted before the connection is proven, since it
  // carries the proof. It goes to the connection queue because DoAgentRegister writes the agent
  // table.
  FPacketDisptachor->RegisterProcess(kPresenceCmdKeyQueryReply, [this](TIMBinaryPacketIO*, TIMBinaryPacket* p) {
    QueuePacket(FIOMapUpdateQueue.get(), kIOEventRegister, p);
  });
  FPacketDisptachor->RegisterProcess(kPresenceCmdKeepAlive, [](TIMBinaryPacketIO* s, TIMBinaryPacket*) {
    WriteEmptyPacket(s, kPresenceCmdKeepAliveAnswer);
  });
  for (int32_t cmd : {kPresenceCmdInit, kPresenceCmdUpdate, kPresenceCmdRemove, kPresenceCmdGroupUpdate}) {
    FPacketDisptachor->RegisterProcess(cmd, [this](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
      // Agent commands only on connections that passed the key query.
      if (!s->Trusty()) {
        SysLog().LogByTime(NetFormat("[%s] Socket:%d agent command %d before the key query: closed",
                                     s->Context().c_str(), s->Socket(), p->Cmd()));
        // Once closed, the connection fails the IsOpen check in OnAgentPacket, so no further
        // packet is read from it.
        s->Close();
        return;
      }
      QueueAgentRequest(p);
    });
  }

  FTextPacketDisptachor = std::make_unique<TIMServerPacketDisptachor>();
  // State requests are answered on the router's thread, which is allowed because they use only
  // Read_ operations of the presence table. The domain commands below change that table or the
  // sync states and therefore go through the queue.
  FTextPacketDisptachor->RegisterProcess("States-Request", [this](TIMServerPacketIO*, TIMPacket* p) { OnStatesRequest(p); });
  FTextPacketDisptachor->RegisterProcess("StatesRequestA",
                                         [this](TIMServerPacketIO*, TIMPacket* p) { OnStatesRequestA(p); });
  for (auto [cmd, event] : {std::pair{"DomainPNF", kPresenceEventDomainPNF},
                            std::pair{"DomainPRSSvrHEAT", kPresenceEventDomainHeartbeat},
                            std::pair{"DomainPSyncReq", kPresenceEventDomainSyncRequest},
                            std::pair{"DomainPSync", kPresenceEventDomainSync}}) {
    // Copied into a plain variable because a lambda cannot capture a structured binding before
    // C++20.
    const int64_t e = event;
    FTextPacketDisptachor->RegisterProcess(cmd, [this, e](TIMServerPacketIO*, TIMPacket* p) { QueueDomainPacket(p, e); });
  }
  // Set last: until now a callback would find no owner, and from here on everything it may use
  // exists.
  FLife->Owner = this;
}

// The order matters. The timer stops first because its thread posts to both queues. Then Owner is
// cleared, which waits for a running handler and turns later ones away. The queues go before the
// tables that their handlers use.
TIMPresenceServer::~TIMPresenceServer() {
  StopTimer();
  if (FRouterDevice) FRouterDevice->Stop();
  {
    std::lock_guard<std::recursive_mutex> g(FLife->Lock);
    FLife->Owner = nullptr;
  }
  if (FAcceptor) FAcceptor->Stop();
  // Handlers no longer run: close the agents' connections; the queues drop what is left.
  TNetIOArray all = FIoMap->Read_AllIO();
  for (TSvrNetIoHandler* io : all) io->Close();
  ReleaseNetIoArray(all);
  FIOMapUpdateQueue.reset();
  FPresenceMapUpdateQueue.reset();
  // With the queue gone nobody will take these requests any more, so the packet and connection
  // references they hold are released here.
  for (TIMBinaryPacket* p : FAgentRequests) ReleaseQueuedPacket(p);
  FAgentRequests.clear();
  FRouterDevice.reset();
  if (FOwnEngine) FOwnEngine->Close();
  FAgentMap.reset();
  FIoMap.reset();
}

// Opens the agents' listener and, when a domain port is set, the link to the router. If listening
// fails it returns false with neither the timer nor the router link started; a router device
// already made is kept and used by a later call.
bool TIMPresenceServer::Run(const std::string& Context) {
  std::shared_ptr<TLife> life = FLife;
  // Made before the first agent can connect (the queue threads read it); started after the listener.
  if (FDomainPort != 0 && !FRouterDevice) {
    FRouterDevice = std::make_unique<TIMRouterDevice>(FEvent);
    FRouterDevice->SetRouterHost(FDomainHost);
    FRouterDevice->SetRouterPort(FDomainPort);
    FRouterDevice->SetDeviceName(std::string(kPresenceServerDeviceName));
    FRouterDevice->AddToGroup(std::string(kPresenceServerGroup));
    FRouterDevice->SetContext(std::string(kPresenceServerContext));
    FRouterDevice->SetOnPacket([life](int32_t, const std::string& From, const TStringArray&, const TStringArray&,
                                      TSharedMemory* Content, int32_t ContentType) {
      WithOwner(life, [&](TIMPresenceServer* s) { s->OnRouterMessage(From, Content, ContentType); });
    });
  }
  FAcceptor = std::make_unique<TSvrNetAcceptor>();
  try {
    if (!FAcceptor->Run(
            FBindIP, FBindPort,
            [life](void*, int S, TNetSocketType, const std::string& Ctx) {
              // Stays false when the server has already gone. Nobody else then owns the accepted
              // socket, so it is closed below.
              bool taken = false;
              WithOwner(life, [&](TIMPresenceServer* s) {
                taken = true;
                s->OnSocketAccept(S, Ctx);
              });
              if (!taken && S >= 0) ::close(S);
            },
            Context))
      return false;
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] TIMPresenceServer.Run Error: %s", Context.c_str(), e.what()));
    return false;
  }
  StartTimer();
  if (FRouterDevice) FRouterDevice->Run();
  return true;
}

bool TIMPresenceServer::HasAgent(const std::string& Name) const {
  // The lookup adds a reference to the connection it returns, so it has to be released even though
  // only its presence matters.
  TSvrNetIoHandler* io = FAgentMap->Read_UseRouter(Name);
  if (!io) return false;
  io->Release();
  return true;
}

// ---- agent connections (engine and accept threads) ----

void TIMPresenceServer::OnSocketAccept(int S, const std::string& Context) {
  if (S < 0) return;
  std::shared_ptr<TLife> life = FLife;
  auto* io = new TIMBinaryPacketIO(FEvent, S, false, Context);
  // The callbacks capture life and not this, because an engine thread may still call them while
  // the server is being destroyed.
  io->SetOnIMBinaryPacket([life](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
    WithOwner(life, [&](TIMPresenceServer* srv) { srv->OnAgentPacket(s, p); });
  });
  io->SetOnClose([life](TSvrNetIoHandler* s) { WithOwner(life, [&](TIMPresenceServer* srv) { srv->OnAgentClose(s); }); });
  // A peer that has not proved itself is closed after a short idle time.
  io->SetUnvalidatedTimeOut(kUnprovenBinaryPeerTimeOutMs);
  // Accept tick, for the proof deadline.
  io->SetUTag(static_cast<int32_t>(FTicks()));
  // On failure only the connection's first reference exists, and nothing has been posted, so one
  // release is enough.
  if (!io->Open()) {
    io->Release();
    return;
  }
  // The first reference is the connection's own (dropped when it closes); event 1 carries another.
  io->AddRef();
  // Reading is not started here: OnIOMapEvent first files the connection and sends the key query,
  // and then starts the first read.
  FIOMapUpdateQueue->PostQueueData(kIOEventNew, reinterpret_cast<int64_t>(io));
}

void TIMPresenceServer::OnAgentPacket(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  Packet->Head()->SetPosition(0);
  Packet->Content()->SetPosition(0);
  // A failing handler is only logged, so control still reaches the next read; without it the
  // connection would stay open but deaf.
  try {
    FPacketDisptachor->PacketDispatch(Sender, Packet);
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] TIMPresenceServer.OnAgentPacket Cmd:%d Error: %s", Sender->Context().c_str(),
                                 Packet->Cmd(), e.what()));
  }
  // The next read starts only after dispatch, so the packets of one connection are handled one at
  // a time and are queued in arrival order.
  if (IsOpen(Sender)) Sender->ReadPacket();
}

// The connection gets its own reference beside the packet's, because the queue thread uses
// Packet->IO() later, when the link may already have closed.
void TIMPresenceServer::QueuePacket(TSysQueue* Queue, int64_t Event, TIMBinaryPacket* Packet) {
  Packet->AddRef();
  Packet->IO()->AddRef();
  Queue->PostQueueData(Event, reinterpret_cast<int64_t>(Packet));
}

void TIMPresenceServer::ReleaseQueuedPacket(TIMBinaryPacket* Packet) {
  Packet->IO()->Release();
  // The connection is released first because it is reached through the packet, which may be gone
  // after its own release.
  Packet->Release();
}

void TIMPresenceServer::QueueAgentRequest(TIMBinaryPacket* Packet) {
  Packet->AddRef();
  Packet->IO()->AddRef();
  bool first;
  {
    std::lock_guard<std::mutex> g(FAgentRequestsLock);
    FAgentRequests.push_back(Packet);
    // Only the request that finds the list empty posts an event. Three packets arriving before the
    // queue gets to them cause one event and one DoAgentRequests pass over all three.
    first = FAgentRequests.size() == 1;
  }
  // A close of the connection is posted after this, so its requests are handled before it.
  if (first) FPresenceMapUpdateQueue->PostQueueData(kPresenceEventAgentRequests, 0);
}

void TIMPresenceServer::DoAgentRequests() {
  std::vector<TIMBinaryPacket*> requests;
  {
    std::lock_guard<std::mutex> g(FAgentRequestsLock);
    // The whole list is taken at once and the lock released before any work. A request arriving
    // meanwhile finds an empty list and posts a new event, so none is left waiting.
    requests.swap(FAgentRequests);
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    TIMBinaryPacket* p = requests[i];
    // Each request has its own try, so one that fails does not stop those after it, and every
    // request reaches the release at the end of the loop.
    try {
      switch (p->Cmd()) {
        case kPresenceCmdInit:
          if (IsOpen(p->IO())) DoAgentPresenceInit(p);
          break;
        case kPresenceCmdUpdate:
          if (p->IO()->IsClosed())
            SysLog().LogByTime("TIMPresenceServer.OnPresenceMapEvent  TIMBinaryPacket(ParamB).IO.IsClosed!");
          else
            DoAgentPresenceUpdate(p);
          break;
        case kPresenceCmdRemove:
          // A removal is carried out even when the link has closed since; DoAgentPresenceRemove
          // makes its own checks on time and device.
          DoAgentPresenceRemove(p);
          break;
        case kPresenceCmdGroupUpdate:
          if (IsOpen(p->IO())) DoAgentGroupUpdate(p);
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      SysLog().LogByTime(NetFormat("TIMPresenceServer agent request %d Error: %s", p->Cmd(), e.what()));
    }
    ReleaseQueuedPacket(p);
  }
}

// Both queues must hear of the close: one drops the connection and the agent's name, the other the
// presences it filed. Each releases its own reference, hence two AddRef calls.
void TIMPresenceServer::OnAgentClose(TSvrNetIoHandler* Sender) {
  Sender->AddRef();
  FIOMapUpdateQueue->PostQueueData(kIOEventClosed, reinterpret_cast<int64_t>(Sender));
  Sender->AddRef();
  FPresenceMapUpdateQueue->PostQueueData(kPresenceEventClosed, reinterpret_cast<int64_t>(Sender));
}

// ---- queues ----

void TIMPresenceServer::OnQueueDrop(int64_t ParamA, int64_t ParamB, bool PresenceQueue) {
  // Serves both events thrown away unhandled and, at the end of each event handler, those just
  // handled. A handler must therefore not release ParamB itself.
  if (!ParamB) return;
  if (!PresenceQueue) {
    switch (ParamA) {
      case kIOEventNew:
      case kIOEventClosed:
        reinterpret_cast<TSvrNetIoHandler*>(ParamB)->Release();
        return;
      case kIOEventRegister: {
        // Undoes both references that QueuePacket took.
        auto* p = reinterpret_cast<TIMBinaryPacket*>(ParamB);
        p->IO()->Release();
        p->Release();
        return;
      }
      default:
        return;
    }
  }
  switch (ParamA) {
    case kPresenceEventClosed:
      reinterpret_cast<TSvrNetIoHandler*>(ParamB)->Release();
      return;
    case kPresenceEventDomainPNF:
    case kPresenceEventDomainHeartbeat:
    case kPresenceEventDomainSyncRequest:
    case kPresenceEventDomainSync:
      reinterpret_cast<TIMPacket*>(ParamB)->Release();
      return;
    default:
      return;
  }
}

void TIMPresenceServer::OnIOMapEvent(int64_t ParamA, int64_t ParamB) {
  try {
    switch (ParamA) {
      case kIOEventNew: {
        auto* io = reinterpret_cast<TIMBinaryPacketIO*>(ParamB);
        // A connection can close before this event runs, and its closed event may even have been
        // handled already. Filing it then would leave a dead connection in the table.
        if (IsOpen(io)) {
          FIoMap->Write_AddIO(io);
          auto* p = new TIMBinaryPacket();
          p->SetCmd(kPresenceCmdKeyQuery);
          // The query carries the connection's Guid, and the reply is checked against the proof
          // computed from that Guid, so a proof belongs to one connection only.
          CMDS2SKeyQuery2Stream(*p->Head(), TCMDS2SKeyQuery{io->Guid()});
          WritePacketAndRelease(io, p);
          io->ReadPacket();
        }
        break;
      }
      case kIOEventClosed: {
        auto* io = reinterpret_cast<TSvrNetIoHandler*>(ParamB);
        // Removal goes by connection and not by name, and is also posted for connections that
        // never logged in.
        FIoMap->Write_DelIO(io);
        FAgentMap->Write_RemoveIO(io);
        break;
      }
      case kIOEventTimer:
        FIoMap->Write_ClearTimeOutTableMem();
        FAgentMap->Write_CleanMem();
        CloseUnprovenPeers();
        break;
      case kIOEventRegister:
        DoAgentRegister(reinterpret_cast<TIMBinaryPacket*>(ParamB));
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("TIMPresenceServer.OnIOMapEvent %d Error: %s", static_cast<int>(ParamA), e.what()));
  }
  OnQueueDrop(ParamA, ParamB, false);
}

// Limits the time from accept to proof. The idle timeout set at accept does not cover a peer that
// keeps sending, for example keep-alives, without ever proving itself.
void TIMPresenceServer::CloseUnprovenPeers() {
  TNetIOArray all = FIoMap->Read_AllIO();
  const uint32_t now = FTicks();
  for (TSvrNetIoHandler* io : all) {
    // The cast holds because only the binary connections made in OnSocketAccept are filed in
    // FIoMap.
    auto* bio = static_cast<TIMBinaryPacketIO*>(io);
    if (!bio->Trusty() && now - static_cast<uint32_t>(io->UTag()) >= static_cast<uint32_t>(kUnprovenBinaryPeerTimeOutMs))
      io->Close();
  }
  ReleaseNetIoArray(all);
}

void TIMPresenceServer::DoAgentRegister(TIMBinaryPacket* Packet) {
  TIMBinaryPacketIO* io = Packet->IO();
  // A second reply on a proven connection is ignored, so an agent cannot change its name after
  // login.
  if (!IsOpen(io) || io->Trusty()) return;
  TCMDS2SKeyQueryReply reply = Stream2CMDS2SKeyQueryReply(*Packet->Head());
  // A wrong proof closes the link without an answer. With a right proof, an empty or occupied name
  // gets a refusal and the link stays open but unproven, so CloseUnprovenPeers ends it if nothing
  // better follows.
  if (reply.KeyTicket != PresenceKeyProof(io->Guid())) {
    SysLog().LogByTime(NetFormat("[%s] Socket:%d presence key query failed: closed", io->Context().c_str(), io->Socket()));
    io->Close();
    return;
  }
  TCMDS2SLoginResult result;
  result.ClientName = reply.ClientName;
  TSvrNetIoHandler* older = reply.ClientName.empty() ? nullptr : FAgentMap->Read_UseRouter(reply.ClientName);
  if (reply.ClientName.empty()) {
    result.ret = false;
  } else if (older) {
    // The older connection goes, so the agent's next attempt succeeds.
    result.ret = false;
    // Only the older connection is closed here. Its closed event frees the name later on this same
    // queue, which is why the new connection cannot take the name at once.
    FIoMap->CloseIO(older->Guid());
    older->Release();
  } else {
    // Set before the answer is written: the agent may send commands as soon as it reads the
    // result, and one arriving on an unproven connection would close it.
    io->SetTrusty();
    io->SetIsValidated(true);
    // The larger frame limit is granted only after the proof; an agent's first table can be one
    // big packet.
    io->SetMaxFrameSize(kMaxAgentFrameSize);
    FAgentMap->Write_UpdateRouter(reply.ClientName, io->RemoteHost(), "", io, 0, 0);
    result.ret = true;
  }
  SysLog().LogByTime(NetFormat("[%s] Socket:%d presence agent %s login %s", io->Context().c_str(), io->Socket(),
                               LogText(reply.ClientName).c_str(), result.ret ? "accepted" : "refused"));
  result.ServerTime = NowLocal();
  auto* p = new TIMBinaryPacket();
  p->SetCmd(kPresenceCmdLoginResult);
  CMDS2SLoginResult2Stream(*p->Head(), result);
  WritePacketAndRelease(io, p);
}

void TIMPresenceServer::OnPresenceMapEvent(int64_t ParamA, int64_t ParamB) {
  try {
    switch (ParamA) {
      case kPresenceEventClosed:
        // Dropped without notices: the other domains learn it from the change count.
        FPresenceMap->Write_RemoveDevice(reinterpret_cast<TSvrNetIoHandler*>(ParamB)->Guid());
        // Raised once however many entries go. If others last heard 7, the next heartbeat says 8,
        // they see the difference and ask for a sync.
        ++FChangeSeq;
        break;
      case kPresenceEventCleanMem:
        FPresenceMap->Write_CleanMem();
        break;
      case kPresenceEventDomainPNF:
        DoDomainPresence(reinterpret_cast<TIMPacket*>(ParamB));
        break;
      case kPresenceEventDomainCheck:
        CheckDomainSvr();
        break;
      case kPresenceEventTimeOutCheck:
        FPresenceMap->Write_CheckTimeout();
        break;
      case kPresenceEventAgentRequests:
        DoAgentRequests();
        break;
      case kPresenceEventDomainHeartbeat:
        DoDomainHeartbeat(reinterpret_cast<TIMPacket*>(ParamB));
        break;
      case kPresenceEventDomainSyncRequest:
        DoDomainSyncRequest(reinterpret_cast<TIMPacket*>(ParamB));
        break;
      case kPresenceEventDomainSync:
        DoDomainSync(reinterpret_cast<TIMPacket*>(ParamB));
        break;
      case kPresenceEventSendDomainSync:
        SendDomainSync();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    SysLog().LogByTime(
        NetFormat("TIMPresenceServer.OnPresenceMapEvent %d Error: %s", static_cast<int>(ParamA), e.what()));
  }
  OnQueueDrop(ParamA, ParamB, true);
}

// Files an agent's whole table after login. Entries for which a newer time is already known are
// left alone, and their names go back in the answer.
void TIMPresenceServer::DoAgentPresenceInit(TIMBinaryPacket* Packet) {
  TSharedMemory& head = *Packet->Head();
  head.SetPosition(0);
  const std::string device = Packet->IO()->Guid();
  bool intact = true;
  int32_t n = StreamReadInteger(head, &intact);
  std::vector<std::string> newer;
  for (int32_t i = 0; i < n && intact; ++i) {
    std::string name = StreamReadString(head, &intact);
    TDateTime time = StreamReadDateTime(head, &intact);
    int32_t length = StreamReadInteger(head, &intact);
    // Damaged input ends the loop, but the entries before it stay filed and the answer is still
    // sent. It also means ReadRecordBytes cannot return null below.
    if (!intact || length < 0 || length > StreamRemaining(head)) break;
    TDateTime known = 0;
    if (FPresenceMap->Read_GetTime(name, known) && known > time) {
      newer.push_back(std::move(name));
      // The record has to be skipped by hand, or the next name would be read out of its bytes.
      head.Seek(length, SEEK_CUR);
      continue;
    }
    TSharedBuffer* record = ReadRecordBytes(head, length);
    FPresenceMap->Write_UpdatePresence(name, record, device, time);
    // Drops only the reference from creation; the table has taken its own.
    record->Release();
  }
  // Filed without notices: the other domains learn it from the change count.
  ++FChangeSeq;
  auto* p = new TIMBinaryPacket();
  p->SetCmd(kPresenceCmdInitAnswer);
  StreamWriteInteger(*p->Head(), static_cast<int32_t>(newer.size()));
  for (const std::string& name : newer) StreamWriteString(*p->Head(), name);
  WritePacketAndRelease(Packet->IO(), p);
}

void TIMPresenceServer::DoAgentPresenceUpdate(TIMBinaryPacket* Packet) {
  TSharedMemory& head = *Packet->Head();
  head.SetPosition(0);
  bool intact = true;
  std::string name = StreamReadString(head, &intact);
  TDateTime time = StreamReadDateTime(head, &intact);
  int32_t length = StreamReadInteger(head, &intact);
  if (!intact) return;
  TDateTime known = 0;
  // Only a strictly newer known time rejects the update. With 10:00:05 known, an update of
  // 10:00:03 is dropped and another of 10:00:05 is filed.
  if (FPresenceMap->Read_GetTime(name, known) && known > time) {
    SysLog().LogByTime("DoAgentPresenceUpdate  Exit !");
    return;
  }
  TSharedBuffer* record = ReadRecordBytes(head, length);
  if (!record) return;
  FPresenceMap->Write_UpdatePresence(name, record, Packet->IO()->Guid(), time);
  // Sent after filing and on the same queue thread, so notices leave in the order of the changes
  // and carry rising counts.
  SendDomainPNF(name, time, false, record);
  record->Release();
}

void TIMPresenceServer::DoAgentPresenceRemove(TIMBinaryPacket* Packet) {
  TSharedMemory& head = *Packet->Head();
  head.SetPosition(0);
  bool intact = true;
  std::string name = StreamReadString(head, &intact);
  TDateTime time = StreamReadDateTime(head, &intact);
  if (!intact) return;
  TDateTime known = 0;
  // A removal older than the filed presence is out of date: the user has been reported again
  // since.
  if (!FPresenceMap->Read_GetTime(name, known) || known > time) return;
  // Only the agent that filed the presence may remove it.
  if (FPresenceMap->Read_GetDevice(name) != Packet->IO()->Guid()) return;
  SendDomainPNF(name, time, true, nullptr);
  FPresenceMap->Write_RemovePresence(name);
}

void TIMPresenceServer::DoAgentGroupUpdate(TIMBinaryPacket* Packet) {
  TSharedMemory& head = *Packet->Head();
  head.SetPosition(0);
  bool intact = true;
  std::string name = StreamReadString(head, &intact);
  int32_t count = StreamReadInteger(head, &intact);
  std::vector<std::string> groups;
  // The count is not trusted alone: the loop also ends when the bytes run out, so a huge count
  // costs nothing.
  for (int32_t i = 0; i < count && intact && StreamRemaining(head) > 0; ++i) {
    std::string g = TrimGroupName(StreamReadString(head, &intact));
    if (!g.empty()) groups.push_back(std::move(g));
  }
  // Needs a filed presence, so an agent has to report the presence before the groups. Groups stay
  // on this server: they are neither announced to other domains nor counted in FChangeSeq.
  FPresenceMap->Write_UserUpdateGroup(name, groups);
}

void TIMPresenceServer::DoDomainPresence(TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  const std::string id = AsText(heads, "PSvrID");
  const std::string name = AsText(heads, "nm");
  if (!id.empty()) FDomainServerKeep->DomainUpdate(id);
  // Noted before any of the returns below, so a notice that is refused or has no name still
  // advances the count and does not look like a gap later.
  NoteDomainChange(id, heads);
  if (name.empty()) return;
  // Our own users' presence is ours to tell, never another domain's.
  if (NamesThisDomainUser(name)) {
    SysLog().LogByTime(NetFormat("TIMPresenceServer: DomainPNF from presence server %s naming %s, a user of this "
                                 "domain, refused",
                                 LogText(id).c_str(), LogText(name).c_str()));
    return;
  }
  if (HeadBoolean(heads, "ol")) {
    FPresenceMap->Write_RemovePresence(name);
    return;
  }
  if (!Pkt->HasContent()) return;
  std::string_view body = Pkt->GetContent()->View();
  auto* record = new TSharedBuffer(static_cast<int32_t>(body.size()));
  if (!body.empty()) std::memcpy(record->GetDataBuffer(), body.data(), body.size());
  // The sending server's id is filed as the device, which is how its records are found when it
  // goes silent or its sync no longer lists them.
  FPresenceMap->Write_UpdatePresence(name, record, id, HeadNumber(heads, "PTM"));
  record->Release();
}

void TIMPresenceServer::CheckDomainSvr() {
  FDomainServerKeep->DomainCheck();
  TIMPacketRef pkt(new TIMPacket());
  pkt->SetCmd("DomainPRSSvrHEAT");
  pkt->GetHeads()["PSvrID"] = FServerGuid;
  // The heartbeat reports the count without raising it, so receivers expect it to equal the last
  // one they heard.
  pkt->GetHeads()["seq"] = FChangeSeq;
  SendToGroup(kPresenceServerGroup, pkt.get());
}

// ---- keeping other domains up to date (presence queue thread) ----

TIMPresenceServer::TDomainSync* TIMPresenceServer::DomainSync(const std::string& Id) {
  auto it = FDomainSync.find(Id);
  if (it != FDomainSync.end()) return it->second.get();
  // Ids come out of packets, so the number of states kept is bounded. Past the bound callers get
  // null and skip the sync logic, though notices are still filed.
  if (FDomainSync.size() >= kMaxTrackedDomainServers) {
    SysLog().LogByTime(NetFormat("TIMPresenceServer: limit kMaxTrackedDomainServers (%zu) reached, changes of "
                                 "presence server %s not followed",
                                 kMaxTrackedDomainServers, Id.c_str()));
    return nullptr;
  }
  auto& state = FDomainSync[Id];
  // A new state starts with Missing set, so a server heard for the first time is asked for its
  // full list.
  state = std::make_unique<TDomainSync>();
  return state.get();
}

void TIMPresenceServer::NoteDomainChange(const std::string& Id, const TJson& Heads) {
  std::optional<uint64_t> seq = HeadCount(Heads, "seq");
  if (!seq || Id.empty()) return;  // a server that does not count its changes
  TDomainSync* sync = DomainSync(Id);
  if (!sync) return;
  // With 7 as the last count, 8 follows on, while 10 means changes were lost and sets Missing.
  // Missing is never cleared here; only a complete sync does that.
  if (!sync->Known || *seq != sync->LastSeq + 1) sync->Missing = true;
  sync->Known = true;
  sync->LastSeq = *seq;
}

void TIMPresenceServer::DoDomainHeartbeat(TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  const std::string id = AsText(heads, "PSvrID");
  if (id.empty()) return;
  FDomainServerKeep->DomainUpdate(id);
  std::optional<uint64_t> seq = HeadCount(heads, "seq");
  if (!seq) return;
  TDomainSync* sync = DomainSync(id);
  if (!sync) return;
  // Equality is expected here, not one more as for a notice. A difference means a notice was lost
  // or a change was made without one.
  if (!sync->Known || sync->LastSeq != *seq) sync->Missing = true;
  sync->Known = true;
  sync->LastSeq = *seq;
  // While Missing stays set every heartbeat asks again, so a lost request or an unfinished sync is
  // made good without a timer of its own.
  if (!sync->Missing) return;
  TIMPacketRef ask(new TIMPacket());
  ask->SetCmd("DomainPSyncReq");
  ask->GetHeads()["PSvrID"] = FServerGuid;
  // The request goes to the whole group, and this head tells the other servers to ignore it.
  ask->GetHeads()["to"] = id;
  SendToGroup(kPresenceServerGroup, ask.get());
}

void TIMPresenceServer::DoDomainSyncRequest(TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  const std::string asker = AsText(heads, "PSvrID");
  if (asker.empty() || AsText(heads, "to") != FServerGuid) return;
  // Each asker is listed once. One that no longer fits is left out and asks again at the server's
  // next heartbeat.
  if (std::find(FSyncAskers.begin(), FSyncAskers.end(), asker) == FSyncAskers.end() &&
      FSyncAskers.size() < kMaxTrackedDomainServers)
    FSyncAskers.push_back(asker);
  // One answer serves every request that arrives before it is built.
  if (FSyncQueued) return;
  FSyncQueued = true;
  FPresenceMapUpdateQueue->PostQueueData(kPresenceEventSendDomainSync, 0);
}

void TIMPresenceServer::SendDomainSync() {
  // Cleared first, so that a request arriving from now on posts a new event, even when this one
  // returns early.
  FSyncQueued = false;
  std::vector<std::string> askers;
  askers.swap(FSyncAskers);
  // The askers ask again at the next heartbeat while the router link is down.
  if (askers.empty() || !FRouterDevice || !FRouterDevice->IsReady()) return;
  // This server's own presences are the ones its agents filed.
  std::unordered_set<std::string> agents;
  TNetIOArray all = FIoMap->Read_AllIO();
  // Entries from other domains carry a server id as device, not a connection Guid, so this set
  // keeps them out of the sync.
  for (TSvrNetIoHandler* io : all) agents.insert(io->Guid());
  ReleaseNetIoArray(all);
  uint64_t part = 0;
  size_t listed = 0;
  TIMPacketRef pkt;
  // Closes the current part and sends it. The parts are numbered from 0, and FChangeSeq cannot
  // move between them because this thread is the only one that raises it.
  auto send = [&](bool last) {
    TJson& heads = pkt->GetHeads();
    heads["PSvrID"] = FServerGuid;
    heads["dm"] = ThisDomainID();
    heads["seq"] = FChangeSeq;
    heads["to"] = StringsToSuperArray(askers);
    heads["part"] = part++;
    heads["last"] = last;
    pkt->CompressContent(kCompressFromBytes);
    SendToGroup(kPresenceServerGroup, pkt.get());
    // Emptied so that the next record starts a new packet; it also tells the code after the walk
    // whether a part is still open.
    pkt = TIMPacketRef();
  };
  FPresenceMap->Read_Walk([&](const TPresenceItem& item) {
    if (!item.Prensence || agents.count(item.Device) == 0) return;
    if (!pkt) {
      pkt = TIMPacketRef(new TIMPacket());
      pkt->SetCmd("DomainPSync");
    }
    TSharedMemory& body = *pkt->GetContent();
    // Name, time, length, bytes: DoDomainSync reads them in the same order, so both must change
    // together.
    StreamWriteString(body, item.Name);
    StreamWriteDateTime(body, item.Time);
    StreamWriteInteger(body, item.Prensence->BufferLen());
    body.Write(item.Prensence->GetDataBuffer(), static_cast<size_t>(item.Prensence->BufferLen()));
    ++listed;
    // Checked after writing, so a record is never split and a part may pass the size by up to one
    // record.
    if (static_cast<size_t>(body.Size()) >= kSyncPartBytes) send(false);
  });
  // No part is open when nothing was listed or when the last record just closed one. An empty part
  // still has to go out, because only its "last" head lets the receivers finish the sync.
  if (!pkt) {
    pkt = TIMPacketRef(new TIMPacket());
    pkt->SetCmd("DomainPSync");
  }
  send(true);
  SysLog().LogByTime(NetFormat("TIMPresenceServer: %zu live presences sent in %llu parts to %zu presence servers",
                               listed, static_cast<unsigned long long>(part), askers.size()));
}

void TIMPresenceServer::DoDomainSync(TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  const std::string id = AsText(heads, "PSvrID");
  // Leaves out this server's own group messages.
  if (id.empty() || id == FServerGuid) return;
  std::vector<std::string> to;
  if (auto it = heads.find("to"); it != heads.end()) superArrayToStrings(*it, to);
  if (std::find(to.begin(), to.end(), FServerGuid) == to.end()) return;
  // Without a "dm" head the domain is -1; the sync is still taken, but at the end only entries
  // filed under the sender's id can be dropped.
  const int64_t domain = AsInteger(heads, "dm", -1);
  if (domain >= 0 && domain == ThisDomainID()) {
    SysLog().LogByTime(NetFormat("TIMPresenceServer: DomainPSync from presence server %s for this domain (%lld) "
                                 "refused",
                                 LogText(id).c_str(), static_cast<long long>(domain)));
    return;
  }
  FDomainServerKeep->DomainUpdate(id);
  TDomainSync* sync = DomainSync(id);
  if (!sync) return;
  const std::optional<uint64_t> part = HeadCount(heads, "part");
  // Part 0 starts over even in the middle of another sync. Whatever is filed from now on, by the
  // parts or by notices between them, gets a serial above Mark and survives the final clean-up.
  if (part && *part == 0) {
    sync->Receiving = true;
    sync->NextPart = 0;
    sync->Mark = FPresenceMap->Write_LastSerial();
  }
  // A part missing on the way: this sync is incomplete, the next heartbeat asks again.
  if (!part || !sync->Receiving || *part != sync->NextPart) {
    sync->Receiving = false;
    return;
  }
  ++sync->NextPart;
  size_t refused = 0;
  if (Pkt->HasContent()) {
    TSharedMemory& body = *Pkt->GetContent();
    body.SetPosition(0);
    bool intact = true;
    while (intact && StreamRemaining(body) > 0) {
      std::string name = StreamReadString(body, &intact);
      TDateTime time = StreamReadDateTime(body, &intact);
      int32_t length = StreamReadInteger(body, &intact);
      if (!intact) break;
      TSharedBuffer* record = ReadRecordBytes(body, length);
      if (!record) break;
      // A sync may not overwrite presences of this domain's own users, the same rule as for single
      // notices.
      if (name.empty() || NamesThisDomainUser(name))
        ++refused;
      else
        FPresenceMap->Write_UpdatePresence(name, record, id, time);
      record->Release();
    }
  }
  if (refused)
    SysLog().LogByTime(NetFormat("TIMPresenceServer: DomainPSync from presence server %s: %zu entries naming users of "
                                 "this domain (or nobody) refused",
                                 LogText(id).c_str(), refused));
  if (!HeadBoolean(heads, "last")) return;
  // What the sender no longer lists is gone: its own records and its domain's users' filed before.
  const uint64_t mark = sync->Mark;
  const size_t dropped = FPresenceMap->Write_RemoveIf([&](const TPresenceItem& item) {
    // With Mark 500, a user listed in this sync was filed again as 501 or later and stays; one
    // last filed as 480 was not listed and can go.
    if (item.Serial > mark) return false;
    if (item.Device == id) return true;
    // A restarted server has a new id, so its earlier records carry a device that no longer
    // matches. Comparing the user's domain finds those as well.
    int32_t d = -1;
    IsThisDomainStrUser(item.Name, d);
    return domain >= 0 && d == domain;
  });
  sync->Receiving = false;
  // The only place that clears Missing: every part has come in order and the stale entries are
  // gone.
  sync->Missing = false;
  if (const std::optional<uint64_t> seq = HeadCount(heads, "seq")) {
    sync->Known = true;
    // Taking over the sender's count lets its next notice, one higher, follow on without being
    // seen as a gap.
    sync->LastSeq = *seq;
  }
  SysLog().LogByTime(NetFormat("TIMPresenceServer: presence of server %s (domain %lld) brought up to date, %zu "
                               "records dropped",
                               id.c_str(), static_cast<long long>(domain), dropped));
}

// ---- router side (the device's engine thread) ----

void TIMPresenceServer::SendToGroup(std::string_view Group, TIMPacket* Pkt) {
  // Nothing goes out while the router link is down; a log line per change would flood the log.
  if (!FRouterDevice || !FRouterDevice->IsReady()) return;
  FRouterDevice->SendPacketGroup(Pkt, std::string(Group));
}

void TIMPresenceServer::SendDomainPNF(const std::string& Name, TDateTime Time, bool Offline, TSharedBuffer* Record) {
  // Counted also when it cannot go out: the other domains then see the gap.
  ++FChangeSeq;
  // Checked before the packet is built, so a server without a router link spends nothing on it.
  if (!FRouterDevice || !FRouterDevice->IsReady()) return;
  TIMPacketRef pkt(new TIMPacket());
  pkt->SetCmd("DomainPNF");
  TJson& heads = pkt->GetHeads();
  heads["nm"] = Name;
  heads["PSvrID"] = FServerGuid;
  heads["PTM"] = Time;
  heads["ol"] = Offline;
  heads["seq"] = FChangeSeq;
  if (!Offline && Record && Record->BufferLen() > 0)
    pkt->GetContent()->Write(Record->GetDataBuffer(), static_cast<size_t>(Record->BufferLen()));
  SendToGroup(kPresenceServerGroup, pkt.get());
}

void TIMPresenceServer::OnRouterMessage(const std::string& From, TSharedMemory* Content, int32_t ContentType) {
  TIMPacketRef pkt = RouterMessagePacket(From, Content, ContentType, kPresenceServerContext);
  if (!pkt) return;
  try {
    // There is no connection to pass for a router message, so handlers registered on this
    // dispatcher must not use their first argument.
    FTextPacketDisptachor->PacketDispatch(nullptr, pkt.get());
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("TIMPresenceServer.OnRouterMessage %s Error: %s", pkt->GetCmd().c_str(), e.what()));
  }
}

// Without groups the asked names are used as they came. Otherwise the groups' members are added
// once each: names a, b and a group of b, c give a, b, c.
std::vector<std::string> TIMPresenceServer::StatesRequestList(const std::vector<std::string>& Bodies,
                                                              const std::vector<std::string>& Groups) const {
  if (Groups.empty()) return Bodies;
  std::vector<std::string> list;
  // One group alone needs no search for repeats, so its members are returned directly.
  if (Bodies.empty() && Groups.size() == 1) {
    FPresenceMap->Read_GetGroupUsers(Groups.front(), list);
    return list;
  }
  list = Bodies;
  for (const std::string& g : Groups) {
    std::vector<std::string> members;
    FPresenceMap->Read_GetGroupUsers(g, members);
    for (std::string& m : members)
      if (std::find(list.begin(), list.end(), m) == list.end()) list.push_back(std::move(m));
  }
  return list;
}

// Joins the records of the named users one after another, with nothing added between them. Users
// without a presence are simply absent, and if none has one the answer carries no content. The
// caller owns the returned packet.
TIMPacket* TIMPresenceServer::BuildStatesResponse(const std::vector<std::string>& Names, const TJson* Session) const {
  auto* pkt = new TIMPacket();
  pkt->SetCmd("States-Response");
  if (Session) SetSession(pkt->GetHeads(), Session);
  TSharedMemory* body = nullptr;
  for (const std::string& name : Names) {
    TSharedBuffer* record = FPresenceMap->Read_UsePresence(name);
    if (!record) continue;
    if (!body) body = new TSharedMemory();
    body->Write(record->GetDataBuffer(), static_cast<size_t>(record->BufferLen()));
    record->Release();
  }
  if (body) {
    body->SetPosition(0);
    pkt->SetContent(body);
    pkt->CompressContent(kCompressFromBytes);
  }
  return pkt;
}

void TIMPresenceServer::OnStatesRequest(TIMPacket* Pkt) {
  // The content is unpacked first, because the strings below are read straight from it.
  if (!Pkt->CompressCheckWhenRead() || !Pkt->HasContent()) return;
  TSharedMemory& body = *Pkt->GetContent();
  body.SetPosition(0);
  std::string user = StreamReadString(body);
  TStringArray bodies = StreamReadStringArray(body);
  TStringArray groups = StreamReadStringArray(body);
  if (user.empty() || !FRouterDevice) return;
  // A user asks only for itself: the answer goes to the asker, so naming another would send
  // that user answers nobody asked for.
  if (IsUserBodyName(Pkt->GetFrom()) && user != Pkt->GetFrom()) {
    SysLog().LogByTime(NetFormat("TIMPresenceServer: States-Request from %s naming %s as the asker refused",
                                 LogText(Pkt->GetFrom()).c_str(), LogText(user).c_str()));
    return;
  }
  TIMPacketRef answer(BuildStatesResponse(StatesRequestList(bodies, groups), nullptr));
  FRouterDevice->SendPacket(answer.get(), user);
}

void TIMPresenceServer::OnStatesRequestA(TIMPacket* Pkt) {
  if (!FRouterDevice) return;
  const TJson& heads = Pkt->GetHeads();
  std::vector<std::string> names;
  auto it = heads.find("bodys");
  if (it != heads.end()) superArrayToStrings(*it, names);
  TJson session;
  auto s = heads.find("Request-Session");
  if (s != heads.end()) session = *s;
  // The asker's session value is sent back unchanged so it can match the answer to its request;
  // here the answer goes to the packet's sender, not to a name given inside it.
  TIMPacketRef answer(BuildStatesResponse(names, s != heads.end() ? &session : nullptr));
  FRouterDevice->SendPacket(answer.get(), Pkt->GetFrom());
}

void TIMPresenceServer::QueueDomainPacket(TIMPacket* Pkt, int64_t Event) {
  // Only another domain's presence server speaks these.
  if (Pkt->GetFrom() != kPresenceServerDeviceName) {
    SysLog().LogByTime(NetFormat("TIMPresenceServer: %s from %s refused", Pkt->GetCmd().c_str(), LogText(Pkt->GetFrom()).c_str()));
    return;
  }
  // Unpacked before queueing, so the queue handlers can read the content directly, and a packet
  // that fails here never reaches them.
  if (!Pkt->CompressCheckWhenRead()) return;
  // Keeps the packet alive after the router callback returns; OnQueueDrop releases it once the
  // event is handled or dropped.
  Pkt->AddRef();
  FPresenceMapUpdateQueue->PostQueueData(Event, reinterpret_cast<int64_t>(Pkt));
}

// ---- timer ----

void TIMPresenceServer::StartTimer() {
  // A second call while the thread exists does nothing, so there is one timer thread at most.
  if (FTimerThread.joinable()) return;
  FTimerThread = std::thread([this] {
    int64_t counter = 0;
    std::unique_lock<std::mutex> l(FTimerLock);
    while (!FTimerStopped) {
      // Wakes early only when FTimerStopped is set, so stopping need not wait out the interval and
      // a spurious wake-up does no work.
      if (FStopTimerEvent.wait_for(l, std::chrono::milliseconds(kTimerIntervalMs), [this] { return FTimerStopped; }))
        break;
      // The lock is not held during the work, so StopTimer can set its flag at once; it then waits
      // in join for this round to end.
      l.unlock();
      try {
        FIOMapUpdateQueue->PostQueueData(kIOEventTimer, 0);
        FPresenceMapUpdateQueue->PostQueueData(kPresenceEventCleanMem, 0);
        TIMPacketRef pkt(new TIMPacket());
        pkt->SetCmd("SystemEmployeeOnlineCountUpdate");
        // Reading the count from this thread is allowed because it is a single atomic; changes to
        // the table are only posted to the queue.
        pkt->GetHeads()["count"] = FPresenceMap->Read_GetPresenceCount();
        SendToGroup(kDomainMainServerGroup, pkt.get());
        // The counter moves by kTimerCounterStep a round, so the two periods below are counted in
        // those units and are hit only at multiples of the step.
        counter += kTimerCounterStep;
        if (counter % kDomainCheckEvery == 0) FPresenceMapUpdateQueue->PostQueueData(kPresenceEventDomainCheck, 0);
        if (counter % kPresenceTimeOutCheckEvery == 0)
          FPresenceMapUpdateQueue->PostQueueData(kPresenceEventTimeOutCheck, 0);
      } catch (const std::exception& e) {
        SysLog().LogByTime(NetFormat("TIMPresenceServer timer Error: %s", e.what()));
      }
      // Taken again before the loop condition reads FTimerStopped, which is guarded by this lock.
      l.lock();
    }
  });
}

void TIMPresenceServer::StopTimer() {
  {
    std::lock_guard<std::mutex> g(FTimerLock);
    // Set under the lock so that the change cannot fall between the timer's check and its wait,
    // where the notification would be lost. The flag is not reset, so the timer cannot be started
    // again.
    FTimerStopped = true;
  }
  FStopTimerEvent.notify_all();
  if (FTimerThread.joinable()) FTimerThread.join();
}
