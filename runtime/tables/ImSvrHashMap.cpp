#include "runtime/tables/ImSvrHashMap.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"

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

// The reader's slot, read on every pass: a plain pointer, so the access needs no initialisation
// check (the owner below registers it on the thread's first pass).
thread_local TReaderSlot* tlsReaderSlot = nullptr;
// Set once the thread's slot is gone: passes after that (other thread-local destructors) fall back
// to the registry lock, which orders them before any later free just as well.
thread_local bool tlsReaderSlotGone = false;

// Registers the thread's slot on its first read; leaving under the registry lock orders the
// thread's last reads before any later free.
struct TReaderSlotOwner {
  TReaderSlot* slot;
  TReaderSlotOwner() : slot(new TReaderSlot) {
    auto& registry = Registry();
    std::lock_guard guard(registry.lock);
    registry.slots.push_back(slot);
  }
  ~TReaderSlotOwner() {
    tlsReaderSlot = nullptr;
    tlsReaderSlotGone = true;
    auto& registry = Registry();
    {
      std::lock_guard guard(registry.lock);
      std::erase(registry.slots, slot);
    }
    delete slot;
  }
};

void PublishPass(TReaderSlot* slot) noexcept {
  auto& passes = slot->passes;
  passes.store(passes.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

[[gnu::noinline, gnu::cold]] void MarkReaderPassEndSlow() noexcept {
  if (tlsReaderSlotGone) {
    std::lock_guard guard(Registry().lock);
    return;
  }
  thread_local TReaderSlotOwner owner;
  tlsReaderSlot = owner.slot;
  PublishPass(owner.slot);
}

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

// ---- lookup hash: multiply-fold rounds keyed by per-process random words ----

struct TLookupSeed {
  uint64_t k[4];
  // Unknown to peers, so they cannot pick keys that cancel a product or share a chain.
  TLookupSeed() { RandomBytes(k, sizeof k); }
};

const TLookupSeed& LookupSeed() {
  static const TLookupSeed seed;
  return seed;
}

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Both halves of the 128-bit product folded together.
inline uint64_t Fold(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Chains grow by at most a third over the walk chains' load.
size_t LookupBuckets(int32_t hashSize) {
  return std::bit_ceil(static_cast<size_t>(hashSize) - static_cast<size_t>(hashSize) / 4);
}

constexpr std::align_val_t kItemAlign{alignof(TImsvrHashItem)};

}  // namespace

uint64_t LookupHash(std::string_view key) noexcept {
  const uint64_t* k = LookupSeed().k;
  const char* p = key.data();
  const size_t n = key.size();
  uint64_t seed = k[0];
  uint64_t a = 0, b = 0;
  if (n <= 16) {
    if (n >= 4) {
      // Two overlapping pairs of 4-byte words cover every byte of 4..16.
      const size_t step = (n >> 3) << 2;
      a = (Load32(p) << 32) | Load32(p + step);
      b = (Load32(p + n - 4) << 32) | Load32(p + n - 4 - step);
    } else if (n > 0) {
      a = (static_cast<uint64_t>(static_cast<uint8_t>(p[0])) << 16) |
          (static_cast<uint64_t>(static_cast<uint8_t>(p[n >> 1])) << 8) | static_cast<uint8_t>(p[n - 1]);
    }
  } else {
    size_t left = n;
    if (left > 48) {
      // Three independent lanes for long keys.
      uint64_t s1 = seed, s2 = seed;
      do {
        seed = Fold(Load64(p) ^ k[1], Load64(p + 8) ^ seed);
        s1 = Fold(Load64(p + 16) ^ k[2], Load64(p + 24) ^ s1);
        s2 = Fold(Load64(p + 32) ^ k[3], Load64(p + 40) ^ s2);
        p += 48;
        left -= 48;
      } while (left > 48);
      seed ^= s1 ^ s2;
    }
    while (left > 16) {
      seed = Fold(Load64(p) ^ k[1], Load64(p + 8) ^ seed);
      p += 16;
      left -= 16;
    }
    // The last 16 bytes of the key, overlapping what the rounds took.
    a = Load64(p + left - 16);
    b = Load64(p + left - 8);
  }
  const unsigned __int128 r = static_cast<unsigned __int128>(a ^ k[1]) * (b ^ seed);
  return Fold(static_cast<uint64_t>(r) ^ k[0] ^ n, static_cast<uint64_t>(r >> 64) ^ k[1]);
}

void MarkReaderPassEnd() noexcept {
  if (TReaderSlot* slot = tlsReaderSlot) [[likely]] {
    PublishPass(slot);
    return;
  }
  MarkReaderPassEndSlow();
}

void AcquireReaderPasses() {
  auto& registry = Registry();
  std::lock_guard guard(registry.lock);
  for (TReaderSlot* slot : registry.slots) (void)slot->passes.load(std::memory_order_acquire);
}

uint32_t TickAge(uint32_t now, uint32_t then) {
  // The distance as a 32-bit signed difference, taken as a magnitude.
  return static_cast<uint32_t>(std::llabs(static_cast<int64_t>(static_cast<int32_t>(now - then))));
}

TIMSvrHashMap::TIMSvrHashMap(int32_t hashSize, TTickSource ticks)
    : FHashSize(std::max<int32_t>(hashSize, 1)),
      FMap(new TSlot[static_cast<size_t>(FHashSize)]),
      FTicks(ticks ? std::move(ticks) : TTickSource(&GetTickCount)) {
  const size_t lookupBuckets = LookupBuckets(FHashSize);
  FFind.reset(new TSlot[lookupBuckets]);
  FFindMask = lookupBuckets - 1;
  for (size_t i = 0; i < lookupBuckets; ++i) FFind[i].store(nullptr, std::memory_order_relaxed);
  for (int32_t i = 0; i < FHashSize; ++i) FMap[i].store(nullptr, std::memory_order_relaxed);
}

TIMSvrHashMap::~TIMSvrHashMap() {
  AcquireReaderPasses();
  for (PImsvrHashItem item : FFreeingList) {
    Dispose(FOnDisposeHashData, this, item->Data);
    FreeItem(item);
  }
  for (int32_t i = 0; i < FHashSize; ++i) {
    PImsvrHashItem item = FMap[i].load(std::memory_order_relaxed);
    while (item) {
      PImsvrHashItem next = item->next.load(std::memory_order_relaxed);
      FreeItem(item);
      item = next;
    }
  }
}

PImsvrHashItem TIMSvrHashMap::NewItem(std::string_view key, void* data, uint64_t hash) {
  const size_t size = sizeof(TImsvrHashItem) + (key.size() > TImsvrHashItem::kInlineName ? key.size() : 0);
  auto* item = new (::operator new(size, kItemAlign)) TImsvrHashItem;
  item->Data = data;
  item->FindTag = static_cast<uint32_t>(hash >> 32);
  item->NameLength = static_cast<uint32_t>(key.size());
  char* name = const_cast<char*>(item->NameBytes());
  if (!key.empty()) std::memcpy(name, key.data(), key.size());
  item->Name = std::string_view(name, key.size());
  return item;
}

void TIMSvrHashMap::FreeItem(PImsvrHashItem item) {
  item->~TImsvrHashItem();
  ::operator delete(item, kItemAlign);
}

PImsvrHashItem TIMSvrHashMap::FindItem(std::string_view key, uint64_t hash, TSlot** link) const {
  const auto tag = static_cast<uint32_t>(hash >> 32);
  TSlot* at = &FFind[hash & FFindMask];
  for (PImsvrHashItem item = at->load(std::memory_order_acquire); item;
       item = at->load(std::memory_order_acquire)) {
    if (item->FindTag == tag && item->NameLength == key.size() &&
        (key.empty() || std::memcmp(item->NameBytes(), key.data(), key.size()) == 0)) {
      if (link) *link = at;
      return item;
    }
    at = &item->FindNext;
  }
  return nullptr;
}

void TIMSvrHashMap::Write_Add(std::string_view key, void* data) {
  const uint64_t hash = LookupHash(key);
  TSlot* link = nullptr;
  PImsvrHashItem old = FindItem(key, hash, &link);
  PImsvrHashItem item = NewItem(key, data, hash);
  item->HashIndex = StdHashCode(key, FHashSize);

  // Lookup chain: the new entry takes the old one's place in one store, so a lookup finds one of
  // them; the old one keeps its link for a reader standing on it.
  if (old) {
    item->FindNext.store(old->FindNext.load(std::memory_order_relaxed), std::memory_order_relaxed);
    link->store(item, std::memory_order_release);
    RetireItem(old);
  } else {
    TSlot& head = FFind[hash & FFindMask];
    item->FindNext.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    head.store(item, std::memory_order_release);
  }

  // Walk chain: at the head of its bucket, published once complete.
  TSlot& bucket = FMap[item->HashIndex];
  PImsvrHashItem first = bucket.load(std::memory_order_relaxed);
  item->next.store(first, std::memory_order_relaxed);
  bucket.store(item, std::memory_order_release);
  if (first) first->prev = item;
  FCount.fetch_add(1, std::memory_order_relaxed);
}

void TIMSvrHashMap::Write_Remove(std::string_view key) {
  TSlot* link = nullptr;
  PImsvrHashItem item = FindItem(key, LookupHash(key), &link);
  if (!item) return;
  // item->FindNext is left alone, like the walk link below.
  link->store(item->FindNext.load(std::memory_order_relaxed), std::memory_order_release);
  RetireItem(item);
}

void TIMSvrHashMap::RetireItem(PImsvrHashItem item) {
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
  const size_t freed = FreeAgedItems(FFreeingList, FTicks(), kFreeDelayMs, [this](PImsvrHashItem item) {
    Dispose(FOnDisposeHashData, this, item->Data);
    FreeItem(item);
  });
  FCount.fetch_sub(static_cast<int32_t>(freed), std::memory_order_relaxed);
}

void* TIMSvrHashMap::Read_FindItem(std::string_view key) const {
  PImsvrHashItem item = FindItem(key, LookupHash(key), nullptr);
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

PImsvrHashItem TIMSvrHashMap::Read_GetNextItem(PImsvrHashItem prev) const {
  PImsvrHashItem item = nullptr;
  if (prev) {
    item = prev->next.load(std::memory_order_acquire);
    if (!item) item = FirstFrom(prev->HashIndex + 1);
  }
  MarkReaderPassEnd();
  return item;
}
