// The built libTolvex as a caller sees it: copied with ldap.dll into a folder of its own that
// holds its config.ini, keys.ini and db.ini, opened with dlopen, used through its exports only.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/base/PubConfiger.h"
#include "library/TolvexApi.h"
#include "tests/support/TestEnv.h"

// Sets up a private folder with the library, its plug-ins and its ini files, loads the library
// with dlopen and resolves its exports into public function pointers that tests call like methods.
// The files are in place before dlopen, so code that runs on loading finds them. SetConfig changes
// the config.ini in that folder, LogText reads back the logs written under it, and Take turns a
// returned block into a string and frees it. Everything hangs on dir_, and a constructor that
// returns normally has bound each export listed in it.
class TolvexLibrary {
 public:
  // Fixed test keys, so the test can encipher what the library deciphers.
  static constexpr const char* kLdapPasswordKey =
      "LdapKeyForTests-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY";
  static constexpr const char* kPasswordCipherIV = "00112233445566778899AABBCCDDEEFF";
  static constexpr const char* kTelephonyKey = "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
  static constexpr const char* kMailPluginCheckCode = "27514";

  // dbIni: the db.ini to copy next to the library (empty: none, the library then has no database).
  explicit TolvexLibrary(const std::string& name, const std::string& dbIni = {}) {
    namespace fs = std::filesystem;
    dir_ = testenv::MakeTempDir(name);
    fs::path built(KELVRA_LIBRARY_PATH);
    testenv::LinkOrCopyFile(built, dir_ + "/libTolvex.so");
    fs::path plugin = built.parent_path() / "ldap.dll";
    // A plug-in absent from the build folder is skipped without an error, so a test that depends
    // on one has to check for it itself, as the password test does.
    if (fs::exists(plugin)) fs::copy_file(plugin, dir_ + "/ldap.dll");
    fs::path mail = built.parent_path() / "winmail_plugin.dll";
    if (fs::exists(mail)) fs::copy_file(mail, dir_ + "/winmail_plugin.dll");
    if (!dbIni.empty()) fs::copy_file(dbIni, dir_ + "/db.ini");
    // The unnamed stream is destroyed at the end of this statement. That flushes and closes
    // keys.ini before its permissions are changed and before SetKeysFile is given the path.
    std::ofstream(dir_ + "/keys.ini") << "[Keys]\nLdapPasswordKey=" << kLdapPasswordKey
                                      << "\nPasswordCipherIV=" << kPasswordCipherIV
                                      << "\nTelephonyKey=" << kTelephonyKey
                                      << "\nMailPluginCheckCode=" << kMailPluginCheckCode << "\n";
    fs::permissions(dir_ + "/keys.ini", fs::perms::owner_read | fs::perms::owner_write);
    // The test's own cipher uses the same keys.
    SetKeysFile(dir_ + "/keys.ini");
    // The library starts with loginanalyse at 0. A test that turns it on puts it back, because
    // later tests may share the same instance.
    SetConfig("IMAnalyse", "loginanalyse", 0);

    // RTLD_NOW resolves undefined symbols during the load, so a missing function fails here and
    // not in the middle of a test. RTLD_LOCAL keeps the library's symbols from resolving
    // references in libraries loaded later.
    handle_ = dlopen((dir_ + "/libTolvex.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    // The string has to match the exported name exactly. Nothing compares signatures at run time,
    // so the pointer types in TolvexApi.h must agree with the library.
    Bind(DllFreeMem, "DllFreeMem");
    Bind(ValidateUserEx, "ValidateUserEx");
    Bind(GetUserTotal, "GetUserTotal");
    Bind(RefreshUserCache, "RefreshUserCache");
    Bind(GetGlobalID, "GetGlobalID");
    Bind(AnalysLastActive, "AnalysLastActive");
    Bind(OfflineFileStore, "OfflineFileStore");
    Bind(OfflineFileStoreRelation, "OfflineFileStoreRelation");
    Bind(OfflineFileConfirm, "OfflineFileConfirm");
    Bind(OfflineFilePickUp, "OfflineFilePickUp");
    Bind(GetTablesData, "GetTablesData");
    Bind(dbhandle, "dbhandle");
    Bind(SetDbHandleCallback, "SetDbHandleCallback");
    Bind(GetCompanysAndViews, "GetCompanysAndViews");
    Bind(GetViewsDetail, "GetViewsDetail");
    Bind(GetCompanyTree, "GetCompanyTree");
    Bind(GetDeptTree, "GetDeptTree");
    Bind(GetDeptEmployee, "GetDeptEmployee");
    Bind(GetEmployeesByDeptEID, "GetEmployeesByDeptEID");
    Bind(GetFriendsDetail, "GetFriendsDetail");
    Bind(OfflineMessageStore, "OfflineMessageStore");
    Bind(OfflineMessagePickUp, "OfflineMessagePickUp");
    Bind(OfflineMessageConfirm, "OfflineMessageConfirm");
    Bind(GetWebIntegrateAndMessagePortal, "GetWebIntegrateAndMessagePortal");
  }
  // The library is never unloaded (as in the server program).
  TolvexLibrary(const TolvexLibrary&) = delete;
  TolvexLibrary& operator=(const TolvexLibrary&) = delete;

  const std::string& Dir() const { return dir_; }

  // A literal such as 1 picks this overload, while "kelvra.test" converts to std::string and picks
  // the other one.
  void SetConfig(const std::string& section, const std::string& key, int value) {
    TPubConfiger(dir_ + "/config.ini").SetInteger(section, key, value);
  }
  void SetConfig(const std::string& section, const std::string& key, const std::string& value) {
    TPubConfiger(dir_ + "/config.ini").SetString(section, key, value);
  }

  // A result block as text (nullopt for null), handed back to DllFreeMem.
  std::optional<std::string> Take(char* block) const {
    // Null and an empty block stay distinguishable: null gives nullopt, a block holding just its
    // terminator gives "".
    if (!block) return std::nullopt;
    // The text is copied before the block is released. Copying stops at the first zero byte, so
    // this suits text results, not binary ones.
    std::string text(block);
    DllFreeMem(block);
    return text;
  }

  // Everything the library has logged so far (its log folder lies next to it).
  std::string LogText() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
      // The folder directly around a file decides, not the file's own name: something.log/x is
      // read, whereas MailUser.log lying in dir_ is judged by the name of dir_. Directory order is
      // unspecified, so the joined text says nothing about the order of lines from different
      // files.
      if (!entry.is_regular_file() || entry.path().parent_path().extension() != ".log") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  TDllFreeMem DllFreeMem = nullptr;
  TValidateUserEx ValidateUserEx = nullptr;
  TGetUserTotal GetUserTotal = nullptr;
  TRefreshUserCache RefreshUserCache = nullptr;
  TGetGlobalID GetGlobalID = nullptr;
  TAnalysLastActive AnalysLastActive = nullptr;
  // Three exports share this pointer type, so the compiler would not notice if two of their names
  // were swapped in the Bind calls.
  TOfflineFileCall OfflineFileStore = nullptr;
  TOfflineFileCall OfflineFileStoreRelation = nullptr;
  TOfflineFileCall OfflineFileConfirm = nullptr;
  TOfflineFilePickUp OfflineFilePickUp = nullptr;
  TGetTablesData GetTablesData = nullptr;
  Tdbhandle dbhandle = nullptr;
  TSetDbHandleCallback SetDbHandleCallback = nullptr;
  TGetCompanysAndViews GetCompanysAndViews = nullptr;
  TGetViewsDetail GetViewsDetail = nullptr;
  TGetCompanyTree GetCompanyTree = nullptr;
  TGetDeptTree GetDeptTree = nullptr;
  TGetDeptEmployee GetDeptEmployee = nullptr;
  TGetEmployeesByDeptEID GetEmployeesByDeptEID = nullptr;
  TGetFriendsDetail GetFriendsDetail = nullptr;
  TOfflineMessageStore OfflineMessageStore = nullptr;
  TOfflineMessagePickUp OfflineMessagePickUp = nullptr;
  TOfflineMessageConfirm OfflineMessageConfirm = nullptr;
  TGetWebIntegrateAndMessagePortal GetWebIntegrateAndMessagePortal = nullptr;

 private:
  // F is deduced from the field passed in, which gives the cast its type. A missing export ends
  // construction with its name in the message.
  template <typename F>
  void Bind(F& fn, const char* name) {
    fn = reinterpret_cast<F>(dlsym(handle_, name));
    if (!fn) throw std::runtime_error(std::string("missing export ") + name);
  }

  std::string dir_;
  void* handle_ = nullptr;
};
