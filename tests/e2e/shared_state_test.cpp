// An installation split over several processes of one machine: kelvra processes with separate
// selectors and processes of the library, on one database and one data/ folder. No id is handed
// out twice, no friend-file entry and no offline message is lost, and a password changed through
// one process counts in the others within the login cache's reload period.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/FriendGroupFile.h"
#include "core/frame/IMRouterConst.h"
#include "runtime/base/PubFun.h"
#include "runtime/packet/IMPacket.h"
#include "tests/core/RouterTestPeer.h"
#include "tests/e2e/KelvraClient.h"
#include "tests/e2e/KelvraProcess.h"
#include "tests/support/DbServerEnv.h"
#include "tests/support/TcpProxy.h"

namespace {

namespace fs = std::filesystem;
using e2e::kAlice;
using e2e::TKelvraProcess;
using e2e::TUser;

constexpr const char* kDataServer = "IMDynamicDataAppServer";
constexpr const char* kPs = "TWFpbC1QYXNzLTk=";
// The login cache's reload period here, and what a login round and a reload may add to it.
constexpr int kCacheReloadSeconds = 2;
constexpr int kReloadSlackMs = 3000;

// An administration client of a back-office port, logged in.
class TManager : public testenv::TTextClient {
 public:
  explicit TManager(int Port) : TTextClient(Port, e2e::kWaitMs) {
    Send("LogIn", e2e::ManagerLogInHeads());
    auto f = Next();
    EXPECT_TRUE(f && AsInteger(f->Heads, "ResponseNo", 0) == 200);
  }
  // The answer's "result" ("<none>" without an answer).
  std::string Result(const std::string& Cmd, const TJson& Heads) {
    Send(Cmd, Heads);
    auto f = Next();
    return f ? AsText(f->Heads, "result") : "<none>";
  }
};

// The lines a process printed, once it ended with status 0.
std::vector<std::string> LinesOf(TKelvraProcess& P) {
  EXPECT_EQ(P.WaitExit(), std::optional<int>(0)) << P.Output();
  std::vector<std::string> lines;
  std::istringstream in(P.Output());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines that are whole numbers (the library's log lines are echoed to the console too).
std::vector<int64_t> Numbers(const std::vector<std::string>& Lines) {
  std::vector<int64_t> out;
  for (const std::string& l : Lines)
    if (std::optional<int64_t> n = TextToInt64(l)) out.push_back(*n);
  return out;
}

class SharedStateE2e : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "shared-state"; }
  // The router here; every other server in a process of its own.
  std::vector<std::string> Servers() const override { return {"router"}; }
  void Configure(TPubConfiger& Cfg) override {
    e2e::WriteManagerKey(*FRun);
    // Fixed before anything generates one: a second installation folder gets a copy of this file.
    TPubConfiger keys(FRun->KeysFile());
    keys.SetString("Keys", kPasswordCipherIVKey, "0F0E0D0C0B0A09080706050403020100");
    Cfg.SetInteger("LoginMode", "ValidateMode", 1);  // the default: the user cache, then the database
    Cfg.SetInteger("LoginMode", "CacheReloadSeconds", kCacheReloadSeconds);
    // Every process reaches the database through a relay of the test's own, which the outage
    // test cuts: the shared test server itself keeps running for the other tests.
    FProxy = std::make_unique<testenv::TTcpProxy>(testenv::DbServerParams().Port);
    TPubConfiger db(FRun->Dir + "/db.ini");
    db.SetPrivateFile(true);
    db.SetString("Database", "Host", "127.0.0.1");
    db.SetInteger("Database", "Port", FProxy->Port());
  }

  void TearDown() override {
    FProcesses.clear();  // before the database goes
    e2e::TKelvraTest::TearDown();
  }

  TKelvraProcess& Start(const std::string& Selector) {
    FProcesses.push_back(std::make_unique<TKelvraProcess>(FRun->Dir, std::vector<std::string>{Selector}));
    EXPECT_TRUE(FProcesses.back()->WaitStarted()) << Selector << ": " << FProcesses.back()->Output();
    return *FProcesses.back();
  }
  // A process of the library on this installation (tolvex_caller).
  std::unique_ptr<TKelvraProcess> Caller(std::vector<std::string> Args) {
    Args.insert(Args.begin(), FRun->Dir);
    return std::make_unique<TKelvraProcess>(FRun->Dir, std::move(Args), KELVRA_TOLVEX_CALLER_PATH);
  }
  int64_t Count(const std::string& Sql) {
    TDbQuery q(FDb->Connect());
    q.Open("select count(*) from " + Sql);
    return q.Fields(0).AsInt64();
  }
  // The "Error" of a fresh connection's "LOGIN" as U (-1: no answer).
  int64_t LoginError(const TUser& U) {
    std::string challenge;
    auto c = Connected(challenge);
    c->Send("LOGIN", LoginHeads(U, challenge));
    auto rsp = c->Next();
    return rsp && rsp->Cmd == "LOGINRSP" ? AsInteger(rsp->Heads, "Error", -1) : -1;
  }

  std::unique_ptr<testenv::TTcpProxy> FProxy;
  std::vector<std::unique_ptr<TKelvraProcess>> FProcesses;
};

// 4 threads in each of two library processes, 500 ids each: 4,000 distinct ids. Then the back
// office adds employees while the data server (another process) and a library process hand out
// ids of the same counter: no id is shared.
TEST_F(SharedStateE2e, NoIdIsHandedOutTwiceAcrossProcesses) {
  FDb->ExecScript("insert into global_value (typeid, keyvalue) values (40, 0)");
  {
    auto a = Caller({"ids", "40", "4", "500"});
    auto b = Caller({"ids", "40", "4", "500"});
    std::vector<int64_t> handed = Numbers(LinesOf(*a));
    for (int64_t id : Numbers(LinesOf(*b))) handed.push_back(id);
    ASSERT_EQ(handed.size(), 4000u);
    std::set<int64_t> ids(handed.begin(), handed.end());
    EXPECT_EQ(ids.size(), 4000u);
    EXPECT_EQ(*ids.begin(), 1);
    EXPECT_EQ(*ids.rbegin(), 4000);
    EXPECT_EQ(Count("global_value where typeid = 40 and keyvalue = 4000"), 1);
  }

  Start("data");
  Start("manager");
  routertest::TPeer peer(FRun->RouterPort);
  ASSERT_TRUE(peer.Connected());
  ASSERT_EQ(peer.Login(kRouterClientDevice, "SharedStateTest"), std::optional<bool>(true));
  // Through the data server, as another server asks for one.
  auto dataServerId = [&]() -> int64_t {
    peer.SendMessage({kDataServer}, {}, e2e::PacketText("GetGlobalID", TJson{{"IDType", 1}}));
    auto content = peer.NextMessage(2000);
    if (!content) return 0;
    TIMPacketRef rsp(StringToIMPacket(*content));
    return rsp ? AsInteger(rsp->GetHeads(), "GlobalID", 0) : 0;
  };
  ASSERT_TRUE(TKelvraProcess::WaitUntil([&] { return dataServerId() > 0; }, e2e::kWaitMs)) << "data server registered";

  constexpr int kEmployees = 60;
  std::vector<int64_t> employees;
  std::thread office([&] {
    TManager manager(FRun->ManagerPort);
    for (int i = 0; i < kEmployees; ++i) {
      const std::string id = manager.Result("EmployeeAdd", {{"username", "new" + std::to_string(i)},
                                                            {"password", StringMd5("pw")},
                                                            {"eid", "1"},
                                                            {"dept", "2"},
                                                            {"ps", kPs}});
      employees.push_back(TextToInt64(id).value_or(-1));
    }
  });
  auto library = Caller({"ids", "1", "2", "150"});
  std::vector<int64_t> served;
  for (int i = 0; i < 200; ++i) served.push_back(dataServerId());
  office.join();

  std::map<int64_t, int> uses;
  for (int64_t id : employees) ++uses[id];
  for (int64_t id : served) ++uses[id];
  for (int64_t id : Numbers(LinesOf(*library))) ++uses[id];
  EXPECT_EQ(uses.size(), employees.size() + served.size() + 300u) << "ids shared or lost";
  for (const auto& [id, times] : uses) {
    EXPECT_GT(id, 10004) << "an id at or below the counter's first value";
    EXPECT_EQ(times, 1) << id;
  }
  EXPECT_EQ(Count("employee where username like 'new%'"), kEmployees);
}

// Two back offices sharing data/ (a second installation folder whose data/ is this one's) each
// run "UserFriendInit" for four new users at once: every friend file ends with every new user.
TEST_F(SharedStateE2e, UserFriendInitThroughTwoProcessesLosesNoEntry) {
  constexpr int kUsers = 160;
  std::string values;
  for (int i = 0; i < kUsers; ++i) values += std::string(i ? "," : "") + "(" + std::to_string(20001 + i) + ", 'u')";
  FDb->ExecScript("insert into employee (userid, username) values " + values);
  std::vector<int64_t> everyone = {10001, 10002, 10003, 10004};
  for (int i = 0; i < kUsers; ++i) everyone.push_back(20001 + i);

  e2e::TRunFolder second("shared-state-b", FRun->Dir + "/db.ini");
  fs::copy_file(FRun->KeysFile(), second.KeysFile(), fs::copy_options::overwrite_existing);
  fs::create_directories(FRun->Dir + "/data");
  fs::create_directory_symlink(FRun->Dir + "/data", second.Dir + "/data");
  Start("manager");
  FProcesses.push_back(std::make_unique<TKelvraProcess>(second.Dir, std::vector<std::string>{"manager"}));
  ASSERT_TRUE(FProcesses.back()->WaitStarted()) << FProcesses.back()->Output();

  const std::vector<int64_t> added = {20001, 20002, 20003, 20004, 20005, 20006, 20007, 20008};
  std::vector<std::thread> calls;
  for (size_t i = 0; i < added.size(); ++i) {
    const int port = i % 2 ? second.ManagerPort : FRun->ManagerPort;
    calls.emplace_back([this, port, id = added[i]] {
      TManager manager(port);
      EXPECT_EQ(manager.Result("DisposePubFun", {{"request", JsonToText({{"cmd", "UserFriendInit"},
                                                                          {"fuserid", std::to_string(id)}})}}),
                R"({"result":"OK"})")
          << id;
    });
  }
  for (auto& t : calls) t.join();

  size_t missing = 0;
  for (int64_t user : everyone) {
    std::optional<std::string> path = friendgroupfile::PathOf(std::to_string(user), FRun->Dir + "/data/");
    std::optional<TJson> list = friendgroupfile::ParseList(e2e::ReadFile(*path));
    ASSERT_TRUE(list) << *path;
    std::set<std::string> members;
    for (const TJson& m : friendgroupfile::MemberTexts(*list)) members.insert(m.get<std::string>());
    for (int64_t id : added)
      if (id != user && !members.count(std::to_string(id))) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << everyone.size() * added.size() - added.size() << " entries";
}

// A library process stores offline messages while the database is away for 10 s: none is lost,
// each is stored once. A process killed while it holds kept records leaves them to the next
// process that starts on the folder, which stores each once.
TEST_F(SharedStateE2e, OfflineMessagesSurviveADatabaseOutageAndAKilledProcess) {
  constexpr int kMessages = 300;
  auto storer = Caller({"store", "0", std::to_string(kMessages), "40", "10001,10002", "drain"});
  ASSERT_TRUE(storer->WaitOutput("stored 20\n"));
  FProxy->Cut();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  FProxy->Restore();
  EXPECT_EQ(storer->WaitExit(), std::optional<int>(0)) << storer->Output();
  EXPECT_NE(storer->Output().find("stored " + std::to_string(kMessages - 1) + "\n"), std::string::npos);
  EXPECT_EQ(Count("offlinemessage_content where msgid like 'm%'"), kMessages);
  EXPECT_EQ(Count("offlinemessage_relation where msgid like 'm%'"), 2 * kMessages);
  EXPECT_NE(storer->Output().find("kept in the spool until the database answers"), std::string::npos)
      << "the outage was seen";

  FProxy->Cut();
  auto killed = Caller({"store", "1000", "20", "0", "10003", "hold"});
  ASSERT_TRUE(killed->WaitOutput("held\n")) << killed->Output();
  killed->Kill();
  FProxy->Restore();
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(FRun->Dir + "/data/OfflineSpool"))
    if (e.path().extension() == ".msg") ++kept;
  EXPECT_EQ(kept, 20u);
  EXPECT_EQ(Count("offlinemessage_content where msgid like 'm10__'"), 0);

  auto next = Caller({"drain"});
  EXPECT_EQ(next->WaitExit(), std::optional<int>(0)) << next->Output();
  EXPECT_EQ(Count("offlinemessage_content where msgid like 'm10__'"), 20);
  EXPECT_EQ(Count("offlinemessage_relation where msgid like 'm10__' and userid = 10003"), 20);
}

// The back office of one process changes a password; the login of the others (the cache mode,
// the default) takes the new one at once (the database stands behind the cache) and refuses the
// old one once the cache is reloaded, within its period.
TEST_F(SharedStateE2e, APasswordChangedInOneProcessCountsInTheOthersWithinTheReloadPeriod) {
  Start("presence");
  Start("login");
  Start("im");
  Start("manager");
  ASSERT_TRUE(TKelvraProcess::WaitUntil([&] { return LoginError(kAlice) == 0; }, e2e::kWaitMs))
      << "alice logs in (and the login server's cache is loaded)";

  TManager manager(FRun->ManagerPort);
  ASSERT_EQ(manager.Result("setuserpassword",
                           {{"userid", kAlice.IdText()}, {"password", StringMd5("alice-new")}, {"ps", kPs}}),
            "成功");
  const TUser renewed{"alice", "alice-new", kAlice.Id};
  EXPECT_EQ(LoginError(renewed), 0) << "the new password";
  EXPECT_TRUE(TKelvraProcess::WaitUntil([&] { return LoginError(kAlice) != 0; },
                                        kCacheReloadSeconds * 1000 + kReloadSlackMs))
      << "the old password is refused within the reload period";
  EXPECT_EQ(LoginError(renewed), 0) << "the new password, from the reloaded cache";
}

}  // namespace
