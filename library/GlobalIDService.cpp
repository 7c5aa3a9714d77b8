#include "library/GlobalIDService.h"

#include <limits>
#include <string>

#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/base/SysLog.h"

namespace {
// A process starts this far above the stored value, so ids handed out by an earlier process
// whose last write-backs were lost are not handed out again.
constexpr int64_t kRestartGap = 20;
}  // namespace

int32_t TGlobalIDService::GetGlobalID(int32_t iType) {
  std::lock_guard lock(FGlobalIDLock);
  int64_t v;
  auto it = FGlobalIDMap.find(iType);
  if (it != FGlobalIDMap.end()) {
    v = it->second;
  } else {
    v = GetInitValue(iType);
    if (v != -1) v += kRestartGap;
  }
  if (v == -1) return -1;
  v += 1;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) return -1;
  if (!Save(iType, static_cast<int32_t>(v))) return -1;
  FGlobalIDMap[iType] = static_cast<int32_t>(v);
  return static_cast<int32_t>(v);
}

int64_t TGlobalIDService::GetInitValue(int32_t iType) {
  try {
    auto q = DbQryPool().Pop();
    q->SetSQL("select keyvalue from global_value where typeid = :typeid");
    q->ParamByName("typeid").SetInteger(iType);
    q->Open();
    if (q->Eof()) return -1;
    return q->Fields(0).AsInt64();
  } catch (const std::exception&) {
    return -1;
  }
}

bool TGlobalIDService::Save(int32_t iType, int32_t value) {
  try {
    return OnEvent(iType, value);
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("GetGlobalID, error ") + e.what());
    return false;
  }
}

bool TGlobalIDService::OnEvent(int32_t iType, int32_t value) {
  auto q = DbQryPool().Pop();
  q->SetSQL("update global_value set keyvalue = :keyvalue where typeid = :typeid");
  q->ParamByName("keyvalue").SetInteger(value);
  q->ParamByName("typeid").SetInteger(iType);
  return q->ExecSQL() > 0;
}

TGlobalIDService& GlobalIDService() {
  // Never destroyed: callers on other threads may still ask while the process ends.
  static TGlobalIDService* service = new TGlobalIDService();
  return *service;
}
