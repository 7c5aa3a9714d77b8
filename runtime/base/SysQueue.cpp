#include "runtime/base/SysQueue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "runtime/base/SysLog.h"

TSysQueue::TSysQueue(TOnQueueData AOnQueueData, TOnQueueData AOnQueueDrop)
    : FOnQueueData(std::move(AOnQueueData)), FOnQueueDrop(std::move(AOnQueueDrop)) {
  CreateEventFD();
  FWorkerThread = std::thread([this] { Run(); });
}

TSysQueue::~TSysQueue() {
  Close();
  if (FWorkerThread.joinable()) {
    // A handler that destroys its own queue cannot wait for itself.
    if (IsQueueThread())
      FWorkerThread.detach();
    else
      FWorkerThread.join();
  }
  while (FSignalling.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  if (FEventFD >= 0) {
    ::close(FEventFD);
    FEventFD = -1;
  }
  TQueueNode* node;
  {
    std::lock_guard<std::mutex> guard(FQueueLock);
    node = FDummyNode.Next;
    FDummyNode.Next = nullptr;
    FTail = &FDummyNode;
  }
  while (node) {
    TQueueNode* next = node->Next;
    Drop(node);
    node = next;
  }
}

void TSysQueue::CreateEventFD() {
  FEventFD = ::eventfd(0, EFD_CLOEXEC);
  if (FEventFD < 0) throw std::runtime_error("TSysQueue Create Error: Failed to create eventfd");
}

void TSysQueue::SignalEventFD() {
  uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(FEventFD, &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

// A blocking read waits for the counter and resets it in one step.
bool TSysQueue::WaitEventFD() {
  uint64_t value = 0;
  ssize_t n = ::read(FEventFD, &value, sizeof(value));
  return n == static_cast<ssize_t>(sizeof(value));
}

bool TSysQueue::EnqueueNode(TQueueNode* Node) {
  const bool wake = FHead->Next == nullptr && !FDraining;
  FTail->Next = Node;
  FTail = Node;
  return wake;
}

TSysQueue::TQueueNode* TSysQueue::TakeAll() {
  std::lock_guard<std::mutex> guard(FQueueLock);
  TQueueNode* nodes = FHead->Next;
  FHead->Next = nullptr;
  FTail = FHead;
  FDraining = nodes != nullptr;
  return nodes;
}

void TSysQueue::PutBack(TQueueNode* Nodes) {
  if (!Nodes) return;
  TQueueNode* last = Nodes;
  while (last->Next) last = last->Next;
  std::lock_guard<std::mutex> guard(FQueueLock);
  last->Next = FHead->Next;
  FHead->Next = Nodes;
  if (FTail == FHead) FTail = last;
}

bool TSysQueue::Running() const { return FRunning.load(std::memory_order_acquire); }

// A handler error is logged; later entries are still delivered (or dropped).
void TSysQueue::Call(const TOnQueueData& Handler, TQueueNode* Node, const char* What) {
  if (!Handler) return;
  try {
    Handler(this, Node->ParamA, Node->ParamB);
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("TSysQueue ") + What + " error: " + e.what());
  } catch (...) {
    SysLog().LogByTime(std::string("TSysQueue ") + What + " error");
  }
}

void TSysQueue::Drop(TQueueNode* Node) {
  Call(FOnQueueDrop, Node, "drop handler");
  delete Node;
}

bool TSysQueue::Post(int64_t ParamA, int64_t ParamB, bool CountWake) {
  auto* node = new TQueueNode{nullptr, ParamA, ParamB};
  {
    std::lock_guard<std::mutex> guard(FQueueLock);
    // Checked under the list lock so nothing is added once Close has taken effect.
    if (FRunning.load(std::memory_order_relaxed)) {
      // The consumer empties the list until it finds it empty before it waits again, so only a
      // node that finds it idle needs to wake it: a busy queue costs no system call per entry.
      const bool wake = EnqueueNode(node);
      if (wake && CountWake) FSignalling.fetch_add(1, std::memory_order_relaxed);
      return wake;
    }
  }
  Drop(node);
  return false;
}

void TSysQueue::SignalCounted() {
  // After the lock: the woken consumer takes the list at once and would find the lock still held.
  SignalEventFD();
  FSignalling.fetch_sub(1, std::memory_order_release);
}

void TSysQueue::PostQueueData(int64_t ParamA, int64_t ParamB) {
  if (Post(ParamA, ParamB, true)) SignalCounted();
}

bool TSysQueue::PostQueueDataLater(int64_t ParamA, int64_t ParamB) { return Post(ParamA, ParamB, false); }

void TSysQueue::Wake() {
  {
    std::lock_guard<std::mutex> guard(FQueueLock);
    if (!FRunning.load(std::memory_order_relaxed)) return;  // what is queued goes to the drop callback
    FSignalling.fetch_add(1, std::memory_order_relaxed);
  }
  SignalCounted();
}

void TSysQueue::Close() {
  {
    std::lock_guard<std::mutex> guard(FQueueLock);
    if (!FRunning.load(std::memory_order_relaxed)) return;
    FRunning.store(false, std::memory_order_release);
  }
  SignalEventFD();
}

void TSysQueue::Run() {
  while (Running()) {
    if (!WaitEventFD()) continue;
    // Whole lists at a time: one lock per batch instead of one per entry.
    while (TQueueNode* batch = TakeAll()) {
      while (batch) {
        if (!Running()) {
          PutBack(batch);
          return;
        }
        TQueueNode* node = batch;
        batch = node->Next;
        Call(FOnQueueData, node, "handler");
        delete node;
      }
    }
  }
}
