// The main road through the real kelvra process: clients log in, register, chat, publish presence,
// and a third one follows another's presence through the subscription server.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/KelvraClient.h"
#include "tests/support/UdpPeer.h"

namespace {

using e2e::kAlice;
using e2e::kBob;
using e2e::kCarol;
using e2e::PacketText;
using e2e::PresenceRecord;
using e2e::TClient;
using e2e::TUser;

constexpr const char* kSubscribeServer = "SystemSubscribeServer";

class MainRoadTest : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "mainroad"; }

  static void ToSubscribeServer(TClient& From, const std::string& Cmd, const TJson& Heads,
                                const std::string& Body = {}) {
    From.SendTo(kSubscribeServer, PacketText(Cmd, Heads, Body));
  }
  static void Presence(TClient& C, const TUser& U, const std::string& Feeling) {
    C.Send("PresenceRegister", EmptySuperObject(), PresenceRecord(U.IdText(), 1, Feeling));
  }
  static std::pair<std::string, TIMPacketRef> Delivered(TClient& C) { return C.Delivered(); }
  static std::string BodyOf(const TIMPacketRef& Pnf) { return std::string(Pnf->GetContent()->View()); }
  // Once To reads it, everything From sent before has been handed on by the server.
  static void Sync(TClient& From, TClient& To, const TUser& ToUser, const std::string& Marker) {
    Chat(From, ToUser, Marker);
    auto f = To.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Body, Marker);
  }
};

TEST_F(MainRoadTest, ChatPresenceAndSubscription) {
  auto alice = Online(kAlice);
  auto bob = Online(kBob);
  auto carol = Online(kCarol);

  // Chat both ways.
  Chat(*alice, kBob, "hello bob");
  auto m1 = bob->Next();
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->Cmd, "MSG");
  EXPECT_EQ(AsText(m1->Heads, "From"), kAlice.IdText());
  EXPECT_EQ(m1->Body, "hello bob");
  Chat(*bob, kAlice, "hi alice");
  auto m2 = alice->Next();
  ASSERT_TRUE(m2);
  EXPECT_EQ(AsText(m2->Heads, "From"), kBob.IdText());
  EXPECT_EQ(m2->Body, "hi alice");

  // Alice publishes to Bob directly.
  alice->Send("PublishListUpdate", TJson{{"bodys", TJson::array({kBob.IdText()})}});
  Presence(*alice, kAlice, "direct");
  auto [from0, pnf0] = Delivered(*bob);
  ASSERT_TRUE(pnf0);
  EXPECT_EQ(from0, kAlice.IdText());
  EXPECT_EQ(pnf0->GetCmd(), "PNF");

  // Carol follows Alice (and herself, to see when the subscription is in place).
  ToSubscribeServer(*carol, "Subscribe",
                    TJson{{"Name", kCarol.IdText()}, {"Bodys", TJson::array({kAlice.IdText(), kCarol.IdText()})}});
  Presence(*carol, kCarol, "carol-here");
  auto [fromOwn, own] = Delivered(*carol);
  ASSERT_TRUE(own);
  EXPECT_EQ(fromOwn, kSubscribeServer);
  EXPECT_EQ(AsText(own->GetHeads(), "nm"), kCarol.IdText());

  Presence(*alice, kAlice, "alice-busy");
  auto [fromA, pnfA] = Delivered(*carol);
  ASSERT_TRUE(pnfA);
  EXPECT_EQ(fromA, kSubscribeServer);
  EXPECT_EQ(pnfA->GetCmd(), "PNF");
  EXPECT_EQ(AsText(pnfA->GetHeads(), "nm"), kAlice.IdText());
  EXPECT_NE(BodyOf(pnfA).find("alice-busy"), std::string::npos);
  ASSERT_TRUE(bob->Next());  // Bob's direct copy

  // A forged notice for Bob is not forwarded: Carol follows Bob, Alice forges.
  ToSubscribeServer(*carol, "SubscribeUpdate", TJson{{"Name", kCarol.IdText()}, {"Bodys", TJson::array({kBob.IdText()})}});
  Sync(*carol, *alice, kAlice, "sync-0");
  ToSubscribeServer(*alice, "PNF", TJson{{"nm", kBob.IdText()}}, PresenceRecord(kBob.IdText(), 1, "forged"));
  Chat(*alice, kBob, "sync-1");  // Bob reading it means the forged notice was handed on before
  auto sync1 = bob->Next();
  ASSERT_TRUE(sync1);
  EXPECT_EQ(sync1->Body, "sync-1");
  Presence(*carol, kCarol, "marker-1");
  auto [fromM1, marker1] = Delivered(*carol);
  ASSERT_TRUE(marker1);
  EXPECT_EQ(AsText(marker1->GetHeads(), "nm"), kCarol.IdText()) << "forged notice reached Carol";

  // After "UnSubscribe" nothing more arrives from Alice.
  ToSubscribeServer(*carol, "UnSubscribe", TJson{{"Name", kCarol.IdText()}});
  Sync(*carol, *alice, kAlice, "sync-2");
  Presence(*alice, kAlice, "after-unsubscribe");
  auto direct = bob->Next();  // Alice's publish has been handed on
  ASSERT_TRUE(direct);
  ToSubscribeServer(*carol, "SubscribeUpdate", TJson{{"Name", kCarol.IdText()}, {"Bodys", TJson::array({kCarol.IdText()})}});
  Presence(*carol, kCarol, "marker-2");
  auto [fromM2, marker2] = Delivered(*carol);
  ASSERT_TRUE(marker2);
  EXPECT_EQ(AsText(marker2->GetHeads(), "nm"), kCarol.IdText()) << "Alice's notice arrived after UnSubscribe";
  EXPECT_NE(BodyOf(marker2).find("marker-2"), std::string::npos);
}

// Hostile bytes on every listening port (the router's binary port, the presence server's, the
// clients' text port, the relay's and the update server's) leave the process running and serving:
// afterwards two users still chat.
TEST_F(MainRoadTest, HostileBytesOnEveryPortLeaveTheServerStanding) {
  std::string noise(64 * 1024, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;  // fixed seed: a failure can be replayed
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string hugeBinary("\x07\x04\x00\x00\xff\xff\xff\xff\xff\xff\xff\x7f", 12);
  const std::vector<std::string> attacks = {
      noise,
      hugeBinary,
      hugeBinary + noise.substr(0, 4096),
      "LOGIN 99999999999\r\n{}\r\n",
      "LOGIN -1\r\n{}\r\n",
      "MSG 3\r\n[1,2,3]\r\nabc",
      "LOGIN 10\r\n{\"UserName\":",  // cut short, then the peer goes
      std::string(256 * 1024, '\n'),
      std::string(600 * 1024, 'A'),
  };
  // The hostile peers stay connected while the users log in and chat.
  std::vector<std::unique_ptr<testenv::TTextClient>> peers;
  for (int port : {FRun->RouterPort, FRun->PresencePort, FRun->ImPort, FRun->RelayPort, FRun->UpdatePort}) {
    for (const std::string& bytes : attacks) {
      peers.push_back(std::make_unique<testenv::TTextClient>(port, e2e::kWaitMs));
      ASSERT_TRUE(peers.back()->Connected()) << port;
      peers.back()->SendRaw(bytes);
    }
  }
  // And datagrams of lengths up to the largest on the relay's UDP port; none is a forward, so the
  // relay sends nothing off this machine.
  testenv::TUdpPeer udp;
  for (size_t len : {size_t{1}, size_t{21}, size_t{22}, size_t{48}, size_t{1500}, size_t{65507}}) {
    for (size_t at = 0; at + len <= noise.size(); at += 4099) {
      std::string datagram = noise.substr(at, len);
      datagram[0] = 0;
      udp.SendTo("127.0.0.1", FRun->RelayPort, datagram);
    }
  }
  ASSERT_TRUE(FKelvra->Running()) << FKelvra->Output();

  auto alice = Online(kAlice);
  auto bob = Online(kBob);
  Chat(*alice, kBob, "still here");
  auto m = bob->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body, "still here");
  EXPECT_TRUE(FKelvra->Running());
}

}  // namespace
