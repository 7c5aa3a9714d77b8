// Back-office data server in this process against the private database: round trips of simple
// commands on one logged-in connection, and one "LogIn" against a digested and a legacy stored
// password. Needs the private database (eval "$(bash scripts/db.sh start)"); skipped without it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "admin/DBDataSimpleSvr.h"
#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/PasswordHash.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/net/SvrCompletionPortEngine.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TextClient.h"

namespace {

constexpr const char* kManagerKey = "0123456789ABCDEF0123456789ABCDEF1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
constexpr int kWaitMs = 20000;

// The server, its database and the two managers, made once for the whole run.
struct TRig {
  std::unique_ptr<testenv::TestDatabase> Db;
  std::unique_ptr<TSvrCompletionPortEngine> Engine;
  std::unique_ptr<admin::TDataManagerServer> Server;
  std::string Error;

  TRig() {
    if (!testenv::TestDatabase::Available()) {
      Error = "no database: run eval \"$(bash scripts/db.sh start)\"";
      return;
    }
    Db = std::make_unique<testenv::TestDatabase>();
    Db->LoadSeed();
    // "admin" keeps its clear text; "digest" has a salted digest as a changed password gets.
    auto q = DbQryPool().Pop();
    q->SetSQL("insert into manager_user (logname, password, companyid) values ('digest', :p, 1)");
    q->ParamByName("p").SetString(HashStoredPassword("digest-pw"));
    q->ExecSQL();
    const std::string dir = testenv::MakeTempDir("bench-admin");
    TPubConfiger keys(dir + "/keys.ini");
    keys.SetPrivateFile(true);
    keys.SetString("Keys", keys::kManagerPasswordKey, kManagerKey);
    keys.SetString("Keys", kPasswordCipherIVKey, "000102030405060708090A0B0C0D0E0F");
    SetKeysFile(dir + "/keys.ini");
    SysLog().SetBaseDir(dir + "/");
    SysLog().SetConsoleEcho(false);
    Engine = std::make_unique<TSvrCompletionPortEngine>();
    Server = std::make_unique<admin::TDataManagerServer>("127.0.0.1", 0, Engine.get());
    if (!Server->Run("127.0.0.1", 0, "DataManagerServer")) Error = "the server did not start";
  }
};

TRig& Rig() {
  static auto* rig = new TRig();  // lives to the end of the process
  return *rig;
}

TJson LogInHeads(const std::string& Name, const std::string& Plain) {
  return {{"CompanyID", 1}, {"UserName", Name}, {"PassWord", AesEncrytString(Plain, kManagerKey)}};
}

bool Answered(testenv::TTextClient& C, const std::string& Cmd, const TJson& Heads, const char* ExpectCmd) {
  C.Send(Cmd, Heads);
  auto f = C.Next();
  return f && f->Cmd == ExpectCmd;
}

// One logged-in connection, one request after the other.
void SimpleCommand(benchmark::State& state, const std::string& Cmd, const TJson& Heads) {
  if (!Rig().Error.empty()) return state.SkipWithError(Rig().Error.c_str());
  testenv::TTextClient c(Rig().Server->BoundPort(), kWaitMs);
  if (!Answered(c, "LogIn", LogInHeads("admin", "admin-pw"), "Response")) return state.SkipWithError("no login");
  for (auto _ : state)
    if (!Answered(c, Cmd, Heads, Cmd.c_str())) return state.SkipWithError("no answer");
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
