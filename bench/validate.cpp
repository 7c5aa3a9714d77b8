// Validation requests per second through the built library's ValidateUserEx, in database mode
// and in cache mode, from 1 and 8 calling threads. Needs the private database
// (eval "$(bash scripts/db.sh start)"); without it every benchmark is skipped.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/db/DbQuery.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "library/TolvexApi.h"

namespace {

constexpr int kUsers = 1000;
constexpr int kCompanyId = 1;
constexpr auto kSettleTime = std::chrono::milliseconds(1500);
constexpr const char* kChallenge = "{3C9A51E2-6B7D-4F80-9E1A-2B3C4D5E6F70}";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The library copy, its database and the prepared requests; built on first use.
class TBenchLibrary {
 public:
  static TBenchLibrary& Get() {
    static TBenchLibrary lib;
    return lib;
  }

  const std::string& Error() const { return error_; }
  void SetMode(int mode) {
    TPubConfiger(dir_ + "/config.ini").SetInteger("LoginMode", "ValidateMode", mode);
    refresh_(TolvexCallKey::RefreshUserCache);
    // A config.ini written a moment ago is re-read on every call; a deployed one is not.
    std::this_thread::sleep_for(kSettleTime);
  }
  // The accepted user's id, 0 when refused.
  int64_t Validate(int index) const {
    char* block = validate_(requests_[index % kUsers].c_str(), TolvexCallKey::ValidateUserEx);
    if (!block) return 0;
    constexpr std::string_view kPrefix = "{\"userid\":";
    int64_t id = std::string_view(block).starts_with(kPrefix) ? std::strtoll(block + kPrefix.size(), nullptr, 10) : 0;
    free_(block);
    return id;
  }

  ~TBenchLibrary() {
    if (!dbName_.empty()) {
      try {
        TDbConnection con(server_);
        con.ExecDirect("drop database if exists `" + dbName_ + "`");
      } catch (...) {
      }
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  TBenchLibrary() {
    try {
      Build();
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  void Build() {
    if (Env("KELVRA_DB_HOST").empty()) {
      error_ = "no database: run eval \"$(bash scripts/db.sh start)\"";
      return;
    }
    server_.Host = Env("KELVRA_DB_HOST");
    server_.Port = std::atoi(Env("KELVRA_DB_PORT").c_str());
    server_.User = Env("KELVRA_DB_USER");
    server_.Password = Env("KELVRA_DB_PASSWORD");
    dbName_ = "kelvra_bench_validate_" + std::to_string(::getpid());
    {
      TDbConnection con(server_);
      con.ExecDirect("create database `" + dbName_ + "` character set utf8mb4");
      con.ExecDirect("use `" + dbName_ + "`");
      con.ExecDirect(
          "create table employee (userid int not null primary key, username varchar(64), password varchar(64),"
          " realname varchar(64), mobile varchar(32), mail varchar(64), key (username))");
      con.ExecDirect("create table deptemp (deptid varchar(32), userid int, companyid int, key (userid))");
      std::string employees = "insert into employee values ";
      std::string members = "insert into deptemp values ";
      for (int i = 0; i < kUsers; ++i) {
        std::string id = std::to_string(1000 + i);
        employees += (i ? ",(" : "(") + id + ",'user" + id + "','pw" + id + "','User " + id + "','1','u@x')";
        members += (i ? ",('D1'," : "('D1',") + id + "," + std::to_string(kCompanyId) + ")";
        TJson r = {{"username", "user" + id}, {"companyid", std::to_string(kCompanyId)}, {"extinfo", ""},
                   {"password", StringMd5("pw" + id + kChallenge)}, {"challengecode", kChallenge}};
        requests_.push_back(JsonToText(r));
      }
      con.ExecDirect(employees);
      con.ExecDirect(members);
    }

    char pattern[] = "/tmp/kelvra-bench-validate-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::string built = Env("KELVRA_LIBRARY_PATH");
    // bench programs live one folder below the library
    if (built.empty()) built = (std::filesystem::path(ExePath()).parent_path().parent_path() / "libTolvex.so").string();
    std::filesystem::copy_file(built, dir_ + "/libTolvex.so");
    std::ofstream(dir_ + "/db.ini") << "[Database]\nHost=" << server_.Host << "\nPort=" << server_.Port
                                    << "\nUID=" << server_.User << "\nDatabase=" << dbName_
                                    << "\nDataBaseType=MySQL\nPWDecrypt=0\nPassword=" << server_.Password << "\n";
    std::filesystem::permissions(dir_ + "/db.ini", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    TPubConfiger(dir_ + "/config.ini").SetInteger("IMAnalyse", "loginanalyse", 0);

    void* handle = dlopen((dir_ + "/libTolvex.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    validate_ = reinterpret_cast<TValidateUserEx>(dlsym(handle, "ValidateUserEx"));
    refresh_ = reinterpret_cast<TRefreshUserCache>(dlsym(handle, "RefreshUserCache"));
    free_ = reinterpret_cast<TDllFreeMem>(dlsym(handle, "DllFreeMem"));
    if (!validate_ || !refresh_ || !free_) throw std::runtime_error("libTolvex lacks an export");
  }

  std::string error_;
  TDbConnParams server_;
  std::string dbName_;
  std::string dir_;
  std::vector<std::string> requests_;
  TValidateUserEx validate_ = nullptr;
  TRefreshUserCache refresh_ = nullptr;
  TDllFreeMem free_ = nullptr;
};

// The library echoes every log line to the console: keep it off the report while measuring.
int savedStdout = -1;
void QuietConsole() {
  std::fflush(stdout);
  std::cout.flush();
  savedStdout = ::dup(1);
  int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 1);
  ::close(devNull);
}
void RestoreConsole() {
  std::fflush(stdout);
  std::cout.flush();
  if (savedStdout >= 0) {
    ::dup2(savedStdout, 1);
    ::close(savedStdout);
    savedStdout = -1;
  }
}

void SetupDbMode(const benchmark::State&) {
  if (TBenchLibrary::Get().Error().empty()) TBenchLibrary::Get().SetMode(0);
  QuietConsole();
}
void SetupCacheMode(const benchmark::State&) {
  if (TBenchLibrary::Get().Error().empty()) TBenchLibrary::Get().SetMode(2);
  QuietConsole();
}
void Teardown(const benchmark::State&) { RestoreConsole(); }

void BM_Validate(benchmark::State& state) {
  auto& lib = TBenchLibrary::Get();
  if (!lib.Error().empty()) {
    state.SkipWithError(lib.Error().c_str());
    return;
  }
  int i = static_cast<int>(state.thread_index()) * 97;
  int64_t refused = 0;
  for (auto _ : state) {
    if (lib.Validate(i++) == 0) ++refused;
  }
  if (refused) state.SkipWithError("a valid user was refused");
  state.SetItemsProcessed(state.iterations());
}

void BM_ValidateDatabaseMode(benchmark::State& state) { BM_Validate(state); }
void BM_ValidateCacheMode(benchmark::State& state) { BM_Validate(state); }

BENCHMARK(BM_ValidateDatabaseMode)->Setup(SetupDbMode)->Teardown(Teardown)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ValidateCacheMode)->Setup(SetupCacheMode)->Teardown(Teardown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
