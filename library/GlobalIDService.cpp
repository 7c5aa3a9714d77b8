/*
 * Serves ids from database-backed blocks through one shared instance and turns exceptions into a
 * logged -1.
 */
#include "library/GlobalIDService.h"

#include <exception>
#include <string>

#include "runtime/base/SettingCache.h"
#include "runtime/base/SysLog.h"

// The block size is passed as a function reading the cached setting, not as a value fixed at
// construction.
TGlobalIDService::TGlobalIDService()
    : FBlocks([] { return CachedConfigInteger(kGlobalIDSection, kGlobalIDBlockSizeKey, kDefaultGlobalIDBlockSize); },
              [](int32_t type, int64_t count) { return idcounter::ReserveIdsRetried(type, count); }) {}

int32_t TGlobalIDService::GetGlobalID(int32_t iType) {
  try {
    return FBlocks.Next(iType);
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("GetGlobalID, error ") + e.what());
    return -1;
  }
}

TGlobalIDService& GlobalIDService() {
  // Never destroyed: callers on other threads may still ask while the process ends.
  static TGlobalIDService* service = new TGlobalIDService();
  return *service;
}
