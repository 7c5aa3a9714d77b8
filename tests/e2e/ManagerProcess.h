// The real kelvra started alone with "manager" in a run folder of its own, with a fresh seeded
// database and a keys.ini holding the manager password key, and clients of its back-office port.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "tests/e2e/KelvraProcess.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextClient.h"

namespace e2e {

inline constexpr const char* kManagerKey = "FEDCBA9876543210FEDCBA98765432106F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8";
inline constexpr const char* kCipherIV = "0F0E0D0C0B0A09080706050403020100";

class TManagerClient : public testenv::TTextClient {
 public:
  explicit TManagerClient(int Port) : TTextClient(Port, kWaitMs) {}
  std::optional<testenv::TTextFrame> Call(const std::string& Cmd, const TJson& Heads = TJson::object()) {
    Send(Cmd, Heads);
    return Next();
  }
};

inline int64_t ResponseNo(const std::optional<testenv::TTextFrame>& F) {
  return F && F->Cmd == "Response" ? AsInteger(F->Heads, "ResponseNo", 0) : 0;
}
inline std::string Result(const std::optional<testenv::TTextFrame>& F) {
  return F ? AsText(F->Heads, "result") : "<none>";
}

// A run folder for "manager" on the database of DbIni, its keys.ini holding the manager
// password key and the cipher IV (which this process's clients then encipher with too).
inline std::unique_ptr<TRunFolder> ManagerRunFolder(const std::string& DbIni) {
  auto run = std::make_unique<TRunFolder>("manager", DbIni);
  TPubConfiger keys(run->KeysFile());
  keys.SetPrivateFile(true);
  keys.SetString("Keys", keys::kManagerPasswordKey, kManagerKey);
  keys.SetString("Keys", kPasswordCipherIVKey, kCipherIV);
  // The administration client enciphers with the installation's IV.
  SetKeysFile(run->KeysFile());
  return run;
}

// "LogIn" heads of the seed's manager with password Plain.
inline TJson ManagerLogInHeads(const std::string& Plain) {
  return {{"CompanyID", testenv::seed::kCompanyId},
          {"UserName", testenv::seed::kManagerName},
          {"PassWord", AesEncrytString(Plain, kManagerKey)}};
}

class ManagerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    FDb = std::make_unique<testenv::TestDatabase>(false);
    FDb->LoadSeed();
    FRun = ManagerRunFolder(FDb->IniPath());
    TPubConfiger config(FRun->Dir + "/config.ini");
    Configure(config);
    FKelvra = std::make_unique<TKelvraProcess>(FRun->Dir, std::vector<std::string>{"manager"});
    ASSERT_TRUE(FKelvra->WaitStarted()) << FKelvra->Output();
  }
  void TearDown() override {
    FKelvra.reset();
    FDb.reset();
    SetKeysFile("");
  }
  // Settings of the run folder's config.ini before the program starts.
  virtual void Configure(TPubConfiger& Config) {}

  TJson LogInHeads(const std::string& Plain) { return ManagerLogInHeads(Plain); }
  std::unique_ptr<TManagerClient> LoggedIn() {
    auto c = std::make_unique<TManagerClient>(FRun->ManagerPort);
    EXPECT_EQ(ResponseNo(c->Call("LogIn", LogInHeads(testenv::seed::kManagerPassword))), 200);
    return c;
  }

  std::unique_ptr<testenv::TestDatabase> FDb;
  std::unique_ptr<TRunFolder> FRun;
  std::unique_ptr<TKelvraProcess> FKelvra;
};

}  // namespace e2e
