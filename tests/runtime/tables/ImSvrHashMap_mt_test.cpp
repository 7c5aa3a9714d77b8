// One writer churning the table while several readers look up and walk it without locks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tables/ImSvrHashMap.h"
#include "runtime/base/PubFun.h"

namespace {

constexpr uint64_t kAlive = 0xA11CEA11CEull;
constexpr uint64_t kDead = 0xDEADDEADull;

struct TValue {
  std::string key;
  std::atomic<uint64_t> state{kAlive};
};

// The real clock sped up four times, so the grace period ends within the run and freeing happens
// while readers are active; every read pass still ends far sooner than the shortened grace.
constexpr uint32_t kClockSpeedUp = 4;
uint32_t FastTicks() {
  return GetTickCount() * kClockSpeedUp;
}

// Short keys, keys longer than an entry's inline name, and non-ASCII keys.
std::string KeyOf(int i) {
  switch (i % 3) {
    case 0: return "{KEY-" + std::to_string(i) + "}";
    case 1: return "{" + std::string(48, '0') + "-" + std::to_string(i) + "}";
    default: return "组-" + std::to_string(i);
  }
}

// withRemovals false: every key is filed before the readers start and only replaced afterwards, so
// every lookup must find it.
void Churn(int32_t hashSize, int readerCount, int keyCount, std::chrono::milliseconds runFor,
           bool withRemovals = true) {
  TIMSvrHashMap map(hashSize, &FastTicks);
  std::atomic<int64_t> disposed{0};
  map.SetOnDisposeHashData([&](TIMSvrHashMap*, void* data) {
    auto* value = static_cast<TValue*>(data);
    value->state.store(kDead, std::memory_order_relaxed);
    delete value;
    disposed.fetch_add(1, std::memory_order_relaxed);
  });

  std::atomic<bool> stop{false};
  std::atomic<int64_t> bad{0}, lookups{0}, hits{0}, walked{0};
  int64_t adds = 0;
  if (!withRemovals) {
    for (int i = 0; i < keyCount; ++i) {
      auto* value = new TValue{KeyOf(i)};
      map.Write_Add(value->key, value);
      ++adds;
    }
  }

  std::vector<std::thread> readers;
  for (int r = 0; r < readerCount; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r + 1);
      int64_t myLookups = 0, myHits = 0, myWalked = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int n = 0; n < 200; ++n) {
          const std::string key = KeyOf(static_cast<int>(rng() % keyCount));
          auto* value = static_cast<TValue*>(map.Read_FindItem(key));
          ++myLookups;
          if (value) {
            ++myHits;
            if (value->key != key || value->state.load(std::memory_order_relaxed) != kAlive) ++bad;
          } else if (!withRemovals) {
            ++bad;
          }
        }
        for (auto item = map.Read_GetFirstItem(); item; item = map.Read_GetNextItem(item)) {
          auto* value = static_cast<TValue*>(item->Data);
          if (value->key != item->Name || value->state.load(std::memory_order_relaxed) != kAlive) ++bad;
          ++myWalked;
        }
      }
      lookups += myLookups;
      hits += myHits;
      walked += myWalked;
    });
  }

  std::mt19937 rng(99);
  const auto end = std::chrono::steady_clock::now() + runFor;
  auto nextClear = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    for (int n = 0; n < 100; ++n) {
      const int i = static_cast<int>(rng() % keyCount);
      if (withRemovals && rng() % 3 == 0) {
        map.Write_Remove(KeyOf(i));
      } else {
        auto* value = new TValue{KeyOf(i)};
        map.Write_Add(value->key, value);
        ++adds;
      }
    }
    if (std::chrono::steady_clock::now() >= nextClear) {
      map.Write_ClearMem();
      nextClear += std::chrono::milliseconds(50);
    }
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(lookups.load(), 0);
  EXPECT_GT(hits.load(), 0);
  EXPECT_GT(walked.load(), 0);
  EXPECT_GT(disposed.load(), 0) << "nothing was freed while readers ran";

  // Live entries belong to the test; the table disposes what waits on its freeing list.
  int64_t live = 0;
  for (auto item = map.Read_GetFirstItem(); item; item = map.Read_GetNextItem(item)) {
    delete static_cast<TValue*>(item->Data);
    ++live;
  }
  EXPECT_EQ(map.Count(), adds - disposed.load());
  EXPECT_LE(live, map.Count());
}

TEST(ImSvrHashMapMt, WriterChurnsWhileReadersLookUpAndWalk) {
  Churn(/*hashSize=*/1024, /*readerCount=*/4, /*keyCount=*/2000, std::chrono::milliseconds(3000));
}

TEST(ImSvrHashMapMt, LongChainsInFewBuckets) {
  Churn(/*hashSize=*/7, /*readerCount=*/3, /*keyCount=*/300, std::chrono::milliseconds(2000));
}

TEST(ImSvrHashMapMt, ReplacedKeysAreNeverMissing) {
  Churn(/*hashSize=*/64, /*readerCount=*/3, /*keyCount=*/500, std::chrono::milliseconds(2000),
        /*withRemovals=*/false);
}

}  // namespace
