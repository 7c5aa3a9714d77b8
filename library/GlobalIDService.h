// Unique integers per id type, counted in table global_value and shared with every other process
// of the installation (and the back office): ids come from blocks reserved in the database.
#pragma once
#include <cstdint>

#include "runtime/db/IdCounter.h"

// [GlobalID] BlockSize: ids one statement reserves for this process (default 1: every id is
// stored as it is handed out). A larger block suits a type asked for very often; ids of a block
// left unused when the process ends are skipped.
inline constexpr const char* kGlobalIDSection = "GlobalID";
inline constexpr const char* kGlobalIDBlockSizeKey = "BlockSize";
inline constexpr int64_t kDefaultGlobalIDBlockSize = 1;

class TGlobalIDService {
 public:
  TGlobalIDService();
  // The next id of the type, or -1 when the type has no row, its ids are used up or the database
  // cannot be reached (logged). An id is handed out only after the counter has moved past it.
  int32_t GetGlobalID(int32_t iType);

 private:
  idcounter::TIdBlocks FBlocks;
};

// The process-wide service, created when the library loads.
TGlobalIDService& GlobalIDService();
