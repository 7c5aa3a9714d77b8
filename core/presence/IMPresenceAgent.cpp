/*
 * Keeps a local presence map and mirrors its changes to the presence server over one connection.
 * Public calls only post events; the queue's handler applies them to the map and appends frames to
 * a send batch, so the map, the batch and FLoginConnection are worked on there. A connection first
 * answers the key query, and after a good login result the whole map goes out as one init,
 * followed by single changes. When the connection is freed, the agent connects again. Network
 * callbacks reach the agent through TLife, which outlives it.
 */
#include "core/presence/IMPresenceAgent.h"

#include <unistd.h>

#include <cstring>
#include <exception>

#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/packet/IMServerBinaryPacketIO.h"
#include "runtime/net/NetFun.h"
#include "runtime/packet/NetParser.h"
#include "runtime/base/SysLog.h"

namespace {

// ParamA of a queue entry; it decides what ParamB is. Events 2 and 3 carry a connection with one
// reference, 4 to 6 a heap object owned by the entry, and 7 carries nothing. A new event that owns
// something also needs a case in OnPresenceMapDrop.
enum TAgentQueueEvent : int64_t {
  kEventClosed = 2,
  kEventLogin = 3,
  kEventPresence = 4,
  kEventRemove = 5,
  kEventGroups = 6,
  kEventTimer = 7,
};

}  // namespace

// Shared by the agent and its network callbacks, which may still fire after the agent is gone;
// Owner is null from then on. The lock is recursive because one handler can run inside another on
// the same thread: a failed Open in OnServerConnect runs the free handler, which enters WithOwner
// again.
struct TIMPresenceAgent::TLife {
  std::recursive_mutex Lock;
  TIMPresenceAgent* Owner = nullptr;
};

struct TIMPresenceAgent::TBodyPresence {
  std::string name;
  std::string Device;
  TSharedBuffer* Presence = nullptr;  // a private copy of the record
  ~TBodyPresence() { TSharedBuffer::Release(Presence); }
};

struct TIMPresenceAgent::TBodyGroupUpdate {
  std::string name;
  std::vector<std::string> Groups;
};

namespace {

// Runs f with the owner unless it has stopped; handlers of one agent run one at a time.
template <typename TLifePtr, typename F>
void WithOwner(const TLifePtr& life, F&& f) {
  // Held for the whole of f, so the destructor, which takes the same lock to clear Owner, waits
  // for a running handler to finish.
  std::lock_guard<std::recursive_mutex> g(life->Lock);
  if (life->Owner) f(life->Owner);
}

}  // namespace

TIMPresenceAgent::TIMPresenceAgent(TSvrCompletionPortEngine* AEventEngine)
    : FEventEngine(AEventEngine),
      FPresenceMap(std::make_unique<TIMPresenceMap>()),
      FPacketDisptachor(std::make_unique<TBinaryPacketDisptachor>()),
      FLife(std::make_shared<TLife>()) {
  FLife->Owner = this;
  // The first callback acts on an entry; the second only releases what the entry carries.
  FPresenceMapUpdateQueue = std::make_unique<TSysQueue>(
      [this](TSysQueue*, int64_t a, int64_t b) { OnPresenceMapEvent(a, b); },
      [](TSysQueue*, int64_t a, int64_t b) { OnPresenceMapDrop(a, b); });
  FPacketDisptachor->RegisterProcess(kPresenceCmdKeyQuery,
                                     [this](TIMBinaryPacketIO* s, TIMBinaryPacket* p) { OnKeyQuery(s, p); });
  FPacketDisptachor->RegisterProcess(kPresenceCmdLoginResult,
                                     [this](TIMBinaryPacketIO* s, TIMBinaryPacket* p) { OnLoginResult(s, p); });
}

// The order matters. The timer stops first because its thread posts to the queue; clearing Owner
// then keeps network handlers out, so nothing reconnects or posts while the connector and the
// connection are taken down. The queue goes before the batch and FLoginConnection, which its
// handler uses.
TIMPresenceAgent::~TIMPresenceAgent() {
  StopTimer();
  {
    std::lock_guard<std::recursive_mutex> g(FLife->Lock);
    FLife->Owner = nullptr;
  }
  FConnector.reset();
  TIMBinaryPacketIO* io = nullptr;
  {
    std::lock_guard<std::mutex> g(FConnLock);
    std::swap(io, FServerConnection);
  }
  if (io) {
    // Its close handler will not run any more: drop the reference event 2 would have dropped.
    io->Close();
    io->Release();
  }
  FPresenceMapUpdateQueue.reset();
  DropSendBatch();
  if (FLoginConnection) FLoginConnection->Release();
  FLoginConnection = nullptr;
}

void TIMPresenceAgent::Run() {
  StartTimer();
  if (!FConnector) FConnector = std::make_unique<TSvrNetConnector>();
  Connect();
}

// The callback captures life instead of this, since the attempt may complete after the agent has
// been destroyed.
void TIMPresenceAgent::Connect() {
  if (!FConnector) return;
  std::shared_ptr<TLife> life = FLife;
  FConnector->Connect(
      FPresenceServerHost, FPresenceServerPort,
      [life](void*, int S, TNetSocketType, const std::string&) {
        bool taken = false;
        TIMBinaryPacketIO* io = nullptr;
        WithOwner(life, [&](TIMPresenceAgent* a) {
          taken = true;
          io = a->OnServerConnect(S);
        });
        // The agent has stopped, so nobody else will take over the new socket. A negative S means
        // there is no socket to close.
        if (!taken && S >= 0) ::close(S);
        // Reading starts outside the owner's lock: packet handlers take it under the read lock.
        if (io) {
          io->ReadPacket();
          // Gives back the extra reference that OnServerConnect took for this callback.
          io->Release();
        }
      },
      FContext, kReconnectRetryMs, 0);
}

// Returns the opened connection with a reference for the caller, or null when there is no socket
// or Open fails. On success three references are accounted for: the connection's own, the one for
// FServerConnection, and the caller's, which keeps the object alive until reading has started.
TIMBinaryPacketIO* TIMPresenceAgent::OnServerConnect(int S) {
  if (S < 0) return nullptr;
  std::shared_ptr<TLife> life = FLife;
  auto* io = new TIMBinaryPacketIO(FEventEngine, S, false, FContext);
  // The handlers are set before Open, because a failing Open already relies on the free handler.
  io->SetOnIMBinaryPacket([life](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
    WithOwner(life, [&](TIMPresenceAgent* a) { a->OnServerPacket(s, p); });
  });
  io->SetOnClose([life](TSvrNetIoHandler* s) { WithOwner(life, [&](TIMPresenceAgent* a) { a->OnServerClose(s); }); });
  io->SetOnFree([life](TSvrNetIoHandler* s) { WithOwner(life, [&](TIMPresenceAgent* a) { a->OnServerFree(s); }); });
  io->SetOnKeepAlive(
      [life](TSvrNetIoHandler* s) { WithOwner(life, [&](TIMPresenceAgent* a) { a->OnServerKeepAlive(s); }); });
  // The presence server may send packets of any size.
  io->SetTrusty();
  // A failed Open releases the object, and its free handler starts the next attempt.
  if (!io->Open()) {
    io->Release();
    return nullptr;
  }
  // The first reference is the connection's own (dropped when it closes); this one keeps it for
  // FServerConnection and queue event 2.
  io->AddRef();
  TIMBinaryPacketIO* old = nullptr;
  {
    std::lock_guard<std::mutex> g(FConnLock);
    old = FServerConnection;
    FServerConnection = io;
  }
  // Close is called outside FConnLock, because OnServerClose takes that lock and the mutex is not
  // recursive.
  if (old) old->Close();
  io->AddRef();
  return io;
}

void TIMPresenceAgent::OnServerPacket(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  // The handlers parse from the current position, so both parts are rewound first.
  Packet->Head()->SetPosition(0);
  Packet->Content()->SetPosition(0);
  try {
    FPacketDisptachor->PacketDispatch(Sender, Packet);
  } catch (const std::exception& e) {
    SysLog().LogByTime(
        NetFormat("[%s] TIMPresenceAgent.OnServerPacket Cmd:%d Error: %s", FContext.c_str(), Packet->Cmd(), e.what()));
  }
  // Reading goes one packet at a time: the next is requested only after this one is handled, and
  // also after a handler has thrown, so a malformed packet does not stop the link.
  Sender->ReadPacket();
}

void TIMPresenceAgent::OnKeyQuery(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  TCMDS2SKeyQuery query = Stream2CMDS2SKeyQuery(*Packet->Head());
  TCMDS2SKeyQueryReply reply;
  // The proof is computed from the key the server just sent, so a reply fits only the query it
  // answers.
  reply.KeyTicket = PresenceKeyProof(query.Key);
  reply.ClientName = FDeviceName;
  auto* p = new TIMBinaryPacket();
  p->SetCmd(kPresenceCmdKeyQueryReply);
  CMDS2SKeyQueryReply2Stream(*p->Head(), reply);
  WritePacketAndRelease(Sender, p);
  SysLog().LogByTime(NetFormat("IMPresenceAgent Socket:%d,REV CMDS2SKeyQuery AND TO SEND CMDS2SKeyQueryReply ",
                               Sender->Socket()));
}

void TIMPresenceAgent::OnLoginResult(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) {
  TCMDS2SLoginResult result = Stream2CMDS2SLoginResult(*Packet->Head());
  if (!result.ret) {
    // The connector starts again once this connection is freed.
    Sender->Close();
    return;
  }
  // Local time minus server time. With 12:00:05 here and 12:00:00 at the server the difference is
  // 5 seconds, and GetServerTime subtracts it again, so map entries are stamped in the server's
  // clock.
  FDateTimeDiff.store(NowLocal() - result.ServerTime);
  Sender->SetKeepAliveTime(kKeepAliveMs);
  Sender->SetKeepAlive(true);
  // This reference travels with event 3 and is dropped by OnPresenceMapDrop. It is taken before
  // posting, since the queue may handle the event at once.
  Sender->AddRef();
  SysLog().LogByTime(NetFormat("IMPresenceAgent Socket:%d,REV CMDS2SLoginResult", Sender->Socket()));
  FPresenceMapUpdateQueue->PostQueueData(kEventLogin, reinterpret_cast<int64_t>(Sender));
}

void TIMPresenceAgent::OnServerKeepAlive(TSvrNetIoHandler* Sender) {
  WriteEmptyPacket(static_cast<TIMBinaryPacketIO*>(Sender), kPresenceCmdKeepAlive);
}

void TIMPresenceAgent::OnServerClose(TSvrNetIoHandler* Sender) {
  // Cleared at once, ahead of the queue; event 2 sets it again if another connection is logged in
  // by then.
  FCanIO.store(false);
  TIMBinaryPacketIO* mine = nullptr;
  {
    std::lock_guard<std::mutex> g(FConnLock);
    // Whoever swaps the pointer out under the lock, this handler or the destructor, takes over its
    // reference, so it is released only once.
    if (FServerConnection == Sender) std::swap(mine, FServerConnection);
  }
  if (!mine) return;
  // The reference taken at set-up travels with event 2.
  FPresenceMapUpdateQueue->PostQueueData(kEventClosed, reinterpret_cast<int64_t>(mine));
}

// Reconnecting waits for the free and not for the close. Once the agent has stopped, WithOwner no
// longer calls this, which ends the cycle.
void TIMPresenceAgent::OnServerFree(TSvrNetIoHandler*) {
  SysLog().LogByTime(NetFormat("[%s] presence server link freed, reconnecting to %s:%d", FContext.c_str(),
                               FPresenceServerHost.c_str(), FPresenceServerPort));
  Connect();
}

// ---- changes ----

void TIMPresenceAgent::Presence(const std::string& name, const std::string& Device, TSharedMemory* Record) {
  // A null Record counts as an empty one.
  Presence(name, Device, Record ? Record->View() : std::string_view());
}

// The record is copied, so the caller may reuse its buffer as soon as this returns.
void TIMPresenceAgent::Presence(const std::string& name, const std::string& Device, std::string_view Record) {
  auto* body = new TBodyPresence;
  body->name = name;
  body->Device = Device;
  body->Presence = new TSharedBuffer(static_cast<int32_t>(Record.size()));
  if (!Record.empty()) std::memcpy(body->Presence->GetDataBuffer(), Record.data(), Record.size());
  // Counted before it is posted. The other way round, the queue could subtract first and get 0
  // instead of 1, and the batch would then miss its flush at the end of the run.
  FPendingChanges.fetch_add(1);
  FPresenceMapUpdateQueue->PostQueueData(kEventPresence, reinterpret_cast<int64_t>(body));
}

void TIMPresenceAgent::GroupUpdate(const std::string& name, const std::vector<std::string>& Groups) {
  auto* body = new TBodyGroupUpdate{name, Groups};
  FPendingChanges.fetch_add(1);
  FPresenceMapUpdateQueue->PostQueueData(kEventGroups, reinterpret_cast<int64_t>(body));
}

void TIMPresenceAgent::Remove(const std::string& name) {
  FPendingChanges.fetch_add(1);
  FPresenceMapUpdateQueue->PostQueueData(kEventRemove, reinterpret_cast<int64_t>(new TStringObject(name)));
}

TDateTime TIMPresenceAgent::GetServerTime() const { return NowLocal() - FDateTimeDiff.load(); }

// ---- queue thread ----

template <typename F>
void TIMPresenceAgent::AppendFrame(TIMBinaryPacketIO* IO, int32_t Cmd, F&& WriteHead) {
  // A batch belongs to one connection, so frames for another one are flushed before the first new
  // frame is added.
  if (FBatchConnection != IO) {
    FlushSendBatch();
    FBatchConnection = IO;
  }
  if (!FSendBatch) FSendBatch = new TSharedMemory();
  TSharedMemory& batch = *FSendBatch;
  const int64_t start = batch.Size();
  // Leaves room for the header, whose length field is known only after WriteHead has run. If the
  // batch held 100 bytes and WriteHead adds 40, head comes out as 40 and the header is filled in
  // at offset 100.
  batch.SetPosition(start + kBinaryFrameHeaderSize);
  WriteHead(batch);
  const int64_t head = batch.Size() - start - kBinaryFrameHeaderSize;
  EncodeBinaryFrameHeader({Cmd, static_cast<int32_t>(head), 0}, batch.Memory() + start);
  batch.SetPosition(batch.Size());
}

void TIMPresenceAgent::FlushSendBatch() {
  TSharedMemory* batch = FSendBatch;
  FSendBatch = nullptr;
  if (!batch) return;
  // Frames go out only while their connection is still the logged-in one; otherwise they are
  // discarded, not sent to its successor.
  if (FBatchConnection && FBatchConnection == FLoginConnection && batch->Size() > 0) {
    batch->SetPosition(0);
    FBatchConnection->WriteMem(batch);
  }
  batch->Release();
}

// Also forgets the connection. FBatchConnection holds no reference, so it must not outlast the
// object it points to.
void TIMPresenceAgent::DropSendBatch() {
  TSharedMemory::Release(FSendBatch);
  FSendBatch = nullptr;
  FBatchConnection = nullptr;
}

// Releases what an entry carries, according to its event number. OnPresenceMapEvent ends with this
// call too, so its cases must not release ParamB themselves.
void TIMPresenceAgent::OnPresenceMapDrop(int64_t ParamA, int64_t ParamB) {
  switch (ParamA) {
    case kEventClosed:
    case kEventLogin:
      reinterpret_cast<TIMBinaryPacketIO*>(ParamB)->Release();
      break;
    case kEventPresence:
      delete reinterpret_cast<TBodyPresence*>(ParamB);
      break;
    case kEventRemove:
      delete reinterpret_cast<TStringObject*>(ParamB);
      break;
    case kEventGroups:
      delete reinterpret_cast<TBodyGroupUpdate*>(ParamB);
      break;
    default:
      break;
  }
}

void TIMPresenceAgent::OnPresenceMapEvent(int64_t ParamA, int64_t ParamB) {
  try {
    switch (ParamA) {
      case kEventClosed: {
        auto* io = reinterpret_cast<TIMBinaryPacketIO*>(ParamB);
        // The closed connection may never have logged in, or a newer one may have taken its place;
        // in both cases FLoginConnection stays as it is.
        if (FLoginConnection == io) {
          DropSendBatch();
          FLoginConnection->Release();
          FLoginConnection = nullptr;
        }
        FCanIO.store(FLoginConnection != nullptr);
        break;
      }
      case kEventLogin: {
        auto* io = reinterpret_cast<TIMBinaryPacketIO*>(ParamB);
        // The connection can close before its login is handled. Event 2 may then be past already,
        // and nothing later would clear FLoginConnection again.
        if (!io->IsClosed() && !io->isClosing()) {
          // Whatever was batched for an earlier connection is in the init as well.
          DropSendBatch();
          // The init is written before FLoginConnection is set, so change frames, which need that
          // field, come after it.
          DoPresenceInit(io);
          // The login's reference now belongs to FLoginConnection.
          if (FLoginConnection) FLoginConnection->Release();
          // FLoginConnection needs a reference of its own, because the event's is released at the
          // end of this handler.
          io->AddRef();
          FLoginConnection = io;
          FCanIO.store(true);
        }
        break;
      }
      case kEventPresence:
        DoPresenceUpdate(reinterpret_cast<TBodyPresence*>(ParamB));
        break;
      case kEventRemove:
        DoPresenceRemove(reinterpret_cast<TStringObject*>(ParamB)->Str);
        break;
      case kEventGroups:
        DoGroupUpdate(reinterpret_cast<TBodyGroupUpdate*>(ParamB));
        break;
      case kEventTimer:
        // Sends what is still waiting, such as a batch whose run of changes has not ended.
        FlushSendBatch();
        FPresenceMap->Write_CleanMem();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] TIMPresenceAgent.OnPresenceMapEvent %d Error: %s", FContext.c_str(),
                                 static_cast<int>(ParamA), e.what()));
  }
  // Comes after the catch, so a change that failed is still counted down. With three changes
  // waiting, fetch_sub gives 3, 2 and 1, and only the third flushes, unless the batch reaches
  // kMaxSendBatchBytes earlier.
  if (ParamA == kEventPresence || ParamA == kEventRemove || ParamA == kEventGroups) {
    // Changes posted back to back share one write; the last of a run sends them.
    if (FPendingChanges.fetch_sub(1) == 1 || (FSendBatch && FSendBatch->Size() >= kMaxSendBatchBytes)) {
      try {
        FlushSendBatch();
      } catch (const std::exception& e) {
        SysLog().LogByTime(NetFormat("[%s] TIMPresenceAgent flush Error: %s", FContext.c_str(), e.what()));
      }
    }
  }
  OnPresenceMapDrop(ParamA, ParamB);
}

// Returns a borrowed pointer without adding a reference, or null when nothing can be sent now;
// callers have updated the map by then.
TIMBinaryPacketIO* TIMPresenceAgent::SendableConnection() {
  if (!FLoginConnection) {
    SysLog().LogByTime("  not FCanIO  !");
    return nullptr;
  }
  if (FLoginConnection->IsClosed() || FLoginConnection->isClosing()) {
    SysLog().LogByTime("FServerConnection.IsClosed  !");
    return nullptr;
  }
  return FLoginConnection;
}

void TIMPresenceAgent::DoPresenceInit(TIMBinaryPacketIO* IO) {
  auto* p = new TIMBinaryPacket();
  p->SetCmd(kPresenceCmdInit);
  TSharedMemory& head = *p->Head();
  // Holds the place of the count, which is known only after the walk and is then written over
  // these bytes.
  StreamWriteInteger(head, 0);
  int32_t count = 0;
  FPresenceMap->Read_Walk([&](const TPresenceItem& item) {
    StreamWriteString(head, item.Name);
    StreamWriteDateTime(head, item.Time);
    const int32_t length = item.Prensence ? item.Prensence->BufferLen() : 0;
    StreamWriteInteger(head, length);
    if (length > 0) head.Write(item.Prensence->GetDataBuffer(), static_cast<size_t>(length));
    ++count;
  });
  head.SetPosition(0);
  StreamWriteInteger(head, count);
  head.SetPosition(head.Size());
  SysLog().LogByTime(NetFormat("IMPresenceAgent ServerConnection Socket:%d,REV CMDS2SLoginResult TO DoPresenceInit ",
                               IO->Socket()));
  WritePacketAndRelease(IO, p);
}

void TIMPresenceAgent::DoPresenceUpdate(TBodyPresence* Body) {
  // No trace line per update: at the rates presence changes arrive it would be most of the cost.
  const TDateTime time = GetServerTime();
  // The map is updated even without a connection, so a change made offline goes out with the next
  // init. Map and frame get the same time, which a later removal reads back and sends.
  FPresenceMap->Write_UpdatePresence(Body->name, Body->Presence, Body->Device, time);
  TIMBinaryPacketIO* io = SendableConnection();
  if (!io) return;
  AppendFrame(io, kPresenceCmdUpdate, [&](TSharedMemory& head) {
    const int32_t length = Body->Presence->BufferLen();
    StreamWriteString(head, Body->name);
    StreamWriteDateTime(head, time);
    StreamWriteInteger(head, length);
    if (length > 0) head.Write(Body->Presence->GetDataBuffer(), static_cast<size_t>(length));
  });
}

void TIMPresenceAgent::DoPresenceRemove(const std::string& Name) {
  TDateTime time = 0;
  // The time has to be read before the entry is removed, because the frame carries it. An unknown
  // name ends here and sends nothing.
  if (!FPresenceMap->Read_GetTime(Name, time)) return;
  FPresenceMap->Write_RemovePresence(Name);
  TIMBinaryPacketIO* io = SendableConnection();
  if (!io) return;
  AppendFrame(io, kPresenceCmdRemove, [&](TSharedMemory& head) {
    StreamWriteString(head, Name);
    StreamWriteDateTime(head, time);
  });
}

void TIMPresenceAgent::DoGroupUpdate(TBodyGroupUpdate* Body) {
  FPresenceMap->Write_UserUpdateGroup(Body->name, Body->Groups);
  TIMBinaryPacketIO* io = SendableConnection();
  if (!io) return;
  AppendFrame(io, kPresenceCmdGroupUpdate, [&](TSharedMemory& head) {
    StreamWriteString(head, Body->name);
    // An empty group list is sent as well, as a count of 0.
    StreamWriteInteger(head, static_cast<int32_t>(Body->Groups.size()));
    for (const std::string& g : Body->Groups) StreamWriteString(head, g);
  });
}

// ---- timer ----

void TIMPresenceAgent::StartTimer() {
  if (FTimerThread.joinable()) return;
  FTimerThread = std::thread([this] {
    std::unique_lock<std::mutex> l(FTimerLock);
    while (!FTimerStopped) {
      // True means stop and false means the interval has passed. Waiting on the condition lets
      // StopTimer end the thread without sitting out the interval.
      if (FStopTimerEvent.wait_for(l, std::chrono::milliseconds(kTimerIntervalMs), [this] { return FTimerStopped; }))
        break;
      FPresenceMapUpdateQueue->PostQueueData(kEventTimer, 0);
    }
  });
}

void TIMPresenceAgent::StopTimer() {
  {
    // Setting the flag under the lock keeps the thread from missing the notification between its
    // check and its sleep. The lock is released before the join, because the thread needs it to
    // wake up.
    std::lock_guard<std::mutex> g(FTimerLock);
    FTimerStopped = true;
  }
  FStopTimerEvent.notify_all();
  if (FTimerThread.joinable()) FTimerThread.join();
}
