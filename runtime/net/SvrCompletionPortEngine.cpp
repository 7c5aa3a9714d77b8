#include "runtime/net/SvrCompletionPortEngine.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "runtime/net/NetFun.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"

namespace {

// The value epoll carries for the engine's own eventfd; no handler can live at this address.
constexpr uint64_t kNotifySentinel = ~uint64_t{0};
constexpr int kSpinRounds = 10;
constexpr int kSpinTriesBeforeYield = 64;

void WriteEventFd(int fd) {
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

std::string ErrorText(const char* what, const std::exception& e) { return std::string(what) + e.what(); }

// The round tick of the engine worker running on this thread; valid while InRound.
thread_local uint32_t RoundTick = 0;
thread_local bool InRound = false;

// Marks the worker's round: one clock read at its start.
class TRoundScope {
 public:
  TRoundScope() {
    RoundTick = GetTickCount();
    InRound = true;
  }
  ~TRoundScope() { InRound = false; }
};

}  // namespace

uint32_t EngineRoundTickCount() { return InRound ? RoundTick : GetTickCount(); }

// ---- TSpinLock ----

void TSpinLock::Enter() {
  int tries = 0;
  while (!TryEnter()) {
    while (FWord.load(std::memory_order_relaxed) == 1) {
      for (int i = 0; i < kSpinRounds; ++i) __builtin_ia32_pause();
      // A holder that lost its processor is waited for without burning this one.
      if (++tries >= kSpinTriesBeforeYield) {
        tries = 0;
        std::this_thread::yield();
      }
    }
  }
}

bool TSpinLock::TryEnter() {
  uint32_t expected = 0;
  return FWord.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

// ---- TNetEventHandler ----

TNetEventHandler::TNetEventHandler(int ASocket, TSvrCompletionPortEngine* ACompletionPortEngine,
                                   TSocketTranslatedNotify AOnTransferred, TNetEventHandlerQuery AWorkQuery)
    : FWorkQuery(std::move(AWorkQuery)),
      FCompletionPortEngine(ACompletionPortEngine),
      FSocket(ASocket),
      FOnTransferred(std::move(AOnTransferred)) {}

bool TNetEventHandler::ModSocket(bool AEnableRead, bool AEnableWrite) {
  if ((!AEnableRead && !AEnableWrite) || !Active()) return false;
  if (!FCompletionPortEngine || !FCompletionPortEngine->Active()) {
    SysLog().LogByTime(NetFormat(
        "FCompletionPortEngine IS NOT ACTIVE. ( EPOLL_CTL_MOD, events EPOLLIN =%d, EPOLLOUT=%d) IS NOT COMMIT!",
        AEnableRead ? static_cast<int>(kNetEventRead) : 0, AEnableWrite ? static_cast<int>(kNetEventWrite) : 0));
    return false;
  }
  return FCompletionPortEngine->ModSocket(FSocket, this, AEnableRead, AEnableWrite);
}

void TNetEventHandler::OnCompletionNotify(uint32_t Events) {
  FPending.store(false);
  if (FOnTransferred) FOnTransferred(Events);
}

// ---- TSvrCompletionPortEngine ----

TSvrCompletionPortEngine::TSvrCompletionPortEngine(int WrkThreadCount) : FUserDefineThreadCount(WrkThreadCount) {
  Init();
}

TSvrCompletionPortEngine::~TSvrCompletionPortEngine() {
  Close();
  for (auto& t : FWorkThreads) {
    // Only left when the engine was destroyed from its own worker.
    if (t && t->joinable()) t->detach();
  }
  if (FEpollFD >= 0) ::close(FEpollFD);
  if (FNotifyFD >= 0) ::close(FNotifyFD);
  FRounds->FStopped.store(true);
}

void TSvrCompletionPortEngine::Init() {
  FEpollFD = ::epoll_create(kEpollSizeHint);
  if (FEpollFD < 0) throw std::runtime_error("TCompletionPortEngine Create Error: epoll_create1 failed.");
  FNotifyFD = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (FNotifyFD < 0) {
    ::close(FEpollFD);
    FEpollFD = -1;
    throw std::runtime_error("TCompletionPortEngine Create Error: eventfd failed.");
  }
  // Level-triggered, so a counter left set by a post during a drain wakes the worker again.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kNotifySentinel;
  if (::epoll_ctl(FEpollFD, EPOLL_CTL_ADD, FNotifyFD, &ev) != 0) {
    ::close(FNotifyFD);
    ::close(FEpollFD);
    FNotifyFD = FEpollFD = -1;
    throw std::runtime_error("TCompletionPortEngine Create Error: eventfd failed.");
  }
  FWorkThreadCnt = FUserDefineThreadCount;
  if (FWorkThreadCnt <= 0) {
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    FWorkThreadCnt = static_cast<int>(cpus > 0 ? cpus : 1) * 2 + 2;
  }
  FWorkThreads.resize(FWorkThreadCnt);
  FEvents.resize(kMaxEvents);
  FWorkThreads[0] = std::make_unique<std::thread>([this] { Work(); });
}

bool TSvrCompletionPortEngine::IsWorkerThread() const {
  return FWorkerId.load() == std::this_thread::get_id();
}

uint32_t TSvrCompletionPortEngine::EventsFor(bool AEnableRead, bool AEnableWrite) {
  uint32_t events = kNetEventEdge | kNetEventOneShot | kNetEventError | kNetEventHangUp;
  if (AEnableRead) events |= kNetEventRead;
  if (AEnableWrite) events |= kNetEventWrite;
  return events;
}

std::string TSvrCompletionPortEngine::OpName(int op) {
  switch (op) {
    case EPOLL_CTL_ADD: return "ADD";
    case EPOLL_CTL_DEL: return "DEL";
    case EPOLL_CTL_MOD: return "MOD";
    default: return "UNKNOWN";
  }
}

void TSvrCompletionPortEngine::DoOnError(const std::string& msg) {
  SysLog().LogByTime("[网络引擎]TSvrCompletionPortEngine WorkThread: " + msg);
}

bool TSvrCompletionPortEngine::BindSocket(int s, TNetEventHandler* AHandler) {
  return ControlSocket(s, EPOLL_CTL_ADD, EventsFor(true, false), AHandler);
}

bool TSvrCompletionPortEngine::BindSocketKept(int s, TNetEventHandler* AHandler) {
  if (AHandler) AHandler->FKept.store(true, std::memory_order_relaxed);
  return ControlSocket(s, EPOLL_CTL_ADD, kNetEventsKept, AHandler);
}

bool TSvrCompletionPortEngine::ModSocket(int s, TNetEventHandler* AHandler, bool AEnableRead, bool AEnableWrite) {
  const uint32_t events = AHandler && AHandler->Kept() ? kNetEventsKept : EventsFor(AEnableRead, AEnableWrite);
  return ControlSocket(s, EPOLL_CTL_MOD, events, AHandler);
}

bool TSvrCompletionPortEngine::UnbindSocket(int s) {
  if (s == -1) {
    SysLog().LogByTime("UnbindSocket: Ignoring INVALID_SOCKET");
    return false;
  }
  return ControlSocket(s, EPOLL_CTL_DEL, 0, nullptr);
}

bool TSvrCompletionPortEngine::ControlSocket(int s, int op, uint32_t events, TNetEventHandler* handler) {
  if (s == -1) {
    SysLog().LogByTime("ControlSocket: Ignoring operation on INVALID_SOCKET");
    return false;
  }
  std::string name = OpName(op);
  // Every event must lead back to a handler; a registration without one could never be served.
  if (op != EPOLL_CTL_DEL && !handler) {
    DoOnError(NetFormat("ControlSocket: Refusing %s on socket %d without a handler", name.c_str(), s));
    return false;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = handler;
  FChanges.fetch_add(1, std::memory_order_relaxed);
  if (::epoll_ctl(FEpollFD, op, s, &ev) == 0) return true;
  int e = errno;
  if (op == EPOLL_CTL_DEL && (e == ENOENT || e == EBADF)) {
    SysLog().LogByTime(NetFormat("ControlSocket: Socket:%d already removed from epoll (Error:%d %s)", s, e,
                                 SysErrorMessage(e).c_str()));
  } else {
    DoOnError("epoll_ctl failed for op " + name + "(" + std::to_string(op) + ") on socket " + std::to_string(s) +
              ", Events=" + std::to_string(events) + ". Error: " + std::to_string(e) + " " + SysErrorMessage(e));
  }
  return false;
}

bool TSvrCompletionPortEngine::Post(TPostedEvent&& Event) {
  // Read before the push: once the work is queued, a closing engine may run it and go.
  const bool self = IsWorkerThread();
  const int notifyFd = FNotifyFD;
  bool wasEmpty = true;
  if (!FPostedEventQueue.PushItemIf(std::move(Event), [this] { return FAcceptPosts; }, &wasEmpty)) return false;
  // The worker's own posts need no wake-up: it looks at the queue before it waits again, and
  // then only asks epoll for what is ready already. Another thread's post wakes it only when the
  // queue was empty: otherwise the post that filled it has signalled already, or the worker is
  // draining and takes this one too (a drain ends only on an empty queue).
  if (self)
    FSelfPosted = true;
  else if (wasEmpty)
    WriteEventFd(notifyFd);
  return true;
}

bool TSvrCompletionPortEngine::PostExecuteEvent(TExecuteEvent ExeCuteEvent) {
  TPostedEvent ev;
  ev.EventType = TPostedEventType::petExecute;
  ev.ExeCuteEvent = std::move(ExeCuteEvent);
  return Post(std::move(ev));
}

bool TSvrCompletionPortEngine::PostNotifyEvent(TNotifyEvent NotifyEvent, void* Sender) {
  TPostedEvent ev;
  ev.EventType = TPostedEventType::petNotify;
  ev.Notify = std::move(NotifyEvent);
  ev.Sender = Sender;
  return Post(std::move(ev));
}

void TSvrCompletionPortEngine::RunPosted(TPostedEvent& Event) {
  if (Event.EventType == TPostedEventType::petNotify) {
    if (Event.Notify) Event.Notify(Event.Sender);
  } else if (Event.ExeCuteEvent) {
    Event.ExeCuteEvent();
  }
}

void TSvrCompletionPortEngine::DrainPosted() {
  TPostedEvent ev;
  while (FActive.load() && FPostedEventQueue.TryPop(ev)) {
    try {
      RunPosted(ev);
    } catch (const std::exception& e) {
      DoOnError(ErrorText("PostedEvent Exception: ", e));
    } catch (...) {
      DoOnError("PostedEvent Exception: unknown error");
    }
    ev = TPostedEvent();
  }
  FPostedEventQueue.ShrinkWhenEmpty(kPostedQueueCapacity);
}

void TSvrCompletionPortEngine::Work() {
  FWorkerId.store(std::this_thread::get_id());
  epoll_event* events = FEvents.data();
  while (FActive.load()) {
    uint64_t round = FRounds->FEntered.fetch_add(1) + 1;
    try {
      // Work the worker posted itself waits in the queue: collect what is ready, do not sleep.
      int n = ::epoll_wait(FEpollFD, events, kMaxEvents, FSelfPosted ? 0 : -1);
      int waitError = n < 0 ? errno : 0;
      if (!FActive.load()) {
        DoOnError("[网络引擎]Work Not WORK!!!! ,FActive is FALSE! ");
        FRounds->FDone.store(round);
        break;
      }
      if (n < 0) {
        FRounds->FDone.store(round);
        if (waitError == EINTR) continue;
        DoOnError("[网络引擎]epoll_wait failed with error: " + std::to_string(waitError));
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitFailurePauseMs));
        continue;
      }
      TRoundScope roundScope;
      // Socket events first, posted work after them: work posted by a closing connection then
      // never runs before an event of the same round that still names that connection.
      bool notified = false;
      for (int i = 0; i < n && FActive.load(); ++i) {
        try {
          if (events[i].data.u64 == kNotifySentinel) {
            notified = true;
            continue;
          }
          auto* handler = static_cast<TNetEventHandler*>(events[i].data.ptr);
          if (handler && handler->Active()) {
            try {
              handler->OnCompletionNotify(events[i].events);
            } catch (const std::exception& e) {
              DoOnError(ErrorText("SocketEvent Exception: ", e));
            } catch (...) {
              DoOnError("SocketEvent Exception: unknown error");
            }
          }
        } catch (const std::exception& e) {
          DoOnError(ErrorText("EventLoop Exception: ", e));
        } catch (...) {
          DoOnError("EventLoop Exception: unknown error");
        }
      }
      if ((notified || FSelfPosted) && FActive.load()) {
        if (notified) {
          uint64_t counter = 0;
          // Resets the counter; a post made during the drain sets it again and wakes the next wait.
          (void)!::read(FNotifyFD, &counter, sizeof(counter));
        }
        FSelfPosted = false;
        DrainPosted();
      }
      RunRoundEnd();
      FRounds->FDone.store(round);
    } catch (const std::exception& e) {
      RunRoundEnd();
      FRounds->FDone.store(round);
      DoOnError(ErrorText("MainLoop Exception: ", e));
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitFailurePauseMs));
    } catch (...) {
      RunRoundEnd();
      FRounds->FDone.store(round);
      DoOnError("MainLoop Exception: unknown error");
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitFailurePauseMs));
    }
  }
}

bool TSvrCompletionPortEngine::RunAtRoundEnd(TExecuteEvent Fn) {
  if (!Fn || !IsWorkerThread()) return false;
  FRoundEnd.push_back(std::move(Fn));
  return true;
}

void TSvrCompletionPortEngine::RunRoundEnd() {
  // Work queued while running round-end work runs in the same pass: the worker may block next.
  // Both lists keep their room from round to round: no allocation per round.
  while (!FRoundEnd.empty()) {
    FRoundEndBatch.swap(FRoundEnd);
    for (TExecuteEvent& fn : FRoundEndBatch) {
      try {
        fn();
      } catch (const std::exception& e) {
        DoOnError(ErrorText("RoundEnd Exception: ", e));
      } catch (...) {
        DoOnError("RoundEnd Exception: unknown error");
      }
    }
    FRoundEndBatch.clear();
  }
}

void TSvrCompletionPortEngine::Close() {
  std::lock_guard<std::mutex> guard(FCloseLock);
  if (FActive.exchange(false)) {
    SysLog().LogByTime("[网络引擎]TSvrCompletionPortEngine Close!");
    WriteEventFd(FNotifyFD);
  }
  bool ended = true;
  for (auto& t : FWorkThreads) {
    if (!t) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      ended = false;  // closed from a callback: the worker ends after it returns
      continue;
    }
    if (t->joinable()) t->join();
    t.reset();
  }
  if (!ended) return;
  FWorkThreads.clear();
  RunRoundEnd();  // the worker has ended: nobody else touches the list
  FRounds->FStopped.store(true);
  // Work that the worker did not reach still runs, so no reference travelling in it is lost;
  // posts are refused from the moment the queue is found empty.
  for (;;) {
    if (FPostedEventQueue.IfEmpty([this] { FAcceptPosts = false; })) break;
    TPostedEvent ev;
    if (!FPostedEventQueue.TryPop(ev)) continue;
    try {
      RunPosted(ev);
    } catch (const std::exception& e) {
      DoOnError(ErrorText("PostedEvent Exception: ", e));
    } catch (...) {
      DoOnError("PostedEvent Exception: unknown error");
    }
  }
}
