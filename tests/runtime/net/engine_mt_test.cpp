#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime/net/SvrCompletionPortEngine.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestEnv.h"

namespace {

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each test logs into a folder of its own, so its lines can be looked for.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SysLog().SetBaseDir(testenv::MakeTempDir("engine-log") + "/");
    SysLog().SetConsoleEcho(false);
  }
  static bool LogHas(const std::string& text) {
    SysLog().Flush();
    std::ifstream in(SysLog().TodayFileName());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find(text) != std::string::npos;
  }
  // Runs on the worker after everything the worker had already been given.
  static void Barrier(TSvrCompletionPortEngine& engine) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(engine.PostExecuteEvent([&] { done.store(true); }));
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  }
};

// Keeps the worker inside one posted job until Release, so later posts queue up behind it.
class TWorkerGate {
 public:
  void Hold(TSvrCompletionPortEngine& engine) {
    ASSERT_TRUE(engine.PostExecuteEvent([this] {
      std::unique_lock<std::mutex> g(FLock);
      FHeld = true;
      FChanged.notify_all();
      FChanged.wait(g, [this] { return FReleased; });
    }));
    std::unique_lock<std::mutex> g(FLock);
    FChanged.wait(g, [this] { return FHeld; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FReleased = true;
    }
    FChanged.notify_all();
  }
  ~TWorkerGate() { Release(); }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FHeld = false, FReleased = false;
};

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

}  // namespace

TEST_F(EngineTest, EventMasksAreEdgeTriggeredOneShot) {
  EXPECT_EQ(TSvrCompletionPortEngine::EventsFor(true, false), 0xC0000019u);
  EXPECT_EQ(TSvrCompletionPortEngine::EventsFor(false, true), 0xC000001Cu);
  EXPECT_EQ(TSvrCompletionPortEngine::EventsFor(true, true), 0xC000001Du);
}

TEST_F(EngineTest, RunsOneWorkerWhateverTheThreadCount) {
  TSvrCompletionPortEngine engine(5);
  EXPECT_EQ(engine.WorkThreadCount(), 5);
  TSvrCompletionPortEngine byDefault(0);
  EXPECT_EQ(byDefault.WorkThreadCount(), static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)) * 2 + 2);
  // All posted work runs on the same single thread.
  std::mutex m;
  std::vector<std::thread::id> ids;
  std::atomic<int> n{0};
  for (int i = 0; i < 50; ++i)
    engine.PostExecuteEvent([&] {
      std::lock_guard<std::mutex> g(m);
      ids.push_back(std::this_thread::get_id());
      n.fetch_add(1);
    });
  ASSERT_TRUE(WaitUntil([&] { return n.load() == 50; }));
  std::lock_guard<std::mutex> g(m);
  for (auto id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_NE(ids[0], std::this_thread::get_id());
}

TEST_F(EngineTest, PostsMadeWhileTheWorkerIsBusyAllArriveInOrder) {
  // 3000 posts queued before the worker gets to them: the ring grows past 2048 slots.
  TSvrCompletionPortEngine engine(1);
  TWorkerGate gate;
  gate.Hold(engine);
  std::vector<int> order;  // worker only until `count` says it is done
  std::atomic<int> count{0};
  int senderValue = 0;
  for (int i = 0; i < 3000; ++i) {
    if (i % 2)
      engine.PostExecuteEvent([&order, &count, i] {
        order.push_back(i);
        count.fetch_add(1);
      });
    else
      engine.PostNotifyEvent(
          [&order, &count, i](void* sender) {
            order.push_back(i + *static_cast<int*>(sender));
            count.fetch_add(1);
          },
          &senderValue);
  }
  gate.Release();
  ASSERT_TRUE(WaitUntil([&] { return count.load() == 3000; }));
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(order[i], i);
}

// A burst grows the ring; once drained it goes back to its first size (a wave of closing
// connections leaves no large array behind), and keeps working.
TEST(HighPerfQueue, ShrinksBackOnlyWhenEmpty) {
  THighPerfQueue<int> q(2048);
  for (int i = 0; i < 3000; ++i) q.PushItem(int(i));
  EXPECT_EQ(q.Capacity(), 4096u);
  EXPECT_FALSE(q.ShrinkWhenEmpty(2048));  // records wait: nothing changes
  int v = -1;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(q.TryPop(v));
    ASSERT_EQ(v, i);
  }
  EXPECT_TRUE(q.ShrinkWhenEmpty(2048));
  EXPECT_EQ(q.Capacity(), 2048u);
  EXPECT_FALSE(q.ShrinkWhenEmpty(2048));
  for (int i = 0; i < 2500; ++i) q.PushItem(int(i));
  for (int i = 0; i < 2500; ++i) {
    ASSERT_TRUE(q.TryPop(v));
    ASSERT_EQ(v, i);
  }
  EXPECT_FALSE(q.TryPop(v));
}

TEST_F(EngineTest, PostsFromManyThreadsKeepEachThreadsOrder) {
  TSvrCompletionPortEngine engine(1);
  constexpr int kThreads = 6, kPer = 3000;
  std::vector<std::vector<int>> seen(kThreads);  // worker only
  std::atomic<int> count{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i)
        ASSERT_TRUE(engine.PostExecuteEvent([&seen, &count, t, i] {
          seen[t].push_back(i);
          count.fetch_add(1);
        }));
    });
  for (auto& p : posters) p.join();
  ASSERT_TRUE(WaitUntil([&] { return count.load() == kThreads * kPer; }));
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kPer));
    for (int i = 0; i < kPer; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST_F(EngineTest, OneShotRegistrationDeliversOneCallbackUntilReArmed) {
  TSvrCompletionPortEngine engine(1);
  SocketPair sp;
  std::atomic<int> calls{0};
  std::atomic<uint32_t> lastEvents{0};
  TNetEventHandler handler(sp.fd[0], &engine, [&](uint32_t ev) {
    lastEvents.store(ev);
    calls.fetch_add(1);
  });
  ASSERT_TRUE(engine.BindSocket(sp.fd[0], &handler));
  ASSERT_EQ(::write(sp.fd[1], "a", 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  ASSERT_EQ(::write(sp.fd[1], "b", 1), 1);
  Barrier(engine);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(lastEvents.load() & kNetEventRead);
  // Re-arming while data is unread reports the socket again.
  ASSERT_TRUE(handler.ModSocket(true, false));
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
  // Write readiness when asked for.
  ASSERT_TRUE(handler.ModSocket(false, true));
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 3; }));
  EXPECT_TRUE(lastEvents.load() & kNetEventWrite);
  // An inactive handler's events are dropped and it does not re-arm.
  handler.SetActive(false);
  EXPECT_FALSE(handler.ModSocket(true, true));
  EXPECT_TRUE(engine.UnbindSocket(sp.fd[0]));
}

TEST_F(EngineTest, KeptRegistrationReportsEachNewEdgeWithoutReArming) {
  TSvrCompletionPortEngine engine(1);
  SocketPair sp;
  std::atomic<int> reads{0};
  std::atomic<uint32_t> lastEvents{0};
  TNetEventHandler handler(sp.fd[0], &engine, [&](uint32_t ev) {
    lastEvents.store(ev);
    if (ev & kNetEventRead) reads.fetch_add(1);
  });
  ASSERT_TRUE(engine.BindSocketKept(sp.fd[0], &handler));
  EXPECT_TRUE(handler.Kept());
  // Nothing is read: the next arrival is still reported, with no re-arm in between.
  const uint64_t changes = engine.ChangeCount();
  ASSERT_EQ(::write(sp.fd[1], "a", 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return reads.load() == 1; }));
  ASSERT_EQ(::write(sp.fd[1], "b", 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return reads.load() == 2; }));
  EXPECT_EQ(engine.ChangeCount(), changes);
  EXPECT_TRUE(lastEvents.load() & kNetEventWrite);  // room is reported with the input
  // Unread input gives no new edge by itself; a modify reports it again, with the same bits.
  Barrier(engine);
  const int before = reads.load();
  ASSERT_TRUE(handler.ModSocket(true, false));
  ASSERT_TRUE(WaitUntil([&] { return reads.load() == before + 1; }));
  Barrier(engine);
  EXPECT_EQ(reads.load(), before + 1);
  EXPECT_TRUE(engine.UnbindSocket(sp.fd[0]));
}

TEST_F(EngineTest, ThrowingCallbackIsLoggedAndOtherSocketsAreStillServed) {
  TSvrCompletionPortEngine engine(1);
  SocketPair bad, good;
  std::atomic<int> goodCalls{0};
  TNetEventHandler throwing(bad.fd[0], &engine, [](uint32_t) { throw std::runtime_error("callback broke"); });
  TNetEventHandler fine(good.fd[0], &engine, [&](uint32_t) { goodCalls.fetch_add(1); });
  ASSERT_TRUE(engine.BindSocket(bad.fd[0], &throwing));
  ASSERT_TRUE(engine.BindSocket(good.fd[0], &fine));
  ASSERT_EQ(::write(bad.fd[1], "x", 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return LogHas("SocketEvent Exception: callback broke"); }));
  ASSERT_EQ(::write(good.fd[1], "y", 1), 1);
  EXPECT_TRUE(WaitUntil([&] { return goodCalls.load() == 1; }));
  EXPECT_TRUE(LogHas("[网络引擎]TSvrCompletionPortEngine WorkThread: SocketEvent Exception: callback broke"));
}

TEST_F(EngineTest, ThrowingPostedWorkIsLoggedAndTheDrainGoesOn) {
  TSvrCompletionPortEngine engine(1);
  std::atomic<bool> after{false};
  engine.PostExecuteEvent([] { throw std::runtime_error("posted broke"); });
  engine.PostExecuteEvent([&] { after.store(true); });
  EXPECT_TRUE(WaitUntil([&] { return after.load(); }));
  EXPECT_TRUE(LogHas("PostedEvent Exception: posted broke"));
}

TEST_F(EngineTest, BadRegistrationsAreRefusedAndLogged) {
  TSvrCompletionPortEngine engine(1);
  SocketPair sp;
  EXPECT_FALSE(engine.BindSocket(sp.fd[0], nullptr));  // no handler: refused
  EXPECT_FALSE(engine.UnbindSocket(-1));
  EXPECT_TRUE(LogHas("UnbindSocket: Ignoring INVALID_SOCKET"));
  TNetEventHandler h(-1, &engine, [](uint32_t) {});
  EXPECT_FALSE(engine.BindSocket(-1, &h));
  EXPECT_TRUE(LogHas("ControlSocket: Ignoring operation on INVALID_SOCKET"));
  // Removing a socket that is no longer registered only logs.
  EXPECT_FALSE(engine.UnbindSocket(sp.fd[0]));
  EXPECT_TRUE(LogHas("ControlSocket: Socket:" + std::to_string(sp.fd[0]) + " already removed from epoll (Error:2 "));
  // Modifying an unknown socket reports through the engine's error line.
  TNetEventHandler other(sp.fd[1], &engine, [](uint32_t) {});
  EXPECT_FALSE(other.ModSocket(true, false));
  EXPECT_TRUE(LogHas("epoll_ctl failed for op MOD(3) on socket " + std::to_string(sp.fd[1]) +
                     ", Events=3221225497. Error: 2 "));
}

TEST_F(EngineTest, RoundEndWorkRunsAfterTheRoundsPostedWorkAndOnlyFromTheWorker) {
  TSvrCompletionPortEngine engine(1);
  EXPECT_FALSE(engine.RunAtRoundEnd([] {}));  // not the worker: nothing queued
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> g(m);
    order.emplace_back(what);
  };
  // The gate holds the worker until both jobs are queued, so they share one drain.
  TWorkerGate gate;
  gate.Hold(engine);
  ASSERT_TRUE(engine.PostExecuteEvent([&] {
    EXPECT_TRUE(engine.RunAtRoundEnd([&] {
      note("round end");
      // Queued by round-end work itself: still runs before the worker waits again.
      EXPECT_TRUE(engine.RunAtRoundEnd([&] { note("round end, second"); }));
    }));
    note("first");
  }));
  ASSERT_TRUE(engine.PostExecuteEvent([&] { note("second"); }));
  gate.Release();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return order.size() == 4;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "round end", "round end, second"}));
}

// Work the worker posts to itself (from posted work, a socket callback or round-end work) needs
// no wake-up from outside: it runs before the worker sleeps again, after what came before it.
TEST_F(EngineTest, WorkTheWorkerPostsItselfRunsWithoutAWakeUpFromOutside) {
  TSvrCompletionPortEngine engine(1);
  SocketPair sp;
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard<std::mutex> g(m);
    order.emplace_back(what);
  };
  auto noted = [&](size_t n) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> g(m);
      return order.size() == n;
    });
  };
  TNetEventHandler handler(sp.fd[0], &engine, [&](uint32_t) {
    note("event");
    EXPECT_TRUE(engine.PostExecuteEvent([&] {
      note("posted by the event");
      EXPECT_TRUE(engine.RunAtRoundEnd([&] {
        note("round end");
        EXPECT_TRUE(engine.PostExecuteEvent([&] { note("posted at round end"); }));
      }));
    }));
  });
  ASSERT_TRUE(engine.BindSocket(sp.fd[0], &handler));
  ASSERT_TRUE(engine.PostExecuteEvent([&] {
    EXPECT_TRUE(engine.PostExecuteEvent([&] {
      note("posted by posted work");
      EXPECT_TRUE(engine.PostExecuteEvent([&] { note("posted twice"); }));
    }));
  }));
  ASSERT_TRUE(noted(2));
  ASSERT_EQ(::write(sp.fd[1], "a", 1), 1);
  ASSERT_TRUE(noted(6));
  EXPECT_EQ(order, (std::vector<std::string>{"posted by posted work", "posted twice", "event", "posted by the event",
                                             "round end", "posted at round end"}));
  EXPECT_TRUE(engine.UnbindSocket(sp.fd[0]));
  Barrier(engine);
}

TEST_F(EngineTest, CloseRunsLeftOverWorkAndRefusesLaterPosts) {
  auto engine = std::make_unique<TSvrCompletionPortEngine>(1);
  SocketPair sp;
  TNetEventHandler h(sp.fd[0], engine.get(), [](uint32_t) {});
  ASSERT_TRUE(engine->BindSocket(sp.fd[0], &h));
  std::atomic<int> ran{0};
  TWorkerGate gate;
  gate.Hold(*engine);
  for (int i = 0; i < 10; ++i) engine->PostExecuteEvent([&] { ran.fetch_add(1); });
  std::thread closer([&] { engine->Close(); });
  ASSERT_TRUE(WaitUntil([&] { return !engine->Active(); }));
  gate.Release();
  closer.join();
  // Nothing queued before the close is lost, and nothing is accepted after it.
  EXPECT_EQ(ran.load(), 10);
  EXPECT_FALSE(engine->PostExecuteEvent([&] { ran.fetch_add(1); }));
  EXPECT_EQ(ran.load(), 10);
  EXPECT_TRUE(engine->Rounds()->Passed(engine->Rounds()->Mark()));
  EXPECT_TRUE(LogHas("[网络引擎]TSvrCompletionPortEngine Close!"));
  // A re-arm after the close changes nothing and says so.
  EXPECT_FALSE(h.ModSocket(true, true));
  EXPECT_TRUE(LogHas("FCompletionPortEngine IS NOT ACTIVE. ( EPOLL_CTL_MOD, events EPOLLIN =1, EPOLLOUT=4) IS NOT COMMIT!"));
  engine.reset();
}

TEST_F(EngineTest, RoundsPassOnlyAfterTheRoundThatWasRunning) {
  // A round in progress when a socket leaves epoll must end before the mark counts as passed.
  TSvrCompletionPortEngine engine(1);
  TWorkerGate gate;
  gate.Hold(engine);
  uint64_t mark = engine.Rounds()->Mark();
  EXPECT_FALSE(engine.Rounds()->Passed(mark));
  gate.Release();
  EXPECT_TRUE(WaitUntil([&] { return engine.Rounds()->Passed(mark); }));
}
