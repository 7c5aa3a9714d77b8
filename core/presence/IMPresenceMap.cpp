/*
 * Keeps a chained hash table that one writer changes while readers walk it without a lock.
 * Published entries are not edited in place: a new filing goes in at the chain head, and the entry
 * it replaces is unlinked and parked on FFreeingItems. Write_CleanMem later frees what has aged
 * enough, so it must run regularly or memory only grows. Group membership is held twice, as a list
 * in the user's entry and as a name in the group's member table, and the join and leave steps
 * change both together.
 */
#include "core/presence/IMPresenceMap.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "runtime/base/LogText.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/net/NetFun.h"

namespace {

TIMSvrHashMap* GroupMembers(void* data) { return static_cast<TIMSvrHashMap*>(data); }

}  // namespace

// Members initialise in declaration order, so FGroupIndexMap copies ticks before FTicks moves it
// away. Swapping the two declarations would hand the index an emptied source.
TIMPresenceMap::TIMPresenceMap(TTickSource ticks)
    : FHashMap(new std::atomic<PPresenceItem>[kHashSize]),
      FGroupIndexMap(kGroupIndexHashSize, ticks),
      FTicks(ticks ? std::move(ticks) : TTickSource(&GetTickCount)) {
  // Before C++20 the atomics made by new[] start without a value, so every bucket is set to null
  // here. Relaxed order is enough because no reader has the table yet.
  for (int32_t i = 0; i < kHashSize; ++i) FHashMap[i].store(nullptr, std::memory_order_relaxed);
  // The index sees its data as a plain pointer, so this handler is what deletes a member table
  // that was replaced by a grown one or removed when empty.
  FGroupIndexMap.SetOnDisposeHashData([](TIMSvrHashMap*, void* data) { delete GroupMembers(data); });
}

TIMPresenceMap::~TIMPresenceMap() {
  AcquireReaderPasses();
  // Retired entries are in no chain any more, so the list and the buckets never hold the same
  // entry and nothing is deleted twice.
  for (PPresenceItem item : FFreeingItems) DeleteItem(item);
  for (int32_t i = 0; i < kHashSize; ++i) {
    PPresenceItem item = FHashMap[i].load(std::memory_order_relaxed);
    while (item) {
      PPresenceItem next = item->Next.load(std::memory_order_relaxed);
      DeleteItem(item);
      item = next;
    }
  }
  // Inner tables still filed belong to us; removed ones go to the dispose handler.
  for (PImsvrHashItem g = FGroupIndexMap.Read_GetFirstItem(); g; g = FGroupIndexMap.Read_GetNextItem(g))
    delete GroupMembers(g->Data);
}

void TIMPresenceMap::DeleteItem(PPresenceItem Item) {
  if (Item->Prensence) Item->Prensence->Release();
  delete Item;
}

// The acquire loads pair with the release store that publishes an entry, so a reader that sees the
// pointer also sees its finished fields. While a user is being replaced both entries are in the
// chain, and the newer one is met first because it sits at the head.
PPresenceItem TIMPresenceMap::FindItem(std::string_view Name, uint32_t hash) const {
  for (PPresenceItem item = FHashMap[BucketOfHash(hash, kHashSize)].load(std::memory_order_acquire); item;
       item = item->Next.load(std::memory_order_acquire)) {
    if (item->KeyHash == hash && item->Name == Name) return item;
  }
  return nullptr;
}

PPresenceItem TIMPresenceMap::Find(std::string_view Name) const { return FindItem(Name, HashKeyUnits(Name)); }

TSharedBuffer* TIMPresenceMap::Read_UsePresence(std::string_view UserName) const {
  PPresenceItem item = Find(UserName);
  // The caller's reference is taken before the reader pass ends, while the entry still holds its
  // own. After that the buffer outlives the entry. Null stands both for an unknown user and for an
  // entry filed without a record.
  TSharedBuffer* buffer = item && item->Prensence ? item->Prensence->AddRef() : nullptr;
  MarkReaderPassEnd();
  return buffer;
}

bool TIMPresenceMap::Read_GetTime(std::string_view UserName, TDateTime& ATime) const {
  PPresenceItem item = Find(UserName);
  if (item) ATime = item->Time;
  MarkReaderPassEnd();
  return item != nullptr;
}

std::string TIMPresenceMap::Read_GetDevice(std::string_view UserName) const {
  PPresenceItem item = Find(UserName);
  std::string device = item ? item->Device : std::string();
  MarkReaderPassEnd();
  return device;
}

int32_t TIMPresenceMap::Read_GetGroupUsers(std::string_view Group, std::vector<std::string>& users) const {
  auto* members = GroupMembers(FGroupIndexMap.Read_FindItem(Group));
  if (!members) return 0;
  for (PImsvrHashItem m = members->Read_GetFirstItem(); m; m = members->Read_GetNextItem(m)) users.emplace_back(m->Name);
  MarkReaderPassEnd();
  return static_cast<int32_t>(users.size());
}

// On a thread other than the writer's, a walk can meet the same name twice, when it loads the
// chain head after the new entry is in and before the old one is unlinked.
void TIMPresenceMap::Read_Walk(const std::function<void(const TPresenceItem& Item)>& Visit) const {
  for (int32_t i = 0; i < kHashSize; ++i) {
    for (PPresenceItem item = FHashMap[i].load(std::memory_order_acquire); item;
         item = item->Next.load(std::memory_order_acquire))
      Visit(*item);
  }
  MarkReaderPassEnd();
}

void TIMPresenceMap::Write_UpdatePresence(std::string_view UserName, TSharedBuffer* Presence, std::string_view Device,
                                          TDateTime Time) {
  const uint32_t hash = HashKeyUnits(UserName);
  PPresenceItem old = FindItem(UserName, hash);
  auto* item = new TPresenceItem;
  item->Name = std::string(UserName);
  item->Device = std::string(Device);
  item->Prensence = Presence ? Presence->AddRef() : nullptr;
  item->Time = Time;
  item->index = BucketOfHash(hash, kHashSize);
  item->KeyHash = hash;
  // The timeout uses this local tick and not Time, so a reporter's clock cannot lengthen or
  // shorten an entry's life.
  item->lastActive = FTicks();
  item->Serial = ++FSerial;
  // The user stays in its groups across a new filing.
  if (old && old->Grouplist && !old->Grouplist->empty())
    item->Grouplist = std::make_unique<std::vector<std::string>>(*old->Grouplist);
  // The new entry goes in before the old one leaves, so a reader always finds the name.
  std::atomic<PPresenceItem>& head = FHashMap[item->index];
  PPresenceItem first = head.load(std::memory_order_relaxed);
  // The link must be set before the release store below; otherwise a reader could land on the new
  // entry and lose the rest of the chain.
  item->Next.store(first, std::memory_order_relaxed);
  if (first) first->Prev = item;
  head.store(item, std::memory_order_release);
  FCount.fetch_add(1, std::memory_order_relaxed);
  // The groups are not left here: the member tables hold names, not entries, and the new entry has
  // the copied list. FCount passes through one too many on a replacement, for example 5, 6, 5.
  if (old) RetireItem(old, false);
}

// Takes the user's name out of every member table on its list. A table left empty stays in the
// index until Write_CleanMem, so a user who leaves and rejoins before then reuses it.
void TIMPresenceMap::LeaveGroups(PPresenceItem Item) {
  if (!Item->Grouplist) return;
  std::vector<std::string>& list = *Item->Grouplist;
  for (size_t i = list.size(); i-- > 0;) {
    if (auto* members = GroupMembers(FGroupIndexMap.Read_FindItem(list[i]))) members->Write_Remove(Item->Name);
  }
  list.clear();
}

std::vector<std::string> TIMPresenceMap::LimitGroups(std::string_view username,
                                                     const std::vector<std::string>& Groups) {
  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  size_t tooLong = 0, overCount = 0;
  for (const std::string& group : Groups) {
    if (group.empty()) continue;
    if (group.size() > kMaxGroupNameBytes) {
      ++tooLong;
      continue;
    }
    // Repeats are dropped before the count is checked, so they use up no place. With 300 distinct
    // valid names, 256 are kept and 44 are counted as over. The views in seen point into Groups,
    // which outlives them.
    if (!seen.insert(group).second) continue;
    if (kept.size() >= kMaxGroupsPerUser) {
      ++overCount;
      continue;
    }
    kept.push_back(group);
  }
  if (tooLong || overCount)
    SysLog().LogByTime(NetFormat("presence groups of %s bounded: %zu kept, %zu past %zu groups, %zu names over %zu "
                                 "bytes left out",
                                 LogText(username).c_str(), kept.size(), overCount,
                                 kMaxGroupsPerUser, tooLong, kMaxGroupNameBytes));
  return kept;
}

// A full table is enlarged before the next member goes in: the 17th member takes it from 16 to 128
// buckets, later steps give 1024 and 8192, and the last is cut from 65536 to 8196.
void TIMPresenceMap::JoinGroup(const std::string& Group, const std::string& UserName) {
  auto* members = GroupMembers(FGroupIndexMap.Read_FindItem(Group));
  if (!members) {
    members = new TIMSvrHashMap(kGroupMembersFirstHashSize, FTicks);
    FGroupIndexMap.Write_Add(Group, members);
  } else if (members->HashSize() < kGroupMembersHashSize && members->Count() >= members->HashSize()) {
    // Grown by a copy filed in place of the old table, which readers may still walk: the index
    // disposes of it after its grace period.
    auto* grown = new TIMSvrHashMap(std::min(members->HashSize() * kGroupMembersGrowth, kGroupMembersHashSize), FTicks);
    for (PImsvrHashItem m = members->Read_GetFirstItem(); m; m = members->Read_GetNextItem(m))
      grown->Write_Add(m->Name, nullptr);
    // Filed only after all names are copied, so a reader gets either the old table or a complete
    // new one.
    FGroupIndexMap.Write_Add(Group, grown);
    members = grown;
  }
  members->Write_Add(UserName, nullptr);
}

// Replaces the whole list by leaving all groups and joining the new ones, so an empty list just
// takes the user out of every group. A reader may briefly miss the user in a group it keeps.
void TIMPresenceMap::Write_UserUpdateGroup(std::string_view username, const std::vector<std::string>& Groups) {
  PPresenceItem item = Find(username);
  if (!item) return;
  LeaveGroups(item);
  std::vector<std::string> kept = LimitGroups(username, Groups);
  if (kept.empty()) return;
  if (!item->Grouplist) item->Grouplist = std::make_unique<std::vector<std::string>>();
  for (std::string& group : kept) {
    JoinGroup(group, item->Name);
    item->Grouplist->push_back(std::move(group));
  }
}

int32_t TIMPresenceMap::GroupHashSize(std::string_view Group) const {
  auto* members = GroupMembers(FGroupIndexMap.Read_FindItem(Group));
  int32_t size = members ? members->HashSize() : 0;
  MarkReaderPassEnd();
  return size;
}

// Unlinks the entry but leaves its own Next as it was, so a reader standing on it can continue. A
// null Prev means it is the chain head, and then the bucket named by index is what has to change.
void TIMPresenceMap::RetireItem(PPresenceItem Item, bool WithGroups) {
  if (WithGroups) LeaveGroups(Item);
  PPresenceItem next = Item->Next.load(std::memory_order_relaxed);
  if (Item->Prev)
    Item->Prev->Next.store(next, std::memory_order_release);
  else
    FHashMap[Item->index].store(next, std::memory_order_release);
  if (next) next->Prev = Item->Prev;
  Item->FreeTime = FTicks();
  FFreeingItems.push_back(Item);
  FCount.fetch_sub(1, std::memory_order_relaxed);
}

void TIMPresenceMap::Write_RemovePresence(std::string_view UserName) {
  if (PPresenceItem item = Find(UserName)) RetireItem(item, true);
}

void TIMPresenceMap::Write_RemoveDevice(std::string_view Device) {
  Write_RemoveIf([&](const TPresenceItem& item) { return item.Device == Device; });
}

size_t TIMPresenceMap::Write_RemoveIf(const std::function<bool(const TPresenceItem& Item)>& Drop) {
  size_t dropped = 0;
  for (int32_t i = 0; i < kHashSize; ++i) {
    PPresenceItem item = FHashMap[i].load(std::memory_order_relaxed);
    while (item) {
      // Taken before Drop because retiring changes the links around the entry; the entry itself is
      // not freed here.
      PPresenceItem next = item->Next.load(std::memory_order_relaxed);
      if (Drop(*item)) {
        RetireItem(item, true);
        ++dropped;
      }
      item = next;
    }
  }
  return dropped;
}

void TIMPresenceMap::Write_CheckTimeout() {
  const uint32_t now = FTicks();
  // Unsigned subtraction stays right when the tick counter wraps: filed at 4294967000 and checked
  // at 704, the age is 1000 ms.
  Write_RemoveIf([&](const TPresenceItem& item) { return now - item.lastActive >= kPresenceTimeOutMs; });
}

void TIMPresenceMap::Write_CleanMem() {
  if (!FFreeingItems.empty())
    FreeAgedItems(FFreeingItems, FTicks(), kFreeDelayMs, [](PPresenceItem item) { DeleteItem(item); });
  // The successor is fetched before a group may be removed. Each member table clears its own
  // retired names, then empty groups leave the index, whose own clean-up runs last.
  for (PImsvrHashItem g = FGroupIndexMap.Read_GetFirstItem(); g;) {
    PImsvrHashItem next = FGroupIndexMap.Read_GetNextItem(g);
    auto* members = GroupMembers(g->Data);
    members->Write_ClearMem();
    if (members->Count() == 0) FGroupIndexMap.Write_Remove(g->Name);
    g = next;
  }
  FGroupIndexMap.Write_ClearMem();
}
