/*
 * Buckets of doubly linked entries let one writer change the table while readers walk it without a
 * lock. The writer fills an entry before a release store puts it at the head of its bucket, and
 * readers follow the links with acquire loads. Removal only unlinks an entry and queues it; a
 * later sweep disposes of and frees what has waited long enough. Before freeing, the writer
 * acquires the pass counters that reader threads publish in a registry shared by all tables in the
 * process.
 */
#include "ImSvrHashMap.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "PubFun.h"
#include "SysLog.h"

namespace {

// One per reader thread, on its own cache line so readers never share a written line.
struct alignas(64) TReaderSlot {
  std::atomic<uint64_t> passes{0};
};

struct TReaderRegistry {
  std::mutex lock;
  std::vector<TReaderSlot*> slots;
};

// Never destroyed: threads may end after static destruction has begun.
TReaderRegistry& Registry() {
  static TReaderRegistry* registry = new TReaderRegistry;
  return *registry;
}

// Registers the thread's slot on its first read; leaving under the registry lock orders the
// thread's last reads before any later free.
struct TReaderSlotOwner {
  TReaderSlot* slot;
  TReaderSlotOwner() : slot(new TReaderSlot) {
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.slots.push_back(slot);
  }
  // The slot leaves the registry before it is deleted, so AcquireReaderPasses, which walks the
  // list under the same lock, cannot load from freed memory.
  ~TReaderSlotOwner() {
    auto& registry = Registry();
    {
      std::lock_guard guard(registry.lock);
      std::erase(registry.slots, slot);
    }
    delete slot;
  }
};

thread_local TReaderSlotOwner tlsReaderSlot;

// The owner's dispose handler must not leave the freeing list half done.
void Dispose(const TIMSvrHashMap::TOnDisposeHashData& handler, TIMSvrHashMap* sender, void* data) {
  if (!handler) return;
  try {
    handler(sender, data);
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("TIMSvrHashMap dispose error: ") + e.what());
  } catch (...) {
    SysLog().LogByTime("TIMSvrHashMap dispose error");
  }
}

// Unsigned subtraction carries the age across the tick wrap: then 4294967196 and now 100 give 200.
// Widening to 64 bits before taking the magnitude keeps the most negative 32-bit difference
// representable.
uint32_t TickAge(uint32_t now, uint32_t then) {
  // The distance as a 32-bit signed difference, taken as a magnitude.
  return static_cast<uint32_t>(std::llabs(static_cast<int64_t>(static_cast<int32_t>(now - then))));
}

}  // namespace

// Only the owning thread writes its counter, so a plain load and store replace an atomic
// increment. The release store is what orders the reads before it; the number itself is not
// evaluated.
void MarkReaderPassEnd() noexcept {
  auto& passes = tlsReaderSlot.slot->passes;
  passes.store(passes.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// The loaded values are dropped because only the acquire ordering matters. This does not wait for
// a read still in progress; the grace period has to cover that.
void AcquireReaderPasses() {
  auto& registry = Registry();
  std::lock_guard guard(registry.lock);
  for (TReaderSlot* slot : registry.slots) (void)slot->passes.load(std::memory_order_acquire);
}

TIMSvrHashMap::TIMSvrHashMap(int32_t hashSize, TTickSource ticks)
    : FHashSize(std::max<int32_t>(hashSize, 1)),
      FMap(new std::atomic<PImsvrHashItem>[static_cast<size_t>(FHashSize)]),
      FTicks(ticks ? std::move(ticks) : TTickSource(&GetTickCount)) {
  for (int32_t i = 0; i < FHashSize; ++i) FMap[i].store(nullptr, std::memory_order_relaxed);
}

// Waiting entries are freed whatever their age, so all readers must have finished before
// destruction. An entry is either queued or in a bucket, so the two loops never delete the same
// one.
TIMSvrHashMap::~TIMSvrHashMap() {
  AcquireReaderPasses();
  for (PImsvrHashItem item : FFreeingList) {
    Dispose(FOnDisposeHashData, this, item->Data);
    delete item;
  }
  for (int32_t i = 0; i < FHashSize; ++i) {
    PImsvrHashItem item = FMap[i].load(std::memory_order_relaxed);
    while (item) {
      PImsvrHashItem next = item->next.load(std::memory_order_relaxed);
      delete item;
      item = next;
    }
  }
}

void TIMSvrHashMap::Write_Add(std::string_view key, void* data) {
  // Removing first keeps one filed entry per key. Until the new entry is published below, a
  // concurrent reader can find the key absent.
  Write_Remove(key);
  auto* item = new TImsvrHashItem;
  item->Data = data;
  item->Name.assign(key);
  item->KeyHash = StdHashValue(key);
  item->HashIndex = StdHashBucket(item->KeyHash, FHashSize);
  PImsvrHashItem head = FMap[item->HashIndex].load(std::memory_order_relaxed);
  item->next.store(head, std::memory_order_relaxed);
  // The entry is complete before this store makes it reachable.
  FMap[item->HashIndex].store(item, std::memory_order_release);
  // This may follow the publishing store because readers never look at prev.
  if (head) head->prev = item;
  FCount.fetch_add(1, std::memory_order_relaxed);
}

void TIMSvrHashMap::Write_Remove(std::string_view key) {
  PImsvrHashItem item = FindItem(key, StdHashValue(key));
  if (item) RemoveItem(item);
}

// Expects an entry that is still filed: a second call would queue it twice and lead to a double
// free. Write_Remove ensures this by looking the entry up in its bucket first.
void TIMSvrHashMap::RemoveItem(PImsvrHashItem item) {
  PImsvrHashItem next = item->next.load(std::memory_order_relaxed);
  if (next) next->prev = item->prev;
  if (item->prev)
    item->prev->next.store(next, std::memory_order_release);
  else
    FMap[item->HashIndex].store(next, std::memory_order_release);
  // item->next is left alone: a reader standing on the entry still reaches the rest of the bucket.
  item->prev = nullptr;
  item->FreeTime = FTicks();
  FFreeingList.push_back(item);
}

void TIMSvrHashMap::Write_ClearMem() {
  if (FFreeingList.empty()) return;
  const uint32_t now = FTicks();
  bool acquired = false;
  // Freed positions are set to null and erased together after the loop, so indexes stay valid
  // during the sweep. An entry removed at tick 1000 stays at tick 6000, where its age is exactly
  // 5000, and goes at 6001.
  for (size_t i = FFreeingList.size(); i-- > 0;) {
    PImsvrHashItem item = FFreeingList[i];
    if (TickAge(now, item->FreeTime) <= kFreeDelayMs) continue;
    // One acquire serves the whole sweep, and a sweep with nothing old enough skips the registry
    // lock.
    if (!acquired) {
      AcquireReaderPasses();
      acquired = true;
    }
    Dispose(FOnDisposeHashData, this, item->Data);
    delete item;
    FFreeingList[i] = nullptr;
    FCount.fetch_sub(1, std::memory_order_relaxed);
  }
  if (acquired) std::erase(FFreeingList, nullptr);
}

PImsvrHashItem TIMSvrHashMap::FindItem(std::string_view key, uint32_t hash) const {
  for (PImsvrHashItem item = FMap[StdHashBucket(hash, FHashSize)].load(std::memory_order_acquire);
       item; item = item->next.load(std::memory_order_acquire)) {
    if (item->KeyHash == hash && item->Name == key) return item;
  }
  return nullptr;
}

void* TIMSvrHashMap::Read_FindItem(std::string_view key) const {
  PImsvrHashItem item = FindItem(key, StdHashValue(key));
  // Data is read before the pass is marked as ended, since the entry may not be touched after
  // that. A null result means either a missing key or an entry stored with null data.
  void* data = item ? item->Data : nullptr;
  MarkReaderPassEnd();
  return data;
}

PImsvrHashItem TIMSvrHashMap::FirstFrom(int32_t bucket) const {
  for (int32_t i = bucket; i < FHashSize; ++i) {
    PImsvrHashItem item = FMap[i].load(std::memory_order_acquire);
    if (item) return item;
  }
  return nullptr;
}

PImsvrHashItem TIMSvrHashMap::Read_GetFirstItem() const {
  PImsvrHashItem item = FirstFrom(0);
  MarkReaderPassEnd();
  return item;
}

// A null prev yields null and does not restart the walk. When the bucket is exhausted, the search
// goes on in the next one, which is why HashIndex must stay intact on a removed entry; past the
// last bucket FirstFrom returns null.
PImsvrHashItem TIMSvrHashMap::Read_GetNextItem(PImsvrHashItem prev) const {
  PImsvrHashItem item = nullptr;
  if (prev) {
    item = prev->next.load(std::memory_order_acquire);
    if (!item) item = FirstFrom(prev->HashIndex + 1);
  }
  MarkReaderPassEnd();
  return item;
}
