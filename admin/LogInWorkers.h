// Threads of their own for the password checks of "LogIn": a check derives a key on purpose
// slowly (tens of milliseconds), and the server's worker must meanwhile go on serving every other
// connection. Jobs run in arrival order on the first free thread; the queue is bounded.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace admin {

class TLogInWorkers {
 public:
  static constexpr int kThreads = 2;
  // Checks waiting for a thread at most; one more is refused at once.
  static constexpr size_t kMaxWaiting = 1024;

  using TJob = std::function<void()>;

  explicit TLogInWorkers(int Threads = kThreads, size_t MaxWaiting = kMaxWaiting);
  // Lets the running jobs end; the waiting ones get their Drop instead.
  ~TLogInWorkers();
  TLogInWorkers(const TLogInWorkers&) = delete;
  TLogInWorkers& operator=(const TLogInWorkers&) = delete;

  // Queues Run; Drop runs instead when the job never will (the workers stop first). False, with
  // neither run, when MaxWaiting jobs wait already.
  bool Post(TJob Run, TJob Drop);

 private:
  struct TQueued {
    TJob Run;
    TJob Drop;
  };
  void Work();

  const size_t FMaxWaiting;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TQueued> FJobs;
  bool FStopping = false;
  std::vector<std::thread> FThreads;
};

}  // namespace admin
