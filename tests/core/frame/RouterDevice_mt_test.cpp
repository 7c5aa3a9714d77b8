// The router device against a stand-in router on loopback: handshake bytes, login, keep-alive,
// messages both ways and reconnection after the router drops the link.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/core/FakeRouter.h"
#include "runtime/packet/IMPacket.h"
#include "core/frame/IMRouterDevice.h"
#include "tests/support/TestEnv.h"

using namespace fakerouter;

namespace {

// 144 characters of upper-case hex digits and dashes, as a deployment would hold.
const std::string kKeyText = [] {
  // The pattern has 17 characters, so eight rounds give 136 and the ninth 153, which is then cut
  // to 144.
  std::string s;
  while (s.size() < 144) s += "0123456789ABCDEF-";
  return s.substr(0, 144);
}();

std::string Md5Upper(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // High half first, so byte 0x3A becomes "3A" and the 16 bytes of the digest become 32
    // characters.
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// Lowest byte first whatever the host's byte order: 130 becomes 82 00 00 00 in hex. The cast to
// unsigned keeps the shifts well defined for negative values.
std::string LE32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}
// A string on the wire is its length in four bytes and then its bytes, so "Device" takes 10 bytes
// and an empty string still takes four.
std::string Str(const std::string& v) { return LE32(static_cast<int32_t>(v.size())) + v; }

// One delivered message, copied out inside the callback so that nothing here refers to the
// connection's memory afterwards.
struct Received {
  int32_t SysFlag;
  std::string From;
  TStringArray ToBodys, ToGroups;
  std::string Content;
  int32_t Type;
};

class RouterDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { UseRouterKeyText(testenv::MakeTempDir("routerdevice"), kKeyText); }
  void TearDown() override {
    // The device's callback uses FLock and FGot, which are declared after FDevice and would
    // otherwise be destroyed before it.
    FDevice.reset();
    FEngine.Close();
  }

  // Name, groups and callback are all set before Run, because the login that follows sends the
  // name and groups and messages may arrive right after it.
  void Start(const std::string& name, std::vector<std::string> groups = {}) {
    FDevice = std::make_unique<TIMRouterDevice>(&FEngine);
    FDevice->SetRouterHost("127.0.0.1");
    FDevice->SetRouterPort(FRouter.Port());
    FDevice->SetDeviceName(name);
    FDevice->SetContext("DeviceTest");
    for (auto& g : groups) FDevice->AddToGroup(g);
    FDevice->SetOnPacket([this](int32_t f, const std::string& from, const TStringArray& b, const TStringArray& g,
                                TSharedMemory* c, int32_t t) {
      std::lock_guard<std::mutex> l(FLock);
      FGot.push_back({f, from, b, g, c->AsString(), t});
    });
    FDevice->Run();
  }
  std::vector<Received> Got() {
    std::lock_guard<std::mutex> l(FLock);
    return FGot;
  }
  // The marker travels in the packet's head "m", which lets a test tell one sent packet from
  // another.
  void SendText(const std::string& marker) {
    TIMPacketRef p(new TIMPacket());
    p->SetCmd("Marker");
    p->GetHeads()["m"] = marker;
    FDevice->SendPacket(p.get(), "Target");
  }

  TSvrCompletionPortEngine FEngine{1};
  FakeRouter FRouter;
  std::unique_ptr<TIMRouterDevice> FDevice;
  std::mutex FLock;
  std::vector<Received> FGot;
};

// The reply to the key query, byte for byte, for a braced GUID key and for the empty key.
TEST_F(RouterDeviceTest, KeyQueryReplyBytes) {
  struct Case {
    std::string key;
    std::vector<std::string> groups;
    std::string groupsText;
  };
  // No groups is sent as an empty text and not as "[]".
  for (const Case& c : {Case{"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", {"G-1", "G-2"}, "[\"G-1\",\"G-2\"]"},
                        Case{"", {}, ""}}) {
    SCOPED_TRACE(c.key);
    FRouter.SetNextKey(c.key);
    // Connections are numbered from 0 in order of arrival, so the count before Start is the number
    // of the link about to open: 0 in the first round, 1 in the second.
    size_t peer = FRouter.PeerCount();
    Start("DeviceOne", c.groups);
    ASSERT_TRUE(FRouter.WaitFrames(peer, kRouterCmdKeyQueryReply, 1));
    std::string proof = Md5Upper(c.key + kKeyText);
    std::string head = Str(proof) + Str("Device") + Str("DeviceOne") + Str(c.groupsText);
    // Three numbers precede the head; the second is its size and the last the size of the content,
    // here none. In the first case the head is 36 + 10 + 13 + 17 = 76 bytes: proof, type, name and
    // groups, each with its four length bytes.
    std::string expected = LE32(130) + LE32(static_cast<int32_t>(head.size())) + LE32(0) + head;
    // Only the start is compared, since more frames follow on the link; it also proves that this
    // reply is the first thing the device sends.
    EXPECT_EQ(FRouter.Raw(peer).substr(0, expected.size()), expected);
    EXPECT_TRUE(FRouter.Proven(peer));
    ASSERT_TRUE(FRouter.WaitUntil([&] { return FDevice->IsReady(); }));
    EXPECT_EQ(FDevice->RegisterDeviceName(), "DeviceOne");
    FDevice.reset();
  }
}

TEST_F(RouterDeviceTest, KeepAliveIsAnEmptyCommandOne) {
  Start("DeviceKA");
  ASSERT_TRUE(FRouter.WaitFrames(0, kRouterCmdKeepAlive, 1));
  Frame f = FRouter.FramesOf(0, kRouterCmdKeepAlive)[0];
  EXPECT_EQ(f.Head, "");
  EXPECT_EQ(f.Content, "");
}

// Nothing goes out before the login result: the first message the router sees is the later one.
TEST_F(RouterDeviceTest, SendBeforeLoginSendsNothing) {
  FRouter.SetAnswerLogin(false);
  Start("DeviceLate");
  // With this reply in, the link is known to be up, so what stops "early" is the outstanding login
  // result and not a missing connection.
  ASSERT_TRUE(FRouter.WaitFrames(0, kRouterCmdKeyQueryReply, 1));
  SendText("early");
  FRouter.SendLoginResult(0, true, "DeviceLate");
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FDevice->IsReady(); }));
  SendText("late");
  ASSERT_TRUE(FRouter.WaitFrames(0, kRouterCmdMessage, 1));
  Frame f = FRouter.FramesOf(0, kRouterCmdMessage)[0];
  auto msg = ReadRecord<TCMDRouterMessage>(f.Head, [](TSharedMemory& m) { return Stream2TCMDRouterMessage(m); });
  EXPECT_EQ(msg.From, "DeviceLate");
  EXPECT_EQ(msg.ToBodys, TStringArray{"Target"});
  EXPECT_TRUE(msg.ToGroups.empty());
  EXPECT_EQ(msg.SysFlag, 0);
  EXPECT_EQ(msg.MessageType, 0);
  TIMPacketRef p(StringToIMPacket(f.Content));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetCmd(), "Marker");
  EXPECT_EQ(AsText(p->GetHeads(), "m"), "late");
}

// A refused login leaves the device connected and not ready.
TEST_F(RouterDeviceTest, RefusedLoginKeepsDeviceInactive) {
  FRouter.SetLoginResults({false});
  Start("DeviceDup");
  // A refused device never becomes ready, so the test waits for a keep-alive instead, as the sign
  // that the link is still in use.
  ASSERT_TRUE(FRouter.WaitFrames(0, kRouterCmdKeepAlive, 1));
  EXPECT_FALSE(FDevice->IsReady());
  EXPECT_FALSE(FRouter.Closed(0));
}

TEST_F(RouterDeviceTest, RouterMessagesReachTheOwnerUnlessFromIsEmpty) {
  Start("DeviceRx");
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FDevice->IsReady(); }));
  // Sent first on purpose: messages on one link are handled in order, so once "payload" has
  // arrived, a count of one proves that this one was dropped.
  FRouter.SendRouterMessage(0, TCMDRouterMessage{0, "", 0, {"DeviceRx"}, {}}, "dropped");
  FRouter.SendRouterMessage(0, TCMDRouterMessage{1, "Sender", 0, {"DeviceRx"}, {"Grp"}}, "payload");
  ASSERT_TRUE(FRouter.WaitUntil([&] { return !Got().empty(); }));
  std::vector<Received> got = Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SysFlag, 1);
  EXPECT_EQ(got[0].From, "Sender");
  EXPECT_EQ(got[0].ToBodys, TStringArray{"DeviceRx"});
  EXPECT_EQ(got[0].ToGroups, TStringArray{"Grp"});
  EXPECT_EQ(got[0].Content, "payload");
}

// One batch object sends batch after batch without waiting: the memories it writes again are only
// those the connection has sent, so every frame arrives whole, in order, to its own bodies.
TEST_F(RouterDeviceTest, BatchesSentBackToBackArriveIntact) {
  Start("DeviceBatch");
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FDevice->IsReady(); }));
  constexpr int kBatches = 300;
  // Five frames against four sizes: each batch starts one size further on than the last, so a
  // given position in the batch keeps changing size.
  constexpr int kFramesEach = 5;
  // Sizes below and above what a frame copies, so steps of both kinds follow each other.
  const size_t sizes[] = {10, 700, 3000, TSvrNetIoHandler::kInlineBodyMax + 1};
  std::vector<std::string> sent;
  std::vector<TSharedMemoryPtr> large;  // the frames sent by reference stay unchanged
  TRouterMessageBatch batch(FDevice->RegisterDeviceName());
  for (int b = 0; b < kBatches; ++b) {
    batch.Begin(FDevice->RegisterDeviceName(), b % 2 ? 64 : 0);
    for (int f = 0; f < kFramesEach; ++f) {
      const int n = b * kFramesEach + f;
      // Number, size, fill letter and addressee all follow from n. Frame 7 is "7:" plus the
      // largest size in the letter h, sent to User0.
      std::string text = std::to_string(n) + ":" + std::string(sizes[n % 4], static_cast<char>('a' + n % 26));
      const std::string user = "User" + std::to_string(n % 7);
      const std::string_view to[] = {user};
      if (text.size() > TSvrNetIoHandler::kInlineBodyMax) {
        // Each large frame gets a memory of its own that is kept to the end of the test, because
        // the frame refers to it and may still be unsent when the loop moves on.
        large.push_back(TSharedMemoryPtr::New());
        large.back()->Write(text);
        batch.Add(to, large.back()->View(), large.back().get());
      } else {
        // The text is moved away and the addressee goes out of scope before SendBatch, so Add has
        // to copy both before it returns.
        batch.Add(to, text);
      }
      sent.push_back(std::move(text));
    }
    FDevice->SendBatch(batch);
  }
  ASSERT_TRUE(FRouter.WaitFrames(0, kRouterCmdMessage, sent.size()));
  std::vector<Frame> frames = FRouter.FramesOf(0, kRouterCmdMessage);
  ASSERT_EQ(frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    auto msg = ReadRecord<TCMDRouterMessage>(frames[i].Head, [](TSharedMemory& m) { return Stream2TCMDRouterMessage(m); });
    // Frame i must be the one numbered i, so the addressee is worked out again from its position;
    // a swapped or lost frame would show.
    EXPECT_EQ(msg.ToBodys, TStringArray{"User" + std::to_string(i % 7)}) << i;
    ASSERT_EQ(frames[i].Content, sent[i]) << i;
  }
}

TEST_F(RouterDeviceTest, ReconnectsAfterTheRouterDropsIt) {
  Start("DeviceRe", {"G-R"});
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FDevice->IsReady(); }));
  FRouter.Drop(0);
  // The count is tested first so that Proven(1) is not asked about a link that does not exist yet.
  // This wait comes before the one for IsReady, which could still be true from the old link just
  // after the drop.
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FRouter.PeerCount() >= 2 && FRouter.Proven(1); }));
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FDevice->IsReady(); }));
  auto reply = ReadRecord<TCMDS2SKeyQueryReply>(FRouter.FramesOf(1, kRouterCmdKeyQueryReply)[0].Head,
                                               [](TSharedMemory& m) { return Stream2CMDS2SKeyQueryReply(m); });
  EXPECT_EQ(reply.ClientName, "DeviceRe");
  EXPECT_EQ(reply.Groups, "[\"G-R\"]");
  SendText("after");
  ASSERT_TRUE(FRouter.WaitFrames(1, kRouterCmdMessage, 1));
}

}  // namespace
