// Run-time binding of libTolvex: the library is loaded once at start-up, before any server thread
// exists, and stays loaded for the life of the process. Every export has a wrapper here; when the
// library lacks an export its wrapper does nothing and answers 0 or null, so the servers keep
// running without that function.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "library/TolvexApi.h"

// Relative to the process's working directory, not to the executable.
inline constexpr const char* kDataLibraryPath = "./libTolvex.so";

class ETolvexLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads Path with lazy symbol binding and looks up every export. Does nothing when a library is
// already loaded. Throws ETolvexLoadError "Failed to load <Path>" when it cannot be loaded.
void LoadDataLibrary(const std::string& Path = kDataLibraryPath);
// Start-up form: on failure writes "Failed to load ./libTolvex.so" to stderr and ends the process
// with exit code 1, before anything else of the program runs.
void LoadDataLibraryOrExit();
// The entry address of Name in the library Handle, or null.
void* GetLibraryProc(void* Handle, const std::string& Name);
// Unloads the library and empties every entry. The server program never calls it.
void UnloadDataLibrary();
bool DataLibraryLoaded();
// True when the loaded library has the export Name.
bool DataLibraryExports(const std::string& Name);

// Wrappers: the export's result, or the fallback when it is unbound. Text blocks belong to the
// caller, who gives them back with DllFreeMem.
void DllFreeMem(void* p);
char* ValidateUserEx(const char* info, const char* key);
char* GetCompanysAndViews(int32_t userid, const char* key);
char* GetViewsDetail(int32_t viewid, const char* key);
char* GetCompanyTree(int32_t companyid, int32_t viewid, const char* key);
char* GetDeptTree(const char* deptid, int32_t companyid, int32_t viewid, const char* key);
char* GetDeptEmployee(const char* deptid, int32_t companyid, int32_t viewid, const char* key);
void dbhandle(const char* heads, void* buffer, int32_t buffercount, char* context);
void SetDbHandleCallback(TDBHandleCallback callback);
char* GetFriendsDetail(const char* ids, const char* key);
char* GetEmployeesByDeptEID(const char* depts, const char* key);
void OfflineFileConfirm(const char* json);
void OfflineFileStoreRelation(const char* json);
void OfflineMessageStore(const char* json, const char* key);
char* OfflineMessagePickUp(const char* json, const char* key);
void OfflineMessageConfirm(const char* json, const char* key);
int32_t GetUserTotal(const char* key);
int32_t GetGlobalID(int32_t idtype);
void RefreshUserCache(const char* key);

// Holds a text block of the library and gives it back with DllFreeMem.
struct TLibraryTextFree {
  void operator()(char* p) const { DllFreeMem(p); }
};
using TLibraryText = std::unique_ptr<char, TLibraryTextFree>;
