#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/base/SysQueue.h"

namespace {

// Polls until cond holds or a generous deadline passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Collects what the handler and the drop callback receive.
struct Recorder {
  std::mutex lock;
  std::vector<std::pair<int64_t, int64_t>> delivered;
  std::vector<std::pair<int64_t, int64_t>> dropped;
  std::vector<std::thread::id> threads;
  size_t Delivered() {
    std::lock_guard<std::mutex> g(lock);
    return delivered.size();
  }
};

}  // namespace

TEST(SysQueue, DeliversInPostingOrderOnItsOwnThread) {
  Recorder r;
  TSysQueue* self = nullptr;
  bool onQueueThread = true;
  TSysQueue q([&](TSysQueue* sender, int64_t a, int64_t b) {
    std::lock_guard<std::mutex> g(r.lock);
    onQueueThread = onQueueThread && sender == self && sender->IsQueueThread();
    r.delivered.emplace_back(a, b);
    r.threads.push_back(std::this_thread::get_id());
  });
  self = &q;
  q.PostQueueData(1, 10);
  q.PostQueueData(2, 20);
  q.PostQueueData(3, 30);
  ASSERT_TRUE(WaitUntil([&] { return r.Delivered() == 3; }));
  std::lock_guard<std::mutex> g(r.lock);
  EXPECT_EQ(r.delivered, (std::vector<std::pair<int64_t, int64_t>>{{1, 10}, {2, 20}, {3, 30}}));
  EXPECT_TRUE(onQueueThread);
  EXPECT_NE(r.threads[0], std::this_thread::get_id());
}

TEST(SysQueue, PostsFromManyThreadsArriveOnceAndInOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<int64_t>> seen(kThreads);  // touched by the consumer thread only
  std::atomic<int> count{0};
  TSysQueue q([&](TSysQueue*, int64_t a, int64_t b) {
    seen[a].push_back(b);
    count.fetch_add(1);
  });
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&q, t] {
      for (int i = 0; i < kPerThread; ++i) q.PostQueueData(t, i);
    });
  for (auto& p : posters) p.join();
  ASSERT_TRUE(WaitUntil([&] { return count.load() == kThreads * kPerThread; }));
  q.Close();  // no further delivery, so reading `seen` below does not race
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(SysQueue, PostDuringHandlerIsDeliveredAfterIt) {
  // The handler posts to its own queue: no deadlock, no lost wake-up.
  std::atomic<int> last{0};
  TSysQueue q([&](TSysQueue* sender, int64_t a, int64_t) {
    last.store(static_cast<int>(a));
    if (a < 1000) sender->PostQueueData(a + 1, 0);
  });
  q.PostQueueData(1, 0);
  EXPECT_TRUE(WaitUntil([&] { return last.load() == 1000; }));
}

TEST(SysQueue, HandlerErrorDoesNotStopLaterEntries) {
  std::atomic<int> ok{0};
  TSysQueue q([&](TSysQueue*, int64_t a, int64_t) {
    if (a == 2) throw std::runtime_error("boom");
    ok.fetch_add(1);
  });
  for (int i = 1; i <= 4; ++i) q.PostQueueData(i, 0);
  EXPECT_TRUE(WaitUntil([&] { return ok.load() == 3; }));
}

TEST(SysQueue, EntriesNotDeliveredReachTheDropCallback) {
  // Posts after Close, and entries still queued at destruction, go to the drop callback (so a
  // poster's reference is released) and never to the handler.
  Recorder r;
  std::mutex gate;
  std::condition_variable cv;
  bool entered = false, release = false;
  {
    TSysQueue q(
        [&](TSysQueue*, int64_t a, int64_t b) {
          std::unique_lock<std::mutex> g(gate);
          entered = true;
          cv.notify_all();
          cv.wait(g, [&] { return release; });
          std::lock_guard<std::mutex> rg(r.lock);
          r.delivered.emplace_back(a, b);
        },
        [&](TSysQueue*, int64_t a, int64_t b) {
          std::lock_guard<std::mutex> rg(r.lock);
          r.dropped.emplace_back(a, b);
        });
    q.PostQueueData(1, 0);
    {
      std::unique_lock<std::mutex> g(gate);
      cv.wait(g, [&] { return entered; });
    }
    q.PostQueueData(2, 0);  // queued behind the blocked handler
    q.PostQueueData(3, 0);
    q.Close();
    EXPECT_FALSE(q.Running());
    q.PostQueueData(4, 0);  // after Close: dropped on this thread
    {
      std::lock_guard<std::mutex> rg(r.lock);
      EXPECT_EQ(r.dropped, (std::vector<std::pair<int64_t, int64_t>>{{4, 0}}));
    }
    {
      std::lock_guard<std::mutex> g(gate);
      release = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(r.delivered, (std::vector<std::pair<int64_t, int64_t>>{{1, 0}}));
  EXPECT_EQ(r.dropped, (std::vector<std::pair<int64_t, int64_t>>{{4, 0}, {2, 0}, {3, 0}}));
}

TEST(SysQueue, CloseInsideABatchDropsTheRestOfItInOrder) {
  // Entries 1-3 queue up behind a blocked handler, so the consumer takes them as one list; a Close
  // while the first of them runs leaves the other two undelivered, and they reach the drop callback.
  Recorder r;
  std::mutex gate;
  std::condition_variable cv;
  int running = 0;  // entry whose handler is waiting
  int released = 0;  // entries allowed to finish
  {
    TSysQueue q(
        [&](TSysQueue*, int64_t a, int64_t b) {
          std::unique_lock<std::mutex> g(gate);
          running = static_cast<int>(a);
          cv.notify_all();
          cv.wait(g, [&] { return released >= a; });
          std::lock_guard<std::mutex> rg(r.lock);
          r.delivered.emplace_back(a, b);
        },
        [&](TSysQueue*, int64_t a, int64_t b) {
          std::lock_guard<std::mutex> rg(r.lock);
          r.dropped.emplace_back(a, b);
        });
    auto waitRunning = [&](int a) {
      std::unique_lock<std::mutex> g(gate);
      return cv.wait_for(g, std::chrono::seconds(20), [&] { return running == a; });
    };
    auto release = [&](int a) {
      std::lock_guard<std::mutex> g(gate);
      released = a;
      cv.notify_all();
    };
    q.PostQueueData(0, 0);
    ASSERT_TRUE(waitRunning(0));
    for (int i = 1; i <= 3; ++i) q.PostQueueData(i, 0);
    release(0);
    ASSERT_TRUE(waitRunning(1));
    q.Close();
    release(3);
  }
  EXPECT_EQ(r.delivered, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 0}}));
  EXPECT_EQ(r.dropped, (std::vector<std::pair<int64_t, int64_t>>{{2, 0}, {3, 0}}));
}

TEST(SysQueue, EntriesPostedLaterWaitForTheirOneWake) {
  Recorder r;
  TSysQueue q([&](TSysQueue*, int64_t a, int64_t b) {
    std::lock_guard<std::mutex> g(r.lock);
    r.delivered.emplace_back(a, b);
  });
  // A fresh queue is idle: the first entry owes a wake-up, the next ones share it.
  EXPECT_TRUE(q.PostQueueDataLater(1, 10));
  EXPECT_FALSE(q.PostQueueDataLater(2, 20));
  EXPECT_FALSE(q.PostQueueDataLater(3, 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(r.Delivered(), 0u);
  q.Wake();
  ASSERT_TRUE(WaitUntil([&] { return r.Delivered() == 3; }));
  std::lock_guard<std::mutex> g(r.lock);
  EXPECT_EQ(r.delivered, (std::vector<std::pair<int64_t, int64_t>>{{1, 10}, {2, 20}, {3, 30}}));
}
