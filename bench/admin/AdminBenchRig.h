// What the back-office benchmarks share: the data server in this process on loopback against a
// database of its own on the private server (seeded), made once for the whole run, and a logged-in
// client. Setting up never throws: Error tells why nothing can be measured.
#pragma once
#include <memory>
#include <string>

#include "admin/DBDataSimpleSvr.h"
#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/net/SvrCompletionPortEngine.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TextClient.h"

namespace adminbench {

inline constexpr const char* kManagerKey = "0123456789ABCDEF0123456789ABCDEF1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
inline constexpr int kWaitMs = 20000;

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

inline TRig& Rig() {
  static auto* rig = new TRig();  // lives to the end of the process
  return *rig;
}

inline TJson LogInHeads(const std::string& Name, const std::string& Plain) {
  return {{"CompanyID", 1}, {"UserName", Name}, {"PassWord", AesEncrytString(Plain, kManagerKey)}};
}

// Sends and waits for the answer; nothing when none came.
inline std::optional<testenv::TTextFrame> Call(testenv::TTextClient& C, const std::string& Cmd, const TJson& Heads) {
  C.Send(Cmd, Heads);
  return C.Next();
}

// A client of the rig's server logged in as the seed's manager; nothing when that failed.
inline std::unique_ptr<testenv::TTextClient> LoggedIn() {
  auto c = std::make_unique<testenv::TTextClient>(Rig().Server->BoundPort(), kWaitMs);
  auto f = Call(*c, "LogIn", LogInHeads("admin", "admin-pw"));
  if (!f || AsInteger(f->Heads, "ResponseNo", 0) != 200) return nullptr;
  return c;
}

}  // namespace adminbench
