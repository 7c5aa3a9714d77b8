// Loads a copy of the built library that validates logins from Db (mode 0, no login check, no
// login analysis); the library reads config.ini and db.ini from its own folder.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/base/PubConfiger.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestEnv.h"
#include "core/frame/uTolvex.h"

// Answers the library's folder.
inline std::string LoadDatabaseLibrary(const testenv::TestDatabase& Db, const std::string& FolderName) {
  namespace fs = std::filesystem;
  const std::string dir = testenv::MakeTempDir(FolderName);
  testenv::LinkOrCopyFile(KELVRA_LIBRARY_PATH, dir + "/libTolvex.so");
  fs::copy_file(Db.IniPath(), dir + "/db.ini");
  TPubConfiger config(dir + "/config.ini");
  config.SetInteger("LoginMode", "ValidateMode", 0);
  config.SetInteger("loginserver", "check", 0);
  config.SetInteger("IMAnalyse", "loginanalyse", 0);
  LoadDataLibrary(dir + "/libTolvex.so");
  return dir;
}
