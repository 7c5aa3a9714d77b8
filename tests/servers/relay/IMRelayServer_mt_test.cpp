// The relay server in-process on loopback: pairing through the server proof and through a ticket
// checked by a stand-in router, relaying both ways with flow control, closing, refused command
// lines, the idle limit of unproven connections, and the UDP forward and echo service.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "servers/relay/IMRelayServer.h"
#include "tests/core/FakeRouter.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TextClient.h"
#include "tests/support/UdpPeer.h"

using namespace fakerouter;
using testenv::TTextClient;
using testenv::TUdpPeer;

namespace {

// Upper bound for the blocking reads and polled waits below; a passing test normally returns long
// before it, so only a failure costs the full time.
constexpr int kWaitMs = 20000;
// Written into the key file by SetUp and appended to the challenge when a login code is computed;
// relay and test must use the same text or no proof succeeds.
const std::string kProof = "11111111-2222-3333-4444-55555555555566666666-7777-8888-9999-AAAAAAAAAAAA";

// The line end completes a command, so anything appended after the result of this function is
// payload and not part of the command.
std::string Line(const TJson& Command) { return JsonToText(Command) + "\r\n"; }

// A fixed seed gives the same bytes on every run, and giving each stream its own seed makes
// swapped or mixed streams show up as a mismatch. The cast keeps the low 8 bits of each generated
// number, so zero bytes and line ends occur in the data too.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Each test gets its own engine, router and relay. The helpers return values, so they check with
// EXPECT, because ASSERT works only in functions returning void; a failed handshake is recorded
// and the test goes on.
class RelayServerTest : public ::testing::Test {
 protected:
  // The proof text goes into the key file before the relay is constructed, so it is in place
  // whenever the relay first reads it. If an ASSERT fails here, the test body is skipped but
  // TearDown still runs.
  void SetUp() override {
    const std::string dir = testenv::MakeTempDir("relay");
    UseRouterKeyText(dir, std::string(144, 'B'));
    TPubConfiger keys(dir + "/keys.ini");
    keys.SetPrivateFile(true);
    keys.SetString("Keys", "RelayProofText", kProof);
    FServer = std::make_unique<TRelayServer>("127.0.0.1", FRouter.Port(), &FEngine);
    // Ticket checks travel over this router link, so it has to be up before a client can send a
    // bind command.
    ASSERT_TRUE(FRouter.WaitUntil([&] { return FServer->DeviceRouter()->IsReady(); }));
    // Port 0 lets the system pick free ports, so test runs do not collide; the tests read them
    // back with BoundPort and UdpPort.
    ASSERT_TRUE(FServer->Run("127.0.0.1", 0, 0, "RelayServer"));
  }
  // The relay was given a pointer to the engine, so it is destroyed before the engine is closed.
  // Resetting the key file setting keeps this test's directory from leaking into the next test.
  void TearDown() override {
    FServer.reset();
    FEngine.Close();
    SetKeysFile("");
  }

  // Each call opens a separate connection, and only after Run is the port known.
  std::unique_ptr<TTextClient> Client() { return std::make_unique<TTextClient>(FServer->BoundPort(), kWaitMs); }

  // Waits for a partner after the server proof; the id the partner must name.
  static std::string ServerBind(TTextClient& C) {
    C.SendRaw(Line({{"cmd", "serverbind"}}));
    std::string challenge = C.NextLine(kWaitMs).value_or("");
    EXPECT_FALSE(challenge.empty());
    // The login code is the MD5 text of the challenge followed directly by the proof text, so the
    // proof itself never crosses the connection.
    C.SendRaw(Line({{"cmd", "serverbindlogin"}, {"logincode", StringMd5(challenge + kProof)}}));
    // The relay repeats the challenge once the code is accepted. From then on the connection is
    // waiting, and the same string serves as the ticket of a connect command.
    EXPECT_EQ(C.NextLine(kWaitMs), challenge);
    return challenge;
  }
  // Connects C to the waiting connection Id; true once the pairing byte came.
  static bool Connect(TTextClient& C, const std::string& Id) {
    C.SendRaw(Line({{"cmd", "connect"}, {"ticket", Id}}));
    // The one-byte string is built by length, because a "\0" literal converted to std::string
    // would be empty and could never equal the pairing byte.
    return C.ReadBytes(1, kWaitMs) == std::string(1, '\0');
  }
  // A waiting and a connecting client, paired.
  std::pair<std::unique_ptr<TTextClient>, std::unique_ptr<TTextClient>> Pair() {
    auto w = Client();
    auto c = Client();
    // The waiting side must finish its proof first: a connect naming an id that is not yet waiting
    // is refused.
    std::string id = ServerBind(*w);
    EXPECT_TRUE(Connect(*c, id));
    return {std::move(w), std::move(c)};
  }
  // The ticket checks the relay has sent through the router so far.
  std::vector<TJson> TicketChecks() {
    // Parses the recorded router frames afresh on each call, so a test can note the size
    // beforehand and wait for it to grow by one.
    std::vector<TJson> out;
    for (const Frame& f : FRouter.FramesOf(0, kRouterCmdMessage)) {
      TIMPacketRef p(StringToIMPacket(f.Content));
      if (p && p->GetCmd() == "TicketValidate") out.push_back(p->GetHeads());
    }
    return out;
  }
  // Plays the router's side of a ticket check. The session object goes back exactly as it came in
  // the request, and the answer is addressed to the relay's own device name. Result 0 accepts the
  // ticket; the tests use -1 for a refusal.
  void AnswerTicket(const TJson& Session, int32_t Result) {
    TIMPacketRef p(new TIMPacket());
    p->SetCmd("TicketValidateResult");
    p->SetHeadsObject({{"Request-Session", Session}, {"result", Result}, {"UserId", "77"}});
    FRouter.SendRouterMessage(0, TCMDRouterMessage{0, "DomainServerA", 0, {FServer->DeviceRouter()->DeviceName()}, {}},
                              p->PacketToString());
  }
  // Polls, because the relay notices a closed connection on its own time and a single read of the
  // count could come too early.
  bool WaitTableEmpty() {
    return FRouter.WaitUntil([&] { return FServer->ConnectionCount() == 0; });
  }

  // Declared before the relay, which is last, so that automatic destruction would also remove the
  // relay ahead of the router and engine it uses.
  TSvrCompletionPortEngine FEngine{1};
  FakeRouter FRouter;
  std::unique_ptr<TRelayServer> FServer;
};

// Both directions run at once with several megabytes each, more than one read or write can carry,
// so partial transfers and paused reading have to work without losing or reordering bytes.
TEST_F(RelayServerTest, PairedClientsRelayLargeDataBothWaysIntactAndInOrder) {
  auto [w, c] = Pair();
  const std::string toC = RandomBytes(3 * 1024 * 1024 + 123, 1);
  const std::string toW = RandomBytes(2 * 1024 * 1024 + 77, 2);
  // Each sender has its own thread because a send can block once the buffers on the way are full.
  // Sending both streams before reading on one thread could leave both sides stuck.
  std::thread sendW([&] { w->SendRaw(toC); });
  std::thread sendC([&] { c->SendRaw(toW); });
  // The waiting side gets no pairing byte: the first bytes it reads are its partner's.
  EXPECT_TRUE(c->ReadBytes(toC.size(), kWaitMs) == toC);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random data.
  EXPECT_TRUE(w->ReadBytes(toW.size(), kWaitMs) == toW);
  sendW.join();
  sendC.join();
  // With both streams read to their full length, silence shows that nothing was duplicated or
  // added at the end.
  EXPECT_TRUE(w->Quiet(200));
  EXPECT_TRUE(c->Quiet(200));
}

TEST_F(RelayServerTest, BytesSentBeforePairingAreRelayedAfterIt) {
  auto w = Client();
  auto c = Client();
  // Each side's early bytes come with its last command line.
  w->SendRaw(Line({{"cmd", "serverbind"}}));
  std::string id = w->NextLine(kWaitMs).value_or("");
  // Sent as one piece, so the relay can receive payload in the same read as the command. It has to
  // keep whatever follows the line end until a partner arrives.
  w->SendRaw(Line({{"cmd", "serverbindlogin"}, {"logincode", StringMd5(id + kProof)}}) + "early from the waiting side");
  ASSERT_EQ(w->NextLine(kWaitMs), id);
  c->SendRaw(Line({{"cmd", "connect"}, {"ticket", id}}) + "early from the connecting side");
  // The pairing byte must come ahead of the 27 early bytes, or the connecting side would take
  // payload for it.
  EXPECT_EQ(c->ReadBytes(1 + 27, kWaitMs), std::string(1, '\0') + "early from the waiting side");
  EXPECT_EQ(w->ReadBytes(30, kWaitMs), "early from the connecting side");
}

TEST_F(RelayServerTest, ClosingEitherSideClosesTheOther) {
  for (bool closeWaiting : {true, false}) {
    SCOPED_TRACE(closeWaiting);
    // A fresh pair for each round, since the close of the previous round ended both of its
    // connections.
    auto [w, c] = Pair();
    // Proves that the pair is relaying before one side closes, so the end of stream seen below
    // comes from the close and not from a failed pairing.
    c->SendRaw("ping");
    ASSERT_EQ(w->ReadBytes(4, kWaitMs), "ping");
    (closeWaiting ? w : c)->Close();
    EXPECT_TRUE((closeWaiting ? c : w)->WaitEof());
    // The table must empty although the other client never closed its own end: the relay drops
    // both connections of a pair together.
    EXPECT_TRUE(WaitTableEmpty());
  }
}

// A stream that ends right after its last bytes still delivers all of them before the close.
TEST_F(RelayServerTest, EveryByteSentBeforeACloseIsDelivered) {
  auto [w, c] = Pair();
  // Nothing is read until the sender has closed, so bytes still held on the way have to be
  // delivered before the close is passed on.
  const std::string last = RandomBytes(4 * 1024 * 1024 + 9, 3);
  c->SendRaw(last);
  c->Close();
  EXPECT_TRUE(w->ReadBytes(last.size(), kWaitMs) == last);
  EXPECT_TRUE(w->WaitEof());
}

// A client that leaves while it waits for its partner leaves the table at once.
TEST_F(RelayServerTest, WaitingClientThatLeavesIsDropped) {
  auto w = Client();
  const std::string id = ServerBind(*w);
  // Bytes held for a partner that never came must not keep the connection in the table.
  w->SendRaw("some early bytes");
  w->Close();
  EXPECT_TRUE(WaitTableEmpty());
  auto c = Client();
  // The id was valid a moment ago, but with its connection gone a connect naming it is refused
  // like an unknown one.
  c->SendRaw(Line({{"cmd", "connect"}, {"ticket", id}}));
  EXPECT_TRUE(c->WaitEof());
}

// Malformed, unknown, out-of-order and repeated commands, wrong proofs and connects to nothing
// close the connection without a word.
TEST_F(RelayServerTest, RefusedCommandLinesClose) {
  const std::string serverbind = Line({{"cmd", "serverbind"}});
  // An empty byte string marks the one case that cannot be written in advance, because its login
  // code depends on the challenge the relay sends.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "hello\r\n"},
      {"not an object", "[\"serverbind\"]\r\n"},
      {"unknown command", Line({{"cmd", "listen"}})},
      {"login before challenge", Line({{"cmd", "serverbindlogin"}, {"logincode", "X"}})},
      {"serverbind twice", serverbind + serverbind},
      {"wrong login code", serverbind + Line({{"cmd", "serverbindlogin"}, {"logincode", StringMd5("x" + kProof)}})},
      {"lower-case login code", ""},  // filled in below: it needs the challenge
      {"connect to nobody", Line({{"cmd", "connect"}, {"ticket", GetGUIDStr()}})},
      {"connect without ticket", Line({{"cmd", "connect"}})},
      {"bind without promulgator", Line({{"cmd", "bind"}, {"Ticket_ID", "{T}"}, {"Ticket_Psw", "p"}, {"Ticket_SN", 1}})},
      {"line too long", std::string(1100, 'x') + "\r\n"},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    auto c = Client();
    if (bytes.empty()) {
      c->SendRaw(serverbind);
      std::string challenge = c->NextLine(kWaitMs).value_or("");
      std::string code = StringMd5(challenge + kProof);
      // The code is right except for its letter case, so this shows that the relay compares it
      // exactly.
      for (char& ch : code) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      c->SendRaw(Line({{"cmd", "serverbindlogin"}, {"logincode", code}}));
    } else {
      c->SendRaw(bytes);
    }
    EXPECT_TRUE(c->WaitEof());
  }
  // The relay must also have forgotten every refused connection, not merely closed its socket.
  EXPECT_TRUE(WaitTableEmpty());
}

// Only a waiting connection can be named: one still in its handshake, or one already paired,
// refuses the connecting side and is left as it was.
TEST_F(RelayServerTest, ConnectToAConnectionNotWaitingClosesOnlyTheConnectingSide) {
  auto half = Client();
  half->SendRaw(Line({{"cmd", "serverbind"}}));
  // The challenge is already the connection's id, so the connect below names an existing
  // connection that has not proven itself yet.
  std::string halfId = half->NextLine(kWaitMs).value_or("");
  auto refused = Client();
  refused->SendRaw(Line({{"cmd", "connect"}, {"ticket", halfId}}));
  EXPECT_TRUE(refused->WaitEof());
  // The half-proven connection still finishes its handshake.
  half->SendRaw(Line({{"cmd", "serverbindlogin"}, {"logincode", StringMd5(halfId + kProof)}}));
  EXPECT_EQ(half->NextLine(kWaitMs), halfId);

  auto c = Client();
  ASSERT_TRUE(Connect(*c, halfId));
  auto second = Client();
  second->SendRaw(Line({{"cmd", "connect"}, {"ticket", halfId}}));
  EXPECT_TRUE(second->WaitEof());
  // No pairing byte may precede the close, or the refused client would believe it was connected.
  EXPECT_EQ(second->Pending(), "");
  // Traffic both ways shows that the refused second connect neither replaced nor disturbed the
  // existing partner.
  c->SendRaw("still paired");
  EXPECT_EQ(half->ReadBytes(12, kWaitMs), "still paired");
  half->SendRaw("yes");
  EXPECT_EQ(c->ReadBytes(3, kWaitMs), "yes");
}

TEST_F(RelayServerTest, TicketBindWaitsOnlyForAValidTicket) {
  for (int32_t result : {0, -1}) {
    SCOPED_TRACE(result);
    // Checks from the first round stay recorded, so the count before this bind is also the index
    // of the check it causes.
    const size_t before = TicketChecks().size();
    auto w = Client();
    w->SendRaw(Line({{"cmd", "bind"},
                     {"Ticket_Promulgator", "DomainServerA"},
                     {"Ticket_ID", "{TICKET}"},
                     {"Ticket_Psw", "secret"},
                     {"Ticket_SN", 5}}));
    ASSERT_TRUE(FRouter.WaitUntil([&] { return TicketChecks().size() == before + 1; }));
    const TJson asked = TicketChecks()[before];
    EXPECT_EQ(AsText(asked, "UID"), "{TICKET}");
    EXPECT_EQ(AsText(asked, "Ticket"), "secret");
    EXPECT_EQ(AsInteger(asked, "SN"), 5);
    const TJson session = asked["Request-Session"];
    EXPECT_TRUE(w->Quiet(200));  // nothing before the answer
    AnswerTicket(session, result);
    if (result != 0) {
      EXPECT_TRUE(w->WaitEof());
      continue;
    }
    // The session's IO field holds the connection id, which the relay sends as a line only after
    // the ticket is accepted. As with the server proof, the partner names this id to connect.
    const std::string id = AsText(session, "IO");
    EXPECT_EQ(w->NextLine(kWaitMs), id);
    auto c = Client();
    ASSERT_TRUE(Connect(*c, id));
    w->SendRaw("over the ticket");
    EXPECT_EQ(c->ReadBytes(15, kWaitMs), "over the ticket");
  }
}

// An unproven connection is closed after its limit, silent or trickling its command line; a
// waiting one (proven) is not.
TEST_F(RelayServerTest, UnprovenConnectionIsClosedSilentOrNot) {
  // Proven before the other two connect, so it is the oldest of the three and would be closed
  // first if the limit applied to it.
  auto waiting = Client();
  ServerBind(*waiting);
  auto silent = Client();
  auto trickling = Client();
  std::atomic<bool> closed{false};
  std::thread trickle([&] {
    // More than 600 characters at one every 200 ms take over two minutes, so the line stays
    // incomplete while bytes keep arriving. If each byte restarted the limit, this connection
    // would outlive the wait below.
    const std::string line = Line({{"cmd", "connect"}, {"ticket", std::string(600, 'x')}});
    for (size_t i = 0; i < line.size() && !closed.load(); ++i) {
      trickling->SendRaw(line.substr(i, 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  EXPECT_TRUE(silent->Quiet(1000));
  EXPECT_TRUE(silent->WaitEof(3 * TRelayServer::kUnprovenTimeOutMs));
  EXPECT_TRUE(trickling->WaitEof(3 * TRelayServer::kUnprovenTimeOutMs));
  // Ends the trickle early; the thread uses the client and must be joined before either goes out
  // of scope.
  closed.store(true);
  trickle.join();
  EXPECT_TRUE(waiting->Quiet(200));
}

// ---- UDP ----

using testenv::RelayForwardDatagram;

// Byte 0 is the type, bytes 1 to 37 are a pattern that must come back unchanged, and the last ten
// stay zero because the relay overwrites them with the sender's address fields.
std::string Echo48() {
  std::string d(48, '\0');
  d[0] = 1;
  for (size_t i = 1; i < 38; ++i) d[i] = static_cast<char>('a' + i % 26);
  return d;
}

std::string SenderFields(const std::string& Ip, int Port) {
  in_addr a{};
  inet_pton(AF_INET, Ip.c_str(), &a);
  std::string f(reinterpret_cast<const char*>(&a.s_addr), 4);
  // The last address byte decides the fill: FF from 0x80 up, otherwise zero. The unsigned cast
  // matters, since a signed char is never 0x80 or more.
  f += std::string(4, static_cast<unsigned char>(f[3]) >= 0x80 ? '\xFF' : '\0');
  f.push_back(static_cast<char>(Port & 0xFF));
  f.push_back(static_cast<char>((Port >> 8) & 0xFF));
  return f;
}

TEST_F(RelayServerTest, UdpForwardRewritesTheAddressFields) {
  TUdpPeer sink;
  // The last bytes 1 and 200 lie on either side of 0x80, so both fill values are exercised.
  for (const char* from : {"127.0.0.1", "127.0.0.200"}) {
    SCOPED_TRACE(from);
    TUdpPeer sender(from);
    ASSERT_TRUE(sender.Bound());
    const std::string sent = RelayForwardDatagram("127.0.0.1", sink.Port(), std::string(8, 'p'));  // 22 bytes
    sender.SendTo("127.0.0.1", FServer->UdpPort(), sent);
    auto got = sink.Receive(kWaitMs);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->FromPort, FServer->UdpPort());
    ASSERT_EQ(got->Bytes.size(), sent.size());
    EXPECT_EQ(got->Bytes.substr(0, 4), sent.substr(0, 4));
    // Bytes 4 to 13 name the destination on the way in and the sender on the way out, which tells
    // the receiver where the datagram came from.
    EXPECT_EQ(got->Bytes.substr(4, 10), SenderFields(from, sender.Port()));
    EXPECT_EQ(got->Bytes.substr(14), sent.substr(14));
  }
}

TEST_F(RelayServerTest, UdpEchoAnswersOnly48ByteDatagrams) {
  TUdpPeer client("127.0.0.3");
  const std::string echo = Echo48();
  client.SendTo("127.0.0.1", FServer->UdpPort(), echo);
  auto got = client.Receive(kWaitMs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Bytes.substr(0, 38), echo.substr(0, 38));
  EXPECT_EQ(got->Bytes.substr(38), SenderFields("127.0.0.3", client.Port()));

  TUdpPeer sink;
  const uint64_t ignored = FServer->UdpCounts().Ignored;
  // In order: an echo one byte short, an echo one byte long, a forward of 21 bytes, a forward with
  // command 2, and a single byte.
  for (const std::string& d : {echo.substr(0, 47), echo + "x", RelayForwardDatagram("127.0.0.1", sink.Port(), "1234567").substr(0, 21),
                               RelayForwardDatagram("127.0.0.1", sink.Port(), "12345678", 2), std::string("\x02", 1)}) {
    client.SendTo("127.0.0.1", FServer->UdpPort(), d);
  }
  // The counter shows that all five datagrams were handled, so the silence checked next means they
  // got no answer and not that the answer is late.
  EXPECT_TRUE(FRouter.WaitUntil([&] { return FServer->UdpCounts().Ignored == ignored + 5; }));
  EXPECT_FALSE(client.Receive(200));
  EXPECT_FALSE(sink.Receive(0));
}

// No datagram goes to the relay itself, to a refused address or to port 0; the relay keeps answering.
TEST_F(RelayServerTest, UdpForwardToItselfOrARefusedAddressIsNotSent) {
  TUdpPeer client;
  TUdpPeer sink;
  const int own = FServer->UdpPort();
  const TRelayServer::TUdpCounts before = FServer->UdpCounts();
  // The relay's own port on two loopback addresses, then an unspecified, a multicast and a
  // broadcast address, and last port 0. The payload makes each datagram long enough to be a
  // forward, so it is the target that gets it refused.
  const std::vector<std::pair<std::string, int>> targets = {
      {"127.0.0.1", own}, {"127.0.0.2", own}, {"0.0.0.0", sink.Port()}, {"224.0.0.1", sink.Port()},
      {"255.255.255.255", sink.Port()}, {"127.0.0.1", 0}};
  for (const auto& [ip, port] : targets) client.SendTo("127.0.0.1", own, RelayForwardDatagram(ip, port, "loop-back"));
  // Waiting for exactly six more refusals proves that each datagram was judged; the counters are
  // printed if one was forwarded or ignored instead.
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FServer->UdpCounts().Refused == before.Refused + targets.size(); }))
      << FServer->UdpCounts().Refused << " " << FServer->UdpCounts().Forwarded << " " << FServer->UdpCounts().Ignored;
  EXPECT_EQ(FServer->UdpCounts().Forwarded, before.Forwarded);

  client.SendTo("127.0.0.1", own, Echo48());
  EXPECT_TRUE(client.Receive(kWaitMs));
  client.SendTo("127.0.0.1", own, RelayForwardDatagram("127.0.0.1", sink.Port(), "afterwards"));
  auto got = sink.Receive(kWaitMs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Bytes.substr(14), "afterwards");
  // Only the last datagram counts as forwarded; the echo before it does not raise this counter.
  EXPECT_EQ(FServer->UdpCounts().Forwarded, before.Forwarded + 1);
  EXPECT_EQ(FServer->UdpCounts().Refused, before.Refused + targets.size());
}

}  // namespace
