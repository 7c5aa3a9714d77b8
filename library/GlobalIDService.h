// Unique integers per id type, counted in table global_value.
#pragma once
#include <cstdint>
#include <mutex>
#include <unordered_map>

class TGlobalIDService {
 public:
  // The next id of the type, or -1 when the type has no row or the new value could not be
  // stored (an id is handed out only after it is stored).
  int32_t GetGlobalID(int32_t iType);
  // keyvalue of the type's row; -1 when there is none or the read fails.
  int64_t GetInitValue(int32_t iType);
  // Stores the value before it is handed out; false when the row was not written.
  bool Save(int32_t iType, int32_t value);

 private:
  // The write-back: throws on a database error, false when no row was changed.
  bool OnEvent(int32_t iType, int32_t value);

  std::unordered_map<int32_t, int32_t> FGlobalIDMap;
  std::mutex FGlobalIDLock;
};

// The process-wide service, created when the library loads.
TGlobalIDService& GlobalIDService();
