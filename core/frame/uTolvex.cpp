/*
 * Opens a shared library at run time and forwards a fixed set of calls to the functions it
 * exports. LoadDataLibrary opens it and BindAll looks up each entry by name; the wrappers then
 * call through the pointers in Entries. When the library is not loaded or lacks an export, the
 * pointer is null and the wrapper does nothing, or returns null or 0. Loading and unloading take
 * no lock, so neither may run while another thread is in a wrapper.
 */
#include "core/frame/uTolvex.h"

#include <dlfcn.h>

#include <cstdlib>
#include <iostream>

#include "runtime/base/SysLog.h"

namespace {

// Bound once on the main thread before any server thread exists; only read afterwards.
struct TLibraryEntries {
  TDllFreeMem DllFreeMem = nullptr;
  TValidateUserEx ValidateUserEx = nullptr;
  TGetCompanysAndViews GetCompanysAndViews = nullptr;
  TGetViewsDetail GetViewsDetail = nullptr;
  TGetCompanyTree GetCompanyTree = nullptr;
  TGetDeptTree GetDeptTree = nullptr;
  TGetDeptEmployee GetDeptEmployee = nullptr;
  Tdbhandle dbhandle = nullptr;
  TSetDbHandleCallback SetDbHandleCallback = nullptr;
  TGetFriendsDetail GetFriendsDetail = nullptr;
  TGetEmployeesByDeptEID GetEmployeesByDeptEID = nullptr;
  // Shares its type with OfflineFileStoreRelation, so the compiler would not notice if the two
  // were bound the wrong way round.
  TOfflineFileCall OfflineFileConfirm = nullptr;
  TOfflineFileCall OfflineFileStoreRelation = nullptr;
  TOfflineMessageStore OfflineMessageStore = nullptr;
  TOfflineMessagePickUp OfflineMessagePickUp = nullptr;
  TOfflineMessageConfirm OfflineMessageConfirm = nullptr;
  TGetUserTotal GetUserTotal = nullptr;
  TGetGlobalID GetGlobalID = nullptr;
  TRefreshUserCache RefreshUserCache = nullptr;
};

void* LibraryHandle = nullptr;
TLibraryEntries Entries;

// F is deduced from the field, so the address is cast to that field's type. dlsym knows only
// names: a library function with another signature would bind without an error.
template <typename F>
void Bind(F& entry, const char* name) {
  entry = reinterpret_cast<F>(GetLibraryProc(LibraryHandle, name));
}

// A missing export is not an error here: its entry stays null and loading still succeeds.
// DataLibraryExports can tell whether a name is there.
void BindAll() {
  Bind(Entries.DllFreeMem, "DllFreeMem");
  Bind(Entries.ValidateUserEx, "ValidateUserEx");
  Bind(Entries.GetCompanysAndViews, "GetCompanysAndViews");
  Bind(Entries.GetViewsDetail, "GetViewsDetail");
  Bind(Entries.GetCompanyTree, "GetCompanyTree");
  Bind(Entries.GetDeptTree, "GetDeptTree");
  Bind(Entries.GetDeptEmployee, "GetDeptEmployee");
  Bind(Entries.dbhandle, "dbhandle");
  Bind(Entries.SetDbHandleCallback, "SetDbHandleCallback");
  Bind(Entries.GetFriendsDetail, "GetFriendsDetail");
  Bind(Entries.GetEmployeesByDeptEID, "GetEmployeesByDeptEID");
  Bind(Entries.OfflineFileConfirm, "OfflineFileConfirm");
  Bind(Entries.OfflineFileStoreRelation, "OfflineFileStoreRelation");
  Bind(Entries.OfflineMessageStore, "OfflineMessageStore");
  Bind(Entries.OfflineMessagePickUp, "OfflineMessagePickUp");
  Bind(Entries.OfflineMessageConfirm, "OfflineMessageConfirm");
  Bind(Entries.GetUserTotal, "GetUserTotal");
  Bind(Entries.GetGlobalID, "GetGlobalID");
  Bind(Entries.RefreshUserCache, "RefreshUserCache");
}

}  // namespace

void LoadDataLibrary(const std::string& Path) {
  // A second call is ignored, even with a different Path, until UnloadDataLibrary has run.
  if (LibraryHandle) return;
  // With RTLD_LAZY a function the library itself cannot resolve shows up when it is first called,
  // not here.
  void* handle = dlopen(Path.c_str(), RTLD_LAZY);
  if (!handle) {
    // Read once and kept, because dlerror clears its message when it is called; it may also return
    // null.
    const char* reason = dlerror();
    std::string message = "Failed to load " + Path;
    // The reason (missing file, missing dependency, ...) goes to the log only.
    SysLog().LogByTime(message + " (" + (reason ? reason : "unknown reason") + ")");
    throw ETolvexLoadError(message);
  }
  // Set before BindAll, since Bind looks names up through LibraryHandle and would get null for
  // each of them otherwise.
  LibraryHandle = handle;
  BindAll();
}

// For start-up: the load error goes to standard error and the process ends with a failure status.
void LoadDataLibraryOrExit() {
  try {
    LoadDataLibrary();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    std::exit(EXIT_FAILURE);
  }
}

void* GetLibraryProc(void* Handle, const std::string& Name) {
  // On Linux a null handle equals RTLD_DEFAULT, and dlsym would then search the whole process
  // instead of failing.
  if (!Handle) return nullptr;
  return dlsym(Handle, Name.c_str());
}

// Afterwards the wrappers give their fallback results again, and LoadDataLibrary may load anew.
void UnloadDataLibrary() {
  if (!LibraryHandle) return;
  // Entries first: none may point into code that is about to go.
  Entries = TLibraryEntries{};
  dlclose(LibraryHandle);
  LibraryHandle = nullptr;
}

bool DataLibraryLoaded() { return LibraryHandle != nullptr; }

bool DataLibraryExports(const std::string& Name) { return GetLibraryProc(LibraryHandle, Name) != nullptr; }

// Does nothing once the library is unloaded, so memory to be released through it must be handed
// back before UnloadDataLibrary.
void DllFreeMem(void* p) {
  if (Entries.DllFreeMem) Entries.DllFreeMem(p);
}

// Null can mean that the entry is not bound or that the library itself returned null; the caller
// cannot tell which. The other wrappers returning char* behave the same way.
char* ValidateUserEx(const char* info, const char* key) {
  return Entries.ValidateUserEx ? Entries.ValidateUserEx(info, key) : nullptr;
}

char* GetCompanysAndViews(int32_t userid, const char* key) {
  return Entries.GetCompanysAndViews ? Entries.GetCompanysAndViews(userid, key) : nullptr;
}

char* GetViewsDetail(int32_t viewid, const char* key) {
  return Entries.GetViewsDetail ? Entries.GetViewsDetail(viewid, key) : nullptr;
}

char* GetCompanyTree(int32_t companyid, int32_t viewid, const char* key) {
  return Entries.GetCompanyTree ? Entries.GetCompanyTree(companyid, viewid, key) : nullptr;
}

char* GetDeptTree(const char* deptid, int32_t companyid, int32_t viewid, const char* key) {
  return Entries.GetDeptTree ? Entries.GetDeptTree(deptid, companyid, viewid, key) : nullptr;
}

char* GetDeptEmployee(const char* deptid, int32_t companyid, int32_t viewid, const char* key) {
  return Entries.GetDeptEmployee ? Entries.GetDeptEmployee(deptid, companyid, viewid, key) : nullptr;
}

void dbhandle(const char* heads, void* buffer, int32_t buffercount, char* context) {
  if (Entries.dbhandle) Entries.dbhandle(heads, buffer, buffercount, context);
}

// The callback is not remembered when the entry is unbound, so it has to be set after the library
// is loaded.
void SetDbHandleCallback(TDBHandleCallback callback) {
  if (Entries.SetDbHandleCallback) Entries.SetDbHandleCallback(callback);
}

char* GetFriendsDetail(const char* ids, const char* key) {
  return Entries.GetFriendsDetail ? Entries.GetFriendsDetail(ids, key) : nullptr;
}

char* GetEmployeesByDeptEID(const char* depts, const char* key) {
  return Entries.GetEmployeesByDeptEID ? Entries.GetEmployeesByDeptEID(depts, key) : nullptr;
}

void OfflineFileConfirm(const char* json) {
  if (Entries.OfflineFileConfirm) Entries.OfflineFileConfirm(json);
}

void OfflineFileStoreRelation(const char* json) {
  if (Entries.OfflineFileStoreRelation) Entries.OfflineFileStoreRelation(json);
}

// Without the entry the message is not stored and the caller gets no sign of it.
void OfflineMessageStore(const char* json, const char* key) {
  if (Entries.OfflineMessageStore) Entries.OfflineMessageStore(json, key);
}

char* OfflineMessagePickUp(const char* json, const char* key) {
  return Entries.OfflineMessagePickUp ? Entries.OfflineMessagePickUp(json, key) : nullptr;
}

void OfflineMessageConfirm(const char* json, const char* key) {
  if (Entries.OfflineMessageConfirm) Entries.OfflineMessageConfirm(json, key);
}

int32_t GetUserTotal(const char* key) { return Entries.GetUserTotal ? Entries.GetUserTotal(key) : 0; }

// Returns 0 for every idtype while unbound, so 0 can mean that no id was issued.
int32_t GetGlobalID(int32_t idtype) { return Entries.GetGlobalID ? Entries.GetGlobalID(idtype) : 0; }

void RefreshUserCache(const char* key) {
  if (Entries.RefreshUserCache) Entries.RefreshUserCache(key);
}
