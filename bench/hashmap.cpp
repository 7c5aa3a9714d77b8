// Lock-free lookups in the connection table while one writer keeps replacing entries.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/tables/ImSvrHashMap.h"
#include "runtime/base/PubFun.h"

namespace {

constexpr int kEntries = 100000;
constexpr int32_t kBuckets = 100000;          // the router's and domain server's table size
constexpr int kWriterBatch = 50;              // replacements per millisecond: 50,000 per second
constexpr auto kClearEvery = std::chrono::milliseconds(1000);

constexpr size_t kKeyLength = 38;  // a connection id: "{8-4-4-4-12}"

struct TShared {
  std::vector<std::string> keys;
  std::string packedKeys;  // the same ids back to back: a probe key costs one cache miss at most
  std::unique_ptr<TIMSvrHashMap> map;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> writes{0};
  std::thread writer;
};
TShared* gShared = nullptr;

void StartWorld() {
  gShared = new TShared;
  gShared->keys.reserve(kEntries);
  for (int i = 0; i < kEntries; ++i) {
    gShared->keys.push_back(GetGUIDStr());
    gShared->packedKeys += gShared->keys.back();
  }
  gShared->map = std::make_unique<TIMSvrHashMap>(kBuckets);
  for (int i = 0; i < kEntries; ++i)
    gShared->map->Write_Add(gShared->keys[i], reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
  gShared->writer = std::thread([s = gShared] {
    uint64_t x = 88172645463325252ull;
    auto nextClear = std::chrono::steady_clock::now() + kClearEvery;
    while (!s->stop.load(std::memory_order_relaxed)) {
      for (int n = 0; n < kWriterBatch; ++n) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const int i = static_cast<int>(x % kEntries);
        s->map->Write_Remove(s->keys[i]);
        s->map->Write_Add(s->keys[i], reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)));
      }
      s->writes.fetch_add(kWriterBatch, std::memory_order_relaxed);
      if (std::chrono::steady_clock::now() >= nextClear) {
        s->map->Write_ClearMem();
        nextClear += kClearEvery;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

void StopWorld() {
  gShared->stop = true;
  gShared->writer.join();
  delete gShared;
  gShared = nullptr;
}

// Argument: how many of the 100,000 ids the readers ask for. All of them measures a lookup whose
// entry is cold in the cache; a small active set measures a lookup whose entry is cached.
void BM_LookupWhileWriterChurns(benchmark::State& state) {
  if (state.thread_index() == 0) StartWorld();
  const auto active = static_cast<uint64_t>(state.range(0));
  uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(state.thread_index() + 1);
  int64_t found = 0;
  // Multiply-shift instead of a modulo: a 64-bit division would cost more than a cached lookup.
  const auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return gShared->packedKeys.data() +
           static_cast<uint64_t>((static_cast<unsigned __int128>(x) * active) >> 64) * kKeyLength;
  };
  const char* probe = nullptr;  // the world exists once the timed loop has started
  for (auto _ : state) {
    if (!probe) [[unlikely]]
      probe = next();
    // A server looks up a key it has just parsed from a packet, so the key is in the cache: the
    // next probe key is fetched ahead, leaving the table's own memory accesses to be measured.
    const char* following = next();
    __builtin_prefetch(following);
    const std::string_view key(probe, kKeyLength);
    probe = following;
    void* data = gShared->map->Read_FindItem(key);
    found += data != nullptr;
    benchmark::DoNotOptimize(data);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_ratio"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    state.counters["writer_updates"] = static_cast<double>(gShared->writes.load());
    StopWorld();
  }
}
BENCHMARK(BM_LookupWhileWriterChurns)
    ->Arg(kEntries)
    ->Arg(1000)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(2.0);

// The bucket index alone: the share of a lookup spent hashing a connection id.
void BM_StdHashCodeOfConnectionId(benchmark::State& state) {
  const std::string key = GetGUIDStr();
  for (auto _ : state) benchmark::DoNotOptimize(StdHashCode(key, kBuckets));
}
BENCHMARK(BM_StdHashCodeOfConnectionId);

// The lookup index's hash of the same id.
void BM_LookupHashOfConnectionId(benchmark::State& state) {
  const std::string key = GetGUIDStr();
  for (auto _ : state) benchmark::DoNotOptimize(LookupHash(key));
}
BENCHMARK(BM_LookupHashOfConnectionId);

}  // namespace

BENCHMARK_MAIN();
