// The main router on loopback: test peers speak the binary protocol over real sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/frame/IMRouterAgent.h"
#include "core/frame/imServerEntironment.h"
#include "core/router/IMDoMainRouter.h"
#include "runtime/packet/IMPacket.h"
#include "core/frame/IMRouterDevice.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/net/SvrNetAcceptor.h"
#include "runtime/net/SvrNetIoHandler.h"
#include "runtime/base/SysLog.h"
#include "tests/core/FakeRouter.h"
#include "tests/core/RouterTestPeer.h"
#include "tests/support/TestEnv.h"

using routertest::TPeer;

namespace {

// Short limits so the time-out test ends quickly; the watch thread looks often enough to see them.
constexpr int32_t kTestUnprovenTimeOutMs = 300;
constexpr uint32_t kTestWatchRoundMs = 50;

// Gives each test a router of its own on loopback, while the log, keys file and watch interval are
// set once for the whole suite.
class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SysLog().SetConsoleEcho(false);
    SetKeysFile(testenv::MakeTempDir("router-keys") + "/keys.ini");
    NetIoWatchor().SetRoundInterval(kTestWatchRoundMs);
  }

  void SetUp() override {
    FRouter = std::make_unique<TIMDomainRouter>();
    FRouter->SetBindIP("127.0.0.1");
    // Port 0 lets the system pick a free port; after Run, BindPort gives the real one, which the
    // peers connect to.
    FRouter->SetBindPort(0);
    // Set before Run, so the short limit already holds for the first connection accepted.
    FRouter->SetUnprovenTimeOut(kTestUnprovenTimeOutMs);
    ASSERT_TRUE(FRouter->Run("MainRoter"));
  }

  // Connects but sends nothing, so the peer is still unproven and the short time limit applies to
  // it until it logs in.
  std::unique_ptr<TPeer> Peer() { return std::make_unique<TPeer>(FRouter->BindPort()); }

  // Groups are given as the text of a JSON array, such as ["G1"]. An absent reply and a refusal
  // both fail the test, but only through EXPECT, since a function returning a value can't use
  // ASSERT; the peer is returned either way.
  std::unique_ptr<TPeer> LoggedIn(std::string_view type, const std::string& name, const std::string& groups = {}) {
    auto p = Peer();
    auto ret = p->Login(type, name, groups);
    EXPECT_TRUE(ret.has_value() && *ret) << name;
    return p;
  }

  std::unique_ptr<TIMDomainRouter> FRouter;
};

TEST_F(RouterTest, KeyQueryIsOneFrameOf54BytesWithABracedGuid) {
  auto p = Peer();
  routertest::TFrame frame;
  auto key = p->ReadKeyQuery(&frame);
  ASSERT_TRUE(key);
  // The GUID takes 38 of the 54 bytes, which leaves 16 for everything around it.
  EXPECT_EQ(frame.Bytes.size(), 54u);
  EXPECT_TRUE(std::regex_match(*key, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
      << *key;
  auto other = Peer();
  // Each connection gets its own key, so a proof computed for one doesn't fit another.
  EXPECT_NE(other->ReadKeyQuery(), key);
  // The query was already read by hand above; the login goes on from that key.
  auto ret = p->Login(kRouterClientDevice, "DeviceA");
  ASSERT_TRUE(ret);
  EXPECT_TRUE(*ret);
  EXPECT_EQ(p->Name(), "DeviceA");
}

TEST_F(RouterTest, UnprovenPeerMisbehavingIsClosedWithNothingSent) {
  // The bytes come from a function because a proof depends on the key, which is known only once
  // the connection's query has been read.
  struct Case {
    const char* what;
    std::function<std::string(const std::string& key)> bytes;
  };
  const std::vector<Case> cases = {
      {"wrong proof",
       [](const std::string& key) {
         // The proof is an MD5 over the key and a further text. Here the key is right and the text
         // is not, so this case fails on the proof alone and not on a malformed record.
         TCMDS2SKeyQueryReply r{StringMd5(key + "not the key text"), "Device", "Bad", ""};
         return routertest::FrameBytes(kRouterCmdKeyQueryReply,
                                       routertest::Record([&](TSharedMemory& m) { CMDS2SKeyQueryReply2Stream(m, r); }));
       }},
      {"keep-alive before the proof", [](const std::string&) { return routertest::FrameBytes(kRouterCmdKeepAlive, ""); }},
      {"head of 8097 bytes",
       [](const std::string&) { return routertest::FrameBytes(kRouterCmdKeyQueryReply, std::string(8097, 'x')); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Peer();
    auto key = p->ReadKeyQuery();
    ASSERT_TRUE(key);
    ASSERT_TRUE(p->Send(c.bytes(*key)));
    // Checks both that the connection ends and that no reply of any kind came before it.
    EXPECT_TRUE(p->ClosedSilently());
  }
}

// Had the early registration been filed, the agent's own one for the same name would be refused,
// as a duplicate body is. Its success shows the name was free.
TEST_F(RouterTest, BodyRegisterBeforeTheProofFilesNothing) {
  auto early = Peer();
  ASSERT_TRUE(early->ReadKeyQuery());
  early->SendBodyRegister("5001", "10.0.0.9");
  auto agent = LoggedIn(kRouterClientAgent, "AgentA");
  auto reply = agent->RegisterBody("5001", "10.0.0.1");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
}

TEST_F(RouterTest, UnprovenPeerTimesOut) {
  // These routers are never run and never configured, so they show the default and not the 300 ms
  // the fixture sets.
  EXPECT_EQ(TIMDomainRouter().UnprovenTimeOut(), 10000);
  EXPECT_EQ(TIMDomainRouter().UnprovenTimeOut(), kUnprovenBinaryPeerTimeOutMs);
  auto idle = Peer();
  ASSERT_TRUE(idle->ReadKeyQuery());
  EXPECT_TRUE(idle->ClosedSilently());
  // A proven peer is not held to that limit.
  auto proven = LoggedIn(kRouterClientDevice, "Proven");
  auto other = LoggedIn(kRouterClientDevice, "Other");
  // Waits 900 ms, three times the limit, so a proven peer wrongly held to it would be closed by
  // now. The delivered message then shows the connection still works.
  std::this_thread::sleep_for(std::chrono::milliseconds(kTestUnprovenTimeOutMs * 3));
  other->SendMessage({"Proven"}, {}, "still there");
  EXPECT_EQ(proven->NextMessage(), "still there");
}

// Unknown commands are traffic, not proof: a peer that keeps sending them is still closed.
TEST_F(RouterTest, UnprovenPeerSendingUnknownCommandsIsClosedAtItsDeadline) {
  auto chatty = Peer();
  ASSERT_TRUE(chatty->ReadKeyQuery());
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // The loop gives up after 6000 ms, twenty times the limit. If each unknown command pushed the
  // deadline back, the peer would still be connected then and the test would fail.
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(kTestUnprovenTimeOutMs * 20)) {
    // Waits 50 ms for the close and then sends again, so the connection is never quiet for as long
    // as the limit.
    closed = chatty->ClosedSilently(kTestUnprovenTimeOutMs / 6);
    if (!closed) chatty->Send(routertest::FrameBytes(7777, ""));
  }
  EXPECT_TRUE(closed);
}

// On a name clash the older connection is closed and the newer one refused, but the newer one
// stays connected and may try again. Both peer types follow the same rule.
TEST_F(RouterTest, DuplicateNameClosesTheOlderConnectionAndRefusesTheNewer) {
  for (std::string_view type : {kRouterClientDevice, kRouterClientAgent}) {
    SCOPED_TRACE(std::string(type));
    const std::string name = std::string("Dup") + std::string(type);
    auto first = LoggedIn(type, name);
    auto second = Peer();
    auto ret = second->Login(type, name);
    ASSERT_TRUE(ret);
    EXPECT_FALSE(*ret);
    EXPECT_TRUE(first->ClosedSilently());
    // Once the older one is gone the name is free: the retry of the same connection succeeds.
    auto retry = std::make_unique<std::optional<bool>>();
    // The name becomes free only when the router has finished with the older connection, which
    // takes an unknown moment, so the login is repeated every 100 ms for up to about 5 seconds.
    for (int i = 0; i < 50 && !(retry->has_value() && **retry); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      *retry = second->Login(type, name);
    }
    EXPECT_TRUE(retry->has_value() && **retry);
  }
}

// A body clash is settled between agents without closing either: the newcomer is refused and told
// to wait, while the agent that holds the body is told to drop it.
TEST_F(RouterTest, DuplicateBodyIsRefusedAndTheOlderAgentToldToDropIt) {
  auto a1 = LoggedIn(kRouterClientAgent, "Agent1");
  auto a2 = LoggedIn(kRouterClientAgent, "Agent2");
  auto r1 = a1->RegisterBody("1001", "10.0.0.1", "2.5");
  ASSERT_TRUE(r1);
  EXPECT_TRUE(r1->ok);
  EXPECT_EQ(r1->wait, 0);
  EXPECT_EQ(r1->version, "2.5");
  auto r2 = a2->RegisterBody("1001", "10.0.0.2");
  ASSERT_TRUE(r2);
  EXPECT_FALSE(r2->ok);
  EXPECT_EQ(r2->wait, 3000);
  EXPECT_EQ(r2->Name, "1001");
  // RegisterBody has already consumed the reply to the registration, so the next frame the first
  // agent sees is the order to drop the body.
  auto force = a1->Next();
  ASSERT_TRUE(force);
  ASSERT_EQ(force->Cmd, kRouterCmdBodyForceOffLine);
  auto rec = routertest::Decode<TCMDBodyForceOffLine>(force->Head,
                                                      [](TSharedMemory& m) { return Stream2TCMDBodyForceOffLine(m); });
  EXPECT_EQ(rec.Name, "1001");
  // The address is the one the refused registration came with, not the address filed for the
  // holder.
  EXPECT_EQ(rec.ForceLoginBodyIP, "10.0.0.2");
}

TEST_F(RouterTest, MessageToOneBodyArrivesByteIdentical) {
  auto agent = LoggedIn(kRouterClientAgent, "AgentM");
  ASSERT_TRUE(agent->RegisterBody("2001", "10.0.0.1"));
  auto dev = LoggedIn(kRouterClientDevice, "DevM");
  // Content that any treatment as text would damage: line ends, a NUL, and a run of 0xC3 bytes
  // that is not valid UTF-8.
  std::string content("MSG 3\r\n{\"From\":\"x\"}\r\nabc");
  // Appended as a character, since a NUL inside the literal would end the string there.
  content.push_back('\0');
  content += std::string(1000, '\xC3');
  TCMDRouterMessage msg{0, "DevM", kRouterMessageTextPacket, {"2001"}, {}};
  const std::string sent = routertest::MessageFrame(msg, content);
  ASSERT_TRUE(dev->Send(sent));
  auto got = agent->Next();
  ASSERT_TRUE(got);
  // Compares the whole frame, so the head must be passed on unchanged as well as the content.
  EXPECT_EQ(got->Bytes, sent);
}

TEST_F(RouterTest, MessageIsNeverEchoedAndReachesEachConnectionOnce) {
  auto agent = LoggedIn(kRouterClientAgent, "AgentE");
  ASSERT_TRUE(agent->RegisterBody("3001", "10.0.0.1"));
  ASSERT_TRUE(agent->RegisterBody("3002", "10.0.0.1"));
  auto dev = LoggedIn(kRouterClientDevice, "DevE", "[\"G1\"]");
  auto member = LoggedIn(kRouterClientDevice, "DevG", "[\"G1\"]");
  // Two bodies of one agent, and a group holding the sender and another device.
  dev->SendMessage({"3001", "3002", "nobody"}, {"G1"}, "first");
  // The agent's own body addressed by the agent itself is not echoed.
  agent->SendMessageFrom("3001", {"3001"}, {}, "echo?");
  dev->SendMessage({"3001"}, {}, "second");
  member->SendMessage({"DevE"}, {}, "marker");
  EXPECT_EQ(agent->NextMessage(), "first");
  // A second copy of "first", one for each body, would be read here in place of "second".
  EXPECT_EQ(agent->NextMessage(), "second");
  EXPECT_EQ(member->NextMessage(), "first");
  // The sender is itself in G1, so an echo of "first" would be read here in place of the marker.
  EXPECT_EQ(dev->NextMessage(), "marker");
}

// The flag alone addresses the agents, so the message carries neither names nor groups.
TEST_F(RouterTest, SystemMessageReachesEveryOtherAgentAndNoDevice) {
  auto a1 = LoggedIn(kRouterClientAgent, "SysA1");
  auto a2 = LoggedIn(kRouterClientAgent, "SysA2");
  auto a3 = LoggedIn(kRouterClientAgent, "SysA3");
  auto dev = LoggedIn(kRouterClientDevice, "SysDev");
  a1->SendMessage({}, {}, "to all agents", kRouterSysFlagDomainAgents);
  EXPECT_EQ(a2->NextMessage(), "to all agents");
  EXPECT_EQ(a3->NextMessage(), "to all agents");
  // The sender and the device must get nothing, which can't be waited for directly. Each is sent a
  // marker instead, once the other agents have their copies; a stray copy would be read in its
  // place.
  a2->SendMessage({"SysA1"}, {}, "marker A1");
  a2->SendMessage({"SysDev"}, {}, "marker Dev");
  EXPECT_EQ(a1->NextMessage(), "marker A1");
  EXPECT_EQ(dev->NextMessage(), "marker Dev");
}

// A device may speak only under its own login name; an agent may use its own name or that of a
// body it has registered. An empty From, a body of another agent and a name filed nowhere are all
// dropped.
TEST_F(RouterTest, MessageWhoseFromIsNotTheSendersIsDropped) {
  auto a1 = LoggedIn(kRouterClientAgent, "FromA1");
  auto a2 = LoggedIn(kRouterClientAgent, "FromA2");
  ASSERT_TRUE(a1->RegisterBody("4001", "10.0.0.1"));
  ASSERT_TRUE(a2->RegisterBody("4002", "10.0.0.2"));
  auto dev = LoggedIn(kRouterClientDevice, "FromDev");
  struct Case {
    TPeer* sender;
    std::string from;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {dev.get(), "FromDev", true},    {dev.get(), "SystemLoginServer", false}, {dev.get(), "", false},
      {a2.get(), "FromA2", true},      {a2.get(), "4002", true},                {a2.get(), "4001", false},
      {a2.get(), "FromDev", false},    {a2.get(), "9999", false},
  };
  // The counter is compared as a difference, so the test relies only on what its own cases add:
  // five of the eight are refused.
  const int64_t droppedBefore = FRouter->DroppedForgedFrom();
  int64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    c.sender->SendMessageFrom(c.from, {"4001"}, {}, "from " + c.from);
    // From the same connection, so it arrives after the message under test.
    c.sender->SendMessage({"4001"}, {}, "marker");
    // For a refused case the marker is the first thing to arrive, which proves the drop without
    // waiting for a time-out.
    if (c.delivered) {
      EXPECT_EQ(a1->NextMessage(), "from " + c.from);
    }
    EXPECT_EQ(a1->NextMessage(), "marker");
    if (!c.delivered) ++refused;
  }
  EXPECT_EQ(FRouter->DroppedForgedFrom() - droppedBefore, refused);
}

// The router of domain 2 under a stand-in upper router: what comes down may speak for users of
// other domains, never for ours.
TEST_F(RouterTest, FromAboveNoMessageSpeaksForAUserOfThisDomain) {
  // The domain is set before the router is created and reset at the end, because the setting is
  // global and other tests in the process would see it.
  SetServerEnvironment(true, 2);
  // Declared before the router, so it is destroyed after it and the upward link has its other end
  // for the router's whole life.
  fakerouter::FakeRouter upper;
  TIMDomainRouter router;
  router.SetBindIP("127.0.0.1");
  router.SetBindPort(0);
  router.SetRootRouter("127.0.0.1", upper.Port());
  ASSERT_TRUE(router.Run("Domain2"));
  // Messages from above travel down this link, so nothing can be sent until it is active.
  ASSERT_TRUE(upper.WaitUntil([&] { return router.SuperRouterAgent() && router.SuperRouterAgent()->Active(); }));
  TPeer dms(router.BindPort());
  ASSERT_TRUE(dms.Login(kRouterClientAgent, "DMS2").value_or(false));
  ASSERT_TRUE(dms.RegisterBody("33554433", "10.0.0.1"));
  // Builds a complete message frame and wraps it as the content of a message from "1" to "2". The
  // From under test is the inner one; the outer one is the same for every case.
  auto fromAbove = [&](int32_t sysFlag, const std::string& from, const std::string& text) {
    // A normal message names the body filed above, while the flagged one names nobody, since it
    // goes to the domain's agents, of which this peer is one.
    const TStringArray to = sysFlag == kRouterSysFlagNormal ? TStringArray{"33554433"} : TStringArray{};
    const std::string inner = routertest::MessageFrame({sysFlag, from, kRouterMessageTextPacket, to, {}}, text);
    upper.SendRouterMessage(0, {kRouterSysFlagNormal, "1", kRouterMessageBinaryFrame, {"2"}, {}}, inner);
  };
  struct Case {
    int32_t sysFlag;
    std::string from;
    bool delivered;
  };
  // By the expected results, 33554434, which is 2 * 16777216 + 2, counts as a user of domain 2 and
  // 16777217, which is 16777216 + 1, as one of domain 1. A leading zero doesn't hide our own user,
  // and the suffix @2 makes an otherwise foreign id count as ours. The flag for all agents changes
  // nothing in this rule.
  const std::vector<Case> cases = {
      {kRouterSysFlagNormal, "16777217", true},      {kRouterSysFlagNormal, "16777217@1", true},
      {kRouterSysFlagNormal, "SystemPresenceServer", true},
      {kRouterSysFlagNormal, "33554434", false},     {kRouterSysFlagNormal, "33554434@2", false},
      {kRouterSysFlagNormal, "033554434", false},    {kRouterSysFlagNormal, "16777217@2", false},
      {kRouterSysFlagDomainAgents, "33554434", false}, {kRouterSysFlagDomainAgents, "16777217", true},
  };
  const int64_t droppedBefore = router.DroppedForgedFrom();
  int64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " SysFlag " + std::to_string(c.sysFlag));
    fromAbove(c.sysFlag, c.from, "from " + c.from);
    // Down the same link, so it arrives after the message under test.
    fromAbove(kRouterSysFlagNormal, "16777217", "marker");
    if (c.delivered) {
      EXPECT_EQ(dms.NextMessage(), "from " + c.from);
    }
    EXPECT_EQ(dms.NextMessage(), "marker");
    if (!c.delivered) ++refused;
  }
  EXPECT_EQ(router.DroppedForgedFrom() - droppedBefore, refused);
  ResetServerEnvironment();
}

// An agent reports the bodies it holds in one record, and the router answers with those it already
// knows from a later registration.
TEST_F(RouterTest, RouterInitReturnsOverdueBodiesAndFilesTheOthers) {
  auto a1 = LoggedIn(kRouterClientAgent, "InitA1");
  auto r = a1->RegisterBody("6001", "10.0.0.1");
  ASSERT_TRUE(r);
  auto a2 = LoggedIn(kRouterClientAgent, "InitA2");
  TCMDRouterInit init;
  // The time lies 1.0 before the one the router filed for 6001, so the first agent's registration
  // is the newer and keeps the name. 6002 is unknown to the router and is filed for the second
  // agent.
  init.Bodys.push_back({"6001", r->time - 1.0, "10.0.0.2", "1.0"});
  init.Bodys.push_back({"6002", r->time, "10.0.0.2", "1.0"});
  a2->Send(routertest::FrameBytes(kRouterCmdRouterInit,
                                  routertest::Record([&](TSharedMemory& m) { TCMDRouterInit2Stream(m, init); })));
  auto reply = a2->Next();
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->Cmd, kRouterCmdRouterInitReply);
  auto overdue = routertest::Decode<TCMDRouterInit>(reply->Head, [](TSharedMemory& m) { return Stream2TCMDRouterInit(m); });
  ASSERT_EQ(overdue.Bodys.size(), 1u);
  EXPECT_EQ(overdue.Bodys[0].Name, "6001");
  // The reply lists only the overdue body, so the filing of the other is shown by a message that
  // reaches its agent.
  a1->SendMessage({"6002"}, {}, "to the new body");
  EXPECT_EQ(a2->NextMessage(), "to the new body");
}

TEST_F(RouterTest, VersionFetchPicksDistinctBodiesOfThatVersion) {
  auto agent = LoggedIn(kRouterClientAgent, "VerAgent");
  ASSERT_TRUE(agent->RegisterBody("7000", "10.0.0.1", "solo"));
  // One hundred bodies, 7001 to 7100, share version 9.9, next to the single body 7000 under
  // another version.
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(agent->RegisterBody(std::to_string(7000 + i), "10.0.0.1", "9.9"));
  EXPECT_EQ(FRouter->FetchVersionBodies("solo", 0), TStringArray{"7000"});
  EXPECT_TRUE(FRouter->FetchVersionBodies("none", 0).empty());
  for (int32_t count : {0, 5, 200}) {
    SCOPED_TRACE(count);
    TStringArray names = FRouter->FetchVersionBodies("9.9", count);
    std::set<std::string> distinct(names.begin(), names.end());
    // A count of 0 means the default of 32. Otherwise the result is capped by what exists: 5 gives
    // 5, and 200 gives the 100 filed.
    EXPECT_EQ(names.size(), count == 0 ? 32u : std::min<size_t>(count, 100));
    // The set drops repeats, so equal sizes mean that no body was picked twice.
    EXPECT_EQ(distinct.size(), names.size());
    // Comparing as text is right here because all the names have four digits.
    for (const auto& n : names) EXPECT_TRUE(n >= "7001" && n <= "7100") << n;
  }
}

// The router runs a device of its own that logs in under a system name; the request reaches it as
// an ordinary routed message and the answer comes back the same way.
TEST_F(RouterTest, RouterDeviceAnswersVersionFetchThroughTheRouter) {
  auto agent = LoggedIn(kRouterClientAgent, "VerAgent2");
  for (int i = 1; i <= 40; ++i) ASSERT_TRUE(agent->RegisterBody(std::to_string(8000 + i), "10.0.0.1", "3.1"));
  auto asker = LoggedIn(kRouterClientDevice, "VerAsker");
  TIMDomainRouterDevice* device = FRouter->RouterDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->DeviceRouter()->DeviceName(), "SystemRouterDevice");
  EXPECT_EQ(device->DeviceRouter()->Context(), "DomainRouter_DomainRouterDevice");
  // The device connects by itself after Run, so its login is polled for up to 10 seconds.
  for (int i = 0; i < 200 && !device->DeviceRouter()->IsReady(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(device->DeviceRouter()->IsReady());
  TIMPacketRef req(new TIMPacket());
  req->SetCmd("VerRangFetch");
  req->GetHeads()["ver"] = "3.1";
  // An arbitrary value that the answer must carry back unchanged, so that the asker can match it
  // to the request.
  req->GetHeads()["Request-Session"] = TJson{{"n", 7}};
  TSharedMemoryPtr text = TSharedMemoryPtr::New();
  req->WriteToStream(text.get());
  asker->SendMessage({"SystemRouterDevice"}, {}, text->AsString());
  auto got = asker->NextMessage();
  ASSERT_TRUE(got);
  auto lines = *got;
  // rfind with position 0 matches only at the start, so this is a prefix test.
  ASSERT_EQ(lines.rfind("VerRangFetchRsp 0\r\n", 0), 0u) << lines;
  // Cuts out the JSON between the first line end and the last. The first line has 17 characters,
  // so its CRLF is at 17 and the JSON starts at 19; the final CRLF is left off.
  auto heads = GetSuperObject(lines.substr(lines.find("\r\n") + 2, lines.rfind("\r\n") - lines.find("\r\n") - 2));
  ASSERT_TRUE(heads && heads->is_object()) << lines;
  EXPECT_EQ((*heads)["Request-Session"], (TJson{{"n", 7}}));
  TStringArray users = SuperArrayToStringArray((*heads)["Users"]);
  // Forty bodies have the version, but the request gives no count, so the default of 32 applies.
  EXPECT_EQ(users.size(), 32u);
  EXPECT_EQ(std::set<std::string>(users.begin(), users.end()).size(), 32u);
}

// The port is the one the fixture's router is already listening on, so binding must fail and Run
// must report it.
TEST_F(RouterTest, RunAnswersFalseWhenThePortIsTaken) {
  TIMDomainRouter second;
  second.SetBindIP("127.0.0.1");
  second.SetBindPort(FRouter->BindPort());
  EXPECT_FALSE(second.Run("SecondRouter"));
}

// The real device client logs in again by itself after the router drops it.
TEST_F(RouterTest, DeviceReconnectsAfterTheRouterDropsIt) {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> received;
  // Declared after the lock, the condition and the list, so it is destroyed before them and its
  // callback never meets a dead object.
  TIMRouterDevice device(FRouter->EventEngine());
  device.SetRouterHost("127.0.0.1");
  device.SetRouterPort(FRouter->BindPort());
  device.SetDeviceName("ReconnectDevice");
  device.SetContext("ReconnectTest");
  // Runs on a thread other than the test's, so the text is copied into the list under the lock.
  device.SetOnPacket([&](int32_t, const std::string&, const TStringArray&, const TStringArray&, TSharedMemory* c,
                         int32_t) {
    std::lock_guard<std::mutex> g(lock);
    received.push_back(c->AsString());
    changed.notify_all();
  });
  device.Run();
  // Polls every 50 ms for up to about 10 seconds, then evaluates once more so the result reflects
  // the final state.
  auto waitFor = [](auto pred) {
    for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pred();
  };
  ASSERT_TRUE(waitFor([&] { return device.IsReady(); }));
  // A second login under the same name makes the router drop the device's connection.
  auto usurper = Peer();
  auto ret = usurper->Login(kRouterClientDevice, "ReconnectDevice");
  ASSERT_TRUE(ret);
  // The usurper is refused as well, so nobody holds the name and the device can take it back.
  EXPECT_FALSE(*ret);
  // The drop has to be seen first; otherwise the next wait could be satisfied by the old
  // connection, before any reconnect.
  ASSERT_TRUE(waitFor([&] { return !device.IsReady(); }));
  ASSERT_TRUE(waitFor([&] { return device.IsReady(); }));
  auto sender = LoggedIn(kRouterClientDevice, "ReconnectSender");
  sender->SendMessage({"ReconnectDevice"}, {}, "after reconnect");
  std::unique_lock<std::mutex> g(lock);
  // The predicate is tested before waiting, so a message that arrived before the lock was taken is
  // not missed.
  EXPECT_TRUE(changed.wait_for(g, std::chrono::seconds(10), [&] { return !received.empty(); }));
  if (!received.empty()) {
    EXPECT_EQ(received[0], "after reconnect");
  }
  // Unlocked before Stop, so a callback waiting for the lock can finish while the device shuts
  // down.
  g.unlock();
  device.Stop();
}

}  // namespace
