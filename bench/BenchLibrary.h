// What the benchmarks of libTolvex share: a database of their own on the server the tests use
// (KELVRA_DB_*), and a copy of the built library in a folder of its own whose db.ini points at
// that database. Setting up never throws: Error() tells why nothing can be measured.
#pragma once
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/db/DbQuery.h"

namespace benchlib {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class TBenchLibrary {
 public:
  // name goes into the database's and the folder's names. prepare runs on a connection to the
  // new database before the library is loaded; config.ini starts with login analysis off.
  TBenchLibrary(const std::string& name, const std::function<void(TDbConnection&)>& prepare) {
    try {
      Build(name, prepare);
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }
  ~TBenchLibrary() {
    if (!database_.empty()) {
      try {
        TDbConnection con(server_);
        con.ExecDirect("drop database if exists `" + database_ + "`");
      } catch (...) {
      }
    }
    std::error_code ec;
    // BENCH_KEEP=1 keeps the folder, so a profiler still finds the library's symbols afterwards.
    if (!dir_.empty() && Env("BENCH_KEEP").empty()) std::filesystem::remove_all(dir_, ec);
  }
  TBenchLibrary(const TBenchLibrary&) = delete;
  TBenchLibrary& operator=(const TBenchLibrary&) = delete;

  const std::string& Error() const { return error_; }
  const std::string& Dir() const { return dir_; }
  // The server's settings with the bench's database selected.
  TDbConnParams Params() const {
    TDbConnParams params = server_;
    params.Database = database_;
    return params;
  }
  TPubConfiger Config() const { return TPubConfiger(dir_ + "/config.ini"); }

  // The export; throws when the library lacks it.
  template <typename F>
  F Bind(const char* name) const {
    auto fn = reinterpret_cast<F>(dlsym(handle_, name));
    if (!fn) throw std::runtime_error(std::string("libTolvex lacks the export ") + name);
    return fn;
  }

 private:
  void Build(const std::string& name, const std::function<void(TDbConnection&)>& prepare) {
    if (Env("KELVRA_DB_HOST").empty()) {
      error_ = "no database: source /work/notes/db.env or eval \"$(bash scripts/db.sh start)\"";
      return;
    }
    server_.Host = Env("KELVRA_DB_HOST");
    server_.Port = std::atoi(Env("KELVRA_DB_PORT").c_str());
    server_.User = Env("KELVRA_DB_USER");
    server_.Password = Env("KELVRA_DB_PASSWORD");
    {
      TDbConnection con(server_);
      const std::string database = "kelvra_bench_" + name + "_" + std::to_string(::getpid());
      con.ExecDirect("create database `" + database + "` character set utf8mb4");
      database_ = database;
      con.ExecDirect("use `" + database_ + "`");
      prepare(con);
    }

    std::string pattern = "/tmp/kelvra-bench-" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::string built = Env("KELVRA_LIBRARY_PATH");
    // bench programs live one folder below the library
    if (built.empty()) built = (std::filesystem::path(ExePath()).parent_path().parent_path() / "libTolvex.so").string();
    std::filesystem::copy_file(built, dir_ + "/libTolvex.so");
    std::ofstream(dir_ + "/db.ini") << "[Database]\nHost=" << server_.Host << "\nPort=" << server_.Port
                                    << "\nUID=" << server_.User << "\nDatabase=" << database_
                                    << "\nDataBaseType=MySQL\nPWDecrypt=0\nPassword=" << server_.Password << "\n";
    std::filesystem::permissions(dir_ + "/db.ini", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Config().SetInteger("IMAnalyse", "loginanalyse", 0);
    handle_ = dlopen((dir_ + "/libTolvex.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  }

  std::string error_;
  TDbConnParams server_;
  std::string database_;
  std::string dir_;
  void* handle_ = nullptr;
};

// Runs db/schema.sql: comment lines dropped, one statement per ';'.
inline void LoadSchema(TDbConnection& con) {
  std::ifstream in(std::string(KELVRA_SOURCE_DIR) + "/db/schema.sql");
  std::string sql;
  for (std::string line; std::getline(in, line);)
    if (TrimText(line).rfind("--", 0) != 0) sql += line + "\n";
  for (std::size_t at = 0; at < sql.size();) {
    std::size_t end = std::min(sql.find(';', at), sql.size());
    std::string statement = TrimText(sql.substr(at, end - at));
    if (!statement.empty()) con.ExecDirect(statement);
    at = end + 1;
  }
}

// The library echoes every log line to the console: keep it off the report while measuring.
inline int& SavedStdout() {
  static int saved = -1;
  return saved;
}
inline void QuietConsole() {
  std::fflush(stdout);
  std::cout.flush();
  SavedStdout() = ::dup(1);
  int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 1);
  ::close(devNull);
}
inline void RestoreConsole() {
  std::fflush(stdout);
  std::cout.flush();
  if (SavedStdout() >= 0) {
    ::dup2(SavedStdout(), 1);
    ::close(SavedStdout());
    SavedStdout() = -1;
  }
}

// Setup and Teardown of the benchmarks that call the library.
inline void QuietState(const benchmark::State&) { QuietConsole(); }
inline void LoudState(const benchmark::State&) { RestoreConsole(); }

// True when the bench could be set up; otherwise the benchmark is skipped with the reason.
inline bool ReadyOrSkip(benchmark::State& state, const std::string& error) {
  if (error.empty()) return true;
  state.SkipWithError(error.c_str());
  return false;
}

}  // namespace benchlib
