#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/NetChunk.h"
#include "runtime/base/SharedMemory.h"

namespace {

// One thread receives into the buffer as a connection's worker does while another installs
// filters (streams and buffers of random sizes, one after another); every byte arrives once and
// in order, whichever thread a delivery runs on.
TEST(NetChunkMt, FiltersInstalledFromAnotherThreadWhileReceiving) {
  constexpr size_t kTotal = 2 * 1024 * 1024;
  std::string source(kTotal, '\0');
  std::mt19937 rng(12345);
  for (char& c : source) c = static_cast<char>(rng());

  TChunkedBuffer buf;
  buf.SetHaltSize(64 * 1024);

  std::thread receiver([&] {
    std::mt19937 r(777);
    size_t sent = 0;
    while (sent < kTotal) {
      char* room = nullptr;
      uint32_t size = 0;
      if (!buf.GetReceiveRoom(room, size)) {
        std::this_thread::yield();
        continue;
      }
      size_t n = std::min<size_t>({size, kTotal - sent, 1 + r() % 3000});
      // A receive takes a while: the other thread may take every held byte meanwhile.
      if (r() % 4 == 0) std::this_thread::yield();
      std::memcpy(room, source.data() + sent, n);
      sent += n;
      EXPECT_NE(buf.Input(static_cast<uint32_t>(n)), ncgsFailed);
    }
  });

  std::string got;
  std::mutex m;
  std::condition_variable cv;
  bool delivered = false;
  auto done = [&] {
    std::lock_guard<std::mutex> g(m);
    delivered = true;
    cv.notify_one();
  };
  std::vector<char> block(8192);
  std::mt19937 r(99);
  while (got.size() < kTotal) {
    uint32_t want = static_cast<uint32_t>(std::min<size_t>(1 + r() % 8000, kTotal - got.size()));
    {
      std::lock_guard<std::mutex> g(m);
      delivered = false;
    }
    TSharedMemoryPtr s = TSharedMemoryPtr::New();
    uint32_t received = 0;
    if (r() % 2) {
      buf.GetStream([&](TChunkedBuffer*, TSharedMemory*) { done(); }, s.get(), want, 0);
    } else {
      buf.GetBuffer([&](TChunkedBuffer*, char*, uint32_t n) {
        received = n;
        done();
      }, block.data(), 0, want);
    }
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return delivered; });
    if (s->Size() > 0)
      got += s->AsString();
    else
      got.append(block.data(), received);
  }
  receiver.join();
  ASSERT_EQ(got.size(), kTotal);
  EXPECT_TRUE(got == source);
  EXPECT_EQ(buf.GetSize(), 0u);
}

}  // namespace
