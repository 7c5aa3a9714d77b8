// Back-office data server in this process against the private database: round trips of simple
// commands on one logged-in connection, and one "LogIn" against a digested and a legacy stored
// password. Needs the private database (eval "$(bash scripts/db.sh start)"); skipped without it.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/admin/AdminBenchRig.h"
#include "runtime/base/PasswordHash.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace {

using namespace adminbench;

// "admin" keeps its clear text; "digest" has a salted digest as a changed password gets.
TRig& Rig() {
  static auto* rig = new TRig("bench-admin", [] {  // lives to the end of the process
    auto q = DbQryPool().Pop();
    q->SetSQL("insert into manager_user (logname, password, companyid) values ('digest', :p, 1)");
    q->ParamByName("p").SetString(HashStoredPassword("digest-pw"));
    q->ExecSQL();
  });
  return *rig;
}

// One logged-in connection, one request after the other.
void SimpleCommand(benchmark::State& state, const std::string& Cmd, const TJson& Heads) {
  if (!Rig().Error.empty()) return state.SkipWithError(Rig().Error.c_str());
  auto c = Rig().LoggedIn();
  if (!c) return state.SkipWithError("no login");
  for (auto _ : state)
    if (!Answered(*c, Cmd, Heads, Cmd)) return state.SkipWithError("no answer");
  state.SetItemsProcessed(state.iterations());
}

// A public function without database work: the server's own path.
void BM_DisposePubFun(benchmark::State& state) {
  SimpleCommand(state, "DisposePubFun", {{"request", R"({"cmd":"none"})"}, {"Request-Session", {{"n", 1}}}});
}
// One select of the company ids.
void BM_GetEnterPriseID(benchmark::State& state) { SimpleCommand(state, "GetEnterPriseID", TJson::object()); }
// One atomic counter update and its read-back.
void BM_GetID(benchmark::State& state) { SimpleCommand(state, "GetID", {{"typeid", 3}}); }

void LogIn(benchmark::State& state, const std::string& Name, const std::string& Plain) {
  if (!Rig().Error.empty()) return state.SkipWithError(Rig().Error.c_str());
  testenv::TTextClient c(Rig().Server->BoundPort(), kWaitMs);
  const TJson heads = LogInHeads(Name, Plain);
  for (auto _ : state) {
    c.Send("LogIn", heads);
    auto f = c.Next();
    if (!f || AsInteger(f->Heads, "ResponseNo", 0) != 200) return state.SkipWithError("login refused");
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_LogInDigest(benchmark::State& state) { LogIn(state, "digest", "digest-pw"); }
void BM_LogInLegacy(benchmark::State& state) { LogIn(state, "admin", "admin-pw"); }

BENCHMARK(BM_DisposePubFun)->UseRealTime();
BENCHMARK(BM_GetEnterPriseID)->UseRealTime();
BENCHMARK(BM_GetID)->UseRealTime();
BENCHMARK(BM_LogInDigest)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogInLegacy)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
