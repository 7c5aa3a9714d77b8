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
  const bool wasEmpty = FHead->Next == nullptr;
  FTail->Next = Node;
  FTail = Node;
  return wasEmpty;
}

TSysQueue::TQueueNode* TSysQueue::DequeueNode() {
  std::lock_guard<std::mutex> guard(FQueueLock);
  TQueueNode* node = FHead->Next;
  if (!node) return nullptr;
  FHead->Next = node->Next;
  if (FTail == node) FTail = FHead;
  node->Next = nullptr;
  return node;
}

bool TSysQueue::Running() const {
  std::lock_guard<std::mutex> guard(FRunningLock);
  return FRunning;
}

void TSysQueue::Drop(TQueueNode* Node) {
  if (FOnQueueDrop) {
    try {
      FOnQueueDrop(this, Node->ParamA, Node->ParamB);
    } catch (const std::exception& e) {
      SysLog().LogByTime(std::string("TSysQueue drop handler error: ") + e.what());
    } catch (...) {
      SysLog().LogByTime("TSysQueue drop handler error");
    }
  }
  delete Node;
}

void TSysQueue::PostQueueData(int64_t ParamA, int64_t ParamB) {
  auto* node = new TQueueNode{nullptr, ParamA, ParamB};
  if (Running()) {
    std::lock_guard<std::mutex> guard(FQueueLock);
    // Checked again under the list lock so nothing is added once Close has taken effect.
    std::lock_guard<std::mutex> running(FRunningLock);
    if (FRunning) {
      // The consumer drains the list before it waits again, so only a node that finds the list
      // empty needs to wake it: a busy queue costs no system call per entry.
      if (EnqueueNode(node)) SignalEventFD();
      return;
    }
  }
  Drop(node);
}

void TSysQueue::Close() {
  {
    std::lock_guard<std::mutex> guard(FQueueLock);
    std::lock_guard<std::mutex> running(FRunningLock);
    if (!FRunning) return;
    FRunning = false;
  }
  SignalEventFD();
}

void TSysQueue::Run() {
  while (Running()) {
    if (!WaitEventFD()) continue;
    while (Running()) {
      TQueueNode* node = DequeueNode();
      if (!node) break;
      if (FOnQueueData) {
        // A handler error is logged; later entries are still delivered.
        try {
          FOnQueueData(this, node->ParamA, node->ParamB);
        } catch (const std::exception& e) {
          SysLog().LogByTime(std::string("TSysQueue handler error: ") + e.what());
        } catch (...) {
          SysLog().LogByTime("TSysQueue handler error");
        }
      }
      delete node;
    }
  }
}
