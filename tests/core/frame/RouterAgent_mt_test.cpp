// The router agent against a stand-in router on loopback: body and group registration, the router
// init replayed after a reconnect, overdue bodies, a refused login retried, force-offline.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tests/core/FakeRouter.h"
#include "core/frame/IMRouterAgent.h"
#include "tests/support/TestEnv.h"

using namespace fakerouter;

namespace {

// Runs a router agent against a fake router on a real loopback port and checks both sides: the
// frames the router received and the callbacks the agent made. SetUp wires the callbacks but does
// not start the agent, so a test can script the router's answers or send too early before it calls
// Run. Callbacks append to lists that the test thread reads while it waits, so both go through
// FLock. Frames are looked up by connection number, 0 for the first link and 1 for the one after a
// drop.
class RouterAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseRouterKeyText(testenv::MakeTempDir("routeragent"), std::string(144, 'A'));
    FAgent = std::make_unique<TIMRouterAgent>(&FEngine);
    FAgent->SetAgentName("AgentOne");
    FAgent->SetRouterHost("127.0.0.1");
    FAgent->SetRouterPort(FRouter.Port());
    FAgent->SetOnAgentBodyOverdue([this](TIMRouterAgent*, const TStringArray& names) {
      std::lock_guard<std::mutex> l(FLock);
      FOverdue.insert(FOverdue.end(), names.begin(), names.end());
    });
    FAgent->SetOnAgentBodyRegister([this](TIMRouterAgent*, const std::string& name, const std::string&, bool ok, int32_t) {
      std::lock_guard<std::mutex> l(FLock);
      if (ok) FRegistered.push_back(name);
    });
    FAgent->SetOnAgentBodyForceOffLine([this](TIMRouterAgent*, const std::string& body, const std::string& ip) {
      std::lock_guard<std::mutex> l(FLock);
      FForced.push_back(body + "|" + ip);
    });
  }
  void TearDown() override {
    // The agent goes first, while the engine still runs and the lock and lists its callbacks use
    // still exist. They are declared after FAgent, so default destruction would remove them before
    // it.
    FAgent.reset();
    FEngine.Close();
  }
  // Returns a copy made under the lock, so the caller can inspect it while callbacks go on
  // appending. The mutex is not recursive: calling this with FLock held would deadlock.
  template <typename T>
  T Locked(const T& v) {
    std::lock_guard<std::mutex> l(FLock);
    return v;
  }
  // Decodes the router init number index of connection peer. The index is not checked, so the
  // caller must already know that the frame has arrived.
  TCMDRouterInit InitOf(size_t peer, size_t index) {
    return ReadRecord<TCMDRouterInit>(FRouter.FramesOf(peer, kRouterCmdRouterInit)[index].Head,
                                      [](TSharedMemory& m) { return Stream2TCMDRouterInit(m); });
  }

  TSvrCompletionPortEngine FEngine{1};
  FakeRouter FRouter;
  std::unique_ptr<TIMRouterAgent> FAgent;
  std::mutex FLock;
  TStringArray FOverdue, FRegistered, FForced;
};

TEST_F(RouterAgentTest, LoginSendsAnEmptyRouterInitAndBecomesActive) {
  FAgent->Run();
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FAgent->Active(); }));
  auto reply = ReadRecord<TCMDS2SKeyQueryReply>(FRouter.FramesOf(0, kRouterCmdKeyQueryReply)[0].Head,
                                               [](TSharedMemory& m) { return Stream2CMDS2SKeyQueryReply(m); });
  EXPECT_EQ(reply.ClientType, "Agent");
  EXPECT_EQ(reply.ClientName, "AgentOne");
  EXPECT_EQ(reply.Groups, "");
  EXPECT_EQ(FAgent->RegisterAgentName(), "AgentOne");
  // The init goes out even with nothing registered; its two lists are then just empty.
  TCMDRouterInit init = InitOf(0, 0);
  EXPECT_TRUE(init.Bodys.empty());
  EXPECT_TRUE(init.Groups.empty());
}

// Bodies confirmed by the router and groups joined are all registered again after a reconnect;
// bodies the router reports as overdue leave the list and are reported.
TEST_F(RouterAgentTest, ReconnectReplaysBodiesAndGroups) {
  FAgent->Run();
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FAgent->Active(); }));
  // 1002 is registered twice and G-A further down as well. Each call sends a frame, so four
  // confirmations and three group frames are awaited, but the agent's own lists keep each name
  // once: three bodies and two groups.
  for (const char* b : {"1001", "1002", "1003", "1002"}) FAgent->RegisterBody(b, "{IO}", "10.0.0.1", "v1");
  FAgent->RegisterGroup("G-A");
  FAgent->RegisterGroup("G-B");
  FAgent->RegisterGroup("G-A");
  ASSERT_TRUE(FRouter.WaitUntil([&] { return Locked(FRegistered).size() == 4; }));
  ASSERT_TRUE(FRouter.WaitFrames(0, kRouterCmdGroupRegister, 3));
  EXPECT_EQ(FAgent->BodyNames(), (TStringArray{"1001", "1002", "1003"}));
  EXPECT_EQ(FAgent->GroupNames(), (TStringArray{"G-A", "G-B"}));

  // Set before the drop, because the router gives this answer to the init of the next connection,
  // which may come at once.
  FRouter.SetOverdueOnInit({"1002"});
  FRouter.Drop(0);
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FRouter.FramesOf(1, kRouterCmdRouterInit).size() == 1; }));
  TCMDRouterInit init = InitOf(1, 0);
  std::vector<std::string> names;
  for (const TRouterInfo& i : init.Bodys) names.push_back(i.Name);
  // 1002 is still replayed here: the agent learns that it is overdue only from the answer to this
  // very init.
  EXPECT_EQ(names, (std::vector<std::string>{"1001", "1002", "1003"}));
  EXPECT_EQ(init.Bodys[0].IP, "10.0.0.1");
  EXPECT_EQ(init.Bodys[0].version, "v1");
  EXPECT_EQ(init.Bodys[0].Time, 46000.5);
  TStringArray groups = init.Groups;  // a set: the order carries nothing
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (TStringArray{"G-A", "G-B"}));
  // The overdue answer to the init comes after the login result, so wait for it rather than for Active.
  ASSERT_TRUE(FRouter.WaitUntil([&] { return !Locked(FOverdue).empty(); }));
  EXPECT_EQ(Locked(FOverdue), TStringArray{"1002"});
  // Read as soon as the overdue callback has been seen, so the agent must take the body off its
  // list before it reports it.
  EXPECT_EQ(FAgent->BodyNames(), (TStringArray{"1001", "1003"}));
}

TEST_F(RouterAgentTest, UnregisterLeavesTheListsAndTellsTheRouter) {
  FAgent->Run();
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FAgent->Active(); }));
  FAgent->RegisterBody("2001", "{IO}", "ip", "v");
  ASSERT_TRUE(FRouter.WaitUntil([&] { return Locked(FRegistered).size() == 1; }));
  FAgent->RegisterGroup("G-X");
  FAgent->UnRegisterBody("2001");
  FAgent->UnRegisterGroup("G-X");
  // The group frame is sent last on the same connection, so once it is here the body frame before
  // it is too, and at(0) below finds it.
  ASSERT_TRUE(FRouter.WaitFrames(0, kRouterCmdGroupUnRegister, 1));
  auto un = ReadRecord<TCMDBodyRegister>(FRouter.FramesOf(0, kRouterCmdBodyUnRegister).at(0).Head,
                                         [](TSharedMemory& m) { return Stream2TCMDBodyRegister(m); });
  // Unregistering sends the name alone; the other fields given at registration stay empty.
  EXPECT_EQ(un, (TCMDBodyRegister{"2001", "", "", ""}));
  EXPECT_TRUE(FAgent->BodyNames().empty());
  EXPECT_TRUE(FAgent->GroupNames().empty());
}

// A refused login (a duplicate name at the router) is retried at the next keep-alive tick.
TEST_F(RouterAgentTest, RefusedLoginIsRetriedOnTheNextKeepAlive) {
  // The first login is refused and the second accepted, so becoming active at all proves the
  // retry.
  FRouter.SetLoginResults({false, true});
  FAgent->Run();
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FAgent->Active(); }));
  std::vector<Frame> replies = FRouter.FramesOf(0, kRouterCmdKeyQueryReply);
  ASSERT_EQ(replies.size(), 2u);
  // Both replies arrived on connection 0 with equal heads: the retry repeats the same reply on the
  // open link instead of reconnecting.
  EXPECT_EQ(replies[0].Head, replies[1].Head);
  // The refused login sent no init; only the accepted one did.
  EXPECT_EQ(FRouter.FramesOf(0, kRouterCmdRouterInit).size(), 1u);
}

TEST_F(RouterAgentTest, ForceOfflineAndMessagesReachTheOwner) {
  std::mutex m;
  std::vector<std::string> got;
  FAgent->SetOnPacket([&](int32_t, const std::string& from, const TStringArray&, const TStringArray&, TSharedMemory* c,
                          int32_t) {
    std::lock_guard<std::mutex> l(m);
    got.push_back(from + ":" + c->AsString());
  });
  FAgent->Run();
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FAgent->Active(); }));
  FRouter.Send(0, EncodeFrame(kRouterCmdBodyForceOffLine, RecordBytes([](TSharedMemory& s) {
                                TCMDBodyForceOffLine2Stream(s, TCMDBodyForceOffLine{"3001", "10.1.1.1"});
                              })));
  // The sender is empty and the message is still delivered, so the callback records ":x": no name,
  // the colon, then the content.
  FRouter.SendRouterMessage(0, TCMDRouterMessage{0, "", 0, {"3001"}, {}}, "x");
  ASSERT_TRUE(FRouter.WaitUntil([&] {
    std::lock_guard<std::mutex> l(m);
    return !got.empty();
  }));
  // No wait of its own is needed: the force-offline frame went out before the message on the same
  // link, so it has been handled by now.
  EXPECT_EQ(Locked(FForced), TStringArray{"3001|10.1.1.1"});
  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(got, std::vector<std::string>{":x"});
}

TEST_F(RouterAgentTest, MessageSentWhenActiveOnly) {
  TSharedMemoryPtr data = TSharedMemoryPtr::New();
  data->Assign("body");
  // Sent before Run, so there is no login yet. The message is dropped and not queued: the single
  // frame counted below carries the values of the second call.
  FAgent->SendMessage(data.get(), "1001", {"1002"}, {}, 0, 0);
  FAgent->Run();
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FAgent->Active(); }));
  FAgent->SendMessage(data.get(), "1001", {"1002"}, {"G"}, 2, 1);
  ASSERT_TRUE(FRouter.WaitFrames(0, kRouterCmdMessage, 1));
  std::vector<Frame> msgs = FRouter.FramesOf(0, kRouterCmdMessage);
  ASSERT_EQ(msgs.size(), 1u);
  auto rec = ReadRecord<TCMDRouterMessage>(msgs[0].Head, [](TSharedMemory& s) { return Stream2TCMDRouterMessage(s); });
  // The call's last two arguments, 2 and 1, land in the first and third fields of the record.
  EXPECT_EQ(rec, (TCMDRouterMessage{2, "1001", 1, {"1002"}, {"G"}}));
  EXPECT_EQ(msgs[0].Content, "body");
}

// A message to one body goes out as the general form with that body and no group would.
TEST_F(RouterAgentTest, MessageToOneBodyHasTheGeneralFormsBytes) {
  FAgent->Run();
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FAgent->Active(); }));
  struct TCase {
    std::string From, To;
    int32_t Type;
    std::string Body;
  };
  // The second body is one byte over the inline limit, so the large-body path is compared as well
  // as the small one.
  const TCase cases[] = {{"1001", "SystemMessageServer", 0, "MsgConfirm 0\r\n{}\r\n"},
                         {"1001@2", "1002@3", 1, std::string(TSvrNetIoHandler::kInlineBodyMax + 1, 'z')},
                         {"", "1002", 0, ""}};
  for (const TCase& c : cases) {
    TSharedMemoryPtr data = TSharedMemoryPtr::New();
    data->Assign(c.Body);
    FAgent->SendMessage(data.get(), c.From, {c.To}, {}, 0, c.Type);
    FAgent->SendMessageTo(data.get(), c.From, c.To, c.Type);
  }
  ASSERT_TRUE(FRouter.WaitFrames(0, kRouterCmdMessage, 2 * std::size(cases)));
  std::vector<Frame> msgs = FRouter.FramesOf(0, kRouterCmdMessage);
  ASSERT_EQ(msgs.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].To);
    // Each case sent two frames in a row, the general form at the even index and the short form at
    // the odd one; case 1 is frames 2 and 3.
    EXPECT_EQ(msgs[2 * i + 1].Head, msgs[2 * i].Head);
    EXPECT_EQ(msgs[2 * i + 1].Content, cases[i].Body);
    EXPECT_EQ(msgs[2 * i].Content, cases[i].Body);
  }
}

}  // namespace
