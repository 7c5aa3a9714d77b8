// Work queue: any thread posts a pair of 64-bit values, the queue's own consumer thread hands the
// pairs to the owner's handler one at a time, in posting order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class TSysQueue {
 public:
  using TOnQueueData = std::function<void(TSysQueue* Sender, int64_t ParamA, int64_t ParamB)>;

  // AOnQueueData runs on the consumer thread. AOnQueueDrop (optional) gets every entry that will
  // never reach AOnQueueData: posted after Close (on the posting thread) or still queued when the
  // queue is destroyed (on the destroying thread), so the reference a poster passed can be released.
  // Throws std::runtime_error "TSysQueue Create Error: Failed to create eventfd".
  explicit TSysQueue(TOnQueueData AOnQueueData, TOnQueueData AOnQueueDrop = nullptr);
  // Closes, waits for the consumer and drops what is still queued. Not from inside the handler.
  ~TSysQueue();
  TSysQueue(const TSysQueue&) = delete;
  TSysQueue& operator=(const TSysQueue&) = delete;

  // Any thread; never blocks for longer than the list lock.
  void PostQueueData(int64_t ParamA, int64_t ParamB);
  // The same, except that the wake-up the entry may need is left to the caller: true when the
  // consumer has to be woken for it, by a Wake while the queue exists. A thread posting several
  // entries in a row so wakes the consumer once; entries of others posted meanwhile wait with them.
  bool PostQueueDataLater(int64_t ParamA, int64_t ParamB);
  void Wake();
  // Stops accepting entries and lets the consumer end; entries still queued are not delivered.
  void Close();
  bool Running() const;
  // True on the consumer thread.
  bool IsQueueThread() const { return std::this_thread::get_id() == FWorkerThread.get_id(); }

 private:
  struct TQueueNode {
    TQueueNode* Next = nullptr;
    int64_t ParamA = 0;
    int64_t ParamB = 0;
  };

  void CreateEventFD();
  void SignalEventFD();
  bool WaitEventFD();
  // True when the consumer has to be woken for this node: the list was empty and the consumer is
  // not between batches (it looks at the list again before it waits).
  bool EnqueueNode(TQueueNode* Node);
  // Queues the entry, or drops it once closed; true when the consumer has to be woken for it.
  // CountWake: the wake-up is counted in FSignalling until SignalCounted.
  bool Post(int64_t ParamA, int64_t ParamB, bool CountWake);
  void SignalCounted();
  // The whole list, in order; an empty take marks the consumer as about to wait.
  TQueueNode* TakeAll();
  // Puts undelivered nodes back in front, for the destructor to drop.
  void PutBack(TQueueNode* Nodes);
  void Run();
  void Call(const TOnQueueData& Handler, TQueueNode* Node, const char* What);
  void Drop(TQueueNode* Node);

  int FEventFD = -1;
  TQueueNode FDummyNode;
  TQueueNode* FHead = &FDummyNode;
  TQueueNode* FTail = &FDummyNode;
  bool FDraining = false;  // under FQueueLock
  std::mutex FQueueLock;
  TOnQueueData FOnQueueData;
  TOnQueueData FOnQueueDrop;
  std::atomic<bool> FRunning{true};  // written under FQueueLock
  // Posts between enqueueing and their wake-up write: the destructor waits for them before it
  // closes the eventfd, since the write is made after the list lock is let go.
  std::atomic<int> FSignalling{0};
  std::thread FWorkerThread;
};
