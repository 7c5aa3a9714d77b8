// An in-process back-office data server on a loopback port against the test database, with its
// own keys.ini (manager password key, cipher IV and router key) and log folder, and clients that
// speak the text frame to it.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "admin/DBDataSimpleSvr.h"
#include "core/frame/IMRouterConst.h"
#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/net/SvrCompletionPortEngine.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TextClient.h"

namespace adminrig {

namespace seed = testenv::seed;

// Generous: only a broken server makes a test wait this long.
constexpr int kWaitMs = 20000;
constexpr const char* kManagerKey = "0123456789ABCDEF0123456789ABCDEF1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
constexpr const char* kCipherIV = "000102030405060708090A0B0C0D0E0F";
constexpr const char* kRouterKeyText =
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"
    "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// The manager password as the administration client sends it.
inline std::string Cipher(const std::string& Plain) { return AesEncrytString(Plain, kManagerKey); }

inline TJson LogInHeads(const std::string& Name, const std::string& Plain, int64_t Company = seed::kCompanyId) {
  return {{"CompanyID", Company}, {"UserName", Name}, {"PassWord", Cipher(Plain)}};
}

// The seed again, with every counter row back.
inline void ResetSeed(testenv::TestDatabase& Db) {
  Db.ExecScript(
      "delete from company; delete from manager_user; delete from dept; delete from employee; "
      "delete from deptemp; delete from integrate; delete from global_value; "
      "insert into global_value (typeid, keyvalue) values (1, 0), (3, 0), (5, 0), (6, 0), (9, 0)");
  Db.LoadSeed();
}

inline int64_t QueryInt(const std::string& Sql) {
  auto q = DbQryPool().Pop();
  q->Open(Sql);
  return q->Eof() ? -1 : q->Fields(0).AsInt64();
}
inline std::string QueryText(const std::string& Sql) {
  auto q = DbQryPool().Pop();
  q->Open(Sql);
  return q->Eof() ? std::string("<none>") : q->Fields(0).AsString();
}

class TClient : public testenv::TTextClient {
 public:
  explicit TClient(int Port) : TTextClient(Port, kWaitMs) {}
  // Sends and waits for the answer.
  std::optional<testenv::TTextFrame> Call(const std::string& Cmd, const TJson& Heads = TJson::object(),
                                          std::string_view Body = {}) {
    Send(Cmd, Heads, Body);
    return Next();
  }
  // "Response" 200 of a "LogIn".
  bool LogIn(const std::string& Name = seed::kManagerName, const std::string& Plain = seed::kManagerPassword) {
    auto f = Call("LogIn", LogInHeads(Name, Plain));
    return f && f->Cmd == "Response" && AsInteger(f->Heads, "ResponseNo", 0) == 200;
  }
};

inline int64_t ResponseNo(const std::optional<testenv::TTextFrame>& F) {
  return F && F->Cmd == "Response" ? AsInteger(F->Heads, "ResponseNo", 0) : 0;
}

class ManagerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    FDb = &testenv::SharedTestDatabase();
    ResetSeed(*FDb);
    FDir = testenv::MakeTempDir("admin-rig");
    TPubConfiger keys(FDir + "/keys.ini");
    keys.SetPrivateFile(true);
    keys.SetString("Keys", keys::kManagerPasswordKey, kManagerKey);
    keys.SetString("Keys", kPasswordCipherIVKey, kCipherIV);
    keys.SetString("Keys", kRouterKeyQueryTextName, kRouterKeyText);
    SetKeysFile(FDir + "/keys.ini");
    SysLog().SetBaseDir(FDir + "/");
    SysLog().SetConsoleEcho(false);
    StartServer(0);
  }
  void TearDown() override {
    StopServer();
    SetKeysFile("");
  }

  // A server whose router device goes to RouterPort (0: none).
  void StartServer(int RouterPort) {
    StopServer();
    FEngine = std::make_unique<TSvrCompletionPortEngine>();
    FServer = std::make_unique<admin::TDataManagerServer>("127.0.0.1", RouterPort, FEngine.get());
    ASSERT_TRUE(FServer->Run("127.0.0.1", 0, "DataManagerServer"));
    FPort = FServer->BoundPort();
  }
  // The clients are gone by now: their connections close and leave the table.
  void StopServer() {
    if (!FServer) return;
    WaitUntil([&] { return FServer->ConnectionCount() == 0; });
    FServer.reset();
    FEngine->Close();
    FEngine.reset();
  }

  std::unique_ptr<TClient> Connect() { return std::make_unique<TClient>(FPort); }
  std::unique_ptr<TClient> LoggedIn() {
    auto c = Connect();
    EXPECT_TRUE(c->LogIn());
    return c;
  }

  static std::string LogText() {
    SysLog().Flush();
    return ReadFileBytes(SysLog().TodayFileName()).value_or("");
  }

  template <typename F>
  static bool WaitUntil(F&& Pred, int Ms = kWaitMs) {
    WaitSecondsUntil([&] { return Pred(); }, Ms);
    return Pred();
  }

  testenv::TestDatabase* FDb = nullptr;
  std::string FDir;
  std::unique_ptr<TSvrCompletionPortEngine> FEngine;
  std::unique_ptr<admin::TDataManagerServer> FServer;
  int FPort = 0;
};

}  // namespace adminrig
