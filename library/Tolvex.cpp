// libTolvex: the C interface. Every export runs on the caller's thread, checks its call key
// exactly, and lets no C++ exception out: errors are logged and answered with null, 0 or -1.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>

#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/SysLog.h"
#include "common/PortalEntries.h"
#include "library/DbHandle.h"
#include "library/EmpAnalysStore.h"
#include "library/GlobalIDService.h"
#include "library/OfflineSpool.h"
#include "runtime/base/SettingCache.h"
#include "library/TolvexApi.h"
#include "library/UserBusiness.h"
#include "library/uCommonfun.h"

#define TOLVEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The library's log writes each line before the export returns: its callers cannot ask it to
// write out lines it still holds, and it is never told that the process ends.
[[maybe_unused]] const bool LibraryLogWritesAtOnce = [] {
  SysLog().SetAsync(false);
  return true;
}();

// The cached answer of GetUserTotal; 0: nothing cached.
std::atomic<int32_t> GlobalUserTotal{0};

bool KeyMatches(const char* key, const char* callKey) { return key && std::strcmp(key, callKey) == 0; }

std::string ErrorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void LogError(const char* prefix, std::exception_ptr error) {
  try {
    SysLog().LogByTime(prefix + ErrorText(error));
  } catch (...) {
  }
}

int32_t CountUsers() {
  auto q = DbQryPool().Pop();
  q->Open("select count(distinct userid) from deptemp");
  return q->Eof() ? 0 : q->Fields(0).AsInteger();
}

std::string TextArg(const char* text) { return text ? std::string(text) : std::string(); }

// Integer arguments reach the operations as decimal text. (snprintf, not std::to_string: that
// one would add a unique template symbol to the library's exports.)
std::string Decimal(int32_t value) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d", value);
  return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The common shape of the data exports: key check, one business object for the call, the answer
// in a result block; any error logged under the export's prefix and answered with null. The
// offline store and confirm answer nothing (they log their own failures; what escapes them is
// logged here).
template <class TOperation>
char* DataExport(const char* key, const char* callKey, const char* errorPrefix, TOperation&& operation,
                 bool answer = true) {
  if (!KeyMatches(key, callKey)) return nullptr;
  try {
    TUserBusiness business;
    std::string text = operation(business);
    return answer ? AllocResultBlock(text) : nullptr;
  } catch (...) {
    LogError(errorPrefix, std::current_exception());
  }
  return nullptr;
}

// Library initialization: the dispatch table and the id service exist before any export runs.
__attribute__((constructor)) void InitTolvex() {
  try {
    InitDbHandleFunctions();
    GlobalIDService();
    // Offline messages kept by an earlier run (or another process sharing data/) are stored now.
    offline::OfflineSpool().ResumeIfPending();
  } catch (...) {
    LogError("InitTolvex, error ", std::current_exception());
  }
}

}  // namespace

TOLVEX_EXPORT void DllFreeMem(void* block) { std::free(block); }

TOLVEX_EXPORT char* ValidateUserEx(const char* info, const char* key) {
  if (!KeyMatches(key, TolvexCallKey::ValidateUserEx) || !info) return nullptr;
  try {
    TSettingReadScope settings;  // the mode and the analysis switch from one look at config.ini
    std::string request(info);
    std::optional<TJson> parsed = ParseValidateInfo(request);
    SysLog().LogByTime("ValidateUserEx  ValidateInfo:" + ValidateInfoForLog(parsed));
    return ValidateUserByMode(request, parsed);
  } catch (...) {
    LogError("ValidateUserEx, error ", std::current_exception());
  }
  return nullptr;
}

TOLVEX_EXPORT int32_t GetUserTotal(const char* key) {
  if (!KeyMatches(key, TolvexCallKey::GetUserTotal)) return 0;
  try {
    int32_t total = GlobalUserTotal.load();
    if (total != 0) return total;
    total = CountUsers();
    GlobalUserTotal.store(total);
    return total;
  } catch (...) {
    LogError("GetUserTotal, error ", std::current_exception());
  }
  return 0;
}

TOLVEX_EXPORT void RefreshUserCache(const char* key) {
  if (!KeyMatches(key, TolvexCallKey::RefreshUserCache)) return;
  try {
    GlobalUserTotal.store(0);
    if (UserCacheExists()) LoadUserInforToCache();
  } catch (...) {
    LogError("RefreshUserCache, error ", std::current_exception());
  }
}

TOLVEX_EXPORT int32_t GetGlobalID(int32_t idtype) {
  try {
    return GlobalIDService().GetGlobalID(idtype);
  } catch (...) {
    LogError("GetGlobalID, error ", std::current_exception());
  }
  return -1;
}

TOLVEX_EXPORT bool AnalysLastActive(const char* record, const char* key) {
  if (!KeyMatches(key, TolvexCallKey::AnalysLastActive)) return false;
  try {
    if (CachedConfigInteger("IMAnalyse", "loginanalyse", 0) != 1) return false;
    auto parsed = GetSuperObject(record ? record : "");
    if (!parsed || !parsed->is_object()) throw std::runtime_error("activity record is not a JSON object");
    SaveAnalysLastActive(*parsed);
  } catch (...) {
    LogError("AnalysLastActive, error ", std::current_exception());
  }
  return false;
}

TOLVEX_EXPORT char* GetCompanysAndViews(int32_t userid, const char* key) {
  return DataExport(key, TolvexCallKey::GetCompanysAndViews, "GetCompanysAndViews, error ",
                    [&](TUserBusiness& b) { return b.GetCompanysAndViews(Decimal(userid)); });
}

TOLVEX_EXPORT char* GetViewsDetail(int32_t viewid, const char* key) {
  return DataExport(key, TolvexCallKey::GetViewsDetail, "GetViewsDetail, error ",
                    [&](TUserBusiness& b) { return b.GetViewsDetail(Decimal(viewid)); });
}

TOLVEX_EXPORT char* GetCompanyTree(int32_t companyid, int32_t viewid, const char* key) {
  return DataExport(key, TolvexCallKey::GetCompanyTree, "GetCompanyTree, error ", [&](TUserBusiness& b) {
    return b.GetCompanyTree(Decimal(companyid), Decimal(viewid));
  });
}

TOLVEX_EXPORT char* GetDeptTree(const char* deptid, int32_t companyid, int32_t viewid, const char* key) {
  return DataExport(key, TolvexCallKey::GetDeptTree, "GetDeptTree, error ", [&](TUserBusiness& b) {
    return b.GetDeptTree(TextArg(deptid), Decimal(companyid), Decimal(viewid));
  });
}

TOLVEX_EXPORT char* GetDeptEmployee(const char* deptid, int32_t companyid, int32_t viewid, const char* key) {
  return DataExport(key, TolvexCallKey::GetDeptEmployee, "GetDeptEmployee, error ", [&](TUserBusiness& b) {
    return b.GetDeptEmployee(TextArg(deptid), Decimal(companyid), Decimal(viewid));
  });
}

TOLVEX_EXPORT char* GetEmployeesByDeptEID(const char* depts, const char* key) {
  return DataExport(key, TolvexCallKey::GetEmployeesByDeptEID, "GetEmployeesByDeptEID, error ",
                    [&](TUserBusiness& b) { return b.GetEmployeesByDeptEID(TextArg(depts)); });
}

TOLVEX_EXPORT char* GetFriendsDetail(const char* users, const char* key) {
  return DataExport(key, TolvexCallKey::GetFriendsDetail, "GetFriendsDetail, error ",
                    [&](TUserBusiness& b) { return b.GetUserFriend(TextArg(users)); });
}

TOLVEX_EXPORT char* GetWebIntegrateAndMessagePortal(const char* request) {
  try {
    return AllocResultBlock(portal::GetIntegragePicAsJsonStr(TextArg(request)));
  } catch (...) {
    LogError("GetWebIntegrateAndMessagePortal, error ", std::current_exception());
  }
  return nullptr;
}

TOLVEX_EXPORT void OfflineMessageStore(const char* message, const char* key) {
  DataExport(
      key, TolvexCallKey::OfflineMessageStore, "OfflineMessageStore: Error -",
      [&](TUserBusiness& b) { return b.OfflineMessageStore(TextArg(message)); }, false);
}

TOLVEX_EXPORT char* OfflineMessagePickUp(const char* request, const char* key) {
  return DataExport(key, TolvexCallKey::OfflineMessagePickUp, "OfflineMessagePickUp, error ",
                    [&](TUserBusiness& b) { return b.OfflineMessagePickUp(TextArg(request)); });
}

TOLVEX_EXPORT void OfflineMessageConfirm(const char* confirmation, const char* key) {
  DataExport(
      key, TolvexCallKey::OfflineMessageConfirm, "OfflineMessageConfirm  error:",
      [&](TUserBusiness& b) { return b.OfflineMessageConfirm(TextArg(confirmation)); }, false);
}

// Offline files are kept by the file server; these entries stay for callers that bind them.
TOLVEX_EXPORT void OfflineFileStore(const char*) {}
TOLVEX_EXPORT void OfflineFileStoreRelation(const char*) {}
TOLVEX_EXPORT void OfflineFileConfirm(const char*) {}
TOLVEX_EXPORT char* OfflineFilePickUp(const char*) { return nullptr; }
TOLVEX_EXPORT void* GetTablesData() { return nullptr; }

TOLVEX_EXPORT void dbhandle(const char* heads, void* buffer, int32_t buffercount, char* context) {
  try {
    DispatchDbHandle(heads, buffer, buffercount, context);
  } catch (...) {
    LogError("", std::current_exception());
  }
}

TOLVEX_EXPORT void SetDbHandleCallback(TDBHandleCallback callback) { SetDbCallback(callback); }

// The exports must keep the types the binding uses.
static_assert(std::is_same_v<decltype(&ValidateUserEx), TValidateUserEx>);
static_assert(std::is_same_v<decltype(&GetUserTotal), TGetUserTotal>);
static_assert(std::is_same_v<decltype(&RefreshUserCache), TRefreshUserCache>);
static_assert(std::is_same_v<decltype(&GetGlobalID), TGetGlobalID>);
static_assert(std::is_same_v<decltype(&AnalysLastActive), TAnalysLastActive>);
static_assert(std::is_same_v<decltype(&dbhandle), Tdbhandle>);
static_assert(std::is_same_v<decltype(&SetDbHandleCallback), TSetDbHandleCallback>);
static_assert(std::is_same_v<decltype(&DllFreeMem), TDllFreeMem>);
static_assert(std::is_same_v<decltype(&OfflineFilePickUp), TOfflineFilePickUp>);
static_assert(std::is_same_v<decltype(&GetTablesData), TGetTablesData>);
static_assert(std::is_same_v<decltype(&OfflineFileStore), TOfflineFileCall>);
static_assert(std::is_same_v<decltype(&GetCompanysAndViews), TGetCompanysAndViews>);
static_assert(std::is_same_v<decltype(&GetViewsDetail), TGetViewsDetail>);
static_assert(std::is_same_v<decltype(&GetCompanyTree), TGetCompanyTree>);
static_assert(std::is_same_v<decltype(&GetDeptTree), TGetDeptTree>);
static_assert(std::is_same_v<decltype(&GetDeptEmployee), TGetDeptEmployee>);
static_assert(std::is_same_v<decltype(&GetEmployeesByDeptEID), TGetEmployeesByDeptEID>);
static_assert(std::is_same_v<decltype(&GetFriendsDetail), TGetFriendsDetail>);
static_assert(std::is_same_v<decltype(&OfflineMessageStore), TOfflineMessageStore>);
static_assert(std::is_same_v<decltype(&GetWebIntegrateAndMessagePortal), TGetWebIntegrateAndMessagePortal>);
static_assert(std::is_same_v<decltype(&OfflineMessagePickUp), TOfflineMessagePickUp>);
static_assert(std::is_same_v<decltype(&OfflineMessageConfirm), TOfflineMessageConfirm>);
