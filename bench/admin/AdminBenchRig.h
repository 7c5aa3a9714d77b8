// What the back-office benchmarks share: the server in this process on loopback against a database
// of its own (the seed, then what the benchmark prepares), the manager password key, a quiet log,
// and a logged-in connection. Needs the private database (eval "$(bash scripts/db.sh start)").
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "admin/DBDataSimpleSvr.h"
#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/net/SvrCompletionPortEngine.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TextClient.h"

namespace adminbench {

constexpr const char* kManagerKey = "0123456789ABCDEF0123456789ABCDEF1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
constexpr int kWaitMs = 60000;

inline TJson LogInHeads(const std::string& Name, const std::string& Plain) {
  return {{"CompanyID", 1}, {"UserName", Name}, {"PassWord", AesEncrytString(Plain, kManagerKey)}};
}

// The server, its database and what Prepare added, made once for the whole run. Setting up never
// throws: Error tells why nothing can be measured.
struct TRig {
  std::unique_ptr<testenv::TestDatabase> Db;
  std::unique_ptr<TSvrCompletionPortEngine> Engine;
  std::unique_ptr<admin::TDataManagerServer> Server;
  std::string Error;

  TRig(const std::string& Name, const std::function<void()>& Prepare) {
    if (!testenv::TestDatabase::Available()) {
      Error = "no database: run eval \"$(bash scripts/db.sh start)\"";
      return;
    }
    try {
      Db = std::make_unique<testenv::TestDatabase>();
      Db->LoadSeed();
      Prepare();
    } catch (const std::exception& e) {
      Error = e.what();
      return;
    }
    const std::string dir = testenv::MakeTempDir(Name);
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

  // A connection of the seed's manager; nothing when the login is refused.
  std::unique_ptr<testenv::TTextClient> LoggedIn() const {
    auto c = std::make_unique<testenv::TTextClient>(Server->BoundPort(), kWaitMs);
    c->Send("LogIn", LogInHeads("admin", "admin-pw"));
    auto f = c->Next();
    if (!f || AsInteger(f->Heads, "ResponseNo", 0) != 200) return nullptr;
    return c;
  }
};

// Sends one request and waits for a frame of the expected command.
inline bool Answered(testenv::TTextClient& C, const std::string& Cmd, const TJson& Heads, const std::string& ExpectCmd) {
  C.Send(Cmd, Heads);
  auto f = C.Next();
  return f && f->Cmd == ExpectCmd;
}

// Sends and waits for the answer; nothing when none came.
inline std::optional<testenv::TTextFrame> Call(testenv::TTextClient& C, const std::string& Cmd, const TJson& Heads) {
  C.Send(Cmd, Heads);
  return C.Next();
}

}  // namespace adminbench
