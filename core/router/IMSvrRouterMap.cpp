/*
 * Maps names to connections in a hash table that readers walk without a lock while a writer
 * changes it. The write methods take no lock either, so their calls must not overlap. An entry
 * sits in its bucket's list and, if it has a connection, also in that connection's own list,
 * newest first. Unlinking takes it out of both but leaves its memory and its connection reference
 * alone until Write_CleanMem finds it old enough.
 */
#include "core/router/IMSvrRouterMap.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/base/PubFun.h"

namespace {
// The address block: the two lengths, then the two texts.
struct TAddressHead {
  uint32_t IPLength;
  uint32_t VersionLength;
};
}  // namespace

TRouterItem::TAddress TRouterItem::Address() const {
  if (!FAddress) return {};
  TAddressHead head;
  std::memcpy(&head, FAddress.get(), sizeof head);
  const char* texts = FAddress.get() + sizeof head;
  return {std::string_view(texts, head.IPLength), std::string_view(texts + head.IPLength, head.VersionLength)};
}

void TRouterItem::SetAddress(std::string_view AIP, std::string_view AVersion) {
  // Two empty texts need no block; Address answers a null one with two empty views.
  if (AIP.empty() && AVersion.empty()) {
    FAddress.reset();
    return;
  }
  const TAddressHead head{static_cast<uint32_t>(AIP.size()), static_cast<uint32_t>(AVersion.size())};
  FAddress = std::make_unique_for_overwrite<char[]>(sizeof head + AIP.size() + AVersion.size());
  std::memcpy(FAddress.get(), &head, sizeof head);
  AIP.copy(FAddress.get() + sizeof head, AIP.size());
  AVersion.copy(FAddress.get() + sizeof head + AIP.size(), AVersion.size());
}

TIMRouterMap::TIMRouterMap(int32_t HashSize, TTickSource ticks)
    : FHashSize(std::max<int32_t>(HashSize, 1)),
      FHashMap(new std::atomic<PRouetItem>[static_cast<size_t>(FHashSize)]),
      FTicks(ticks ? std::move(ticks) : TTickSource(&GetTickCount)) {
  for (int32_t i = 0; i < FHashSize; ++i) FHashMap[i].store(nullptr, std::memory_order_relaxed);
}

TIMRouterMap::~TIMRouterMap() {
  AcquireReaderPasses();
  // Entries waiting here have left their buckets, so the walk below cannot delete one twice.
  for (PRouetItem item : FFreeingItems) DeleteItem(item);
  for (int32_t i = 0; i < FHashSize; ++i) {
    PRouetItem item = FHashMap[i].load(std::memory_order_relaxed);
    while (item) {
      PRouetItem next = item->Next.load(std::memory_order_relaxed);
      DeleteItem(item);
      item = next;
    }
  }
}

void TIMRouterMap::DeleteItem(PRouetItem Item) {
  TSvrNetIoHandler::Release(Item->IO);
  delete Item;
}

PRouetItem TIMRouterMap::FindItem(std::string_view Name, uint32_t hash) const {
  for (PRouetItem item = FHashMap[BucketOfHash(hash, FHashSize)].load(std::memory_order_acquire); item;
       item = item->Next.load(std::memory_order_acquire)) {
    // Comparing the hashes first spares a text comparison for most of the other names that share
    // the bucket.
    if (item->KeyHash == hash && item->Name == Name) return item;
  }
  return nullptr;
}

void TIMRouterMap::UnlinkItem(PRouetItem Item) {
  PRouetItem next = Item->Next.load(std::memory_order_relaxed);
  if (next) next->Prev = Item->Prev;
  if (Item->Prev)
    Item->Prev->Next.store(next, std::memory_order_release);
  else
    FHashMap[Item->index].store(next, std::memory_order_release);
  // Item->Next stays: a reader standing on the entry still reaches the rest of the bucket.
  Item->Prev = nullptr;
  // IOPrev leads to newer entries and IONext to older ones. Without a newer one, this entry is the
  // head kept in FItemsOfIO, so the next older takes its place, or the key goes with the last
  // entry.
  if (Item->IO) {
    if (Item->IONext) Item->IONext->IOPrev = Item->IOPrev;
    if (Item->IOPrev) {
      Item->IOPrev->IONext = Item->IONext;
    } else if (Item->IONext) {
      FItemsOfIO[Item->IO] = Item->IONext;
    } else {
      FItemsOfIO.erase(Item->IO);
    }
    Item->IONext = Item->IOPrev = nullptr;
  }
  // The waiting time starts at the unlink. Item->IO keeps its value and reference, since a reader
  // may be about to use it.
  Item->FreeTime = FTicks();
  FFreeingItems.push_back(Item);
}

void TIMRouterMap::Write_UpdateRouter(std::string_view Name, std::string_view IP, std::string_view version,
                                      TSvrNetIoHandler* IO, TDateTime Time, int32_t NType) {
  const uint32_t hash = HashKeyUnits(Name);
  // A known name gets a new entry instead of an edit in place, because readers may be looking at
  // the old one.
  if (PRouetItem old = FindItem(Name, hash)) UnlinkItem(old);
  auto* item = new TRouterItem;
  item->Name.assign(Name);
  item->SetAddress(IP, version);
  item->Time = Time == 0 ? NowLocal() : Time;
  item->NType = NType;
  item->KeyHash = hash;
  item->index = BucketOfHash(hash, FHashSize);
  item->IO = TSvrNetIoHandler::AddRef(IO);
  PRouetItem head = FHashMap[item->index].load(std::memory_order_relaxed);
  item->Next.store(head, std::memory_order_relaxed);
  // The entry is complete before this store makes it reachable.
  FHashMap[item->index].store(item, std::memory_order_release);
  // Lookups and walks follow only Next, so Prev may be set after the entry is published.
  if (head) head->Prev = item;
  if (item->IO) {
    // A connection's first entry creates this slot as null, which then ends its list.
    PRouetItem& newest = FItemsOfIO[item->IO];
    item->IONext = newest;
    if (newest) newest->IOPrev = item;
    newest = item;
  }
  // Unlinked entries still count until they are freed: replacing a single name once gives 2 until
  // the cleanup.
  FCount.fetch_add(1, std::memory_order_relaxed);
}

void TIMRouterMap::Write_RemoveRouterItem(std::string_view Name, TSvrNetIoHandler* IO, bool CheckIO) {
  PRouetItem item = FindItem(Name, HashKeyUnits(Name));
  // With CheckIO set, a late removal from one connection leaves the name alone if another has
  // registered it since.
  if (item && (!CheckIO || item->IO == IO)) UnlinkItem(item);
}

// For names a, b and c filed in that order, the loop unlinks c, b, then a; the last unlink erases
// the connection's key, which ends the loop.
void TIMRouterMap::Write_RemoveIO(TSvrNetIoHandler* IO) {
  if (!IO) return;
  // Newest first, as a bucket walk meets them: a reader standing on one still finds the older ones.
  // Each unlink files the next older one as the connection's newest.
  for (auto filed = FItemsOfIO.find(IO); filed != FItemsOfIO.end(); filed = FItemsOfIO.find(IO))
    UnlinkItem(filed->second);
}

void TIMRouterMap::Write_CleanMem() {
  if (FFreeingItems.empty()) return;
  const size_t freed = FreeAgedItems(FFreeingItems, FTicks(), kFreeDelayMs, [this](PRouetItem item) { DeleteItem(item); });
  FCount.fetch_sub(static_cast<int32_t>(freed), std::memory_order_relaxed);
}

// Null means either an unknown name or an entry filed without a connection. Otherwise the caller
// owns the added reference and must release it.
TSvrNetIoHandler* TIMRouterMap::Read_UseRouter(std::string_view Name) const {
  PRouetItem item = FindItem(Name, HashKeyUnits(Name));
  // The entry's own reference keeps IO alive until the grace period ends, so adding one is safe.
  TSvrNetIoHandler* io = item ? TSvrNetIoHandler::AddRef(item->IO) : nullptr;
  MarkReaderPassEnd();
  return io;
}

// True also for an entry without a connection; ATime is left untouched when the name is unknown.
bool TIMRouterMap::Read_RouterTime(std::string_view Name, TDateTime& ATime) const {
  PRouetItem item = FindItem(Name, HashKeyUnits(Name));
  if (item) ATime = item->Time;
  MarkReaderPassEnd();
  return item != nullptr;
}

PRouetItem TIMRouterMap::FirstFrom(int32_t bucket) const {
  for (int32_t i = bucket; i < FHashSize; ++i) {
    PRouetItem item = FHashMap[i].load(std::memory_order_acquire);
    if (item) return item;
  }
  return nullptr;
}

PRouetItem TIMRouterMap::Read_GetFirstItem() const {
  PRouetItem item = FirstFrom(0);
  MarkReaderPassEnd();
  return item;
}

// The walk also continues from an entry unlinked meanwhile, as its Next and index are kept. With 4
// buckets, the last entry of bucket 1 leads on to buckets 2 and 3, then null. The entry carries no
// added reference, so the caller must finish with it before it can be freed.
PRouetItem TIMRouterMap::Read_GetNextItem(PRouetItem Prev) const {
  PRouetItem item = nullptr;
  if (Prev) {
    item = Prev->Next.load(std::memory_order_acquire);
    if (!item) item = FirstFrom(Prev->index + 1);
  }
  MarkReaderPassEnd();
  return item;
}
