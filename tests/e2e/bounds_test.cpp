// What one client can make the real kelvra hold: each hostile input runs against the process while
// two users keep chatting, and the process's resident memory is measured before and after it (the
// figures are printed as "[memory] ..." lines).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/ZipStream.h"
#include "runtime/packet/IMServerBinaryPacketIO.h"
#include "tests/e2e/KelvraClient.h"

namespace {

using e2e::kAlice;
using e2e::kBob;
using e2e::kCarol;
using e2e::kDave;
using e2e::TClient;
using e2e::TUser;

constexpr int kLoginTimeOutMs = 3000;
constexpr double kMiB = 1024.0 * 1024.0;

size_t Count(const std::string& Text, const std::string& What) {
  size_t n = 0;
  for (size_t p = Text.find(What); p != std::string::npos; p = Text.find(What, p + What.size())) ++n;
  return n;
}

class BoundsTest : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "bounds"; }
  void Configure(TPubConfiger& cfg) override { cfg.SetInteger("imserver", "LoginTimeOut", kLoginTimeOutMs); }

  void SetUp() override {
    e2e::TKelvraTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    FAlice = Online(kAlice);
    FBob = Online(kBob);
  }
  // Alice and Bob still chat both ways; everything Alice sent before has been handled.
  void StillChatting(const std::string& Tag) {
    ASSERT_TRUE(FKelvra->Running()) << FKelvra->Output();
    Chat(*FAlice, kBob, Tag);
    auto m = FBob->Next();
    ASSERT_TRUE(m) << Tag;
    EXPECT_EQ(m->Body, Tag);
    Chat(*FBob, kAlice, Tag + " back");
    auto r = FAlice->Next();
    ASSERT_TRUE(r) << Tag;
    EXPECT_EQ(r->Body, Tag + " back");
  }
  int64_t Resident() { return FKelvra->ResidentBytes(); }
  // Prints the figures and answers the growth in bytes.
  int64_t ReportMemory(const std::string& Bound, int64_t Before, int64_t After) {
    std::printf("[memory] %s: resident %.1f MiB before, %.1f MiB after (%+.1f MiB)\n", Bound.c_str(), Before / kMiB,
                After / kMiB, (After - Before) / kMiB);
    RecordProperty(Bound + " growth MiB", std::to_string((After - Before) / kMiB));
    return After - Before;
  }
  std::string Log() { return FRun->LogText(); }
  bool LogShows(const std::string& Text) {
    return e2e::TKelvraProcess::WaitUntil([&] { return Log().find(Text) != std::string::npos; }, e2e::kWaitMs);
  }

  std::unique_ptr<TClient> FAlice, FBob;
};

// A registered user who never reads while others send him 4 MiB bodies: his connection is closed
// once 16 MiB wait unsent. Then another one is sent "ZIP" bodies of 16 KiB that inflate to 16 MiB.
TEST_F(BoundsTest, UnsentDataToOneClientIsBounded) {
  auto carol = Online(kCarol);  // reads nothing from here on
  auto dave = Online(kDave);    // neither
  const int64_t before = Resident();
  const std::string plain(4 * 1024 * 1024 - 1024, 'm');
  // One at a time (each handed on before the next), so what is measured is what the server
  // keeps, not what is in flight.
  for (int i = 0; i < 24; ++i) {
    Chat(*FAlice, kCarol, plain);
    StillChatting("after " + std::to_string(4 * (i + 1)) + " MiB for carol");
  }
  const int64_t growth = ReportMemory("unsent to one client (96 MiB sent to a non-reader)", before, Resident());
  EXPECT_TRUE(LogShows("bytes past the limit of 16777216: closed"));
  EXPECT_TRUE(carol->WaitEof());
  // Without the bound the server held every byte it could not send (about 96 MiB); with it about
  // 30 MiB, more on a busy machine where freed blocks are handed back to the system later.
  EXPECT_LT(growth, 64 * 1024 * 1024);

  // "ZIP" bodies of 16 KiB inflating to 16 MiB close dave's connection the same way. (Resident
  // memory is not compared here: once dave is gone each inflated body is still in transit to the
  // router for a moment, which is not what a connection holds.)
  const std::string zipped = ZCompress(std::string(16 * 1024 * 1024 - 1024, 'z'));
  TJson zipTo{{"Flag", 0}, {"Bodys", TJson::array({kDave.IdText()})}, {"Content-Encoding", "ZIP"}};
  for (int i = 0; i < 4; ++i) {
    FAlice->Send("MSG", zipTo, zipped);
    StillChatting("after " + std::to_string(16 * (i + 1)) + " MiB of inflated bodies for dave");
  }
  EXPECT_TRUE(dave->WaitEof());
}

// Before login: 200 connections each send an unfinished heads line of 500 KiB; and one that sends
// a byte now and then never logs in.
TEST_F(BoundsTest, WhatAConnectionHoldsBeforeLoginIsBounded) {
  const int64_t before = Resident();
  const std::string attack = "LOGIN 0\r\n{\"a\":\"" + std::string(500 * 1024, 'a');
  std::vector<std::unique_ptr<testenv::TTextClient>> peers;
  for (int i = 0; i < 200; ++i) {
    peers.push_back(std::make_unique<testenv::TTextClient>(FRun->ImPort, e2e::kWaitMs));
    ASSERT_TRUE(peers.back()->Connected());
    peers.back()->SendRaw(attack);
  }
  StillChatting("after 200 long heads");
  ReportMemory("pre-login heads (200 x 500 KiB unfinished heads lines)", before, Resident());
  size_t closed = 0;
  for (auto& p : peers) closed += p->WaitEof(e2e::kWaitMs) ? 1 : 0;
  EXPECT_EQ(closed, peers.size());  // each one past 64 KiB of heads
  EXPECT_TRUE(LogShows("read refused (line past its limit or stream write failed): closed"));

  // A byte every 300 ms keeps the idle clock at zero; the login deadline counts from the accept.
  testenv::TTextClient slow(FRun->ImPort, e2e::kWaitMs);
  ASSERT_TRUE(slow.Connected());
  slow.SendRaw("LOGIN 0\r\n{");
  const auto start = std::chrono::steady_clock::now();
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(e2e::kWaitMs)) {
    slow.SendRaw(" ");
    gone = slow.WaitEof(300);
  }
  EXPECT_TRUE(gone);
  std::printf("[bound] a client trickling bytes was closed %lld ms after connecting (login deadline %d ms)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()),
              kLoginTimeOutMs);
  EXPECT_TRUE(LogShows(",not validated within " + std::to_string(kLoginTimeOutMs) + " ms of accept"));
  StillChatting("after the slow client");
}

// A binary peer of the router that never proves itself but sends an unknown command every second.
TEST_F(BoundsTest, UnprovenRouterPeerIsClosedWhateverItSends) {
  testenv::TTextClient peer(FRun->RouterPort, e2e::kWaitMs);
  ASSERT_TRUE(peer.Connected());
  std::string unknown(kBinaryFrameHeaderSize, '\0');
  EncodeBinaryFrameHeader({7777, 0, 0}, unknown.data());
  const auto start = std::chrono::steady_clock::now();
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(e2e::kWaitMs)) {
    peer.SendRaw(unknown);
    gone = peer.WaitEof(1000);
  }
  EXPECT_TRUE(gone);
  std::printf("[bound] an unproven router peer sending unknown commands was closed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  StillChatting("after the unproven peer");
}

// One "GRP" with 50,000 names: the connection joins 1,000, and another user's login and
// registration are not held up behind the joins.
TEST_F(BoundsTest, GroupsOfOneConnectionAreBounded) {
  auto carol = Online(kCarol);
  const int64_t before = Resident();
  TJson names = TJson::array();
  for (int i = 0; i < 50000; ++i) names.push_back("g" + std::to_string(i));
  carol->Send("GRP", TJson{{"Add", names}});
  const auto start = std::chrono::steady_clock::now();
  auto dave = Online(kDave);
  std::printf("[bound] another user's LOGIN+REG right after a GRP of 50,000 names took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  EXPECT_TRUE(LogShows("GRP of " + kCarol.IdText() + " past 1000 groups"));
  ReportMemory("groups (one GRP of 50,000 names)", before, Resident());
  // The first 1,000 were joined, the rest not.
  FAlice->Send("MSG", TJson{{"Flag", 0}, {"groups", TJson::array({"g49999"})}}, "not a member");
  FAlice->Send("MSG", TJson{{"Flag", 0}, {"groups", TJson::array({"g999"})}}, "member");
  auto m = carol->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body, "member");
  StillChatting("after the groups");
}

// "StateGrpUpt" with 32,000 new group names: 256 are kept, with small member tables.
TEST_F(BoundsTest, PresenceGroupsOfOneUserAreBounded) {
  auto carol = Online(kCarol);
  carol->Send("PresenceRegister", EmptySuperObject(), e2e::PresenceRecord(kCarol.IdText(), 1, "here"));
  StillChatting("carol present");
  const int64_t before = Resident();
  TJson names = TJson::array();
  for (int i = 0; i < 32000; ++i) names.push_back("presence-group-" + std::to_string(i));
  carol->Send("StateGrpUpt", TJson{{"Groups", names}});
  EXPECT_TRUE(LogShows("presence groups of " + kCarol.IdText() + " bounded: 256 kept"));
  StillChatting("after the presence groups");
  const int64_t growth = ReportMemory("presence groups (32,000 names in one StateGrpUpt)", before, Resident());
  // Unbounded, each group cost about 128 KiB twice: gigabytes for this request.
  EXPECT_LT(growth, 64 * 1024 * 1024);
}

// 50 connections each pipeline 20 "LOGIN"s: one per connection is validated at a time.
TEST_F(BoundsTest, OneLoginIsPendingPerConnection) {
  const int64_t before = Resident();
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 50; ++i) {
    std::string challenge;
    clients.push_back(Connected(challenge));
    std::string burst;
    for (int n = 0; n < 20; ++n) burst += e2e::PacketText("LOGIN", LoginHeads(kDave, challenge));
    clients.back()->SendRaw(burst);
  }
  for (auto& c : clients) {
    auto rsp = c->Next();
    ASSERT_TRUE(rsp);
    EXPECT_EQ(rsp->Cmd, "LOGINRSP");
  }
  StillChatting("after the pipelined logins");
  EXPECT_TRUE(LogShows("LOGIN while another is pending ignored"));
  const std::string log = Log();
  const size_t ignored = Count(log, "LOGIN while another is pending ignored");
  std::printf("[bound] 1,000 pipelined LOGINs on 50 connections: %zu ignored while pending\n", ignored);
  EXPECT_GT(ignored, 0u);
  ReportMemory("pipelined logins (50 x 20)", before, Resident());
}

}  // namespace
