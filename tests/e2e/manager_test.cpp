// The back-office data server in the real kelvra process, started alone with "manager": the login
// gate, the reply forms, its files under data/, the svr.dll stand-in, and a log without passwords.
#include <sys/stat.h>

#include <filesystem>

#include "tests/e2e/ManagerProcess.h"

namespace {

namespace fs = std::filesystem;
namespace seed = testenv::seed;

using e2e::kManagerKey;
using e2e::ManagerProcessTest;
using e2e::ResponseNo;
using e2e::Result;
using TClient = e2e::TManagerClient;

TEST_F(ManagerProcessTest, StartsAloneAndServesLoggedInManagersOnly) {
  EXPECT_TRUE(e2e::InOrder(FRun->LogText(), {"后台管理数据服务器运行成功！", "全部服务成功运行完毕！"})) << FRun->LogText();
  // Started with "manager" alone, the process must not open the router's port.
  EXPECT_FALSE(e2e::Listens(FRun->RouterPort));
  EXPECT_EQ(e2e::IniSection(FRun->ConfigText(), "DataBaseMainServer"),
            (std::vector<std::string>{"LogInDelayMs=1000", "LogInForgetMs=3600000", "LogInFreeFailures=5",
                                      "LogInMaxDelayMs=900000", "ip=.", "port=" + std::to_string(FRun->ManagerPort)}));

  TClient c(FRun->ManagerPort);
  // The three calls share one connection: a command before the login is refused without closing
  // it, and so is a wrong password. One failure is below LogInFreeFailures=5, so the right
  // password is checked at once, without a wait.
  EXPECT_EQ(ResponseNo(c.Call("GetEnterPriseID")), -1);
  EXPECT_EQ(ResponseNo(c.Call("LogIn", LogInHeads("ADMIN-PW"))), -1);
  EXPECT_EQ(ResponseNo(c.Call("LogIn", LogInHeads(seed::kManagerPassword))), 200);
  EXPECT_EQ(Result(c.Call("GetEnterPriseID")), "1");
  EXPECT_EQ(Result(c.Call("EnterPriseAdd", {{"name", "Acme"}})), "成功");
  auto info = c.Call("GetEnterPriseInfo", {{"eid", 10005}});
  EXPECT_EQ(ResponseNo(info), 200);
  EXPECT_EQ(info->Body, R"({"company":[{"id":10005,"cn":"Acme"}]})");
  auto id = c.Call("GetID", {{"typeid", 3}});
  // Compared as a JSON number, so an answer of "5" as text would fail.
  EXPECT_EQ(id->Heads["result"], TJson(5));

  // The page and the message account land in the program's data folder.
  auto page = c.Call("NewPage", {{"SaveNewPage", "SaveNewPage"}, {"companyid", 1}, {"Title", "Home"}});
  EXPECT_EQ(page->Heads["state"], "成功");
  EXPECT_TRUE(fs::exists(FRun->Dir + "/data/NewPage/1/newpage.txt"));
  auto msn = c.Call("DisposePubFun", {{"request", JsonToText({{"cmd", "MsnPost"}, {"userid", "10001"},
                                                               {"msncode", "c"}, {"msnps", "Msn-Secret"}})}});
  EXPECT_EQ(Result(msn), R"({"result":"1"})");
  struct stat st {};
  // Asserted because st holds no file mode if the call fails. The mask 0777 drops the file type
  // bits, and 0600 leaves reading and writing to the owner alone, as the file is made from a
  // request that carries a password.
  ASSERT_EQ(::stat((FRun->Dir + "/data/Msn/10001.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Ending the program first makes the log complete, which matters for a search that must find
  // nothing.
  ASSERT_TRUE(FKelvra->Quit());
  const std::string log = FRun->LogText();
  // The refused password counts as a secret too, and so does the accepted one in its encrypted
  // form.
  for (const std::string& secret : {std::string(seed::kManagerPassword), std::string("ADMIN-PW"),
                                    AesEncrytString(seed::kManagerPassword, kManagerKey), std::string("Msn-Secret")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  EXPECT_NE(log.find("manager \"admin\" ran EnterPriseAdd"), std::string::npos) << log;
}

TEST_F(ManagerProcessTest, PushDataToMapCallsThePlugInNextToTheProgramOnce) {
  auto c = LoggedIn();
  const std::string calls = FRun->Dir + "/CacheRefresh.log";
  // This command has no reply, so silence is the expected outcome. With no svr.dll in the run
  // folder nothing is called and no call log appears.
  c->Send("PushDataToMap", TJson::object());
  EXPECT_TRUE(c->Quiet());
  EXPECT_FALSE(fs::exists(calls));

  // The plug-in is copied in while the program runs, so it has to be looked for when the command
  // comes and not just at the start.
  fs::copy_file(fs::path(KELVRA_PROGRAM_PATH).parent_path() / "svr.dll", FRun->Dir + "/svr.dll");
  c->Send("PushDataToMap", TJson::object());
  c->Send("PushDataToMap", TJson::object());
  EXPECT_TRUE(c->Quiet());
  // An ordinary command is still answered on this connection after the plug-in calls.
  EXPECT_EQ(Result(c->Call("GetEnterPriseID")), "1");
  // Two commands, two lines: one call per command, and none made up for the command sent before
  // the plug-in was there.
  EXPECT_EQ(e2e::ReadFile(calls), "CacheRefresh\nCacheRefresh\n");
  ASSERT_TRUE(FKelvra->Quit());
  // The log covers the whole run, so the command sent without the plug-in must not have been
  // logged as an error either.
  EXPECT_EQ(FRun->LogText().find("PushDataToMap Error"), std::string::npos);
}

}  // namespace
