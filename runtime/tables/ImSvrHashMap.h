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

#include "runtime/base/PubFun.h"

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

// Milliseconds between two 32-bit tick readings, either way round, across the wrap.
uint32_t TickAge(uint32_t now, uint32_t then);

// The writer's half of the delayed disposal, shared by the tables: frees (through Free) every
// entry of List removed more than Delay ms before Now, after acquiring the read passes that have
// ended; keeps the others in order. Gives how many were freed.
template <class TItem, class TFree>
size_t FreeAgedItems(std::vector<TItem*>& List, uint32_t Now, uint32_t Delay, TFree&& Free) {
  bool acquired = false;
  size_t freed = 0;
  for (size_t i = List.size(); i-- > 0;) {
    TItem* item = List[i];
    if (TickAge(Now, item->FreeTime) <= Delay) continue;
    if (!acquired) {
      AcquireReaderPasses();
      acquired = true;
    }
    Free(item);
    List[i] = nullptr;
    ++freed;
  }
  if (acquired) std::erase(List, nullptr);
  return freed;
}

// The tables' key hash and bucket: StdHashValue and StdHashBucket under the names the tables use.
inline uint32_t HashKeyUnits(std::string_view key) { return StdHashValue(key); }
inline int32_t BucketOfHash(uint32_t hash, int32_t hashSize) { return StdHashBucket(hash, hashSize); }

// Seeded 64-bit hash of a key's UTF-8 bytes behind the tables' lookup index. The seed is drawn
// from the kernel once per process, so peers cannot choose keys that pile into one chain.
uint64_t LookupHash(std::string_view key) noexcept;

struct TImsvrHashItem;
using PImsvrHashItem = TImsvrHashItem*;

// One allocation per entry: a lookup reads the first cache line only (its link, data and a name of
// up to kInlineName bytes); a longer name follows the entry in the same block.
struct alignas(64) TImsvrHashItem {
  static constexpr size_t kInlineName = 40;

  // ---- read by lookups ----
  std::atomic<PImsvrHashItem> FindNext{nullptr};  // lookup chain; kept when unlinked
  void* Data = nullptr;                           // owner's object; never changes once published
  uint32_t FindTag = 0;                           // upper half of LookupHash(Name)
  uint32_t NameLength = 0;
  char NameHead[kInlineName];                     // the name when it fits

  // ---- read by walks ----
  std::string_view Name;                      // the key, compared exactly; lives in this block
  std::atomic<PImsvrHashItem> next{nullptr};  // kept when unlinked, so a reader can move on
  PImsvrHashItem prev = nullptr;              // writer only
  int32_t HashIndex = 0;                      // StdHashCode(Name, HashSize)
  uint32_t FreeTime = 0;                      // writer only: tick at removal

  const char* NameBytes() const {
    return NameLength <= kInlineName ? NameHead : reinterpret_cast<const char*>(this + 1);
  }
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
  // Replaces any entry of the same name; the replaced one waits for disposal like a removal. A
  // concurrent lookup of the key finds either the old or the new entry, never neither.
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
  using TSlot = std::atomic<PImsvrHashItem>;

  // The filed entry of this name, or nullptr; with link, also the slot that points at it (writer).
  PImsvrHashItem FindItem(std::string_view key, uint64_t hash, TSlot** link) const;
  static PImsvrHashItem NewItem(std::string_view key, void* data, uint64_t hash);
  static void FreeItem(PImsvrHashItem item);
  // Unlinks from the walk chain and queues the entry for freeing.
  void RetireItem(PImsvrHashItem item);
  PImsvrHashItem FirstFrom(int32_t bucket) const;

  // Read by every lookup; on a line of its own, away from what the writer changes.
  alignas(64) std::unique_ptr<TSlot[]> FFind;  // lookup index heads, power-of-two count
  uint64_t FFindMask = 0;

  alignas(64) const int32_t FHashSize;
  std::unique_ptr<TSlot[]> FMap;             // walk chains by HashIndex
  std::vector<PImsvrHashItem> FFreeingList;  // writer only, in removal order
  TOnDisposeHashData FOnDisposeHashData;
  std::atomic<int32_t> FCount{0};
  TTickSource FTicks;
};
