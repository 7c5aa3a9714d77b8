// Reference counts dropped from many threads: every carrier is destroyed exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/base/SharedMemory.h"

namespace {

// Drives reference counts and self-deleting threads from eight threads at once. The two holder
// tests take all references on the main thread and let each worker drop exactly one, so whichever
// release runs last destroys the object; the add-and-release test instead keeps the creator's
// reference throughout and checks that the count returns to 1.
constexpr int kThreads = 8;
constexpr int kRounds = 2000;

TEST(SharedMemoryMt, LastOfEightHoldersDestroysOnce) {
  for (int round = 0; round < kRounds / 10; ++round) {
    TSharedMemory* m = new TSharedMemory();
    m->Write("payload", 7);
    // The creator already holds one reference, so seven more make eight, one for each thread's
    // Free.
    for (int i = 0; i < kThreads - 1; ++i) m->AddRef();
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([m, &go] {
        // Each thread waits here until all eight have arrived, so the releases overlap as much as
        // possible.
        go.fetch_add(1);
        while (go.load() < kThreads) std::this_thread::yield();
        // The read must come before this thread's own Free, since afterwards another thread may
        // destroy the memory.
        EXPECT_EQ(m->Memory()[0], 'p');
        m->Free();
      });
    for (auto& th : threads) th.join();
  }
}

TEST(SharedMemoryMt, ConcurrentAddRefAndReleaseKeepTheCount) {
  TSharedMemory* m = new TSharedMemory();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([m] {
      for (int i = 0; i < kRounds; ++i) {
        TSharedMemory* held = TSharedMemory::AddRef(m);
        TSharedMemory::Free(held);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(m->RefCount(), 1);
  m->Free();
}

TEST(SharedBufferMt, LastOfEightHoldersDestroysOnce) {
  for (int round = 0; round < kRounds / 10; ++round) {
    char* p = GetSharedBuffer(64);
    p[0] = 'b';
    for (int i = 0; i < kThreads - 1; ++i) UseSharedBuffer(p);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([p] {
        EXPECT_EQ(p[0], 'b');
        EXPECT_EQ(GetSharedBufferLength(p), 64);
        FreeSharedBuffer(p);
      });
    for (auto& th : threads) th.join();
  }
}

TEST(SysThreadMt, FreeOnTerminateThreadsDeleteThemselves) {
  std::atomic<int> done{0};
  for (int t = 0; t < kThreads; ++t) TSysThread::Run([&done] { done.fetch_add(1); }, true);
  while (done.load() < kThreads) std::this_thread::yield();
  TSysThread* owned = TSysThread::Run([] {}, false);
  owned->WaitFor();
  delete owned;
}

}  // namespace
