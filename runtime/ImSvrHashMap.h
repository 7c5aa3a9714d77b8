// Text-keyed table for one writer thread and many lock-free readers. A removed entry is unlinked at
// once but stays allocated for a grace period, so a reader standing on it can finish its walk.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "PubFun.h"

// Tick source of the writer's freeing steps (milliseconds, 32-bit, wrapping); GetTickCount when
// unset. Tests inject their own clock.
using TTickSource = std::function<uint32_t()>;

// Readers take no lock, so nothing but the grace period keeps a removed entry alive while a reader
// uses it. To make the end of every finished read visible to the writer (and to ThreadSanitizer),
// each reader thread publishes the end of its read passes on a slot of its own with a release store,
// and the writer acquires every slot before it frees anything. A read that has ended is thereby
// ordered before the free; a read still running after the grace period is a contract breach.
//
// The table operations call MarkReaderPassEnd themselves; a caller that keeps using an entry or its
// data after the call (a walk left early, a data pointer) calls it again once done.
void MarkReaderPassEnd() noexcept;
// Writer side: acquires the read passes that have ended on every thread.
void AcquireReaderPasses();

// The tables' key hash and bucket: StdHashValue and StdHashBucket under the names the tables use.
inline uint32_t HashKeyUnits(std::string_view key) { return StdHashValue(key); }
inline int32_t BucketOfHash(uint32_t hash, int32_t hashSize) { return StdHashBucket(hash, hashSize); }

struct TImsvrHashItem;
using PImsvrHashItem = TImsvrHashItem*;

struct TImsvrHashItem {
  void* Data = nullptr;                       // owner's object; never changes once published
  std::string Name;                           // the key, compared exactly
  std::atomic<PImsvrHashItem> next{nullptr};  // kept when unlinked, so a reader can move on
  PImsvrHashItem prev = nullptr;              // writer only
  int32_t HashIndex = 0;
  uint32_t KeyHash = 0;                       // HashKeyUnits(Name), compared before the name
  uint32_t FreeTime = 0;                      // writer only: tick at removal
};

class TIMSvrHashMap {
 public:
  using TOnDisposeHashData = std::function<void(TIMSvrHashMap* sender, void* data)>;

  // Removed entries are freed once their age exceeds this.
  static constexpr uint32_t kFreeDelayMs = 5000;

  explicit TIMSvrHashMap(int32_t hashSize, TTickSource ticks = {});
  // Frees every entry. Entries waiting on the freeing list have left the table, so their data go to
  // OnDisposeHashData; the data of entries still filed belong to the owner.
  ~TIMSvrHashMap();
  TIMSvrHashMap(const TIMSvrHashMap&) = delete;
  TIMSvrHashMap& operator=(const TIMSvrHashMap&) = delete;

  // ---- writer thread only ----
  // Replaces any entry of the same name; the replaced one waits for disposal like a removal.
  void Write_Add(std::string_view key, void* data);
  void Write_Remove(std::string_view key);
  // Frees the removed entries older than the grace period (the owner calls it about once a second).
  void Write_ClearMem();

  // ---- any thread, no lock ----
  void* Read_FindItem(std::string_view key) const;
  PImsvrHashItem Read_GetFirstItem() const;
  PImsvrHashItem Read_GetNextItem(PImsvrHashItem prev) const;

  // Entries filed plus entries waiting to be freed.
  int32_t Count() const { return FCount.load(std::memory_order_relaxed); }
  int32_t HashSize() const { return FHashSize; }

  // Set before the table is used; called on the writer thread when an entry is finally freed.
  void SetOnDisposeHashData(TOnDisposeHashData handler) { FOnDisposeHashData = std::move(handler); }

 private:
  PImsvrHashItem FindItem(std::string_view key, uint32_t hash) const;
  void RemoveItem(PImsvrHashItem item);
  PImsvrHashItem FirstFrom(int32_t bucket) const;

  const int32_t FHashSize;
  std::unique_ptr<std::atomic<PImsvrHashItem>[]> FMap;
  std::vector<PImsvrHashItem> FFreeingList;  // writer only, in removal order
  TOnDisposeHashData FOnDisposeHashData;
  std::atomic<int32_t> FCount{0};
  TTickSource FTicks;
};
