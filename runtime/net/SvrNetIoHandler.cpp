#include "runtime/net/SvrNetIoHandler.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "runtime/net/NetFun.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"

namespace {

enum THaltCause { hcNone = 0, hcInput = 1, hcUnsent = 2 };

// Counts a receive or send pass for its duration.
class TPassCount {
 public:
  explicit TPassCount(std::atomic<int32_t>& c) : FCount(c) { FCount.fetch_add(1); }
  ~TPassCount() { FCount.fetch_sub(1); }

 private:
  std::atomic<int32_t>& FCount;
};

void Log(const std::string& line) { SysLog().LogByTime(line); }

long long Identity(const void* p) { return static_cast<long long>(reinterpret_cast<intptr_t>(p)); }

std::atomic<uint64_t> GConnectionsDestroyed{0};

// The user and tag texts are copied under a lock only for the copy: a few locks shared by all
// connections cost no memory per connection and never nest.
constexpr size_t kFieldLockCount = 64;
std::mutex GFieldLocks[kFieldLockCount];

std::mutex& FieldLock(const void* Owner) {
  return GFieldLocks[(reinterpret_cast<uintptr_t>(Owner) >> 6) % kFieldLockCount];
}

// The context texts of the process's connections, one copy each: a server names all of its
// connections alike, so a connection keeps a reference instead of a copy. The texts come from the
// servers' own set-up, never from a peer; they live until the process ends (a connection may
// outlive its server and the statics).
const std::string& InternContext(std::string Context) {
  thread_local const std::string* last = nullptr;
  if (last && *last == Context) return *last;
  static std::mutex lock;
  static auto* texts = new std::unordered_set<std::string>();
  std::lock_guard<std::mutex> g(lock);
  last = &*texts->insert(std::move(Context)).first;
  return *last;
}

}  // namespace

// ---- construction and references ----

TSvrNetIoHandler::TSvrNetIoHandler(TSvrCompletionPortEngine* AEventEngine, int ASocket, std::string Context)
    : FSocket(ASocket), FContext(InternContext(std::move(Context))), FEventEngine(AEventEngine) {
  FGuid = GetGUIDStr();
  uint32_t now = GetTickCount();
  FActiveTick.store(now);
  FKeepAliveTick.store(now);
  FOpenTick.store(now);
  NetMarkSocketTaken(ASocket);
  NetSocketLocalAddress(ASocket, FHost, FPort);
  NetSocketPeerAddress(ASocket, FRemoteHost, FRemotePort);
  FReadHandler = std::make_unique<TNetEventHandler>(ASocket, AEventEngine,
                                                    [this](uint32_t Events) { OnHandleEvent(Events); });
  FReadHandler->isReadHandler = true;
  FWriteHandler = FReadHandler.get();
  if (AEventEngine) FRounds = AEventEngine->Rounds();
}

bool TSvrNetIoHandler::Open() {
  int s = FSocket.load();
  try {
    if (FOpened) return true;
    if (!FEventEngine) throw std::runtime_error("no event engine");
    if (s < 0) throw std::runtime_error("invalid socket");
    if (!NetSetNonBlocking(s)) throw std::runtime_error("fcntl O_NONBLOCK failed: " + SysErrorMessage(errno));
    // Watched before it can be closed by an event, so the watch thread's reference is there.
    NetIoWatchor().AddIO(this);
    // What was written before Open (a greeting) goes out here, on this thread: no event can run a
    // send pass before the socket is registered, and the registration then reports whatever is
    // left to do.
    if (CanSend()) {
      try {
        DoSend();
      } catch (const std::exception& e) {
        Log(NetFormat("[%s] Socket:%d OnHandleEvent Exception: %s", FContext.c_str(), s, e.what()));
        Close();
      }
    }
    // Registered under the write lock, so a writer on another thread arms only a registration
    // that exists; what is still unsent is asked for here.
    std::lock_guard<std::mutex> lock(FWriteSection);
    if (isClosing()) return true;  // the send failed: the connection closes its usual way
    if (!FEventEngine->BindSocketKept(s, FReadHandler.get())) throw std::runtime_error("epoll registration failed");
    FOpened.store(true);
    // The registration reports at once whatever is ready now, then every new edge.
    FArmed = kNetEventRead | kNetEventWrite;
    ArmLocked();
    return true;
  } catch (const std::exception& e) {
    Log(NetFormat("[FATAL] Exception in TSvrNetIoHandler.Create for Socket %d: %s. The socket will NOT be handled.",
                  s, e.what()));
    // A connection that cannot be served must not keep its peer waiting: close it outright.
    FReadHandler->SetActive(false);
    FCloseing.fetch_add(1);
    FClosed.fetch_add(1);
    int fd = FSocket.exchange(-1);
    if (fd >= 0) ::close(fd);
    return false;
  }
}

TSvrNetIoHandler::~TSvrNetIoHandler() {
  GConnectionsDestroyed.fetch_add(1, std::memory_order_relaxed);
  FReadHandler->SetActive(false);
  int fd = FSocket.exchange(-1);
  if (fd >= 0) {
    if (FOpened && !IsClosed() && FEventEngine) FEventEngine->UnbindSocket(fd);
    ::close(fd);
  }
}

TSvrNetIoHandler* TSvrNetIoHandler::AddRef() {
  FRefCnt.fetch_add(1);
  return this;
}

int32_t TSvrNetIoHandler::Release() {
  int32_t left = FRefCnt.fetch_sub(1) - 1;
  if (left == 0) {
    Log(NetFormat("[%s] NetIO Address:%lld , Socket:%d 彻底销毁(Release) TO Destroy,Because of the RefCnt:%d",
                  FContext.c_str(), Identity(this), FSocket.load(), left));
    if (const TNetIoEvents* ev = FEvents.Get(); ev && ev->OnFree) {
      try {
        ev->OnFree(this);
      } catch (const std::exception& e) {
        Log(NetFormat("[%s] OnFree Exception: %s", FContext.c_str(), e.what()));
      }
    }
    delete this;
  } else if (left < 0) {
    Log(NetFormat("[%s] Socket:%d BeforeDestruction Exception  ERROR FRefCnt:%d ", FContext.c_str(), FSocket.load(),
                  left));
  }
  return left;
}

// ---- properties ----

std::string TSvrNetIoHandler::User() const {
  std::lock_guard<std::mutex> g(FieldLock(this));
  return FUser;
}
void TSvrNetIoHandler::SetUser(std::string v) {
  std::lock_guard<std::mutex> g(FieldLock(this));
  FUser = std::move(v);
}
std::string TSvrNetIoHandler::UStrTag() const {
  std::lock_guard<std::mutex> g(FieldLock(this));
  return FUStrTag;
}
void TSvrNetIoHandler::SetUStrTag(std::string v) {
  std::lock_guard<std::mutex> g(FieldLock(this));
  FUStrTag = std::move(v);
}
void TSvrNetIoHandler::SetSendProgressReport(bool v) {
  FSendProgressReport.store(v);
  FReadHandler->FSendProgressReport.store(v);
}

std::string TSvrNetIoHandler::IdText() const { return std::to_string(Identity(this)); }

// On an engine worker, the tick its round began with: one clock read per round, not per step.
void TSvrNetIoHandler::MarkActivity() { FActiveTick.store(EngineRoundTickCount(), std::memory_order_relaxed); }

bool TSvrNetIoHandler::CanSend() {
  std::lock_guard<std::mutex> lock(FWriteSection);
  return FSendBuffers.BufferCount() > 0;
}

// ---- arming ----

void TSvrNetIoHandler::ArmLocked() {
  // The worker settles the registration when its event is done; a second request meanwhile would
  // only add a spurious event, never lose one, because this decision and the worker's are both made
  // under FWriteSection.
  if (FInEvent || !FOpened || isClosing()) return;
  bool read = !FRestoreNotifyRead.load();
  bool write = FSendBuffers.BufferCount() > 0 && !FFlushPending;
  // A pass of the worker's own at the end of its round, with a reference of its own.
  auto atRoundEnd = [this](bool& Pending, void (TSvrNetIoHandler::*Pass)()) {
    AddRef();
    if (FEventEngine->RunAtRoundEnd([this, Pass] { (this->*Pass)(); })) {
      Pending = true;
      return true;
    }
    FRefCnt.fetch_sub(1);  // never the last reference: the caller holds one
    return false;
  };
  // The worker writing (to another connection, from an event or posted work) needs no arming and
  // no write event: the end of its round sends everything the round queued here in one pass. Not
  // after a full socket, whose room only a write event can tell.
  if (write && !(FArmed & kNetEventWrite) && FEventEngine && FEventEngine->IsWorkerThread() && !FSendWouldBlock &&
      atRoundEnd(FFlushPending, &TSvrNetIoHandler::FlushAtRoundEnd))
    write = false;
  // Likewise a read the worker asks for right after a receive that filled its room: the socket
  // most likely holds more, so the end of the round receives at once instead of asking epoll.
  if (read && FRecvPending) read = false;
  if (read && !(FArmed & kNetEventRead) && FEventEngine && FEventEngine->IsWorkerThread() && FMoreToRead &&
      atRoundEnd(FRecvPending, &TSvrNetIoHandler::ReceiveAtRoundEnd))
    read = false;
  uint32_t want = (read ? kNetEventRead : 0) | (write ? kNetEventWrite : 0);
  if (want == 0 || (FArmed | want) == FArmed) return;
  // The registration is kept: this only makes it report again what is ready now, read and write
  // alike, and the event that follows settles what is armed.
  FArmed = FReadHandler->ModSocket(read, write) ? kNetEventRead | kNetEventWrite : 0;
}

void TSvrNetIoHandler::FlushAtRoundEnd() { PassAtRoundEnd(FFlushPending, false); }

void TSvrNetIoHandler::ReceiveAtRoundEnd() { PassAtRoundEnd(FRecvPending, true); }

void TSvrNetIoHandler::PassAtRoundEnd(bool& Pending, bool Receive) {
  struct TDrop {
    TSvrNetIoHandler* io;
    ~TDrop() { io->Release(); }
  } drop{this};
  {
    std::lock_guard<std::mutex> lock(FWriteSection);
    Pending = false;
    // Inside an event of its own the connection re-arms when that is done.
    if (FInEvent || isClosing() || FSocket.load() == -1) return;
    FInEvent = true;  // writes meanwhile leave arming to FinishEvent, as during an event
  }
  try {
    if (Receive)
      DoRecv();
    else
      DoSend();
  } catch (const std::exception& e) {
    Log(NetFormat("[%s] Socket:%d OnHandleEvent Exception: %s", FContext.c_str(), FSocket.load(), e.what()));
    Close();
  } catch (...) {
    Log(NetFormat("[%s] Socket:%d OnHandleEvent Exception: unknown error", FContext.c_str(), FSocket.load()));
    Close();
  }
  FinishEvent();
}

void TSvrNetIoHandler::OnHandleEvent(uint32_t Events) {
  if (FSocket.load() == -1 || isClosing()) {
    Log(NetFormat("[%s] OnHandleEvent: Ignoring event for invalid/closing Socket:%d, FCloseing:%d", FContext.c_str(),
                  FSocket.load(), FCloseing.load()));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(FWriteSection);
    FInEvent = true;
  }
  struct TFinish {
    TSvrNetIoHandler* io;
    ~TFinish() { io->FinishEvent(); }
  } finish{this};

  MarkActivity();
  // The peer's end of input is already in the socket: a short read no longer means it is dry.
  if (Events & kNetEventPeerClosed) FPeerClosed = true;
  Events &= ~kNetEventPeerClosed;
  if (Events & (kNetEventError | kNetEventHangUp)) {
    // Logged as the registration for what was wanted would have reported them.
    if (FSendBuffers.BufferCount() == 0) Events &= ~kNetEventWrite;
    int err = 0;
    socklen_t len = sizeof(err);
    ::getsockopt(FSocket.load(), SOL_SOCKET, SO_ERROR, &err, &len);
    Log(NetFormat("[%s] Connection (Socket: %d) closed due to EPOLLERR or EPOLLHUP event. Events: %u,Error:%s, "
                  "EPOLLERR=%u, EPOLLHUP=%u",
                  FContext.c_str(), FSocket.load(), Events, SysErrorMessage(err).c_str(), Events & kNetEventError,
                  Events & kNetEventHangUp));
    KernelClose();
    return;
  }
  try {
    // The registration reports write readiness with every event while the socket has room; a
    // full socket reports it once room comes back.
    if (Events & kNetEventWrite) {
      FSendWouldBlock = false;
      if (FSendBuffers.BufferCount() > 0) DoSend();
    }
    // While reading is halted the pass only looks for room (a peer that left is still seen when
    // there is some); input it cannot take waits in the socket for the read that resumes.
    if (Events & (kNetEventRead | kNetEventUrgent)) DoRecv();
  } catch (const std::exception& e) {
    // An owner callback or a send item failed: the connection cannot go on in a known state.
    Log(NetFormat("[%s] Socket:%d OnHandleEvent Exception: %s", FContext.c_str(), FSocket.load(), e.what()));
    Close();
  } catch (...) {
    Log(NetFormat("[%s] Socket:%d OnHandleEvent Exception: unknown error", FContext.c_str(), FSocket.load()));
    Close();
  }
  if (isClosing()) {
    Log(NetFormat("[%s] OnHandleEvent: Connection closed during processing, skipping notification",
                  FContext.c_str()));
  }
}

void TSvrNetIoHandler::FinishEvent() {
  if (!isClosing()) {
    try {
      // What the callbacks of this event queued goes out now rather than a round later.
      if (!FSendWouldBlock && FSendBuffers.BufferCount() > 0) DoSend();
    } catch (const std::exception& e) {
      Log(NetFormat("[%s] Socket:%d OnHandleEvent Exception: %s", FContext.c_str(), FSocket.load(), e.what()));
      Close();
    } catch (...) {
      Log(NetFormat("[%s] Socket:%d OnHandleEvent Exception: unknown error", FContext.c_str(), FSocket.load()));
      Close();
    }
    if (FRestoreNotifyRead.load() && FHaltCause.load() == hcUnsent &&
        FSendBuffers.QueuedBytes() <= FMaxUnsentBytes.load())
      FRestoreNotifyRead.store(false);
  }
  std::lock_guard<std::mutex> lock(FWriteSection);
  FInEvent = false;
  // What the kept registration will surely report by a new edge: input once a receive left the
  // socket dry, room once a send found it full.
  if (FRecvOutcome != roNone) FArmed = FRecvOutcome == roDry ? FArmed | kNetEventRead : FArmed & ~kNetEventRead;
  FRecvOutcome = roNone;
  FArmed = FSendWouldBlock ? FArmed | kNetEventWrite : FArmed & ~kNetEventWrite;
  if (!isClosing()) ArmLocked();
}

// ---- receiving ----

bool TSvrNetIoHandler::DoRecv() {
  FRecvOutcome = roNotDry;
  if (isClosing()) return false;
  TPassCount pass(FInPending);
  for (;;) {
    char* buf = nullptr;
    uint32_t size = 0;
    bool room = FSendBuffers.QueuedBytes() <= FMaxUnsentBytes.load() && FChunkedBuffer.GetReceiveRoom(buf, size) &&
                buf && size > 0;
    if (!room) {
      // Announce the halt first, then look again: an owner installing a filter meanwhile either
      // sees the flag (and resumes) or has already made the room seen here.
      FHaltCause.store(FSendBuffers.QueuedBytes() > FMaxUnsentBytes.load() ? hcUnsent : hcInput);
      // Input keeps reporting itself while halted: the halt is logged once, when it begins.
      const bool wasHalted = FRestoreNotifyRead.exchange(true);
      room = FSendBuffers.QueuedBytes() <= FMaxUnsentBytes.load() && FChunkedBuffer.GetReceiveRoom(buf, size) &&
             buf && size > 0;
      if (!room) {
        // Reading on demand halts after every delivery: that is its flow control, not a full buffer.
        if (!wasHalted && (FHaltCause.load() != hcInput || FChunkedBuffer.HaltSize() > 0))
          Log(NetFormat("[%s] DoRecv: Application buffer full (LBuf=nil or LSize<=0) on Socket=%d. Halting read.",
                        FContext.c_str(), FSocket.load()));
        return false;
      }
      FRestoreNotifyRead.store(false);
    }
    ssize_t n = ::recv(FSocket.load(), buf, size, MSG_NOSIGNAL);
    if (n == 0) {
      Log(NetFormat("[%s] Connection (Socket: %d) closed by peer (recv returned 0).", FContext.c_str(),
                    FSocket.load()));
      KernelClose();
      // Nothing comes in any more: what is kept for input goes back now rather than when the
      // connection is freed, seconds later (a login storm would otherwise take fresh pages for each).
      InputDrained();
      return false;
    }
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        FMoreToRead = false;
        FRecvOutcome = roDry;
        // An idle connection keeps no receive chunk.
        if (FChunkedBuffer.GetSize() == 0) InputDrained();
        return true;
      }
      if (e == EINTR) continue;
      Log(NetFormat("[%s] DoRecv socket error: %d, %s. Closing connection.", FContext.c_str(), e,
                    SysErrorMessage(e).c_str()));
      KernelClose();
      InputDrained();
      return false;
    }
    FMoreToRead = static_cast<uint32_t>(n) == size;
    ReadResult(FChunkedBuffer.Input(static_cast<uint32_t>(n)));
    if (isClosing()) return false;
    // A short read emptied the socket: whatever comes after is a new edge, so the pass need not
    // spend a receive on EAGAIN. Once the peer has ended its input, the end is read too.
    if (static_cast<uint32_t>(n) < size && !FPeerClosed) {
      FRecvOutcome = roDry;
      if (FChunkedBuffer.GetSize() == 0) InputDrained();
      return true;
    }
  }
}

void TSvrNetIoHandler::ReadResult(TNetChunkGetState Ret) {
  if (Ret == ncgsFailed) {
    // A line past its limit or a stream that could not take the bytes: the peer sent what the
    // reader refuses.
    if (!isClosing())
      Log(NetFormat("[%s] Socket:%d read refused (line past its limit or stream write failed): closed",
                    FContext.c_str(), FSocket.load()));
    Close();
  } else if (Ret == ncgsPending) {
    PrepareReadBuffer();
    MarkActivity();
  }
}

void TSvrNetIoHandler::PrepareReadBuffer() {
  // A filter now waits for input: reading halted for want of one starts again.
  if (!FRestoreNotifyRead.load() || FHaltCause.load() != hcInput) return;
  if (!FRestoreNotifyRead.exchange(false)) return;
  std::lock_guard<std::mutex> lock(FWriteSection);
  ArmLocked();
}

TNetLinePrepared TSvrNetIoHandler::LineNotify() {
  return [this](TChunkedBuffer*, const std::string& Line) { LineArrived(Line); };
}
TNetStreamPrepared TSvrNetIoHandler::StreamNotify() {
  return [this](TChunkedBuffer*, TSharedMemory* Stream) { StreamArrived(Stream); };
}
TNetBufferPrepared TSvrNetIoHandler::BufferNotify() {
  return [this](TChunkedBuffer*, char* Buffer, uint32_t Count) { BufferArrived(Buffer, Count); };
}

void TSvrNetIoHandler::LineArrived(const std::string& Line) {
  if (const TNetIoEvents* ev = FEvents.Get(); ev && ev->OnLine) ev->OnLine(this, Line);
}
void TSvrNetIoHandler::StreamArrived(TSharedMemory* Stream) {
  if (const TNetIoEvents* ev = FEvents.Get(); ev && ev->OnStream) ev->OnStream(this, Stream);
}
void TSvrNetIoHandler::BufferArrived(char* Buffer, uint32_t Count) {
  if (const TNetIoEvents* ev = FEvents.Get(); ev && ev->OnBuffer) ev->OnBuffer(this, Buffer, Count);
}

void TSvrNetIoHandler::ReadLine(uint32_t MaxSize, bool WithEof) {
  if (isClosing()) return;
  ReadResult(FChunkedBuffer.GetLine(LineNotify(), MaxSize, WithEof));
}

void TSvrNetIoHandler::ReadStream(TSharedMemory* Stream, int64_t Count) {
  if (isClosing()) return;
  ReadResult(FChunkedBuffer.GetStream(StreamNotify(), Stream, Count, 0));
}

void TSvrNetIoHandler::ReadStreamAny(TSharedMemory* Stream, uint32_t MaxCount) {
  if (isClosing()) return;
  ReadResult(FChunkedBuffer.GetStream(StreamNotify(), Stream, 0, MaxCount));
}

void TSvrNetIoHandler::RefuseEmptyBufferRead(const char* Method) {
  // A buffer filter for no bytes would wait for ever with the connection's reading stopped.
  Log(NetFormat("Exception.Create ERROR:TSvrNetIoHandler.%s Count=0 ", Method));
  throw std::invalid_argument(std::string("TSvrNetIoHandler.") + Method + " Count=0");
}

void TSvrNetIoHandler::ReadBuffer(char* Buffer, uint32_t Count) {
  if (Count == 0) RefuseEmptyBufferRead("ReadBuffer");
  if (isClosing()) return;
  ReadResult(FChunkedBuffer.GetBuffer(BufferNotify(), Buffer, Count, 0));
}

void TSvrNetIoHandler::ReadBufferAny(char* Buffer, uint32_t MaxCount) {
  if (MaxCount == 0) RefuseEmptyBufferRead("ReadBufferAny");
  if (isClosing()) return;
  ReadResult(FChunkedBuffer.GetBuffer(BufferNotify(), Buffer, 0, MaxCount));
}

void TSvrNetIoHandler::ReadSharedStreamFixSize(TSharedMemory* SharedStream, uint32_t Count) {
  if (isClosing()) return;
  try {
    SharedStream->SetSize(Count);
    if (Count == 0) {
      // Nothing to wait for.
      StreamArrived(SharedStream);
      return;
    }
    ReadResult(FChunkedBuffer.GetBuffer(nullptr, SharedStream->Memory(), Count, 0, SharedStream, StreamNotify()));
  } catch (const std::exception& e) {
    Log(NetFormat("ReadSharedStreamFixSize: Exception setting size=%u, Socket=%d, Error=%s", Count, FSocket.load(),
                  e.what()));
    Close();
  }
}

// ---- sending ----

bool TSvrNetIoHandler::RefuseWhenClosing() {
  if (!isClosing()) return false;
  Log(NetFormat("[%s] Socket:%d, FCloseing:%d(>0) ", FContext.c_str(), FSocket.load(), FCloseing.load()));
  return true;
}

void TSvrNetIoHandler::Enqueue(std::unique_ptr<TNetBufferBase> Item, bool EvenWhenClosing) {
  {
    std::lock_guard<std::mutex> lock(FWriteSection);
    if (EvenWhenClosing || !RefuseWhenClosing()) {
      FSendBuffers.AddBuffer(std::move(Item));
      MarkActivity();
      ArmLocked();
    }
  }
  // A refused item is freed here, outside the write lock.
  CheckUnsentLimit();
}

void TSvrNetIoHandler::CheckUnsentLimit() {
  const int64_t limit = FCloseUnsentBytes.load(std::memory_order_relaxed);
  if (limit <= 0) return;
  const int64_t queued = FSendBuffers.QueuedBytes();
  if (queued <= limit || isClosing()) return;
  Log(NetFormat("[%s] Socket:%d unsent %lld bytes past the limit of %lld: closed", FContext.c_str(), FSocket.load(),
                static_cast<long long>(queued), static_cast<long long>(limit)));
  Close();
}

void TSvrNetIoHandler::WriteMem(TSharedMemory* Mem, int64_t Count) {
  if (!Mem || RefuseWhenClosing()) return;
  Enqueue(std::make_unique<TNetBufferShareMem>(Mem, Count), false);
}

void TSvrNetIoHandler::WriteMems(std::initializer_list<std::pair<TSharedMemory*, int64_t>> Items) {
  if (RefuseWhenClosing()) return;
  // Made before the lock, last first, so the list gives them back in the caller's order; refused
  // ones are freed after the lock is released.
  TNetBufferFreeList made;
  for (const auto* item = Items.end(); item != Items.begin();) {
    --item;
    if (item->first) made.Add(std::make_unique<TNetBufferShareMem>(item->first, item->second));
  }
  if (made.empty()) return;
  {
    std::lock_guard<std::mutex> lock(FWriteSection);
    if (RefuseWhenClosing()) return;
    while (!made.empty()) FSendBuffers.AddBuffer(made.TakeFirst());
    MarkActivity();
    ArmLocked();
  }
  CheckUnsentLimit();
}

void TSvrNetIoHandler::WriteFrame(std::string_view Head, TSharedMemory* Body) {
  if (RefuseWhenClosing()) return;
  const size_t bodySize = Body ? static_cast<size_t>(std::max<int64_t>(Body->Size(), 0)) : 0;
  const bool copyBody = bodySize <= kInlineBodyMax;
  const size_t need = Head.size() + (copyBody ? bodySize : 0);
  // Made before the lock; freed after it when refused.
  std::unique_ptr<TNetBufferBase> byReference;
  if (!copyBody) byReference = std::make_unique<TNetBufferShareMem>(Body, 0);
  std::unique_ptr<TNetBufferBytes> block;
  {
    std::lock_guard<std::mutex> lock(FWriteSection);
    if (RefuseWhenClosing()) return;
    TNetBufferBase* last = FSendBuffers.Last();
    auto* target = last && last->BufferType() == nbtBytes ? static_cast<TNetBufferBytes*>(last) : nullptr;
    if (need > 0 && (!target || target->Room() < need)) {
      block = TNetBufferBytes::Make(need);
      target = block.get();
    }
    if (need > 0) {
      char* at = target->Append(need);
      std::memcpy(at, Head.data(), Head.size());
      if (copyBody && bodySize > 0) std::memcpy(at + Head.size(), Body->Memory(), bodySize);
      if (block)
        FSendBuffers.AddBuffer(std::move(block));
      else
        FSendBuffers.Grew(target, static_cast<int64_t>(need));
    }
    if (byReference) FSendBuffers.AddBuffer(std::move(byReference));
    MarkActivity();
    ArmLocked();
  }
  CheckUnsentLimit();
}

void TSvrNetIoHandler::WriteStream(std::unique_ptr<TNetStream> Astream, int64_t AOffset, int64_t ACount) {
  if (!Astream || RefuseWhenClosing()) return;  // the stream is freed with its owner here
  Enqueue(std::make_unique<TNetBufferStream>(std::move(Astream), AOffset, ACount), false);
}

void TSvrNetIoHandler::WriteStream(TSharedMemory*, int64_t, int64_t) {
  Log("Exception.Create ERROR:TSvrNetIoHandler.WriteStream can not write TSharedMemory Stream ");
  throw std::invalid_argument("TSvrNetIoHandler.WriteStream can not write TSharedMemory Stream ");
}

void TSvrNetIoHandler::WriteSharedBuffer(const void* SharedBuffer, uint32_t Count, uint32_t Offset) {
  if (!SharedBuffer) return;
  Enqueue(std::make_unique<TNetBufferSharedBuffer>(SharedBuffer, Count, Offset), true);
}

void TSvrNetIoHandler::WriteFile(const std::string& AFileName, int64_t AOffset, int64_t ACount) {
  if (RefuseWhenClosing()) return;
  Enqueue(std::make_unique<TNetBufferFile>(AFileName, AOffset, ACount), false);
}

void TSvrNetIoHandler::WriteFileFd(int Fd, int64_t AOffset, int64_t ACount) {
  if (ACount < 1 || RefuseWhenClosing()) return;
  const int copy = ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    Log(NetFormat("[%s] WriteFileFd: dup failed: %s", FContext.c_str(), std::strerror(errno)));
    Close();
    return;
  }
  Enqueue(std::make_unique<TNetBufferFile>(copy, AOffset, ACount, "fd " + std::to_string(Fd)), false);
}

void TSvrNetIoHandler::WriteBuffer(const void* Buffer, size_t Count) {
  if (!Buffer || Count == 0 || RefuseWhenClosing()) return;
  TSharedMemoryPtr mem = TSharedMemoryPtr::New();
  mem->Write(Buffer, Count);
  WriteMem(mem.get(), static_cast<int64_t>(Count));
}

void TSvrNetIoHandler::WriteStr(std::string_view Str) {
  if (Str.empty()) return;
  WriteBuffer(Str.data(), Str.size());
}

void TSvrNetIoHandler::WriteLine(std::string_view Str) {
  std::string line;
  line.reserve(Str.size() + 2);
  line.append(Str);
  line.append("\r\n");
  WriteStr(line);
}

bool TSvrNetIoHandler::PostUserTagLocked(int32_t Tag) {
  AddRef();
  bool posted = FEventEngine && FEventEngine->PostExecuteEvent([this, Tag] {
    struct TDrop {
      TSvrNetIoHandler* io;
      ~TDrop() { io->Release(); }
    } drop{this};
    FireUserTag(Tag);
  });
  if (!posted) Release();
  return posted;
}

void TSvrNetIoHandler::FireUserTag(int32_t Tag) {
  try {
    if (const TNetIoEvents* ev = FEvents.Get(); ev && ev->OnUserTag) ev->OnUserTag(this, Tag);
  } catch (const std::exception& e) {
    Log(NetFormat("[%s] Socket:%d OnUserTag Exception: %s", FContext.c_str(), FSocket.load(), e.what()));
    Close();
  }
}

void TSvrNetIoHandler::WriteUserTag(int32_t Tag) {
  bool fireHere = false;
  {
    std::lock_guard<std::mutex> lock(FWriteSection);
    if (FSendBuffers.BufferCount() == 0) {
      // Posted under the lock, so it cannot overtake a marker the send pass is posting.
      fireHere = !PostUserTagLocked(Tag);
    } else {
      FSendBuffers.AddBuffer(std::make_unique<TNetBufferUserTag>(static_cast<uint32_t>(Tag)));
      MarkActivity();
      ArmLocked();
    }
  }
  if (fireHere) FireUserTag(Tag);  // the engine has stopped: nobody else will
}

void TSvrNetIoHandler::DoSend() {
  if (isClosing()) {
    Log(NetFormat("[%s] DoSend EXIT: FCloseing<>0, Socket:%d", FContext.c_str(), FSocket.load()));
    return;
  }
  TPassCount pass(FOutPending);
  TNetBufferFreeList freed;  // destroyed after the lock is released
  std::vector<int32_t> lateTags;
  enum { ckNone, ckClose, ckKernelClose } closeKind = ckNone;
  uint64_t sentTotal = 0;
  int s = FSocket.load();
  {
    std::lock_guard<std::mutex> lock(FWriteSection);
    while (TNetBufferBase* item = FSendBuffers.First()) {
      if (item->BufferType() == nbtUserTag) {
        auto* marker = static_cast<TNetBufferUserTag*>(item);
        if (!marker->FIsSystem) {
          if (!PostUserTagLocked(static_cast<int32_t>(marker->FUserTag)))
            lateTags.push_back(static_cast<int32_t>(marker->FUserTag));
        } else if (marker->FUserTag == 0) {
          Log(NetFormat("[%s] Socket:%d DoSend Close", FContext.c_str(), s));
          FSendBuffers.RemoveFirst(&freed);
          closeKind = ckClose;
          break;
        }
        FSendBuffers.RemoveFirst(&freed);
        continue;
      }
      ssize_t n = 0;
      int e = 0;
      if (item->BufferType() == nbtFile) {
        auto* file = static_cast<TNetBufferFile*>(item);
        if (file->GetBufferSize() <= 0) {
          Log(NetFormat("[%s] Socket:%d DoSend (LBuf = nil) or (LSize = 0)", FContext.c_str(), s));
          FSendBuffers.RemoveFirst(&freed);
          continue;
        }
        do {
          n = file->SendTo(s, kNetMaxSendPiece);
          e = n < 0 ? errno : 0;
        } while (n < 0 && e == EINTR);
        if (n > 0) {
          file->Extract(static_cast<uint32_t>(n));
          sentTotal += static_cast<uint64_t>(n);
          if (file->IsDone()) FSendBuffers.RemoveFirst(&freed);
          continue;
        }
      } else {
        iovec iov[kMaxSendIov];
        int pieces = FSendBuffers.GatherSendData(iov, kMaxSendIov, kNetMaxSendPiece);
        if (pieces == 0) {
          Log(NetFormat("[%s] Socket:%d DoSend (LBuf = nil) or (LSize = 0)", FContext.c_str(), s));
          FSendBuffers.RemoveFirst(&freed);
          continue;
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(pieces);
        do {
          n = ::sendmsg(s, &msg, MSG_NOSIGNAL);
          e = n < 0 ? errno : 0;
        } while (n < 0 && e == EINTR);
        if (n > 0) {
          FSendBuffers.ExtractSent(static_cast<size_t>(n), &freed);
          sentTotal += static_cast<uint64_t>(n);
          continue;
        }
      }
      if (n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
        FSendWouldBlock = true;  // the registration reports room when it comes back
        break;
      }
      if (n < 0)
        Log(NetFormat("[%s] DoSend error: %d, %s", FContext.c_str(), e, SysErrorMessage(e).c_str()));
      closeKind = ckKernelClose;
      break;
    }
  }
  for (int32_t tag : lateTags) FireUserTag(tag);
  if (closeKind == ckClose) Close();
  if (closeKind == ckKernelClose) KernelClose();
  if (sentTotal) OnDataSend(static_cast<uint32_t>(sentTotal > UINT32_MAX ? UINT32_MAX : sentTotal));
}

// ---- closing ----

void TSvrNetIoHandler::Close() {
  if (FCloseing.fetch_add(1) == 0) KernelClose();
}

void TSvrNetIoHandler::CloseGraceful() {
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lock(FWriteSection);
    if (isClosing()) return;
    if (FSendBuffers.BufferCount() > 0) {
      auto marker = std::make_unique<TNetBufferUserTag>(0);
      marker->FIsSystem = true;
      FSendBuffers.AddBuffer(std::move(marker));
      ArmLocked();
    } else {
      closeNow = true;
    }
  }
  if (closeNow) Close();
}

void TSvrNetIoHandler::KernelClose() {
  FCloseing.fetch_add(1);
  if (FClosed.fetch_add(1) != 0) return;
  int s = FSocket.load();
  if (s != -1) {
    ::shutdown(s, SHUT_RDWR);
    FReadHandler->SetActive(false);
    if (FOpened && FEventEngine) FEventEngine->UnbindSocket(s);
    FUnbindMark.store(FRounds ? FRounds->Mark() : 0);
    FCloseingSocketTick.store(GetTickCount());
    FCloseingSocket.store(true);
    if (FOpened) NetIoWatchor().AddClosingIO(this);
  }
  AddRef();
  bool posted = FEventEngine && FEventEngine->PostExecuteEvent([this] { NotifyClose(); });
  if (!posted) NotifyClose();  // the engine has stopped: close here
}

void TSvrNetIoHandler::NotifyClose() {
  struct TDropTwo {
    TSvrNetIoHandler* io;
    ~TDropTwo() {
      io->Release();  // the reference KernelClose took
      io->Release();  // the connection's own
    }
  } drop{this};
  try {
    if (const TNetIoEvents* ev = FEvents.Get(); ev && ev->OnClose) ev->OnClose(this);
  } catch (const std::exception& e) {
    Log(NetFormat("[%s] Socket:%d OnClose Exception: %s", FContext.c_str(), FSocket.load(), e.what()));
  }
}

void TSvrNetIoHandler::DelayFree(uint32_t Timeout) {
  if (FFreeRefCount.fetch_add(1) == 0) NetIoWatchor().AddFreeingIO(this, Timeout);
}

bool TSvrNetIoHandler::IsTimeOut() {
  bool validated = FIsValidated.load();
  const int32_t deadline = FValidateDeadline.load();
  if (!validated && deadline > 0) {
    uint32_t age = TickCountBetweenNow(FOpenTick.load());
    if (static_cast<int64_t>(age) >= deadline) {
      Log(NetFormat("[%s]IOAddress=%lld, Socket:%d,not validated within %d ms of accept", FContext.c_str(),
                    Identity(this), FSocket.load(), deadline));
      return true;
    }
  }
  int32_t limit = validated ? FTimeOut.load() : FUnvalidatedTimeOut.load();
  if (!validated && limit <= 0) return false;
  uint32_t elapsed = TickCountBetweenNow(FActiveTick.load());
  if (static_cast<int64_t>(elapsed) < limit) return false;
  Log(NetFormat("[%s]IOAddress=%lld, Socket:%d,IsTimeOut,ElapsedMilliseconds:%u >= %d", FContext.c_str(),
                Identity(this), FSocket.load(), elapsed, limit));
  return true;
}

void TSvrNetIoHandler::CheckIdle() {
  const uint32_t active = FActiveTick.load(std::memory_order_relaxed);
  if (active == FIdleReleasedAt || TickCountBetweenNow(active) < kIdleReleaseMs) return;
  FIdleReleasedAt = active;
  ReleaseIdleMemory();
}

void TSvrNetIoHandler::InputDrained() {
  FChunkedBuffer.ReleaseEmptyChunks();
  OnInputDrained();
}

void TSvrNetIoHandler::ReleaseIdleMemory() { FChunkedBuffer.ReleaseLineRoom(); }

void TSvrNetIoHandler::CheckKeepAlive() {
  // The events only of a connection that asked for keep-alives: an owner may still set a
  // callback of another while the watch thread passes by.
  if (!FKeepAlive.load()) return;
  const TNetIoEvents* ev = FEvents.Get();
  if (!ev || !ev->OnKeepAlive) return;
  if (static_cast<int64_t>(TickCountBetweenNow(FKeepAliveTick.load())) < FKeepAliveTime.load()) return;
  try {
    ev->OnKeepAlive(this);
  } catch (const std::exception& e) {
    Log(NetFormat("[%s] Socket:%d OnKeepAlive Exception: %s", FContext.c_str(), FSocket.load(), e.what()));
  }
  FKeepAliveTick.store(GetTickCount());
}

bool TSvrNetIoHandler::CheckCloseSocket() {
  int s = FSocket.load();
  if (s == -1) return IsClosed();  // never got going (failed Open)
  if (!FCloseingSocket.load()) return false;
  if (TickCountBetweenNow(FCloseingSocketTick.load()) < TSvrNetIoWatchor::kCloseSocketDelayMs) return false;
  // No event round that began before the socket left epoll may still be running.
  if (FRounds && !FRounds->Passed(FUnbindMark.load())) return false;
  FLogSocket.store(s);
  FSocket.store(-1);
  char sink[4096];
  for (size_t discarded = 0; discarded < TSvrNetIoHandler::kMaxDiscardOnClose;) {
    ssize_t n = ::recv(s, sink, sizeof(sink), MSG_DONTWAIT);
    if (n <= 0) break;
    discarded += static_cast<size_t>(n);
  }
  ::close(s);
  return true;
}

// ---- watch thread ----

TSvrNetIoWatchor::TSvrNetIoWatchor(uint32_t RoundIntervalMs) : FRoundInterval(RoundIntervalMs) {
  ::mallopt(M_MMAP_THRESHOLD, kHeapMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
  FThread = std::thread([this] { Run(); });
}

TSvrNetIoWatchor::~TSvrNetIoWatchor() {
  {
    std::lock_guard<std::mutex> g(FStopLock);
    FStop = true;
  }
  FStopEvent.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TSvrNetIoWatchor::AddIO(TSvrNetIoHandler* IO) {
  if (!IO) return;
  IO->AddRef();
  std::lock_guard<std::mutex> g(FLock);
  FAddingIO.push_back(IO);
  FWatched.fetch_add(1);
}

void TSvrNetIoWatchor::AddFreeingIO(TSvrNetIoHandler* IO, uint32_t CountWait) {
  if (!IO) return;
  IO->AddRef();
  IO->FFreeingTimeOut.store(CountWait);
  IO->FFreeTick.store(GetTickCount());
  std::lock_guard<std::mutex> g(FLock);
  FAddingFreeingIO.push_back(IO);
}

void TSvrNetIoWatchor::AddClosingIO(TSvrNetIoHandler* IO) {
  IO->AddRef();
  std::lock_guard<std::mutex> g(FLock);
  FAddingClosingIO.push_back(IO);
}

void TSvrNetIoWatchor::SetRoundInterval(uint32_t ms) {
  FRoundInterval.store(ms == 0 ? 1 : ms);
  FStopEvent.notify_all();
}

size_t TSvrNetIoWatchor::WatchedCount() { return FWatched.load(); }

void TSvrNetIoWatchor::Run() {
  using Clock = std::chrono::steady_clock;
  // An error in a step is logged and the next step follows.
  auto step = [](auto&& Work) {
    try {
      Work();
    } catch (const std::exception& e) {
      Log(std::string("TSvrNetIoWatchor.Run Error: ") + e.what());
    }
  };
  Clock::time_point nextRound = Clock::now() + std::chrono::milliseconds(FRoundInterval.load());
  for (;;) {
    {
      std::unique_lock<std::mutex> g(FStopLock);
      const Clock::time_point wake = std::min(nextRound, Clock::now() + std::chrono::milliseconds(kCloseSocketCheckMs));
      FStopEvent.wait_until(g, wake, [this] { return FStop; });
      if (FStop) return;
    }
    step([this] { CloseDueSockets(); });
    if (Clock::now() < nextRound) continue;
    step([this] {
      CheckFreeing();
      Check();
      TrimAfterWave();
    });
    nextRound = Clock::now() + std::chrono::milliseconds(FRoundInterval.load());
  }
}

void TSvrNetIoWatchor::CloseDueSockets() {
  TakeAdded(FClosingList, FAddingClosingIO);
  // Shut down in this order with one delay for all: the first one not due ends the pass. The round
  // (Check) logs and releases the connection itself as before.
  while (!FClosingList.empty()) {
    TSvrNetIoHandler* io = FClosingList.front();
    if (!io->CheckCloseSocket()) break;
    FClosingList.pop_front();
    io->Release();
  }
}

void TSvrNetIoWatchor::TrimAfterWave() {
  const uint64_t destroyed = GConnectionsDestroyed.load(std::memory_order_relaxed);
  const bool quiet = destroyed == FDestroyedLastRound;
  FDestroyedLastRound = destroyed;
  if (!quiet || destroyed - FDestroyedAtTrim < kTrimAfterDestroyed) return;
  FDestroyedAtTrim = destroyed;
  ::malloc_trim(0);
}

void TSvrNetIoWatchor::CheckFreeing() {
  TakeAdded(FFreeingList, FAddingFreeingIO);
  TDropReleased drop{FFreeingList};
  for (size_t i = FFreeingList.size(); i-- > 0;) {
    TSvrNetIoHandler* io = FFreeingList[i];
    if (TickCountBetweenNow(io->FFreeTick.load()) < io->FFreeingTimeOut.load()) continue;
    FFreeingList[i] = nullptr;
    io->Release();
  }
}

void TSvrNetIoWatchor::Check() {
  TakeAdded(FIoList, FAddingIO);
  TDropReleased drop{FIoList};
  for (size_t i = FIoList.size(); i-- > 0;) {
    TSvrNetIoHandler* io = FIoList[i];
    bool closing = io->isClosing() || io->IsClosed();
    bool timedOut = !closing && io->IsTimeOut();
    if (!timedOut && !closing) {
      io->CheckKeepAlive();
      io->CheckIdle();
      continue;
    }
    if (timedOut && io->Socket() != -1) {
      io->FLogSocket.store(io->Socket());
      Log(NetFormat("[%s]NetIO Address:%s,Socket:%d  is TimeOut and  Will CLOSE.", io->FContext.c_str(),
                    io->IdText().c_str(), io->FLogSocket.load()));
    }
    io->Close();
    if (io->CheckCloseSocket()) {
      Log(NetFormat("[%s]NetIO Address:%s,Socket:%d  Will Release in SvrNetIoWatchor.Check.", io->FContext.c_str(),
                    io->IdText().c_str(), io->FLogSocket.load()));
      FIoList[i] = nullptr;
      FWatched.fetch_sub(1);
      io->Release();
    }
  }
}

TSvrNetIoWatchor& NetIoWatchor() {
  // Never destroyed: connections and engines may still report to it while the process ends.
  static TSvrNetIoWatchor* watchor = new TSvrNetIoWatchor();
  return *watchor;
}

void ReleaseNetIoArray(TNetIOArray& Array) {
  for (TSvrNetIoHandler* io : Array) TSvrNetIoHandler::Release(io);
  Array.clear();
}
