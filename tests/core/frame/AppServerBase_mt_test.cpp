// The server bases against a stand-in router on loopback: the ticket check (answers accepted once,
// only from the promulgator asked), refusal of server commands from user bodies, the standard
// ticket check of a direct client connection, and the listener's start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/core/FakeRouter.h"
#include "core/frame/IMAppServerBase.h"
#include "runtime/packet/IMServerPacketIO.h"
#include "tests/support/TestEnv.h"

using namespace fakerouter;

namespace {

// The router side addresses its frames to this name in FromRouter and Answer, so it must match the
// name the server is built with.
constexpr const char* kDeviceName = "TestAppServer";

// Each hook records what reached it, so a test can compare what got through with what was sent.
// The vectors are filled by callbacks while the test body reads them, so both sides take Lock.
class TestServer : public TIMAppServerBaseEx {
 public:
  TestServer(int routerPort, TSvrCompletionPortEngine* engine)
      : TIMAppServerBaseEx("127.0.0.1", routerPort, {"G-App"}, "TestApp", kDeviceName, engine) {}
  // Shut down here, while the overrides and vectors still exist. Once this destructor has
  // finished, a virtual call would no longer reach the hooks of this class.
  ~TestServer() override { ShutdownDevice(); }

  std::mutex Lock;
  std::vector<std::string> Packets;                      // "cmd|from"
  std::vector<std::string> PacketBodies;                 // "cmd|body" of the router packets
  std::vector<std::pair<TJson, int32_t>> Results;        // ticket answers taken
  std::vector<std::string> Bodies;                       // client packets read, "cmd|body"
  std::vector<std::string> Ids;                          // accepted connections
  // Set to false when the session names no real connection and the answer should only be recorded.
  bool UseStdResolve = true;

  // Works on a copy of the ids so that Lock is not held during Close, as the packet callbacks take
  // it too. Ids are not removed when a connection ends, so one may no longer be in the map; the
  // lookup then gives null and is skipped.
  void CloseAll() {
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> g(Lock);
      ids = Ids;
    }
    for (auto& id : ids)
      if (TSvrNetIoHandler* io = MapUseConnection(id)) {
        io->Close();
        io->Release();
      }
  }

 protected:
  // The record is made after the base class has returned, so a packet seen in Packets has already
  // been through the base handling. Flush relies on this.
  void OnPacket(TIMPacket* Pkt) override {
    TIMAppServerBaseEx::OnPacket(Pkt);
    std::lock_guard<std::mutex> g(Lock);
    Packets.push_back(Pkt->GetCmd() + "|" + Pkt->GetFrom());
    PacketBodies.push_back(Pkt->GetCmd() + "|" + (Pkt->HasContent() ? Pkt->GetContent()->AsString() : ""));
  }
  void OnTicketValidateResult(const TJson& Session, int32_t Result) override {
    {
      // The lock ends with this block. Resolving the ticket can set the connection reading its
      // body, and the body callback locks the same non-recursive mutex.
      std::lock_guard<std::mutex> g(Lock);
      Results.emplace_back(Session, Result);
    }
    if (UseStdResolve) StdTicketResultResolve(Session, Result);
  }
  // The order matters: callbacks are set before Open, and the connection is in the map before the
  // first read is asked for, so a ticket answer can find it by id.
  void OnSocketAccept(void*, int S, TNetSocketType, const std::string&) override {
    auto* io = new TIMServerPacketIO(EventEngine(), S, "TestApp");
    // Until the connection is validated, the heads only start a ticket check and the body stays
    // unread. Later packets go straight on to their body.
    io->SetOnIMPacketOnHeadsCheck([this, io](TIMPacket* p) {
      if (!io->IsValidated())
        StdIOTicketCheck(p);
      else
        io->ReadPacketContent();
    });
    // Asking for the next heads keeps the connection going after each packet.
    io->SetOnIMPacket([this](TIMServerPacketIO* s, TIMPacket* p) {
      {
        std::lock_guard<std::mutex> g(Lock);
        Bodies.push_back(p->GetCmd() + "|" + (p->HasContent() ? p->GetContent()->AsString() : ""));
      }
      s->ReadPacketCmdAndHeads();
    });
    // Leaving the map on close is what lets ConnectionCount fall to zero, which TearDown waits
    // for.
    io->SetOnClose([this](TSvrNetIoHandler* s) { MapRemoveConnection(s->Guid()); });
    if (!io->Open()) {
      io->Release();
      return;
    }
    MapAddConnection(io);
    {
      std::lock_guard<std::mutex> g(Lock);
      Ids.push_back(io->Guid());
    }
    // The creator's reference is the connection's own, dropped with its close.
    io->ReadPacketCmdAndHeads();
  }
};

class AppServerTest : public ::testing::Test {
 protected:
  // The key text is put in place before the server is built, and test bodies start only once the
  // router link is ready.
  void SetUp() override {
    UseRouterKeyText(testenv::MakeTempDir("appserver"), std::string(144, 'B'));
    FServer = std::make_unique<TestServer>(FRouter.Port(), &FEngine);
    ASSERT_TRUE(FRouter.WaitUntil([&] { return FServer->DeviceRouter()->IsReady(); }));
  }
  // Connections go first, then the server, and the engine last, because the server and its
  // connections run on it.
  void TearDown() override {
    FServer->CloseAll();
    FRouter.WaitUntil([&] { return FServer->ConnectionCount() == 0; });
    FServer.reset();
    FEngine.Close();
  }

  std::vector<TicketCheck> TicketChecks() { return fakerouter::TicketChecks(FRouter); }
  // The sender is whatever the test claims, so the same link can play a user body such as "1001"
  // or a server such as "DomainServerA".
  void FromRouter(const std::string& from, const std::string& frame) {
    FRouter.SendRouterMessage(0, TCMDRouterMessage{0, from, 0, {kDeviceName}, {}}, frame);
  }
  void Answer(const std::string& from, const TJson& session, int32_t result, const std::string& userId) {
    AnswerTicket(FRouter, kDeviceName, from, session, result, userId);
  }
  // Everything sent before the marker has been handled once the marker is seen.
  void Flush() {
    // The counter gives each marker its own sender, "Flush1", "Flush2" and so on, so an earlier
    // marker cannot satisfy a later wait.
    static int n = 0;
    std::string from = "Flush" + std::to_string(++n);
    FromRouter(from, TextFrame("Marker", EmptySuperObject()));
    ASSERT_TRUE(FRouter.WaitUntil([&] {
      std::lock_guard<std::mutex> g(FServer->Lock);
      for (auto& p : FServer->Packets)
        if (p == "Marker|" + from) return true;
      return false;
    }));
  }

  // Members are destroyed in reverse order, so the engine, declared first, outlives the router and
  // the server.
  TSvrCompletionPortEngine FEngine{1};
  FakeRouter FRouter;
  std::unique_ptr<TestServer> FServer;
};

TEST_F(AppServerTest, TicketAnswerTakenOnceAndOnlyFromThePromulgatorAsked) {
  FServer->UseStdResolve = false;
  ASSERT_TRUE(FServer->PacketTicketValidate("DomainServerA", "{TICKET}", "secret", 7, TJson{{"IO", "conn-1"}}));
  ASSERT_TRUE(FRouter.WaitUntil([&] { return TicketChecks().size() == 1; }));
  TicketCheck asked = TicketChecks()[0];
  EXPECT_EQ(asked.To, TStringArray{"DomainServerA"});
  EXPECT_EQ(AsText(asked.Heads, "UID"), "{TICKET}");
  EXPECT_EQ(AsText(asked.Heads, "Ticket"), "secret");
  EXPECT_EQ(AsInteger(asked.Heads, "SN"), 7);
  TJson session = asked.Heads["Request-Session"];
  EXPECT_EQ(AsText(session, "IO"), "conn-1");

  // Only the check id differs from the real session, so a refusal can rest on nothing else.
  TJson forged = session;
  forged["TicketCheckId"] = "{NOT-ASKED}";
  // Each answer carries a different user id, so the recorded one tells which was taken. The
  // refused answers come before the good one, which also shows that they do not use up the pending
  // check.
  Answer("DomainServerB", session, 0, "11");   // another server
  Answer("1001", session, 0, "12");            // a user body
  Answer("DomainServerA", forged, 0, "13");    // a check never asked
  Answer("DomainServerA", session, 0, "77");   // the one answer taken
  Answer("DomainServerA", session, 0, "78");   // a second answer to the same check
  // Refused answers leave no trace to wait for, so the marker is what proves they have been
  // handled.
  Flush();
  std::lock_guard<std::mutex> g(FServer->Lock);
  ASSERT_EQ(FServer->Results.size(), 1u);
  EXPECT_EQ(FServer->Results[0].second, 0);
  EXPECT_EQ(AsText(FServer->Results[0].first, "IO"), "conn-1");
  EXPECT_EQ(AsText(FServer->Results[0].first, "UserId"), "77");
  EXPECT_EQ(FServer->PendingTicketChecks(), 0u);
}

TEST_F(AppServerTest, PromulgatorMustBeAServer) {
  // An empty name, a bare number and a number with "@" are turned down at the call itself, and no
  // pending check is left behind.
  for (const char* p : {"", "1001", "1001@2"}) {
    EXPECT_FALSE(FServer->PacketTicketValidate(p, "{T}", "psw", 1, TJson{{"IO", "c"}})) << p;
  }
  EXPECT_EQ(FServer->PendingTicketChecks(), 0u);
}

TEST_F(AppServerTest, ServerCommandsFromUserBodiesAreRefused) {
  const std::vector<std::string> commands = {"UserValidate", "UserValidateResult", "TicketValidate",
                                             "TicketValidateResult", "SystemEmployeeTotalCountUpdate",
                                             "SystemEmployeeOnlineCountUpdate", "DomainPNF", "DomainPRSSvrHEAT",
                                             "DomainPSyncReq", "DomainPSync", "MsgSvrSend", "SystemCacheDataUpdate", "GetGlobalID"};
  // Each command is sent by two user bodies and one server, and only the server's copy is
  // expected: 39 frames give 13 records.
  for (const std::string& c : commands) {
    FromRouter("1001", TextFrame(c, EmptySuperObject()));
    FromRouter("1001@2", TextFrame(c, EmptySuperObject()));
    FromRouter("SystemLoginServer", TextFrame(c, EmptySuperObject()));
  }
  // An ordinary command from the same user body passes, so the refusals above depend on the
  // command as well as the sender.
  FromRouter("1001", TextFrame("OrdinaryRequest", EmptySuperObject()));
  Flush();
  std::vector<std::string> expected;
  for (const std::string& c : commands) expected.push_back(c + "|SystemLoginServer");
  expected.push_back("OrdinaryRequest|1001");
  std::lock_guard<std::mutex> g(FServer->Lock);
  std::vector<std::string> got(FServer->Packets.begin(), FServer->Packets.end() - 1);  // the marker last
  EXPECT_EQ(got, expected);
}

// A "ZIP" body from the router arrives inflated; one that does not inflate within the cap is
// dropped, and the server keeps serving.
TEST_F(AppServerTest, ZipBodiesFromTheRouterArriveInflatedOrNotAtAll) {
  const std::string plain(5000, 'p');
  const TJson zip = {{"Content-Encoding", "ZIP"}};
  FromRouter("1001", TextFrame("Zipped", zip, ZCompress(plain)));
  FromRouter("1001", TextFrame("Corrupt", zip, "this is not zlib"));
  // Valid zlib data whose inflated size is one byte over the cap, so the size alone rules it out.
  FromRouter("1001", TextFrame("Bomb", zip, ZCompress(std::string(GetMaxInflateSize() + 1, 'b'), 9)));
  FromRouter("1001", TextFrame("Plain", EmptySuperObject(), "as it is"));
  Flush();
  std::lock_guard<std::mutex> g(FServer->Lock);
  std::vector<std::string> got(FServer->PacketBodies.begin(), FServer->PacketBodies.end() - 1);  // the marker last
  EXPECT_EQ(got, (std::vector<std::string>{"Zipped|" + plain, "Plain|as it is"}));
}

int ConnectTo(int port) { return testenv::ConnectLoopback(port); }

// Blocks until the server closes the connection (true) or the wait runs out.
bool PeerClosed(int s) {
  // Limits each recv to 20 seconds; a timeout gives a negative result with another errno, so the
  // answer is false.
  timeval tv{20, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  for (;;) {
    ssize_t n = ::recv(s, &c, 1, 0);
    if (n == 0) return true;
    // A reset counts as closed, since TCP may send one instead of an orderly end when the server
    // closes with client data still unread.
    if (n < 0) return errno == ECONNRESET;
  }
}

// A client's first packet waits for its ticket check: a valid answer lets its body be read and
// records the ticket owner on the connection; an invalid one closes the connection.
TEST_F(AppServerTest, ClientConnectionTicketCheck) {
  ASSERT_TRUE(FServer->Run("127.0.0.1", 0, "TestApp"));
  for (int32_t result : {0, -1}) {
    SCOPED_TRACE(result);
    // The list of checks keeps growing over both rounds, so the old size is the index of this
    // round's check: 0, then 1.
    size_t before = TicketChecks().size();
    int s = ConnectTo(FServer->BoundPort());
    ASSERT_GE(s, 0);
    TJson heads = {{"Ticket_Promulgator", "DomainServerA"}, {"Ticket_ID", "{T}"}, {"Ticket_Psw", "pw"}, {"Ticket_SN", 3}};
    std::string frame = TextFrame("Data", heads, "hello");
    ASSERT_EQ(::send(s, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    ASSERT_TRUE(FRouter.WaitUntil([&] { return TicketChecks().size() == before + 1; }));
    TJson session = TicketChecks()[before].Heads["Request-Session"];
    std::string ioId = AsText(session, "IO");
    Answer("DomainServerA", session, result, "77");
    if (result == 0) {
      ASSERT_TRUE(FRouter.WaitUntil([&] {
        std::lock_guard<std::mutex> g(FServer->Lock);
        return !FServer->Bodies.empty();
      }));
      {
        std::lock_guard<std::mutex> g(FServer->Lock);
        EXPECT_EQ(FServer->Bodies[0], "Data|hello");
      }
      // The id in the session is the one the connection is mapped under. The lookup takes a
      // reference, which the Release below gives back.
      TSvrNetIoHandler* io = FServer->MapUseConnection(ioId);
      ASSERT_NE(io, nullptr);
      EXPECT_TRUE(io->IsValidated());
      EXPECT_EQ(io->timeout(), TIMAppServerBaseEx::kValidatedTimeOutMs);
      EXPECT_EQ(TIMAppServerBaseEx::TicketUserOf(io), "77");
      EXPECT_TRUE(TIMAppServerBaseEx::IsActingUserAllowed(io, "77"));
      EXPECT_FALSE(TIMAppServerBaseEx::IsActingUserAllowed(io, "78"));
      io->Release();
    } else {
      EXPECT_TRUE(PeerClosed(s));
    }
    ::close(s);
  }
}

// A connection that never gets through its ticket check is closed.
TEST_F(AppServerTest, UncheckedConnectionIsClosed) {
  ASSERT_TRUE(FServer->Run("127.0.0.1", 0, "TestApp"));
  int s = ConnectTo(FServer->BoundPort());
  ASSERT_GE(s, 0);
  // Nothing is sent, so the server must close the connection by itself within the 20 seconds
  // PeerClosed waits.
  EXPECT_TRUE(PeerClosed(s));
  ::close(s);
}

TEST_F(AppServerTest, RunAnswersFalseWhenThePortIsTaken) {
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname then reads it back in network byte order,
  // hence ntohs below.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_FALSE(FServer->Run("127.0.0.1", ntohs(a.sin_port), "TestApp"));
  // A failed start does not stop the same server from starting on another port.
  EXPECT_TRUE(FServer->Run("", 0, "TestApp"));
  ::close(taken);
}

TEST(AppServerNoRouter, RouterPortZeroMeansNoDevice) {
  TSvrCompletionPortEngine engine{1};
  {
    // The inner scope destroys the server before its engine is closed, the same order as in
    // TearDown.
    TIMAppServerBaseEx server("127.0.0.1", 0, {}, "NoRouter", "", &engine);
    EXPECT_EQ(server.DeviceRouter(), nullptr);
    // The promulgator is one accepted elsewhere, so the false comes from having no router to ask
    // through.
    EXPECT_FALSE(server.PacketTicketValidate("DomainServerA", "{T}", "p", 1, EmptySuperObject()));
  }
  engine.Close();
}

}  // namespace
