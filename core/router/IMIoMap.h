// Connection id -> connection, for every live connection of a server. Written by the owner's one
// table thread, read from any thread without a lock; a removed connection stays reachable through
// its entry until the table's grace period has passed. An entry's data is the connection itself,
// holding one reference of the table's.
#pragma once
#include <cstdint>
#include <string_view>

#include "runtime/tables/ImSvrHashMap.h"
#include "runtime/net/SvrNetIoHandler.h"

class TIMIOMap {
 public:
  // Sized once for the expected population of connections.
  static constexpr int32_t kHashSize = 100000;

  explicit TIMIOMap(TTickSource ticks = {}, int32_t hashSize = kHashSize);
  // Releases every connection it still holds.
  ~TIMIOMap();
  TIMIOMap(const TIMIOMap&) = delete;
  TIMIOMap& operator=(const TIMIOMap&) = delete;

  // ---- the owner's table thread only ----
  // Takes a reference and files IO under its id (replacing an entry of the same id).
  void Write_AddIO(TSvrNetIoHandler* IO);
  // The reference is dropped when the entry is freed, after the grace period.
  void Write_DelIO(TSvrNetIoHandler* IO);
  // Frees removed entries older than the grace period; the owner calls it every second.
  void Write_ClearTimeOutTableMem();

  // ---- any thread ----
  // The connection filed under ID with one reference added for the caller, or nullptr.
  TSvrNetIoHandler* Read_UseIO(std::string_view ID) const;
  // Every filed connection, each with one reference added (ReleaseNetIoArray when done).
  TNetIOArray Read_AllIO() const;
  void CloseIO(std::string_view ID) const;
  // Entries filed plus entries waiting to be freed.
  int32_t GetCount() const { return FHashMap.Count(); }

 private:
  static void OnDataDisponse(TIMSvrHashMap* sender, void* data);

  TIMSvrHashMap FHashMap;
};
