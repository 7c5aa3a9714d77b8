// Validation requests per second through the built library's ValidateUserEx, in database mode
// and in cache mode, from 1 and 8 calling threads. Needs the database server of the tests
// (eval "$(bash scripts/db.sh start)"); without it every benchmark is skipped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/BenchLibrary.h"
#include "library/TolvexApi.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"

namespace {

constexpr int kUsers = 1000;
constexpr int kCompanyId = 1;
constexpr auto kSettleTime = std::chrono::milliseconds(1500);
constexpr const char* kChallenge = "{3C9A51E2-6B7D-4F80-9E1A-2B3C4D5E6F70}";

// The library copy, its database and the prepared requests; built on first use.
class TValidateBench {
 public:
  static TValidateBench& Get() {
    static TValidateBench bench;
    return bench;
  }

  const std::string& Error() const { return error_; }
  void SetMode(int mode) {
    lib_.Config().SetInteger("LoginMode", "ValidateMode", mode);
    // Called after the new mode is written and before the wait, so the whole switch is over when
    // SetMode returns.
    refresh_(TolvexCallKey::RefreshUserCache);
    // A config.ini written a moment ago is re-read on every call; a deployed one is not.
    std::this_thread::sleep_for(kSettleTime);
  }
  // The accepted user's id, 0 when refused.
  int64_t Validate(int index) const {
    // The index wraps at kUsers: 1003 sends request 3, which belongs to user id 1003. It must not
    // be negative.
    char* block = validate_(requests_[index % kUsers].c_str(), TolvexCallKey::ValidateUserEx);
    if (!block) return 0;
    constexpr std::string_view kPrefix = "{\"userid\":";
    // Relies on "userid" being the first key, written without spaces. strtoll stops at the first
    // character after the digits; an answer of another shape gives 0.
    int64_t id = std::string_view(block).starts_with(kPrefix) ? std::strtoll(block + kPrefix.size(), nullptr, 10) : 0;
    // The block goes back through the library's own release function, and only after the id has
    // been read from it.
    free_(block);
    return id;
  }

 private:
  TValidateBench() : lib_("validate", [this](TDbConnection& con) { Fill(con); }) {
    error_ = lib_.Error();
    // After a failure the function pointers stay null, so callers check Error() before SetMode or
    // Validate.
    if (!error_.empty()) return;
    try {
      validate_ = lib_.Bind<TValidateUserEx>("ValidateUserEx");
      refresh_ = lib_.Bind<TRefreshUserCache>("RefreshUserCache");
      free_ = lib_.Bind<TDllFreeMem>("DllFreeMem");
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  void Fill(TDbConnection& con) {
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
      // The table holds the plain password, and the request the digest of password plus challenge:
      // user 1003 has "pw1003" and sends the MD5 of "pw1003" followed by kChallenge. A fixed
      // challenge lets requests be prepared once, outside the timing.
      TJson r = {{"username", "user" + id}, {"companyid", std::to_string(kCompanyId)}, {"extinfo", ""},
                 {"password", StringMd5("pw" + id + kChallenge)}, {"challengecode", kChallenge}};
      requests_.push_back(JsonToText(r));
    }
    con.ExecDirect(employees);
    con.ExecDirect(members);
  }

  // Must stay declared before lib_: members are built in this order, and Fill, handed to the
  // constructor of lib_, appends here.
  std::vector<std::string> requests_;
  benchlib::TBenchLibrary lib_;
  std::string error_;
  TValidateUserEx validate_ = nullptr;
  TRefreshUserCache refresh_ = nullptr;
  TDllFreeMem free_ = nullptr;
};

using benchlib::QuietConsole;
using benchlib::RestoreConsole;

// Setup runs before the threads of a run start, so building the database and the settle time stay
// out of the measurement. The console is silenced even after an error, because Teardown restores
// it either way.
void SetupDbMode(const benchmark::State&) {
  if (TValidateBench::Get().Error().empty()) TValidateBench::Get().SetMode(0);
  QuietConsole();
}
void SetupCacheMode(const benchmark::State&) {
  if (TValidateBench::Get().Error().empty()) TValidateBench::Get().SetMode(2);
  QuietConsole();
}
void Teardown(const benchmark::State&) { RestoreConsole(); }

void BM_Validate(benchmark::State& state) {
  auto& lib = TValidateBench::Get();
  if (!lib.Error().empty()) {
    state.SkipWithError(lib.Error().c_str());
    return;
  }
  // Threads start 97 users apart (thread 3 at 291), so they do not ask for the same user in step.
  int i = static_cast<int>(state.thread_index()) * 97;
  int64_t refused = 0;
  for (auto _ : state) {
    if (lib.Validate(i++) == 0) ++refused;
  }
  // Every prepared request is valid, so a refusal means something other than a normal validation
  // was timed, and the run is reported as an error.
  if (refused) state.SkipWithError("a valid user was refused");
  state.SetItemsProcessed(state.iterations());
}

void BM_ValidateDatabaseMode(benchmark::State& state) { BM_Validate(state); }
void BM_ValidateCacheMode(benchmark::State& state) { BM_Validate(state); }

// Calling threads may spend much of their time waiting, so rates are taken from elapsed time and
// not from CPU time.
BENCHMARK(BM_ValidateDatabaseMode)->Setup(SetupDbMode)->Teardown(Teardown)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_ValidateCacheMode)->Setup(SetupCacheMode)->Teardown(Teardown)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
