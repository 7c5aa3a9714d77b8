// User name -> the user's last presence record, who reported it, when, and the user's presence
// groups, with a reverse index from group to users. One writer thread (the owner's queue thread),
// readers on any thread without a lock: removed entries keep their links and stay allocated for a
// grace period before they are freed.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tables/ImSvrHashMap.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/TimeUtilsEx.h"

struct TPresenceItem;
using PPresenceItem = TPresenceItem*;

// Every field but the chain links and the group list is fixed once the entry is published.
struct TPresenceItem {
  std::string Name;                      // key, compared exactly
  std::string Device;                    // connection id (agent side) or agent/server id (server side)
  TSharedBuffer* Prensence = nullptr;    // the record bytes as received; one reference held
  std::atomic<PPresenceItem> Next{nullptr};  // kept when unlinked, so a reader can move on
  PPresenceItem Prev = nullptr;          // writer only
  uint32_t FreeTime = 0;                 // writer only: tick at retirement
  TDateTime Time = 0;
  int32_t index = 0;                     // bucket
  uint32_t KeyHash = 0;                  // HashKeyUnits(Name), compared before the name
  uint32_t lastActive = 0;               // tick when filed
  uint64_t Serial = 0;                   // filing order: 1 for the table's first filing
  std::unique_ptr<std::vector<std::string>> Grouplist;  // writer only; null when none
};

class TIMPresenceMap {
 public:
  static constexpr int32_t kHashSize = 100000;
  static constexpr int32_t kGroupIndexHashSize = 10000;
  // A group's member table starts small and grows (by kGroupMembersGrowth) up to this size as
  // members join, so memory follows use rather than the number of group names.
  static constexpr int32_t kGroupMembersHashSize = 8196;
  static constexpr int32_t kGroupMembersFirstHashSize = 16;
  static constexpr int32_t kGroupMembersGrowth = 8;
  // What one user may hold: presence groups, and the length of a group name in bytes. Groups past
  // the count and longer names are left out (logged).
  static constexpr size_t kMaxGroupsPerUser = 256;
  static constexpr size_t kMaxGroupNameBytes = 255;
  // Retired entries are freed once their age exceeds this (so at 3000 ms or more).
  static constexpr uint32_t kFreeDelayMs = 2999;
  // An entry not filed again within this long is dropped by Write_CheckTimeout.
  static constexpr uint32_t kPresenceTimeOutMs = 3600001;

  explicit TIMPresenceMap(TTickSource ticks = {});
  // Frees every entry, filed or retired, and the group index.
  ~TIMPresenceMap();
  TIMPresenceMap(const TIMPresenceMap&) = delete;
  TIMPresenceMap& operator=(const TIMPresenceMap&) = delete;

  // ---- any thread, no lock ----
  // The entry's record with one reference added for the caller (who releases it), or null.
  TSharedBuffer* Read_UsePresence(std::string_view UserName) const;
  bool Read_GetTime(std::string_view UserName, TDateTime& ATime) const;
  std::string Read_GetDevice(std::string_view UserName) const;
  // Appends the members of Group to users; answers users' size afterwards (0 and nothing
  // appended for an unknown group).
  int32_t Read_GetGroupUsers(std::string_view Group, std::vector<std::string>& users) const;
  // Entries in the chains.
  int32_t Read_GetPresenceCount() const { return FCount.load(std::memory_order_relaxed); }
  // Every filed entry, bucket by bucket and each chain from its head. The entry is valid during
  // the call only.
  void Read_Walk(const std::function<void(const TPresenceItem& Item)>& Visit) const;

  // ---- the owner's queue thread only ----
  // Files the user's presence; the table takes a reference of its own on Presence. The groups of
  // an entry it replaces stay with the user.
  void Write_UpdatePresence(std::string_view UserName, TSharedBuffer* Presence, std::string_view Device,
                            TDateTime Time);
  // Replaces the user's presence groups; nothing for a user without presence. The list is bounded
  // as LimitGroups does.
  void Write_UserUpdateGroup(std::string_view username, const std::vector<std::string>& Groups);
  // Drops empty names, names longer than kMaxGroupNameBytes and repeats, and keeps at most
  // kMaxGroupsPerUser; logs (with the user's name) when anything was left out.
  static std::vector<std::string> LimitGroups(std::string_view username, const std::vector<std::string>& Groups);
  void Write_RemovePresence(std::string_view UserName);
  void Write_RemoveDevice(std::string_view Device);
  // Retires, with their groups, the entries for which Drop answers true; answers how many.
  size_t Write_RemoveIf(const std::function<bool(const TPresenceItem& Item)>& Drop);
  // Serial of the latest filing (0 before the first): entries filed later have a greater one.
  uint64_t Write_LastSerial() const { return FSerial; }
  // Frees what was retired long enough ago, and drops groups left without members.
  void Write_CleanMem();
  void Write_CheckTimeout();

  // Retired entries not yet freed (tests).
  size_t FreeingCount() const { return FFreeingItems.size(); }
  // Groups filed in the index, including ones waiting to be freed (tests).
  int32_t GroupIndexCount() const { return FGroupIndexMap.Count(); }
  // Bucket count of a group's member table, 0 for an unknown group (tests).
  int32_t GroupHashSize(std::string_view Group) const;

 private:
  PPresenceItem FindItem(std::string_view Name, uint32_t hash) const;
  PPresenceItem Find(std::string_view Name) const;
  // Unlinks the entry and puts it on the retire list; with LeaveGroups it leaves its groups first.
  void RetireItem(PPresenceItem Item, bool LeaveGroups);
  void LeaveGroups(PPresenceItem Item);
  // Adds the user to the group's member table, creating or growing the table as needed.
  void JoinGroup(const std::string& Group, const std::string& UserName);
  static void DeleteItem(PPresenceItem Item);

  std::unique_ptr<std::atomic<PPresenceItem>[]> FHashMap;
  std::vector<PPresenceItem> FFreeingItems;  // writer only, in retirement order
  TIMSvrHashMap FGroupIndexMap;              // group -> TIMSvrHashMap* of member names
  std::atomic<int32_t> FCount{0};
  uint64_t FSerial = 0;  // writer only
  TTickSource FTicks;
};
