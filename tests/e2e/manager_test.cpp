// The back-office data server in the real kelvra process, started alone with "manager": the login
// gate, the reply forms, its files under data/, the svr.dll stand-in, and a log without passwords.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/ZipStream.h"
#include "tests/e2e/KelvraProcess.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextClient.h"

namespace {

namespace fs = std::filesystem;
namespace seed = testenv::seed;

constexpr const char* kManagerKey = "FEDCBA9876543210FEDCBA98765432106F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8";
constexpr const char* kCipherIV = "0F0E0D0C0B0A09080706050403020100";

class TClient : public testenv::TTextClient {
 public:
  explicit TClient(int Port) : TTextClient(Port, e2e::kWaitMs) {}
  std::optional<testenv::TTextFrame> Call(const std::string& Cmd, const TJson& Heads = TJson::object()) {
    Send(Cmd, Heads);
    return Next();
  }
};

int64_t ResponseNo(const std::optional<testenv::TTextFrame>& F) {
  return F && F->Cmd == "Response" ? AsInteger(F->Heads, "ResponseNo", 0) : 0;
}
std::string Result(const std::optional<testenv::TTextFrame>& F) { return F ? AsText(F->Heads, "result") : "<none>"; }

class ManagerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    FDb = std::make_unique<testenv::TestDatabase>(false);
    FDb->LoadSeed();
    FRun = std::make_unique<e2e::TRunFolder>("manager", FDb->IniPath());
    TPubConfiger keys(FRun->KeysFile());
    keys.SetPrivateFile(true);
    keys.SetString("Keys", keys::kManagerPasswordKey, kManagerKey);
    keys.SetString("Keys", kPasswordCipherIVKey, kCipherIV);
    // The administration client enciphers with the installation's IV.
    SetKeysFile(FRun->KeysFile());
    FKelvra = std::make_unique<e2e::TKelvraProcess>(FRun->Dir, std::vector<std::string>{"manager"});
    ASSERT_TRUE(FKelvra->WaitStarted()) << FKelvra->Output();
  }
  void TearDown() override {
    FKelvra.reset();
    FDb.reset();
    SetKeysFile("");
  }
  TJson LogInHeads(const std::string& Plain) {
    return {{"CompanyID", seed::kCompanyId}, {"UserName", seed::kManagerName}, {"PassWord", AesEncrytString(Plain, kManagerKey)}};
  }
  std::unique_ptr<TClient> LoggedIn() {
    auto c = std::make_unique<TClient>(FRun->ManagerPort);
    EXPECT_EQ(ResponseNo(c->Call("LogIn", LogInHeads(seed::kManagerPassword))), 200);
    return c;
  }

  std::unique_ptr<testenv::TestDatabase> FDb;
  std::unique_ptr<e2e::TRunFolder> FRun;
  std::unique_ptr<e2e::TKelvraProcess> FKelvra;
};

TEST_F(ManagerProcessTest, StartsAloneAndServesLoggedInManagersOnly) {
  EXPECT_TRUE(e2e::InOrder(FRun->LogText(), {"后台管理数据服务器运行成功！", "全部服务成功运行完毕！"})) << FRun->LogText();
  EXPECT_FALSE(e2e::Listens(FRun->RouterPort));
  EXPECT_EQ(e2e::IniSection(FRun->ConfigText(), "DataBaseMainServer"),
            (std::vector<std::string>{"ip=.", "port=" + std::to_string(FRun->ManagerPort)}));

  TClient c(FRun->ManagerPort);
  EXPECT_EQ(ResponseNo(c.Call("GetEnterPriseID")), -1);
  EXPECT_EQ(ResponseNo(c.Call("LogIn", LogInHeads("ADMIN-PW"))), -1);
  EXPECT_EQ(ResponseNo(c.Call("LogIn", LogInHeads(seed::kManagerPassword))), 200);
  EXPECT_EQ(Result(c.Call("GetEnterPriseID")), "1");
  EXPECT_EQ(Result(c.Call("EnterPriseAdd", {{"name", "Acme"}})), "成功");
  auto info = c.Call("GetEnterPriseInfo", {{"eid", 10005}});
  EXPECT_EQ(ResponseNo(info), 200);
  EXPECT_EQ(info->Body, R"({"company":[{"id":10005,"cn":"Acme"}]})");
  auto id = c.Call("GetID", {{"typeid", 3}});
  EXPECT_EQ(id->Heads["result"], TJson(5));

  // The page and the message account land in the program's data folder.
  auto page = c.Call("NewPage", {{"SaveNewPage", "SaveNewPage"}, {"companyid", 1}, {"Title", "Home"}});
  EXPECT_EQ(page->Heads["state"], "成功");
  EXPECT_TRUE(fs::exists(FRun->Dir + "/data/NewPage/1/newpage.txt"));
  auto msn = c.Call("DisposePubFun", {{"request", JsonToText({{"cmd", "MsnPost"}, {"userid", "10001"},
                                                               {"msncode", "c"}, {"msnps", "Msn-Secret"}})}});
  EXPECT_EQ(Result(msn), R"({"result":"1"})");
  struct stat st {};
  ASSERT_EQ(::stat((FRun->Dir + "/data/Msn/10001.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string log = FRun->LogText();
  for (const std::string& secret : {std::string(seed::kManagerPassword), std::string("ADMIN-PW"),
                                    AesEncrytString(seed::kManagerPassword, kManagerKey), std::string("Msn-Secret")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_NE(log.find("manager \"admin\" ran EnterPriseAdd"), std::string::npos) << log;
}

TEST_F(ManagerProcessTest, PushDataToMapCallsThePlugInNextToTheProgramOnce) {
  auto c = LoggedIn();
  const std::string calls = FRun->Dir + "/CacheRefresh.log";
  c->Send("PushDataToMap", TJson::object());
  EXPECT_TRUE(c->Quiet());
  EXPECT_FALSE(fs::exists(calls));

  fs::copy_file(fs::path(KELVRA_PROGRAM_PATH).parent_path() / "svr.dll", FRun->Dir + "/svr.dll");
  c->Send("PushDataToMap", TJson::object());
  c->Send("PushDataToMap", TJson::object());
  EXPECT_TRUE(c->Quiet());
  EXPECT_EQ(Result(c->Call("GetEnterPriseID")), "1");
  EXPECT_EQ(e2e::ReadFile(calls), "CacheRefresh\nCacheRefresh\n");
  EXPECT_EQ(FRun->LogText().find("PushDataToMap Error"), std::string::npos);
}

}  // namespace
