// The subscription server against a stand-in router: what it registers as, which commands it
// takes from whom, and which router messages it sends.
#include "core/subscribe/IMSubsicribeServer.h"

#include <gtest/gtest.h>

#include "core/presence/IMPresence.h"
#include "tests/core/FakeRouter.h"
#include "runtime/packet/IMPacket.h"
#include "runtime/base/SharedMemory.h"
#include "tests/support/TestEnv.h"
#include "core/frame/imServerEntironment.h"

using namespace fakerouter;

namespace {

constexpr const char* kKeyText = "0123456789ABCDEF0123456789ABCDEF";
constexpr size_t kServerPeer = 0;

std::string Frame(const std::string& cmd, const TJson& heads, const std::string& body = {}) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd(cmd);
  p->SetHeadsObject(heads);
  if (!body.empty()) p->GetContent()->Write(body.data(), static_cast<int64_t>(body.size()));
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  p->WriteToStream(m.get());
  return m->AsString();
}

struct Sent {
  TCMDRouterMessage Msg;
  std::string Content;
};

class SubscribeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetServerEnvironment();
    SetServerEnvironment(false, -1);
    UseRouterKeyText(testenv::MakeTempDir("subscribeserver"), kKeyText);
    FServer = std::make_unique<TImSubscribeServer>("127.0.0.1", FRouter.Port(), &FEngine);
    ASSERT_TRUE(FRouter.WaitUntil([&] { return FServer->RouterDevice()->IsReady(); }));
  }
  void TearDown() override {
    FServer.reset();
    FEngine.Close();
  }

  void FromRouter(const std::string& from, const std::string& frame, int32_t type = kRouterMessageTextPacket) {
    FRouter.SendRouterMessage(kServerPeer, TCMDRouterMessage{0, from, type, {"SystemSubscribeServer"}, {}}, frame);
  }
  void Subscribe(const std::string& cmd, const std::string& from, const std::string& name, const TJson& bodys) {
    FromRouter(from, Frame(cmd, TJson{{"Name", name}, {"Bodys", bodys}}));
  }
  // A notice whose record names recordName (the user by default), with feeling as its mood text.
  std::string Pnf(const std::string& user, bool offline, const std::string& feeling = "presence",
                  const std::string& recordName = {}) {
    TJson heads{{"nm", user}};
    if (offline) heads["ol"] = true;
    return Frame("PNF", heads, IMPresenceToBytes({recordName.empty() ? user : recordName, 1, "", feeling, 45000.5}));
  }
  // Router messages the server sent, in order.
  std::vector<Sent> SentMessages() {
    std::vector<Sent> out;
    for (const auto& f : FRouter.FramesOf(kServerPeer, kRouterCmdMessage)) {
      auto msg = ReadRecord<TCMDRouterMessage>(f.Head, [](TSharedMemory& m) { return Stream2TCMDRouterMessage(m); });
      out.push_back({msg, f.Content});
    }
    return out;
  }
  // The server handles its router messages in order: once a later marker notice has been
  // forwarded, everything sent before it has been handled.
  std::vector<Sent> SentAfterMarker() {
    static int n = 0;
    std::string marker = "marker-" + std::to_string(++n);
    Subscribe("SubscribeUpdate", "90001", "90001", TJson::array({"90002"}));
    FromRouter("90002", Pnf("90002", false, marker));
    EXPECT_TRUE(FRouter.WaitUntil([&] {
      auto s = SentMessages();
      return !s.empty() && s.back().Content.find(marker) != std::string::npos;
    }));
    std::vector<Sent> all = SentMessages();
    // Counted from the previous marker, not from now: a quick server has sent some already.
    const size_t from = std::min(FSeen, all.size());
    FSeen = all.size();
    all.pop_back();
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())));
    return all;
  }
  size_t FSeen = 0;  // messages sent up to the last marker, that one included

  TSvrCompletionPortEngine FEngine{1};
  FakeRouter FRouter;
  std::unique_ptr<TImSubscribeServer> FServer;
};

TEST_F(SubscribeServerTest, RegistersAsDeviceInTheSubscriptionGroup) {
  auto replies = FRouter.KeyQueryReplies(kServerPeer);
  ASSERT_EQ(replies.size(), 1u);
  const TCMDS2SKeyQueryReply& reply = replies[0];
  EXPECT_EQ(reply.ClientType, "Device");
  EXPECT_EQ(reply.ClientName, "SystemSubscribeServer");
  EXPECT_EQ(reply.Groups, "[\"26C19481-09FB-4143-8E06-76B86499880E\"]");
}

// The notice goes out byte for byte as it came in, to the subscribers only, as one message.
TEST_F(SubscribeServerTest, NoticeIsForwardedToSubscribersOnly) {
  Subscribe("Subscribe", "10001", "10001", TJson::array({"10002", "10003"}));
  Subscribe("Subscribe", "10004", "10004", TJson::array({"10002"}));
  std::string notice = Pnf("10002", false, "at work");
  FromRouter("10002", notice);
  std::vector<Sent> sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Msg.ToBodys, (TStringArray{"10001", "10004"}));
  EXPECT_TRUE(sent[0].Msg.ToGroups.empty());
  EXPECT_EQ(sent[0].Msg.SysFlag, 0);
  EXPECT_EQ(sent[0].Msg.MessageType, 0);
  EXPECT_EQ(sent[0].Msg.From, "SystemSubscribeServer");
  EXPECT_EQ(sent[0].Content, notice);
}

TEST_F(SubscribeServerTest, SubscribeReplacesUpdateAddsUnSubscribeEnds) {
  Subscribe("Subscribe", "10001", "10001", TJson::array({"10002", "10003"}));
  Subscribe("Subscribe", "10001", "10001", TJson::array({"10003"}));
  FromRouter("10002", Pnf("10002", false));  // no subscriber any more
  FromRouter("10003", Pnf("10003", false));
  std::vector<Sent> sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].Content.find("\"10003\""), std::string::npos);

  Subscribe("SubscribeUpdate", "10001", "10001", TJson::array({"10002"}));
  Subscribe("SubscribeUpdate", "10001", "10001", TJson::array({"10002"}));
  FromRouter("10002", Pnf("10002", false));
  sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Msg.ToBodys, TStringArray{"10001"});

  FromRouter("10001", Frame("UnSubscribe", TJson{{"Name", "10001"}}));
  FromRouter("10002", Pnf("10002", false));
  FromRouter("10003", Pnf("10003", false));
  EXPECT_TRUE(SentAfterMarker().empty());
}

// A user acts only for itself; a notice counts only from the user it is about.
TEST_F(SubscribeServerTest, UsersCannotActForOthers) {
  Subscribe("Subscribe", "10001", "10001", TJson::array({"10002"}));
  // Someone else tries to replace, extend and end 10001's subscriptions.
  Subscribe("Subscribe", "10005", "10001", TJson::array({"10003"}));
  Subscribe("SubscribeUpdate", "10005", "10001", TJson::array({"10004"}));
  FromRouter("10005", Frame("UnSubscribe", TJson{{"Name", "10001"}}));
  // A forged notice for 10002, and 10002's own notice carrying someone else's record.
  FromRouter("10005", Pnf("10002", false, "forged"));
  FromRouter("10002", Pnf("10002", false, "forged record", "10001"));
  FromRouter("10004", Pnf("10004", false));
  FromRouter("10002", Pnf("10002", false, "genuine"));
  std::vector<Sent> sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].Content.find("genuine"), std::string::npos);
  EXPECT_EQ(sent[0].Msg.ToBodys, TStringArray{"10001"});
}

// A server (a name that is no user body) may subscribe on anyone's behalf.
TEST_F(SubscribeServerTest, ServersMaySubscribeForUsers) {
  Subscribe("Subscribe", "IMDynamicDataAppServer", "10001", TJson::array({"10002"}));
  FromRouter("10002", Pnf("10002", false));
  std::vector<Sent> sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Msg.ToBodys, TStringArray{"10001"});
}

TEST_F(SubscribeServerTest, OfflineNoticeIsForwardedAndEndsTheUsersOwnSubscriptions) {
  Subscribe("Subscribe", "10001", "10001", TJson::array({"10002"}));
  Subscribe("Subscribe", "10002", "10002", TJson::array({"10003"}));
  FromRouter("10002", Pnf("10002", true));
  FromRouter("10003", Pnf("10003", false));
  std::vector<Sent> sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Msg.ToBodys, TStringArray{"10001"});
  EXPECT_NE(sent[0].Content.find("\"ol\":true"), std::string::npos);
}

TEST_F(SubscribeServerTest, UnreadableAndUnknownInputIsIgnored) {
  Subscribe("Subscribe", "10001", "10001", TJson::array({"10002"}));
  FromRouter("10002", Pnf("10002", false), kRouterMessageBinaryFrame);
  FromRouter("10002", "not a packet");
  FromRouter("10002", Frame("Whatever", TJson{{"nm", "10002"}}));
  FromRouter("10009", Frame("SubscribeKeep", TJson{{"Name", "10009"}}));
  FromRouter("10009", Frame("UnSubscribe", TJson{{"Name", "10009"}}));
  FromRouter("10009", Pnf("10009", false));
  FromRouter("10002", Frame("PNF", TJson{{"nm", "10002"}}, "not a presence record"));
  EXPECT_TRUE(SentAfterMarker().empty());
}

// Requests are addressed to the plain name, so the name carries no domain in a distributed
// installation either.
TEST(SubscribeServerNames, RegistersUnderThePlainNameWhenDistributed) {
  ResetServerEnvironment();
  SetServerEnvironment(true, 2);
  UseRouterKeyText(testenv::MakeTempDir("subscribedistributed"), kKeyText);
  TSvrCompletionPortEngine engine{1};
  FakeRouter router;
  {
    TImSubscribeServer server("127.0.0.1", router.Port(), &engine);
    ASSERT_TRUE(router.WaitUntil([&] { return server.RouterDevice()->IsReady(); }));
    auto replies = router.FramesOf(kServerPeer, kRouterCmdKeyQueryReply);
    ASSERT_EQ(replies.size(), 1u);
    auto reply = ReadRecord<TCMDS2SKeyQueryReply>(replies[0].Head,
                                                  [](TSharedMemory& m) { return Stream2CMDS2SKeyQueryReply(m); });
    EXPECT_EQ(reply.ClientName, "SystemSubscribeServer");
  }
  engine.Close();
  ResetServerEnvironment();
}

// The timer's overdue check runs on the work queue and drops what is overdue.
TEST(SubscribeServerTimer, OverdueCheckRunsOnItsPeriod) {
  ResetServerEnvironment();
  SetServerEnvironment(false, -1);
  UseRouterKeyText(testenv::MakeTempDir("subscribetimer"), kKeyText);
  TSvrCompletionPortEngine engine{1};
  FakeRouter router;
  {
    constexpr uint32_t kShortPeriodMs = 20;
    TImSubscribeServer server("127.0.0.1", router.Port(), &engine, kShortPeriodMs);
    server.InQueue([](TIMSubscribeMap& map) {
      TImSubscribeItem* a = map.CreateSubscribe("10001");
      a->AddSubscriber("10002");
      a->SetLastSubscribe(GetTickCount() - 1000u * TImSubscribeServer::kSubscribeOverdueSeconds - 1000u);
    });
    bool gone = router.WaitUntil([&] {
      size_t count = 1;
      server.InQueue([&](TIMSubscribeMap& map) { count = map.Count(); });
      return count == 0;
    });
    EXPECT_TRUE(gone);
  }
  engine.Close();
}

}  // namespace
