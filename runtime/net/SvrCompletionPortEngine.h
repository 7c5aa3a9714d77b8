// Epoll event engine: one worker thread runs every readiness callback of the sockets registered
// with it and every piece of work posted to it from other threads, one at a time.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TSvrCompletionPortEngine;

enum class TPostedEventType { petExecute = 0, petNotify = 1 };

using TNotifyEvent = std::function<void(void* Sender)>;
using TExecuteEvent = std::function<void()>;

struct TPostedEvent {
  TPostedEventType EventType = TPostedEventType::petExecute;
  TNotifyEvent Notify;
  void* Sender = nullptr;
  TExecuteEvent ExeCuteEvent;
};

// A 32-bit word, 0 free and 1 held; holders copy one record or grow an array, nothing more.
class TSpinLock {
 public:
  void Enter();
  void Leave() { FWord.store(0, std::memory_order_release); }
  bool TryEnter();

 private:
  std::atomic<uint32_t> FWord{0};
};

// Ring queue of records that grows by doubling; one slot always stays free.
template <typename T>
class THighPerfQueue {
 public:
  explicit THighPerfQueue(uint32_t Capacity) {
    FCapacity = 1;
    while (FCapacity < Capacity) FCapacity <<= 1;
    FMask = FCapacity - 1;
    FBuffer.resize(FCapacity);
  }
  void PushItem(T&& Item) {
    FLock.Enter();
    PushLocked(std::move(Item));
    FLock.Leave();
  }
  // Pushes only while Accept(), read under the lock, is true. WasEmpty (when given): whether the
  // queue was empty before the push.
  template <typename F>
  bool PushItemIf(T&& Item, F Accept, bool* WasEmpty = nullptr) {
    FLock.Enter();
    bool ok = Accept();
    if (ok) {
      if (WasEmpty) *WasEmpty = FHead == FTail;
      PushLocked(std::move(Item));
    }
    FLock.Leave();
    return ok;
  }
  bool TryPop(T& Out) {
    FLock.Enter();
    if (FHead == FTail) {
      FLock.Leave();
      return false;
    }
    Out = std::move(FBuffer[FHead]);
    FBuffer[FHead] = T();
    FHead = (FHead + 1) & FMask;
    FLock.Leave();
    return true;
  }
  // Runs Then() under the lock when the queue is empty; answers whether it was empty.
  template <typename F>
  bool IfEmpty(F Then) {
    FLock.Enter();
    bool empty = FHead == FTail;
    if (empty) Then();
    FLock.Leave();
    return empty;
  }
  uint32_t Capacity() {
    FLock.Enter();
    uint32_t c = FCapacity;
    FLock.Leave();
    return c;
  }
  // Back to Capacity slots when empty and grown past them, so a burst of records (a wave of
  // closing connections) leaves no large array behind. Answers whether it shrank.
  bool ShrinkWhenEmpty(uint32_t Capacity) {
    std::vector<T> smaller;  // the old array is freed after the lock is released
    FLock.Enter();
    bool shrink = FHead == FTail && FCapacity > Capacity;
    if (shrink) {
      smaller.resize(Capacity);
      FBuffer.swap(smaller);
      FCapacity = Capacity;
      FMask = Capacity - 1;
      FHead = FTail = 0;
    }
    FLock.Leave();
    return shrink;
  }

 private:
  void PushLocked(T&& Item) {
    if (((FTail + 1) & FMask) == FHead) Grow();
    FBuffer[FTail] = std::move(Item);
    FTail = (FTail + 1) & FMask;
  }
  void Grow() {
    uint32_t count = (FTail - FHead) & FMask;
    std::vector<T> bigger(static_cast<size_t>(FCapacity) * 2);
    for (uint32_t i = 0; i < count; ++i) bigger[i] = std::move(FBuffer[(FHead + i) & FMask]);
    FBuffer.swap(bigger);
    FCapacity *= 2;
    FMask = FCapacity - 1;
    FHead = 0;
    FTail = count;
  }

  std::vector<T> FBuffer;
  uint32_t FMask = 0;
  uint32_t FHead = 0;
  uint32_t FTail = 0;
  TSpinLock FLock;
  uint32_t FCapacity = 0;
};

// Event bits as epoll gives them.
constexpr uint32_t kNetEventRead = EPOLLIN;        // 1
constexpr uint32_t kNetEventUrgent = EPOLLPRI;     // 2
constexpr uint32_t kNetEventWrite = EPOLLOUT;      // 4
constexpr uint32_t kNetEventError = EPOLLERR;      // 8
constexpr uint32_t kNetEventHangUp = EPOLLHUP;     // 16
constexpr uint32_t kNetEventOneShot = EPOLLONESHOT;
constexpr uint32_t kNetEventEdge = EPOLLET;
constexpr uint32_t kNetEventPeerClosed = EPOLLRDHUP;
// A kept registration: read and write readiness with error, hang-up and the peer's end of input,
// edge-triggered, not one-shot. Each new edge is one event, so an owner that reads until the socket
// is dry and writes until it is full needs no epoll change per event.
constexpr uint32_t kNetEventsKept =
    kNetEventEdge | kNetEventError | kNetEventHangUp | kNetEventPeerClosed | kNetEventRead | kNetEventWrite;

using TSocketTranslatedNotify = std::function<void(uint32_t Events)>;
using TNetEventHandlerQuery = std::function<void(bool& Allowed)>;

// One socket's registration; its address is the value epoll carries for the socket.
class TNetEventHandler {
 public:
  TNetEventHandler(int ASocket, TSvrCompletionPortEngine* ACompletionPortEngine,
                   TSocketTranslatedNotify AOnTransferred, TNetEventHandlerQuery AWorkQuery = nullptr);
  TNetEventHandler(const TNetEventHandler&) = delete;
  TNetEventHandler& operator=(const TNetEventHandler&) = delete;

  // Re-arms the one-shot registration; nothing when both are false or the handler is inactive.
  // For a kept registration it is an epoll modify with the same bits, which reports again what is
  // ready now (a socket's state that no new edge would tell). Answers whether it was applied.
  bool ModSocket(bool AEnableRead, bool AEnableWrite);
  void OnCompletionNotify(uint32_t Events);

  bool Active() const { return FActive.load(); }
  // The owner clears it before removing the socket: later events are dropped, re-arming does nothing.
  void SetActive(bool Value) { FActive.store(Value); }
  int Socket() const { return FSocket; }
  TSvrCompletionPortEngine* Engine() const { return FCompletionPortEngine; }
  bool Pending() const { return FPending.load(); }
  void SetPending(bool Value) { FPending.store(Value); }
  // Registered with BindSocketKept.
  bool Kept() const { return FKept.load(std::memory_order_relaxed); }

  std::atomic<int> FLastError{0};
  TNetEventHandlerQuery FWorkQuery;
  std::atomic<bool> FSendProgressReport{false};
  bool isReadHandler = false;

 private:
  TSvrCompletionPortEngine* FCompletionPortEngine;
  int FSocket;
  TSocketTranslatedNotify FOnTransferred;
  std::atomic<bool> FPending{false};
  std::atomic<bool> FActive{true};
  std::atomic<bool> FKept{false};
  friend class TSvrCompletionPortEngine;
};

// Counts the worker's event rounds, and outlives the engine, so that a closed connection can learn
// when no round collected before its socket left epoll can still hand it an event.
class TEngineRounds {
 public:
  // Taken after the socket was removed from epoll.
  uint64_t Mark() const { return FEntered.load(); }
  // Every round that could hold an event of that socket has ended (or the worker has stopped).
  bool Passed(uint64_t AMark) const { return FStopped.load() || FDone.load() >= AMark; }

 private:
  friend class TSvrCompletionPortEngine;
  std::atomic<uint64_t> FEntered{0};
  std::atomic<uint64_t> FDone{0};
  std::atomic<bool> FStopped{false};
};

// The tick count (GetTickCount) read once when the calling engine worker began its current round,
// for activity stamps: a round's callbacks need no clock read each. Any other thread, or a worker
// between rounds, reads the clock.
uint32_t EngineRoundTickCount();

class TSvrCompletionPortEngine {
 public:
  static constexpr int kMaxEvents = 2048;
  // Slots of the posted queue; it grows by doubling under a burst and shrinks back once drained.
  static constexpr uint32_t kPostedQueueCapacity = 2048;
  static constexpr int kEpollSizeHint = 2048;
  static constexpr int kWaitFailurePauseMs = 10;

  // WrkThreadCount only sizes the thread table (0: processors * 2 + 2); one worker runs.
  // Throws std::runtime_error on epoll or eventfd failure.
  explicit TSvrCompletionPortEngine(int WrkThreadCount = 0);
  ~TSvrCompletionPortEngine();
  TSvrCompletionPortEngine(const TSvrCompletionPortEngine&) = delete;
  TSvrCompletionPortEngine& operator=(const TSvrCompletionPortEngine&) = delete;

  // Read readiness with error and hang-up, edge-triggered and one-shot. A null handler is refused.
  bool BindSocket(int s, TNetEventHandler* AHandler);
  // The kept registration (kNetEventsKept); ModSocket on it reports the socket's readiness again.
  bool BindSocketKept(int s, TNetEventHandler* AHandler);
  bool ModSocket(int s, TNetEventHandler* AHandler, bool AEnableRead, bool AEnableWrite);
  bool UnbindSocket(int s);

  // Queue work for the worker. Answer false only once the engine is closed and its worker has
  // ended: the work was not queued and the caller must run or drop it itself.
  bool PostExecuteEvent(TExecuteEvent ExeCuteEvent);
  bool PostNotifyEvent(TNotifyEvent NotifyEvent, void* Sender);
  // Worker thread only: Fn runs once the worker has handled the events and posted work of its
  // current round, before it waits again. False on any other thread (nothing is queued).
  bool RunAtRoundEnd(TExecuteEvent Fn);

  // Stops the worker and waits for it; work still queued then runs on the calling thread.
  void Close();

  bool Active() const { return FActive.load(); }
  int WorkThreadCount() const { return FWorkThreadCnt; }
  bool IsWorkerThread() const;
  const std::shared_ptr<TEngineRounds>& Rounds() const { return FRounds; }
  // epoll changes made so far (successful or not), for tests that a path makes none per event.
  uint64_t ChangeCount() const { return FChanges.load(std::memory_order_relaxed); }

  // The event bits of a registration (shared with TNetEventHandler::ModSocket).
  static uint32_t EventsFor(bool AEnableRead, bool AEnableWrite);
  static std::string OpName(int op);
  void DoOnError(const std::string& msg);

 private:
  void Init();
  bool ControlSocket(int s, int op, uint32_t events, TNetEventHandler* handler);
  bool Post(TPostedEvent&& Event);
  void Work();
  void DrainPosted();
  void RunRoundEnd();
  static void RunPosted(TPostedEvent& Event);

  int FWorkThreadCnt = 0;
  std::vector<std::unique_ptr<std::thread>> FWorkThreads;
  std::atomic<bool> FActive{true};
  int FUserDefineThreadCount = 0;
  int FEpollFD = -1;
  int FNotifyFD = -1;
  THighPerfQueue<TPostedEvent> FPostedEventQueue{kPostedQueueCapacity};
  bool FAcceptPosts = true;  // guarded by the posted queue's lock
  std::vector<epoll_event> FEvents;
  std::shared_ptr<TEngineRounds> FRounds = std::make_shared<TEngineRounds>();
  std::mutex FCloseLock;
  std::atomic<std::thread::id> FWorkerId{};
  std::vector<TExecuteEvent> FRoundEnd;  // worker only (Close, once the worker has ended)
  std::vector<TExecuteEvent> FRoundEndBatch;  // worker only: the batch running, kept for its room
  bool FSelfPosted = false;  // worker only: it posted work that no eventfd write announced
  std::atomic<uint64_t> FChanges{0};
};
