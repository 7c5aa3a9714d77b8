// Body or device name -> the connection it is reachable through. One writer thread, lock-free
// readers; a removed entry keeps its forward link and is freed (dropping its connection reference)
// only after the grace period.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/tables/ImSvrHashMap.h"
#include "runtime/net/SvrNetIoHandler.h"
#include "runtime/base/TimeUtilsEx.h"

struct TRouterItem;
using PRouetItem = TRouterItem*;

// Every field but the chain links is fixed once the entry is published. A table holds an entry
// per user online, so an entry is kept small: the address and version, empty for most, share one
// block that only non-empty ones take.
struct TRouterItem {
  std::string Name;        // key, compared exactly
  TDateTime Time = 0;      // registration time
  int32_t NType = 0;       // kind of entry as the owner gives it; 0 where it gives none
  uint32_t FreeTime = 0;   // writer only: tick at removal
  std::atomic<PRouetItem> Next{nullptr};  // kept when unlinked, so a reader can move on
  PRouetItem Prev = nullptr;              // writer only
  int32_t index = 0;       // bucket
  uint32_t KeyHash = 0;    // HashKeyUnits(Name), compared before the name
  TSvrNetIoHandler* IO = nullptr;  // one reference held
  // Writer only: the other filed entries of the same connection, newest first.
  PRouetItem IONext = nullptr;
  PRouetItem IOPrev = nullptr;

  // Peer address as reported at registration, and the version.
  std::string_view IP() const { return Address().IP; }
  std::string_view Version() const { return Address().Version; }
  void SetAddress(std::string_view IP, std::string_view Version);

 private:
  struct TAddress {
    std::string_view IP, Version;
  };
  TAddress Address() const;
  // The two lengths, then the IP and the version texts; null when both are empty.
  std::unique_ptr<char[]> FAddress;
};

class TIMRouterMap {
 public:
  // Bucket counts of the owners.
  static constexpr int32_t kRouterHashSize = 100000;
  static constexpr int32_t kPresenceHashSize = 1024;
  // Removed entries are freed once their age exceeds this (so at 3000 ms or more).
  static constexpr uint32_t kFreeDelayMs = 2999;

  explicit TIMRouterMap(int32_t HashSize, TTickSource ticks = {});
  // Releases the connections of all entries, filed or waiting.
  ~TIMRouterMap();
  TIMRouterMap(const TIMRouterMap&) = delete;
  TIMRouterMap& operator=(const TIMRouterMap&) = delete;

  // ---- the owner's routing thread only ----
  // Removes any entry of Name (whatever its connection) and files a new one holding a reference
  // on IO. Time 0 means now: the current local date-time is stored.
  void Write_UpdateRouter(std::string_view Name, std::string_view IP, std::string_view version,
                          TSvrNetIoHandler* IO, TDateTime Time, int32_t NType);
  // With CheckIO only when the entry points to IO: a late removal by an old connection must leave
  // a newer registration of the name alone.
  void Write_RemoveRouterItem(std::string_view Name, TSvrNetIoHandler* IO, bool CheckIO);
  // Removes every entry that points to IO; once per closed connection.
  void Write_RemoveIO(TSvrNetIoHandler* IO);
  // Frees removed entries older than the grace period, releasing their connections.
  void Write_CleanMem();

  // ---- any thread, no lock ----
  // The connection of Name with one reference added for the caller, or nullptr.
  TSvrNetIoHandler* Read_UseRouter(std::string_view Name) const;
  bool Read_RouterTime(std::string_view Name, TDateTime& ATime) const;
  // Walk bucket by bucket. The entries stay valid for the grace period; a caller that stops
  // early and keeps using one calls MarkReaderPassEnd when done.
  PRouetItem Read_GetFirstItem() const;
  PRouetItem Read_GetNextItem(PRouetItem Prev) const;

  // Entries filed plus entries waiting to be freed.
  int32_t GetCount() const { return FCount.load(std::memory_order_relaxed); }
  int32_t HashSize() const { return FHashSize; }

 private:
  PRouetItem FindItem(std::string_view Name, uint32_t hash) const;
  PRouetItem FirstFrom(int32_t bucket) const;
  // Unlinks the entry from its bucket and puts it on the freeing list.
  void UnlinkItem(PRouetItem Item);
  // Frees one entry, releasing its connection.
  void DeleteItem(PRouetItem Item);

  const int32_t FHashSize;
  std::unique_ptr<std::atomic<PRouetItem>[]> FHashMap;
  std::vector<PRouetItem> FFreeingItems;  // writer only, in removal order
  // Writer only: the newest filed entry of each connection (the rest follow through IONext), so
  // a closing connection does not cost a walk over every bucket.
  std::unordered_map<TSvrNetIoHandler*, PRouetItem> FItemsOfIO;
  std::atomic<int32_t> FCount{0};
  TTickSource FTicks;
};
