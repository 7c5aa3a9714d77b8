// The domain main server end to end over loopback TCP: the real main router, the login validation
// server bound to the real libTolvex on the test database, and clients that speak the text
// protocol byte by byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/router/IMDoMainRouter.h"
#include "core/domain/IMDoMainServer.h"
#include "core/login/IMLoginServer.h"
#include "runtime/packet/IMPacket.h"
#include "core/presence/IMPresence.h"
#include "core/presence/IMPresenceServer.h"
#include "core/frame/IMRouterDevice.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "core/frame/imServerEntironment.h"
#include "tests/core/DatabaseLibrary.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TextClient.h"
#include "core/frame/uTolvex.h"

namespace seed = testenv::seed;

namespace {

// Generous: only a broken server makes a test wait this long.
constexpr int kWaitMs = 10000;
// How long "nothing more arrives" is watched.
constexpr int kQuietMs = 300;

using TFrame = testenv::TTextFrame;

// A client socket that also reads the greeting and keeps the challenge.
class TClient : public testenv::TTextClient {
 public:
  explicit TClient(int Port) : TTextClient(Port, kWaitMs, kQuietMs) {}

  // Reads the greeting ("Ver" when configured, "IMConfig", "Challenge") and keeps the challenge.
  std::vector<TFrame> ReadGreeting() {
    // Stops right at "Challenge", so nothing sent later is swallowed. If the stream ends or falls
    // silent before that, the frames so far are returned and the challenge stays empty, which
    // Connect checks.
    std::vector<TFrame> frames;
    while (auto f = Next()) {
      frames.push_back(*f);
      if (f->Cmd == "Challenge") {
        FChallenge = AsText(f->Heads, "ChallengeCode");
        break;
      }
    }
    return frames;
  }
  const std::string& Challenge() const { return FChallenge; }

 private:
  std::string FChallenge;
};

// Name goes into "LOGIN", Stored into its ticket; Id is what the server answers and the name under
// which "REG" and messages know the user.
struct TUser {
  const char* Name;
  std::string Stored;  // employee.password
  int64_t Id;
};

// Alice's stored value comes ready from the seed, while those of Bob and Carol are the MD5 of
// their plain passwords. Tickets are made from the stored value in each case.
TUser Alice() { return {"alice", seed::kAlicePasswordStored, seed::kAliceId}; }
TUser Bob() { return {"bob", StringMd5("bob-pw"), seed::kBobId}; }
TUser Carol() { return {"carol", StringMd5("carol-pw"), seed::kCarolId}; }

// The client's greeting must have been read: "Ticket" and "CCode" both depend on its challenge, so
// heads built for one connection do not fit another.
TJson LoginHeads(const TClient& C, const TUser& U) {
  TJson h = EmptySuperObject();
  h["UserName"] = U.Name;
  // The MD5 of the stored password value with the challenge directly behind it. The plain password
  // is not needed.
  h["Ticket"] = StringMd5(U.Stored + C.Challenge());
  h["CompanyID"] = seed::kCompanyId;
  h["CCode"] = TIMDoMainServer::ClientLoginProof(C.Challenge());
  return h;
}

// A router device standing in for another logical server.
class TServerPeer {
 public:
  TServerPeer(int32_t RouterPort, const std::string& Name) {
    FDevice.SetRouterHost("127.0.0.1");
    FDevice.SetRouterPort(RouterPort);
    FDevice.SetDeviceName(Name);
    FDevice.SetContext("DomainServerTestPeer");
    FDevice.SetOnPacket([this](int32_t, const std::string&, const TStringArray&, const TStringArray&,
                               TSharedMemory* Content, int32_t) {
      TIMPacketRef pkt(StreamToIMPacket(Content));
      if (!pkt) return;
      std::lock_guard lock(FLock);
      // Only the command and the heads are kept; the remaining text fields of the frame stay
      // empty.
      FAnswers.push_back({pkt->GetCmd(), pkt->GetHeads(), "", ""});
      FArrived.notify_all();
    });
    // Comes last, because address, name and handler have to be in place before the device connects
    // and packets can arrive.
    FDevice.Run();
  }
  // The handler uses the lock, the condition and the list, which are declared after FDevice and so
  // destroyed before it. Stopping here ends the callbacks while those members still exist.
  ~TServerPeer() { FDevice.Stop(); }
  bool WaitReady() {
    WaitSecondsUntil([&] { return FDevice.IsReady(); }, kWaitMs);
    return FDevice.IsReady();
  }
  void Send(const std::string& To, const std::string& Cmd, const TJson& Heads) {
    TIMPacketRef pkt(new TIMPacket());
    pkt->SetCmd(Cmd);
    pkt->SetHeadsObject(Heads);
    FDevice.SendPacket(pkt.get(), To);
  }
  // Hands out each packet once, in arrival order; one that came before the call is returned at
  // once. A short WaitMs serves to check that nothing arrives.
  std::optional<TFrame> Next(int WaitMs = kWaitMs) {
    std::unique_lock lock(FLock);
    if (!FArrived.wait_for(lock, std::chrono::milliseconds(WaitMs), [&] { return FTaken < FAnswers.size(); }))
      return std::nullopt;
    return FAnswers[FTaken++];
  }

 private:
  TIMRouterDevice FDevice;
  std::mutex FLock;
  std::condition_variable FArrived;
  std::vector<TFrame> FAnswers;
  size_t FTaken = 0;
};

// Keys file, database and library are set up once for the suite, while the router and the three
// servers are built anew for each test. What a test changes in the system configuration therefore
// outlives it, unlike anything held in the servers.
class DomainServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SysLog().SetConsoleEcho(false);
    SetKeysFile(testenv::MakeTempDir("dms-keys") + "/keys.ini");
    SetServerEnvironment(false, -1);
    // FDb then stays null, and KELVRA_REQUIRE_DB at the top of SetUp deals with the single tests.
    if (!testenv::TestDatabase::Available()) return;
    FDb = new testenv::TestDatabase(false);
    FDb->LoadSeed();
    LoadDatabaseLibrary(*FDb, "dms-library");
  }
  static void TearDownTestSuite() {
    delete FDb;
    FDb = nullptr;
  }

  // Starts in order of dependence: the router first, since the others need the port it was given,
  // and the main server last, since it connects to both the router and the presence server.
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    FRouter = std::make_unique<TIMDomainRouter>();
    FRouter->SetBindIP("127.0.0.1");
    FRouter->SetBindPort(0);
    ASSERT_TRUE(FRouter->Run("MainRoter"));
    FLogin = std::make_unique<TImLoignServer>("127.0.0.1", FRouter->BindPort());
    // Picked beforehand because the main server has to be told this port; the router's own is read
    // back from BindPort after its start.
    FPresencePort = testenv::PickFreePort();
    FPresence = std::make_unique<TIMPresenceServer>();
    FPresence->SetBindIP("127.0.0.1");
    FPresence->SetBindPort(FPresencePort);
    FPresence->SetDomainHost("127.0.0.1");
    FPresence->SetDomainPort(FRouter->BindPort());
    ASSERT_TRUE(FPresence->Run("PresenceSvr"));
    FServer = StartServer("dms-one");
    // The login server connects to the router in the background. Without this wait a test's first
    // "LOGIN" could be forwarded before the router knows the name "SystemLoginServer".
    WaitSecondsUntil([&] { return FLogin->DeviceRouter()->IsReady(); }, kWaitMs);
    ASSERT_TRUE(FLogin->DeviceRouter()->IsReady());
  }

  // The reverse of the start, so each server stops while those it is connected to still run.
  // Servers a test has already reset are null here, which reset accepts.
  void TearDown() override {
    FServer.reset();
    FPresence.reset();
    FLogin.reset();
    FRouter.reset();
  }

  std::unique_ptr<TIMDoMainServer> StartServer(const std::string& Name) {
    auto s = std::make_unique<TIMDoMainServer>();
    s->SetBindIP("127.0.0.1");
    s->SetBindPort(0);
    s->SetDoMainRouter("127.0.0.1", FRouter->BindPort());
    s->SetPresenceServer("127.0.0.1", FPresencePort);
    // Each server gets a directory of its own, because the identity is kept in a file there and
    // two servers sharing one would load the same identity.
    s->SetIdentityDir(testenv::MakeTempDir(Name) + "/");
    EXPECT_TRUE(s->Run("DomainMainServer"));
    // The server has two links to the router: the agent, which files users and groups, and the
    // device, which carries the server's own packets. Tests need both, so neither alone ends the
    // wait.
    WaitSecondsUntil([&] { return s->RouterAgent().Active() && s->RouterDevice().IsReady(); }, kWaitMs);
    EXPECT_TRUE(s->RouterAgent().Active());
    EXPECT_TRUE(s->RouterDevice().IsReady());
    return s;
  }

  std::unique_ptr<TClient> Connect(TIMDoMainServer& S) {
    auto c = std::make_unique<TClient>(S.BoundPort());
    EXPECT_TRUE(c->Connected());
    // Taken off the stream here, so the next frame a test reads belongs to its own command, and
    // the challenge is known for LoginHeads.
    c->ReadGreeting();
    EXPECT_FALSE(c->Challenge().empty());
    return c;
  }
  std::unique_ptr<TClient> Connect() { return Connect(*FServer); }

  // "LOGIN" answered with "LOGINRSP" Error 0 and "EMP_OTCNTUPT".
  void Login(TClient& C, const TUser& U) {
    C.Send("LOGIN", LoginHeads(C, U));
    auto rsp = C.Next();
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(rsp);
    ASSERT_EQ(rsp->Cmd, "LOGINRSP") << rsp->Raw;
    EXPECT_EQ(AsInteger(rsp->Heads, "Error", -1), 0);
    EXPECT_EQ(AsInteger(rsp->Heads, "UserId", 0), U.Id);
    // The counts follow a good login unasked. Reading them here keeps them from being taken for
    // the answer to the next command.
    auto counts = C.Next();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->Cmd, "EMP_OTCNTUPT");
  }
  void Register(TClient& C, const TUser& U) {
    TJson h = EmptySuperObject();
    // "REG" takes the numeric ID as text, not the login name: users are filed and addressed by ID.
    h["UserName"] = std::to_string(U.Id);
    h["Version"] = "1.0";
    C.Send("REG", h);
    auto rsp = C.Next();
    ASSERT_TRUE(rsp);
    ASSERT_EQ(rsp->Cmd, "REGRSP") << rsp->Raw;
    EXPECT_EQ(AsInteger(rsp->Heads, "Error", -1), 0) << rsp->Raw;
  }
  std::unique_ptr<TClient> Registered(TIMDoMainServer& S, const TUser& U) {
    auto c = Connect(S);
    Login(*c, U);
    Register(*c, U);
    return c;
  }
  std::unique_ptr<TClient> Registered(const TUser& U) { return Registered(*FServer, U); }

  static void Message(TClient& C, const TJson& Heads, std::string_view Body) { C.Send("MSG", Heads, Body); }
  static TJson To(std::vector<std::string> Bodys, std::vector<std::string> Groups = {}) {
    TJson h = EmptySuperObject();
    h["Flag"] = 0;
    h["Bodys"] = StringsToSuperArray(Bodys);
    h["groups"] = StringsToSuperArray(Groups);
    return h;
  }
  // The next frame is the delivered "MSG" with exactly {"From": From} and Body.
  static void ExpectDelivery(TClient& C, int64_t From, std::string_view Body) {
    // Count updates can come in between at other times than right after the login, so they are
    // stepped over; any other frame counts as the delivery and must match.
    auto f = C.NextExcept({"EMP_OTCNTUPT"});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Cmd, "MSG") << f->Raw;
    // Comparing the whole text of the heads also catches an additional head, which a look at
    // "From" alone would miss.
    EXPECT_EQ(JsonToText(f->Heads), "{\"From\":\"" + std::to_string(From) + "\"}");
    EXPECT_EQ(f->Body, Body);
  }

  static bool LogHas(const std::string& Text) {
    // Lines still waiting in the logger have to reach the file before it is read. The search then
    // covers the whole file of the day.
    SysLog().Flush();
    return ReadStringFromFile(SysLog().TodayFileName()).find(Text) != std::string::npos;
  }
  // The login server replaced by a stand-in that records what reaches it.
  std::unique_ptr<TServerPeer> FakeLoginServer() {
    FLogin.reset();
    std::unique_ptr<TServerPeer> peer;
    // The router drops the old name with its connection; a newer one with the name is refused
    // until then, so try until the stand-in is in.
    for (int attempt = 0; attempt < 40; ++attempt) {
      peer = std::make_unique<TServerPeer>(FRouter->BindPort(), std::string(kLoginServerDeviceName));
      if (peer->WaitReady()) break;
    }
    // May be a peer that did not get ready in any attempt, so the caller checks WaitReady itself.
    return peer;
  }

  // Shared by all tests of the suite and owned by it; null when no database is available.
  static inline testenv::TestDatabase* FDb = nullptr;
  std::unique_ptr<TIMDomainRouter> FRouter;
  std::unique_ptr<TImLoignServer> FLogin;
  int FPresencePort = 0;
  std::unique_ptr<TIMPresenceServer> FPresence;
  std::unique_ptr<TIMDoMainServer> FServer;
};

TEST_F(DomainServerTest, GreetingBytes) {
  // An empty version means no "Ver" frame, which is why two frames are expected below and three
  // once a version is set.
  SysPubConfig().SetString("ClientVersion", "Version", "");
  TClient a(FServer->BoundPort()), b(FServer->BoundPort());
  auto ga = a.ReadGreeting();
  auto gb = b.ReadGreeting();
  ASSERT_EQ(ga.size(), 2u);
  ASSERT_EQ(gb.size(), 2u);
  EXPECT_EQ(ga[0].Cmd, "IMConfig");
  EXPECT_EQ(ga[0].Raw, gb[0].Raw);  // byte-identical, "GMTTIME" included
  EXPECT_TRUE(FindMember(ga[0].Heads, "GMTTIME"));
  EXPECT_TRUE(ga[0].Heads["RelayTcpPrt"].is_number_integer());
  EXPECT_TRUE(ga[0].Heads["FileSvrIPrt"].is_string());
  const std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  for (auto* c : {&a, &b}) {
    // 32 hex digits, 4 hyphens and 2 braces make 38.
    EXPECT_EQ(c->Challenge().size(), 38u);
    EXPECT_TRUE(std::regex_match(c->Challenge(), guid)) << c->Challenge();
  }
  EXPECT_NE(a.Challenge(), b.Challenge());
  EXPECT_EQ(AsText(ga[1].Heads, "ServerName"), FServer->ServerName());
  EXPECT_EQ(AsInteger(ga[1].Heads, "SVer", 0), 1);

  SysPubConfig().SetString("ClientVersion", "Version", "2.5.1");
  TClient c(FServer->BoundPort());
  auto gc = c.ReadGreeting();
  // Put back before the next ASSERT: a failing one leaves the test, and the version would then
  // appear in the greetings of later tests.
  SysPubConfig().SetString("ClientVersion", "Version", "");
  ASSERT_EQ(gc.size(), 3u);
  EXPECT_EQ(gc[0].Cmd, "Ver");
  EXPECT_EQ(AsText(gc[0].Heads, "Ver"), "2.5.1");
  // "IMConfig" only moves to second place; its bytes are those sent without a version.
  EXPECT_EQ(gc[1].Raw, ga[0].Raw);
}

TEST_F(DomainServerTest, IdentityFileIsKeptAcrossStarts) {
  std::string dir = testenv::MakeTempDir("dms-identity") + "/";
  // The directory is new, so this call has to make up an identity and store it; the next one must
  // find it there.
  std::string first = TIMDoMainServer::LoadServerIdentity(dir);
  EXPECT_EQ(first.size(), 38u);
  EXPECT_EQ(TIMDoMainServer::LoadServerIdentity(dir), first);
  // An existing file is read trimmed: the two spaces and the line end go and "{SAME}" remains. It
  // is taken as it is, GUID or not.
  WriteStringToFile(dir + "DoMainServer.ID", "  {SAME}\r\n");
  EXPECT_EQ(TIMDoMainServer::LoadServerIdentity(dir), "{SAME}");
}

TEST_F(DomainServerTest, GoodLoginAnswersUserIdInfoAndCounts) {
  auto c = Connect();
  // Written out instead of calling Login, since that helper consumes the answer without looking at
  // "UserInfo".
  c->Send("LOGIN", LoginHeads(*c, Alice()));
  auto rsp = c->Next();
  ASSERT_TRUE(rsp);
  ASSERT_EQ(rsp->Cmd, "LOGINRSP");
  EXPECT_EQ(AsInteger(rsp->Heads, "UserId", 0), seed::kAliceId);
  EXPECT_EQ(AsInteger(rsp->Heads, "Error", -1), 0);
  const TJson* info = FindMember(rsp->Heads, "UserInfo");
  ASSERT_TRUE(info && info->is_object());
  EXPECT_EQ(AsText(*info, "truename"), "Alice Archer");
  auto counts = c->Next();
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Cmd, "EMP_OTCNTUPT");
  EXPECT_TRUE(FindMember(counts->Heads, "online") && FindMember(counts->Heads, "total"));
}

// New clients are set up while the server's other callbacks run: logins from many threads at
// once, each on a fresh connection closed after its answer, are each answered in full.
TEST_F(DomainServerTest, LoginsOnFreshConnectionsFromManyThreadsAreEachAnswered) {
  constexpr int kThreads = 8;
  constexpr int kLoginsEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLoginsEach; ++i) {
        auto c = Connect();
        // Users alternate by thread and round: thread 0 begins with Alice, thread 1 with Bob, and
        // both change over in the next round. None of them sends "REG", so the same user on
        // several connections does not run into the duplicate rule. In all, 8 * 12 = 96 logins are
        // made.
        Login(*c, (t + i) % 2 == 0 ? Alice() : Bob());
      }
    });
  for (auto& th : threads) th.join();
  // After the rush, a plain login shows that the server still takes new connections.
  auto last = Connect();
  Login(*last, Alice());
}

// A closed connection leaves the connection table (once its entry is freed by the table's timer)
// and its routes whatever state it reached, and a server stopped with closes still on their way
// lets every connection go.
TEST_F(DomainServerTest, ClosedConnectionsLeaveTheTablesInEveryState) {
  // One connection for each state: greeted only, logged in, and registered. The count of 3 is
  // checked first, so that the later 0 means they were removed and not that they were never
  // entered.
  auto greeted = Connect();
  auto loggedIn = Connect();
  Login(*loggedIn, Bob());
  auto registered = Registered(Alice());
  WaitSecondsUntil([&] { return FServer->ConnectionCount() == 3; }, kWaitMs);
  ASSERT_EQ(FServer->ConnectionCount(), 3);
  greeted->Close();
  loggedIn->Close();
  registered->Close();
  // The table frees an entry some five seconds after its removal: room for a slow machine.
  WaitSecondsUntil([&] { return FServer->ConnectionCount() == 0; }, 2 * kWaitMs);
  EXPECT_EQ(FServer->ConnectionCount(), 0);
  EXPECT_FALSE(FServer->HasLocalBody(std::to_string(seed::kAliceId)));
  // Closes still on their way through the queues when the server stops.
  std::vector<std::unique_ptr<TClient>> late;
  late.push_back(Registered(Carol()));
  for (const TUser& u : {Alice(), Bob()}) {
    late.push_back(Connect());
    Login(*late.back(), u);
  }
  for (auto& c : late) c->Close();
  // This call is the check: it has to return although the three connections above, one registered
  // and two only logged in, were closed a moment ago.
  FServer.reset();
}

TEST_F(DomainServerTest, ClientProofAndRefusedLogin) {
  {
    SCOPED_TRACE("lower-case CCode closes with no bytes");
    auto c = Connect();
    TJson h = LoginHeads(*c, Alice());
    std::string code = AsText(h, "CCode");
    // Only the case changes, so a refusal shows that the proof is compared exactly. The cast is
    // needed because tolower is undefined for negative char values.
    for (auto& ch : code) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    h["CCode"] = code;
    c->Send("LOGIN", h);
    EXPECT_TRUE(c->WaitEof());
    // The connection must end without a "LOGINRSP", unlike the wrong password below, which is
    // answered first.
    EXPECT_EQ(c->Pending(), "");
  }
  {
    SCOPED_TRACE("missing CCode closes");
    auto c = Connect();
    TJson h = LoginHeads(*c, Alice());
    h.erase("CCode");
    c->Send("LOGIN", h);
    EXPECT_TRUE(c->WaitEof());
    EXPECT_EQ(c->Pending(), "");
  }
  {
    SCOPED_TRACE("LoginDevice 1 needs no CCode");
    auto c = Connect();
    TJson h = LoginHeads(*c, Alice());
    h.erase("CCode");
    h["LoginDevice"] = 1;
    c->Send("LOGIN", h);
    auto rsp = c->Next();
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->Cmd, "LOGINRSP");
    EXPECT_EQ(AsInteger(rsp->Heads, "Error", -1), 0);
  }
  {
    SCOPED_TRACE("wrong password: 1004, then closed after the answer");
    auto c = Connect();
    TJson h = LoginHeads(*c, Alice());
    h["Ticket"] = StringMd5("wrong" + c->Challenge());
    c->Send("LOGIN", h);
    auto rsp = c->Next();
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->Cmd, "LOGINRSP");
    // The whole heads are compared: a refusal names user 0 and carries no "UserInfo".
    EXPECT_EQ(JsonToText(rsp->Heads), "{\"UserId\":0,\"Error\":1004}");
    EXPECT_TRUE(c->WaitEof());
  }
}

TEST_F(DomainServerTest, ServerCommandsFromAClientChangeNothing) {
  auto c = Connect();
  TJson h = EmptySuperObject();
  // These heads imitate what the login server answers for a good login of Alice, with this
  // connection's own challenge as the session. If the command were taken from a client, the
  // connection would count as logged in.
  h["Result"] = seed::kAliceId;
  h["UserPassword"] = "";
  h["UserInfo"] = EmptySuperObject();
  SetSessionStrValue(h, "io", c->Challenge());
  c->Send("UserValidateResult", h);
  EXPECT_TRUE(c->Quiet());
  // Still a new connection: "HEAT" is not accepted before a login.
  c->Send("HEAT", EmptySuperObject());
  // "HEAT" serves as the probe: a logged-in connection gets "EMP_OTCNTUPT" for it, a new one is
  // closed.
  EXPECT_TRUE(c->WaitEof());
}

TEST_F(DomainServerTest, ReadLimitsBeforeAndAfterLogin) {
  {
    SCOPED_TRACE("before login a body of 524289 bytes closes");
    auto c = Connect();
    // No body follows: the announced length alone must close the connection. 524289 is 512 * 1024
    // + 1.
    c->SendRaw("HEAT 524289\r\n{}\r\n");
    EXPECT_TRUE(c->WaitEof());
  }
  {
    SCOPED_TRACE("after login a body of 3 MiB is read");
    auto c = Connect();
    Login(*c, Alice());
    // 3 MiB is six times 512 KiB, so the same kind of frame that closes a new connection is now
    // read to its end and answered.
    c->Send("HEAT", EmptySuperObject(), std::string(3 * 1024 * 1024, 'x'));
    auto rsp = c->Next();
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->Cmd, "EMP_OTCNTUPT");
  }
}

TEST_F(DomainServerTest, RegisterChecksTheLoggedInUser) {
  {
    SCOPED_TRACE("a foreign name closes");
    auto c = Connect();
    Login(*c, Alice());
    TJson h = EmptySuperObject();
    // Alice is logged in but asks for Bob's ID; the name in "REG" has to be that of the login.
    h["UserName"] = std::to_string(seed::kBobId);
    c->Send("REG", h);
    EXPECT_TRUE(c->WaitEof());
  }
  {
    SCOPED_TRACE("before login closes");
    auto c = Connect();
    TJson h = EmptySuperObject();
    h["UserName"] = std::to_string(seed::kAliceId);
    c->Send("REG", h);
    EXPECT_TRUE(c->WaitEof());
  }
  {
    SCOPED_TRACE("registered twice under the same name answers 0 and stays");
    auto c = Registered(Alice());
    // The name is taken, but by this very connection, so the answer is Error 0 and not the 1005
    // that a second connection gets.
    Register(*c, Alice());
    c->Send("HEAT", EmptySuperObject());
    auto f = c->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Cmd, "EMP_OTCNTUPT");
  }
}

TEST_F(DomainServerTest, StateRulesOfCommands) {
  auto c = Connect();
  Login(*c, Alice());
  // Logged in but not registered: a message has no sender yet and is dropped, the connection stays.
  Message(*c, To({std::to_string(seed::kBobId)}), "early");
  // Shows that the connection survived the dropped message: a closed one could not answer.
  c->Send("HEAT", EmptySuperObject());
  auto f = c->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Cmd, "EMP_OTCNTUPT");
  // Presence commands need a registration.
  TJson h = EmptySuperObject();
  h["bodys"] = EmptySuperArray();
  c->Send("States-Request", h);
  EXPECT_TRUE(c->WaitEof());

  auto d = Registered(Bob());
  Message(*d, To({std::to_string(seed::kAliceId)}), "");
  EXPECT_TRUE(d->WaitEof());  // a message without body closes
}

TEST_F(DomainServerTest, TwoClientsExchangeMessages) {
  auto a = Registered(Alice());
  auto b = Registered(Bob());
  Message(*a, To({std::to_string(seed::kBobId)}), "hello bob");
  ExpectDelivery(*b, seed::kAliceId, "hello bob");
  // The explicit length of 7 keeps the zero byte and the "ary" behind it; built from the literal
  // alone, the string would end after "bin". Bodies are counted, not ended by a zero.
  Message(*b, To({std::to_string(seed::kAliceId)}), std::string("bin\0ary", 7));
  ExpectDelivery(*a, seed::kBobId, std::string("bin\0ary", 7));
}

// The common one-to-one message is read from the heads' text, every other shape from the heads
// object: whichever way, the same message arrives, and a shape that names nobody local or that is
// not one-to-one takes the rules of the object.
TEST_F(DomainServerTest, OneToOneHeadsInEveryShapeDeliverTheSame) {
  auto a = Registered(Alice());
  auto b = Registered(Bob());
  const std::string bob = std::to_string(seed::kBobId);
  const std::vector<std::string> heads = {
      "{\"Flag\":0,\"Bodys\":[\"" + bob + "\"],\"groups\":[]}",
      "{\"Bodys\":[\"" + bob + "\"]}",
      "{ \"Bodys\" : [ \"" + bob + "\" ] , \"groups\" : [ ] , \"Flag\" : 0 }",
      "{\"Flag\":\"0\",\"Bodys\":[\"" + bob + "\"],\"groups\":[]}",
      "{\"Flag\":0,\"Bodys\":[" + bob + "],\"groups\":[]}",
      "{\"Flag\":0,\"Bodys\":[\"\\u003" + bob.substr(0, 1) + bob.substr(1) + "\"]}",
      "{\"Bodys\":[\"nobody\"],\"Bodys\":[\"" + bob + "\"],\"x\":{\"Bodys\":[\"nobody\"]}}",
      "{\"B\\u006fdys\":[\"" + bob + "\"]}",
      "{\"Flag\":0,\"Bodys\":[\"" + bob + "\"],\"groups\":\"\"}",
  };
  int n = 0;
  for (const std::string& h : heads) {
    std::string body = "shape " + std::to_string(n++);
    // Sent raw, since Send would write the JSON anew and lose the shape under test. The number in
    // the body tells which shape arrived.
    a->SendRaw("MSG " + std::to_string(body.size()) + "\r\n" + h + "\r\n" + body);
    ExpectDelivery(*b, seed::kAliceId, body);
  }
  // Not for Bob: a group he is not in, and a body named twice as a list of two.
  a->SendRaw("MSG 4\r\n{\"Bodys\":[],\"groups\":[\"nowhere\"]}\r\nnone");
  a->SendRaw("MSG 3\r\n{\"Bodys\":[\"" + bob + "\",\"" + bob + "\"]}\r\ntwo");
  // "none" was sent before "two", so reading "two" here shows that the group message did not reach
  // Bob. The quiet time after it shows that naming him twice gave a single copy.
  ExpectDelivery(*b, seed::kAliceId, "two");
  EXPECT_TRUE(b->Quiet(300));
}

TEST_F(DomainServerTest, MessagesAcrossTwoServersSharingARouter) {
  auto second = StartServer("dms-two");
  auto a = Registered(Alice());
  auto b = Registered(*second, Bob());
  // Bob is not connected to the first server, so the message can reach him only through the router
  // and the second server.
  Message(*a, To({std::to_string(seed::kBobId)}), "over the router");
  ExpectDelivery(*b, seed::kAliceId, "over the router");
  Message(*b, To({std::to_string(seed::kAliceId)}), "and back");
  ExpectDelivery(*a, seed::kBobId, "and back");
  // Clients go before their servers, and the second server before TearDown stops the router it is
  // connected to.
  b.reset();
  a.reset();
  second.reset();
}

TEST_F(DomainServerTest, GroupMessagesWithoutDuplicates) {
  auto second = StartServer("dms-group");
  auto a = Registered(Alice());
  auto b = Registered(Bob());
  auto c = Registered(*second, Carol());
  TJson join = EmptySuperObject();
  join["Add"] = TJson::array({"g1"});
  for (auto* cl : {a.get(), b.get(), c.get()}) cl->Send("GRP", join);
  // The groups are filed on the router once registered there; wait until a group message arrives.
  // Both servers file them on their own threads: wait for each.
  WaitSecondsUntil([&] {
    return second->RouterAgent().GroupNames() == TStringArray{"g1"} &&
           FServer->RouterAgent().GroupNames() == TStringArray{"g1"};
  }, kWaitMs);
  ASSERT_EQ(second->RouterAgent().GroupNames(), TStringArray{"g1"});
  ASSERT_EQ(FServer->RouterAgent().GroupNames(), TStringArray{"g1"});

  Message(*a, To({}, {"g1"}), "to the group");
  ExpectDelivery(*a, seed::kAliceId, "to the group");  // the sender is a member too
  ExpectDelivery(*b, seed::kAliceId, "to the group");
  ExpectDelivery(*c, seed::kAliceId, "to the group");

  // B is named and a member of the group: one copy; C gets it once through the group.
  Message(*a, To({std::to_string(seed::kBobId)}, {"g1"}), "both ways");
  ExpectDelivery(*b, seed::kAliceId, "both ways");
  ExpectDelivery(*c, seed::kAliceId, "both ways");
  // A second copy of "both ways" would be queued ahead of this message and be read in its place,
  // so no waiting for silence is needed.
  Message(*a, To({std::to_string(seed::kBobId)}), "sentinel");
  ExpectDelivery(*b, seed::kAliceId, "sentinel");

  // A client cannot join a server group.
  TJson reserved = EmptySuperObject();
  reserved["Add"] = TJson::array({std::string(kDomainMainServerGroup)});
  a->Send("GRP", reserved);
  TJson leave = EmptySuperObject();
  leave["DEL"] = TJson::array({"g1"});
  a->Send("GRP", leave);
  b->Send("GRP", leave);
  // The list becomes empty only when both local members have left "g1" and the reserved group was
  // not filed; a reserved name taken from Alice's request would remain here for the whole wait.
  WaitSecondsUntil([&] { return FServer->RouterAgent().GroupNames().empty(); }, kWaitMs);
  EXPECT_TRUE(FServer->RouterAgent().GroupNames().empty());
  c.reset();
  second.reset();
}

TEST_F(DomainServerTest, DuplicateLoginKillsTheOlderConnection) {
  auto older = Registered(Alice());
  auto newer = Connect();
  Login(*newer, Alice());
  TJson h = EmptySuperObject();
  h["UserName"] = std::to_string(seed::kAliceId);
  newer->Send("REG", h);
  auto rsp = newer->Next();
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->Cmd, "REGRSP");
  // 1005 means that the name is still held elsewhere. The newer connection stays open and may ask
  // again, while the older one gets "KILL" and is closed.
  EXPECT_EQ(AsInteger(rsp->Heads, "Error", 0), 1005);
  EXPECT_TRUE(FindMember(rsp->Heads, "Wait"));
  auto kill = older->NextExcept({"EMP_OTCNTUPT"});
  ASSERT_TRUE(kill);
  EXPECT_EQ(kill->Cmd, "KILL");
  EXPECT_TRUE(FindMember(kill->Heads, "IP"));
  EXPECT_TRUE(older->WaitEof());
  // Once the older one is gone the name can be registered again.
  WaitSecondsUntil([&] { return !FServer->HasLocalBody(std::to_string(seed::kAliceId)); }, kWaitMs);
  bool registered = false;
  // The local entry is gone, but a registration may still be refused for a moment. Twenty tries
  // with 250 ms between them allow about five seconds.
  for (int attempt = 0; attempt < 20 && !registered; ++attempt) {
    newer->Send("REG", h);
    auto again = newer->Next();
    ASSERT_TRUE(again);
    // The default of -1 makes an answer without "Error" count as not yet registered.
    registered = AsInteger(again->Heads, "Error", -1) == 0;
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(registered);
}

TEST_F(DomainServerTest, StatesRequestIsAnsweredWithExactlyTheKnownRecords) {
  auto a = Registered(Alice());
  TIMPresence p;
  p.StateStd = 1;
  p.Feeling = "ok";
  a->Send("PresenceRegister", EmptySuperObject(), IMPresenceToBytes(p));
  const std::string alice = std::to_string(seed::kAliceId);
  std::string record;
  WaitSecondsUntil(
      [&] {
        TSharedBuffer* b = FPresence->PresenceMap().Read_UsePresence(alice);
        if (!b) return false;
        // Copied while the reference from Read_UsePresence is held; after Release the buffer may
        // go away.
        record.assign(b->GetDataBuffer(), static_cast<size_t>(b->BufferLen()));
        b->Release();
        return true;
      },
      kWaitMs);
  ASSERT_FALSE(record.empty());

  auto b = Registered(Bob());
  TJson h = EmptySuperObject();
  h["bodys"] = TJson::array({alice, "no-such-user"});
  b->Send("States-Request", h);
  auto f = b->NextExcept({"EMP_OTCNTUPT"});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Cmd, "MSG") << f->Raw;
  TIMPacketRef answer(StringToIMPacket(f->Body));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->GetCmd(), "States-Response");
  ASSERT_TRUE(answer->CompressCheckWhenRead());
  // Byte for byte Alice's record as the presence server holds it: the unknown user asked for
  // beside her adds nothing.
  EXPECT_EQ(answer->GetContent()->AsString(), record);
  TIMPresence got;
  ASSERT_TRUE(BytesToIMPresence(answer->GetContent()->View(), got));
  // The test left Name empty, so the ID found here was filled in on the server side.
  EXPECT_EQ(got.Name, alice);
}

TEST_F(DomainServerTest, PresenceIsPublishedOnlineAndOffline) {
  auto listener = Registered(Bob());
  auto a = Registered(Alice());
  TJson list = EmptySuperObject();
  list["bodys"] = TJson::array({std::to_string(seed::kBobId)});
  // Says who is to be told about Alice. It goes out before her presence, so that the list is known
  // when the presence is published.
  a->Send("PublishListUpdate", list);
  TIMPresence p;
  p.Name = "someone-else";  // filed under the connection's own user anyway
  p.StateStd = 1;
  p.Feeling = "ok";
  a->Send("PresenceRegister", EmptySuperObject(), IMPresenceToBytes(p));

  auto online = listener->NextExcept({"EMP_OTCNTUPT"});
  ASSERT_TRUE(online);
  ASSERT_EQ(online->Cmd, "MSG");
  EXPECT_EQ(AsText(online->Heads, "From"), std::to_string(seed::kAliceId));
  TIMPacketRef pnf(StringToIMPacket(online->Body));
  ASSERT_TRUE(pnf);
  EXPECT_EQ(pnf->GetCmd(), "PNF");
  EXPECT_EQ(AsText(pnf->GetHeads(), "nm"), std::to_string(seed::kAliceId));
  // "ol" is absent from an online notice and true in an offline one, as checked further down.
  EXPECT_FALSE(FindMember(pnf->GetHeads(), "ol"));
  TIMPresence got;
  ASSERT_TRUE(BytesToIMPresence(pnf->GetContent()->View(), got));
  EXPECT_EQ(got.Name, std::to_string(seed::kAliceId));
  EXPECT_EQ(got.StateStd, 1);
  EXPECT_EQ(got.Feeling, "ok");

  // Alice sends no farewell. The server itself has to turn the closed connection into a "PNF" with
  // "ol" true and a StateStd of 0.
  a->Close();
  auto offline = listener->NextExcept({"EMP_OTCNTUPT"});
  ASSERT_TRUE(offline);
  ASSERT_EQ(offline->Cmd, "MSG");
  TIMPacketRef off(StringToIMPacket(offline->Body));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->GetCmd(), "PNF");
  EXPECT_EQ(AsBoolean(off->GetHeads(), "ol", false), true);
  ASSERT_TRUE(BytesToIMPresence(off->GetContent()->View(), got));
  EXPECT_EQ(got.StateStd, 0);
  WaitSecondsUntil([&] { return !FServer->HasLocalBody(std::to_string(seed::kAliceId)); }, kWaitMs);
  EXPECT_FALSE(FServer->HasLocalBody(std::to_string(seed::kAliceId)));
}

TEST_F(DomainServerTest, TicketsAreCheckedOnceAndOnlyWhileTheClientStays) {
  TServerPeer peer(FRouter->BindPort(), "SystemDataTestServer");
  ASSERT_TRUE(peer.WaitReady());
  auto c = Registered(Alice());
  // Sends one check for Alice's connection, which is named by its challenge, and returns the
  // answer. Sn is the number that may be used only once.
  auto check = [&](int64_t Sn) {
    TJson h = EmptySuperObject();
    h["UID"] = c->Challenge();
    h["Ticket"] = "";
    h["SN"] = Sn;
    TJson session = EmptySuperObject();
    session["IO"] = "x1";
    SetSession(h, &session);
    peer.Send(FServer->ServerName(), "TicketValidate", h);
    auto answer = peer.Next();
    EXPECT_TRUE(answer);
    // ASSERT cannot be used in a lambda that returns a value, so the failure is recorded by EXPECT
    // above and an empty optional stops the caller.
    if (!answer) return std::optional<TFrame>();
    EXPECT_EQ(answer->Cmd, "TicketValidateResult");
    EXPECT_EQ(AsText(*FindMember(answer->Heads, "Request-Session"), "IO"), "x1");
    return answer;
  };
  auto first = check(1);
  ASSERT_TRUE(first);
  // The default of 9 is neither 0 nor -1, so an answer without "result" fails either way.
  EXPECT_EQ(AsInteger(first->Heads, "result", 9), 0);
  EXPECT_EQ(AsText(first->Heads, "UserId"), std::to_string(seed::kAliceId));
  // The same number again, with the client still connected: the only reason left for -1 is that 1
  // has been used.
  auto replay = check(1);
  ASSERT_TRUE(replay);
  EXPECT_EQ(AsInteger(replay->Heads, "result", 9), -1);
  c->Close();
  WaitSecondsUntil([&] { return !FServer->HasLocalBody(std::to_string(seed::kAliceId)); }, kWaitMs);
  // A new number, so this refusal comes from the closed connection and not from a repeat.
  auto gone = check(2);
  ASSERT_TRUE(gone);
  EXPECT_EQ(AsInteger(gone->Heads, "result", 9), -1);
}

TEST_F(DomainServerTest, CountUpdatesOnlyFromServers) {
  TServerPeer server(FRouter->BindPort(), "SystemCountTestServer");
  // A name of digits only is how a user's ID looks on the router, as opposed to the server name
  // above.
  TServerPeer user(FRouter->BindPort(), "777");
  ASSERT_TRUE(server.WaitReady());
  ASSERT_TRUE(user.WaitReady());
  TJson h = EmptySuperObject();
  h["count"] = 4343;
  server.Send(FServer->ServerName(), "SystemEmployeeTotalCountUpdate", h);
  WaitSecondsUntil([&] { return FServer->SystemEmployeeTotalCount() == 4343; }, kWaitMs);
  ASSERT_EQ(FServer->SystemEmployeeTotalCount(), 4343);
  // The forged update comes after the genuine one: once it has been seen (and refused), the
  // genuine value must still stand.
  h["count"] = 4242;
  user.Send(FServer->ServerName(), "SystemEmployeeTotalCountUpdate", h);
  WaitSecondsUntil([&] { return LogHas("refused server command SystemEmployeeTotalCountUpdate from 777"); }, kWaitMs);
  EXPECT_TRUE(LogHas("refused server command SystemEmployeeTotalCountUpdate from 777"));
  EXPECT_EQ(FServer->SystemEmployeeTotalCount(), 4343);
  // The value is also read the way a client sees it, as "total" in the answer to "HEAT".
  auto c = Connect();
  Login(*c, Alice());
  c->Send("HEAT", EmptySuperObject());
  auto f = c->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "total", 0), 4343);
}

// "pw" goes to the login server as it came and is never logged; a second "LOGIN" while one is
// pending is not forwarded.
TEST_F(DomainServerTest, LoginCarriesPwAndOnlyOneIsPending) {
  auto login = FakeLoginServer();
  ASSERT_TRUE(login->WaitReady());
  auto c = Connect();
  TJson h = LoginHeads(*c, Alice());
  // The challenge makes the text unique to this run, so the search for it in the log cannot hit an
  // older line.
  const std::string pw = "5EC2E7A1D0C0FFEE-" + c->Challenge();
  h["pw"] = pw;
  c->Send("LOGIN", h);
  c->Send("LOGIN", h);
  c->Send("LOGIN", h);
  auto first = login->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Cmd, "UserValidate");
  EXPECT_EQ(AsText(first->Heads, "pw"), pw);
  EXPECT_EQ(AsText(first->Heads, "username"), "alice");
  // Watches for 3 * 300 = 900 ms. Both later "LOGIN" commands were sent before the first request
  // was read, so a forwarded one would show up in this time.
  EXPECT_FALSE(login->Next(kQuietMs * 3));  // the others are ignored
  EXPECT_TRUE(LogHas("LOGIN while another is pending ignored, io " + c->Challenge()));
  EXPECT_FALSE(LogHas(pw));
  // Without "pw" the request has none.
  auto d = Connect();
  d->Send("LOGIN", LoginHeads(*d, Bob()));
  auto second = login->Next();
  ASSERT_TRUE(second);
  EXPECT_FALSE(FindMember(second->Heads, "pw"));
}

// Logging in again takes down what the earlier login filed, and so does closing afterwards,
// whatever state the connection is in: no ghost body, presence or group is left.
TEST_F(DomainServerTest, LoggingInAgainTakesDownWhatTheConnectionFiled) {
  const std::string alice = std::to_string(seed::kAliceId);
  auto a = Registered(Alice());
  TJson join = EmptySuperObject();
  join["Add"] = TJson::array({"relogin-group"});
  a->Send("GRP", join);
  TIMPresence p;
  p.StateStd = 1;
  a->Send("PresenceRegister", EmptySuperObject(), IMPresenceToBytes(p));
  TDateTime t = 0;
  // The presence has to be filed before the second login; otherwise its absence afterwards would
  // prove nothing.
  WaitSecondsUntil([&] { return FPresence->PresenceMap().Read_GetTime(alice, t); }, kWaitMs);
  ASSERT_TRUE(FPresence->PresenceMap().Read_GetTime(alice, t));
  ASSERT_EQ(FServer->RouterAgent().GroupNames(), TStringArray{"relogin-group"});

  Login(*a, Alice());
  // True while anything of Alice is left: her local entry, her presence, a group, or her name
  // among the bodies filed on the router. Waiting for the opposite therefore needs all four to be
  // gone.
  auto filed = [&] {
    TStringArray bodies = FServer->RouterAgent().BodyNames();
    return FServer->HasLocalBody(alice) || FPresence->PresenceMap().Read_GetTime(alice, t) ||
           !FServer->RouterAgent().GroupNames().empty() ||
           std::find(bodies.begin(), bodies.end(), alice) != bodies.end();
  };
  WaitSecondsUntil([&] { return !filed(); }, kWaitMs);
  EXPECT_FALSE(filed());

  // Registered again, then closed in that state: taken down as well.
  Register(*a, Alice());
  a->Send("GRP", join);
  // Waits until body and group are filed again. Without this, filed could be false simply because
  // nothing had arrived yet.
  WaitSecondsUntil([&] { return FServer->HasLocalBody(alice) && !FServer->RouterAgent().GroupNames().empty(); },
                   kWaitMs);
  // The login takes the connection out of the registered state and the close follows at once, so
  // the clean-up may not depend on the state found at closing.
  Login(*a, Alice());
  a->Close();
  WaitSecondsUntil([&] { return !filed(); }, kWaitMs);
  EXPECT_FALSE(filed());
}

}  // namespace
