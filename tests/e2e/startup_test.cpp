// Start-up and console of the real kelvra process.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <regex>

#include "tests/e2e/KelvraProcess.h"
#include "tests/support/TestDatabase.h"

namespace {

using e2e::InOrder;
using e2e::IniSection;
using e2e::Listens;
using e2e::TKelvraProcess;
using e2e::TRunFolder;

// The message server's row ("msg") shares the im row's success line.
const std::vector<std::string> kStartedLines = {
    "主路由服务器运行成功！", "登录验证服务器主路由成功！", "状态服务器运行成功！", "主服务器运行成功！",
    "主服务器运行成功！",     "数据服务器运行成功！",       "群服务器运行成功！",     "中转服务器运行成功！",
    "文件服务器运行成功！",   "文件服务器A运行成功！",      "更新服务器运行成功！",   "订阅服务器运行成功！",
    "后台管理数据服务器运行成功！", "全部服务成功运行完毕！",
};
// How long a process that must not end is watched after its console input.
constexpr int kGraceMs = 500;

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testenv::TestDatabase::Available()) FDb = new testenv::TestDatabase(false);
  }
  static void TearDownTestSuite() {
    delete FDb;
    FDb = nullptr;
  }
  std::unique_ptr<TRunFolder> Folder(const std::string& name) {
    return std::make_unique<TRunFolder>(name, FDb ? FDb->IniPath() : std::string());
  }
  static testenv::TestDatabase* FDb;
};
testenv::TestDatabase* StartupTest::FDb = nullptr;

TEST_F(StartupTest, WithoutArgumentEveryServerStartsInTableOrder) {
  auto run = Folder("startup-all");
  TKelvraProcess kelvra(run->Dir);
  ASSERT_TRUE(kelvra.WaitStarted()) << kelvra.Output();

  std::string out = kelvra.Output();
  EXPECT_TRUE(InOrder(out, {"Cross-platform IM Server starting...", "Server started successfully, time: ",
                            "Press q to quit server."}))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("Server started successfully, time: [0-9]+(\\.[0-9]+)? seconds")))
      << out;

  std::string log = run->LogText();
  EXPECT_TRUE(InOrder(log, kStartedLines)) << log;
  EXPECT_EQ(log.find("运行失败！"), std::string::npos);

  std::string ini = run->ConfigText();
  EXPECT_EQ(IniSection(ini, "router"),
            (std::vector<std::string>{"ip=127.0.0.1", "port=" + std::to_string(run->RouterPort)}));
  struct Section {
    const char* name;
    std::vector<std::string> lines;
  };
  const auto port = [](int p) { return "port=" + std::to_string(p); };
  const auto fileServer = [](int p) {
    return std::vector<std::string>{"MaxConnectionsPerUser=32", "MinFreeDiskMiB=1024", "UnprovenMaxHeadLength=65536",
                                    "UploadMiBPerUserPerDay=4096", "ip=.", "port=" + std::to_string(p)};
  };
  for (const Section& s :
       {Section{"DataServer",
                {"CacheMaxBytes=67108864", "CacheMaxItems=10000", "FriendGroupMaxBytes=1048576",
                 "UnprovenMaxHeadLength=65536", "UseDefaultGrpName=1", "ip=.", port(run->DataPort)}},
        Section{"GroupChatServer",
                {"MaxGroupMembers=2000", "MaxOwnedGroups=100", "UnprovenMaxHeadLength=65536", "ip=.",
                 port(run->GroupChatPort)}},
        Section{"relayserver",
                {"ip=.", "tcpport=" + std::to_string(run->RelayPort), "udpport=" + std::to_string(run->RelayPort)}},
        Section{"FileServer", fileServer(run->FilePort)}, Section{"PictureServer", fileServer(run->PicturePort)},
        Section{"UpdateServer", {"UnprovenMaxHeadLength=8192", "ip=.", port(run->UpdatePort)}},
        Section{"DataBaseMainServer",
                {"LogInDelayMs=1000", "LogInForgetMs=3600000", "LogInFreeFailures=5", "LogInMaxDelayMs=900000", "ip=.",
                 port(run->ManagerPort)}},
        Section{"MessageServer", {"MaxPendingBytes=268435456"}}}) {
    EXPECT_EQ(IniSection(ini, s.name), s.lines) << s.name;
  }

  for (int port : {run->RouterPort, run->PresencePort, run->ImPort, run->DataPort, run->GroupChatPort,
                   run->RelayPort, run->FilePort, run->PicturePort, run->UpdatePort, run->ManagerPort})
    EXPECT_TRUE(Listens(port)) << port;

  kelvra.SendLine("q");
  EXPECT_EQ(kelvra.WaitExit(), std::optional<int>(0));
}

// The selector is compared exactly: "Router" starts nothing, yet the console waits; only "q" ends it.
TEST_F(StartupTest, UnknownSelectorStartsNothingAndOnlyLowerQEnds) {
  auto run = Folder("startup-selector");
  TKelvraProcess kelvra(run->Dir, {"Router"});
  ASSERT_TRUE(kelvra.WaitStarted()) << kelvra.Output();
  std::string log = run->LogText();
  EXPECT_NE(log.find("全部服务成功运行完毕！"), std::string::npos);
  EXPECT_EQ(log.find("运行成功！"), std::string::npos) << log;
  EXPECT_FALSE(Listens(run->RouterPort));

  kelvra.SendLine("Q");
  kelvra.SendLine("q ");
  EXPECT_EQ(kelvra.WaitExit(kGraceMs), std::nullopt);
  EXPECT_TRUE(kelvra.Running());
  kelvra.SendLine("q");
  EXPECT_EQ(kelvra.WaitExit(), std::optional<int>(0));
}

TEST_F(StartupTest, SelectorStartsOnlyItsServer) {
  auto run = Folder("startup-router");
  TKelvraProcess kelvra(run->Dir, {"router"});
  ASSERT_TRUE(kelvra.WaitStarted()) << kelvra.Output();
  EXPECT_TRUE(InOrder(run->LogText(), {"主路由服务器运行成功！", "全部服务成功运行完毕！"}));
  EXPECT_EQ(run->LogText().find("状态服务器运行成功！"), std::string::npos);
  EXPECT_TRUE(Listens(run->RouterPort));
  EXPECT_FALSE(Listens(run->ImPort));
}

// Holds a loopback port so the server meant for it cannot bind.
class TPortBlocker {
 public:
  explicit TPortBlocker(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    FHeld = ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(FSocket, 1) == 0;
  }
  ~TPortBlocker() { ::close(FSocket); }
  bool Held() const { return FHeld; }

 private:
  int FSocket = -1;
  bool FHeld = false;
};

// A port that cannot be bound gives the failure line; the others still start, and the console
// names the server that failed instead of claiming success.
TEST_F(StartupTest, TakenPortGivesFailureLineAndTheRestRuns) {
  auto run = Folder("startup-taken");
  TPortBlocker blocker(run->ImPort);
  ASSERT_TRUE(blocker.Held());

  TKelvraProcess kelvra(run->Dir);
  ASSERT_TRUE(kelvra.WaitStarted()) << kelvra.Output();
  const std::string out = kelvra.Output();
  EXPECT_TRUE(InOrder(out, {"Cross-platform IM Server starting...",
                            "Server failed to start: im (imserver 127.0.0.1:" + std::to_string(run->ImPort) + ")",
                            "Server started, but 1 of its servers failed, time: ", "Press q to quit server."}))
      << out;
  EXPECT_EQ(out.find("Server started successfully"), std::string::npos) << out;
  std::string log = run->LogText();
  EXPECT_TRUE(InOrder(log, {"主路由服务器运行成功！", "状态服务器运行成功！", "主服务器运行失败！",
                            "数据服务器运行成功！", "群服务器运行成功！", "订阅服务器运行成功！",
                            "后台管理数据服务器运行成功！", "全部服务成功运行完毕！"}))
      << log;
  // The message server's row shares the im row's success line: once, after the im row's failure.
  const size_t failed = log.find("主服务器运行失败！");
  const size_t started = log.find("主服务器运行成功！");
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_GT(started, failed) << log;
  EXPECT_EQ(log.find("主服务器运行成功！", started + 1), std::string::npos) << log;
  EXPECT_TRUE(Listens(run->RouterPort));
  EXPECT_TRUE(Listens(run->PresencePort));
}

// When every selected server that listens failed, the process says so and ends with a failure
// status; servers that only connect to the router start without a port and succeed alone.
TEST_F(StartupTest, NoListeningServerStartedEndsWithFailureStatus) {
  auto run = Folder("startup-none");
  TPortBlocker blocker(run->DataPort);
  ASSERT_TRUE(blocker.Held());
  TKelvraProcess data(run->Dir, {"data"});
  std::optional<int> code = data.WaitExit();
  ASSERT_TRUE(code.has_value()) << data.Output();
  EXPECT_NE(*code, 0);
  EXPECT_TRUE(InOrder(data.Output(), {"Server failed to start: data (DataServer .:" + std::to_string(run->DataPort) + ")",
                                      "No server started, time: "}))
      << data.Output();
  EXPECT_EQ(data.Output().find("Press q to quit server."), std::string::npos);

  TKelvraProcess msg(run->Dir, {"msg"});
  ASSERT_TRUE(msg.WaitStarted()) << msg.Output();
  EXPECT_NE(msg.Output().find("Server started successfully, time: "), std::string::npos) << msg.Output();
}

// Without console input (a service manager) the process keeps serving, asleep.
TEST_F(StartupTest, EndOfConsoleInputKeepsServingWithoutSpinning) {
  auto run = Folder("startup-eof");
  TKelvraProcess kelvra(run->Dir);
  ASSERT_TRUE(kelvra.WaitStarted()) << kelvra.Output();
  kelvra.CloseStdin();
  EXPECT_EQ(kelvra.WaitExit(kGraceMs), std::nullopt);
  EXPECT_TRUE(TKelvraProcess::WaitUntil([&] { return kelvra.MainThreadState() == 'S'; }, e2e::kWaitMs));
  EXPECT_TRUE(Listens(run->RouterPort));
}

// How often Text holds Item.
size_t Occurrences(const std::string& Text, const std::string& Item) {
  size_t n = 0;
  for (size_t p = Text.find(Item); p != std::string::npos; p = Text.find(Item, p + Item.size())) ++n;
  return n;
}

// A service manager stops the daemon with SIGTERM, a console's Ctrl-C sends SIGINT: either ends the
// process as "q" does, with what it logged just before written out.
TEST_F(StartupTest, StopSignalEndsLikeQWithTheLogWrittenOut) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    auto run = Folder("startup-signal");
    TKelvraProcess kelvra(run->Dir);
    ASSERT_TRUE(kelvra.WaitStarted()) << kelvra.Output();
    const std::string before = run->LogText();

    // A client is greeted once the accept path has logged the lines naming its socket.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(run->ImPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval wait{e2e::kWaitMs / 1000, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char greeting[64];
    ASSERT_GT(::recv(client, greeting, sizeof greeting, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&address), &length);
    const int socket = kelvra.SocketOf(run->ImPort, ntohs(address.sin_port));
    ASSERT_GE(socket, 0);

    ::kill(kelvra.Pid(), signal);
    EXPECT_EQ(kelvra.WaitExit(), std::optional<int>(0)) << kelvra.Output();
    ::close(client);
    const std::string line = "About to call OnSocketAccept for Socket:" + std::to_string(socket) + "  ";
    EXPECT_EQ(Occurrences(run->LogText(), line), Occurrences(before, line) + 1);
  }
}

// An exception out of the start-up is printed as class name, ": " and message, and ends the process.
TEST_F(StartupTest, EscapingExceptionIsPrintedWithItsClassName) {
  auto run = Folder("startup-exception");
  std::filesystem::remove(run->Dir + "/config.ini");
  std::filesystem::create_directory(run->Dir + "/config.ini");  // cannot be read as a file
  TKelvraProcess kelvra(run->Dir);
  std::optional<int> code = kelvra.WaitExit();
  ASSERT_TRUE(code.has_value()) << kelvra.Output();
  EXPECT_NE(*code, 0);
  EXPECT_TRUE(std::regex_search(kelvra.Output(), std::regex("(^|\n)std::[a-z_]+: [^\n]+")))
      << kelvra.Output();
  EXPECT_EQ(kelvra.Output().find("Press q to quit server."), std::string::npos);
}

// A fault still ends the process by its signal (a service manager sees the crash, a core can be
// taken), but first says on stderr which signal and where.
TEST_F(StartupTest, FaultIsReportedWithItsStackAndEndsByItsSignal) {
  for (int signal : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(strsignal(signal));
    auto run = Folder("startup-fault");
    TKelvraProcess kelvra(run->Dir, {"router"});
    ASSERT_TRUE(kelvra.WaitStarted()) << kelvra.Output();
    ::kill(kelvra.Pid(), signal);
    EXPECT_EQ(kelvra.WaitExit(), std::nullopt);
    ASSERT_EQ(kelvra.TermSignal(), signal) << kelvra.Output();
    const std::string out = kelvra.Output();
    const std::string head = "kelvra: fatal signal " + std::to_string(signal) + ", stack:\n";
    ASSERT_NE(out.find(head), std::string::npos) << out;
    EXPECT_NE(out.find("kelvra(", out.find(head)), std::string::npos) << "frames name the program: " << out;
  }
}

}  // namespace
