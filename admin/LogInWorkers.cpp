/*
 * A bounded job queue served by a fixed set of threads. Post adds a job under the lock and wakes
 * one thread; Work takes the oldest job and runs it with the lock released, so a slow job does not
 * hold up Post.
 */
#include "admin/LogInWorkers.h"

#include <algorithm>
#include <exception>
#include <string>

#include "runtime/base/SysLog.h"

namespace admin {

TLogInWorkers::TLogInWorkers(int Threads, size_t MaxWaiting) : FMaxWaiting(MaxWaiting) {
  for (int i = 0; i < std::max(1, Threads); ++i) FThreads.emplace_back([this] { Work(); });
}

TLogInWorkers::~TLogInWorkers() {
  std::deque<TQueued> left;
  {
    std::lock_guard<std::mutex> g(FLock);
    FStopping = true;
    // Emptied under the same lock that sets FStopping, so a job is either taken by a thread or
    // dropped here, not both.
    left.swap(FJobs);
  }
  FWake.notify_all();
  for (std::thread& t : FThreads) t.join();
  for (TQueued& q : left)
    if (q.Drop) q.Drop();
}

bool TLogInWorkers::Post(TJob Run, TJob Drop) {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FStopping || FJobs.size() >= FMaxWaiting) return false;
    FJobs.push_back({std::move(Run), std::move(Drop)});
  }
  FWake.notify_one();
  return true;
}

void TLogInWorkers::Work() {
  for (;;) {
    TQueued job;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FWake.wait(lock, [this] { return FStopping || !FJobs.empty(); });
      if (FStopping) return;
      job = std::move(FJobs.front());
      FJobs.pop_front();
    }
    try {
      job.Run();
    } catch (const std::exception& e) {
      SysLog().LogByTime(std::string("TLogInWorkers: a check failed: ") + e.what());
    }
  }
}

}  // namespace admin
