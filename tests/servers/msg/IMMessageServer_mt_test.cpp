// The message server against a stand-in router and a recording offline store: what it delivers,
// acknowledges, refuses, and hands to the store.
#include "servers/msg/IMMessageServer.h"

#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <optional>

#include "core/frame/imServerEntironment.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/packet/IMPacket.h"
#include "runtime/packet/NetParser.h"
#include "servers/msg/IMMessageCodec.h"
#include "tests/core/FakeRouter.h"
#include "tests/support/TestEnv.h"

using namespace fakerouter;

namespace {

constexpr const char* kKeyText = "0123456789ABCDEF0123456789ABCDEF";
constexpr size_t kServerPeer = 0;
constexpr const char* kGroupChat = "SystemGroupChatServer";
// Long enough that nothing times out or ticks unless a test says so.
constexpr uint32_t kNever = 3600000;

// What each recipient gets: hand-written, so any rewrite of it would show.
const std::string kEmbedded = "MSG 5\r\n{ \"Text\" : \"hi\", \"n\":1 }\r\nhello";

struct TRequest {
  explicit TRequest(std::string AId) : Id(std::move(AId)) {}
  TRequest& SetUsers(std::string V) { return Users = std::move(V), *this; }
  TRequest& SetContent(std::string V) { return Content = std::move(V), *this; }
  TRequest& SetSaveOnly(bool V) { return SaveOnly = V, *this; }
  TRequest& SetTransactionType(std::string V) { return TransactionType = std::move(V), *this; }
  TRequest& SetFrom(std::string V) { return From = std::move(V), *this; }
  TRequest& SetZip(bool V) { return Zip = V, *this; }
  TRequest& SetExtra(TJson V) { return Extra = std::move(V), *this; }

  std::string Id;
  std::string Users = "10001\n10002";
  std::string Content = kEmbedded;
  std::optional<bool> SaveOnly;
  std::string TransactionType = "Request";
  std::string From = kGroupChat;
  bool Zip = false;
  TJson Extra = TJson::object();
};

std::string FrameOf(TIMPacket* P) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  P->WriteToStream(m.get());
  return m->AsString();
}

std::string RequestFrame(const TRequest& R) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd("MsgSvrSend");
  TJson& h = p->GetHeads();
  h["_MSGID"] = R.Id;
  h["_MSGSND"] = "10009";
  if (!R.TransactionType.empty()) h["Transaction-Type"] = R.TransactionType;
  h["Transaction-Id"] = "T-" + R.Id;
  h["Request-Session"] = TJson{{"s", R.Id}};
  for (auto& [k, v] : R.Extra.items()) h[k] = v;
  TSharedMemory* body = p->GetContent();
  StreamWriteString(*body, R.Users);
  StreamWriteString(*body, R.Content);
  if (R.SaveOnly) StreamWriteBoolean(*body, *R.SaveOnly);
  if (R.Zip) p->CompressContent(0);
  return FrameOf(p.get());
}

std::string ConfirmFrame(const std::string& User, const std::string& Id) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd("MsgConfirm");
  p->GetHeads() = TJson{{"USR", User}, {"_MSGID", Id}};
  return FrameOf(p.get());
}

struct TSent {
  TCMDRouterMessage Msg;
  std::string Content;
  TIMPacketRef Packet;  // the content parsed
  bool IsAck() const { return Packet && Packet->GetCmd() == "MsgAck"; }
  std::string AckId() const { return IsAck() ? AsText(Packet->GetHeads(), "_MSGID") : std::string(); }
};

// Records what would go to the library.
class TRecordingStore {
 public:
  TOfflineMessageStoreCalls Calls() {
    return {[this](const std::string& r) { Add(FStored, r); }, [this](const std::string& r) { Add(FConfirmed, r); }};
  }
  // Records of the test's own messages (markers left out), parsed.
  std::vector<TJson> Stored() { return Parsed(FStored); }
  std::vector<TJson> Confirmed() { return Parsed(FConfirmed); }
  std::vector<std::string> StoredTexts() {
    std::lock_guard<std::mutex> g(FLock);
    return FStored;
  }

 private:
  void Add(std::vector<std::string>& to, const std::string& r) {
    std::lock_guard<std::mutex> g(FLock);
    to.push_back(r);
  }
  std::vector<TJson> Parsed(const std::vector<std::string>& from) {
    std::lock_guard<std::mutex> g(FLock);
    std::vector<TJson> out;
    for (const std::string& r : from) {
      TJson j = *GetSuperObject(r);
      const TJson& id = j["msgid"];
      const std::string msgid = id.is_array() ? AsText(id[0]) : AsText(id);
      if (msgid.rfind("marker-", 0) != 0) out.push_back(j);
    }
    return out;
  }
  std::mutex FLock;
  std::vector<std::string> FStored;
  std::vector<std::string> FConfirmed;
};

class MessageServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SysLog().SetBaseDir(testenv::MakeTempDir("msgserver-log"));
    SysLog().SetConsoleEcho(false);
  }
  void SetUp() override {
    ResetServerEnvironment();
    SetServerEnvironment(false, -1);
    UseRouterKeyText(testenv::MakeTempDir("msgserver"), kKeyText);
  }
  void TearDown() override {
    FServer.reset();
    FEngine.Close();
    ResetServerEnvironment();
  }

  // The server with the recording store; timeouts and ticks never fire unless given.
  void Start(uint32_t ConfirmTimeOutMs = kNever, uint32_t TickIntervalMs = kNever,
             int64_t MaxPendingBytes = TMessageServerOptions::kDefaultMaxPendingBytes) {
    TMessageServerOptions options;
    options.ConfirmTimeOutMs = ConfirmTimeOutMs;
    options.TickIntervalMs = TickIntervalMs;
    options.MaxPendingBytes = MaxPendingBytes;
    options.OfflineStore = FStore.Calls();
    // A user of this domain, so the marker stays here in a distributed installation too.
    FMarkerUser = std::to_string((IsDistributedEnvironment() ? ThisDomainID() << 24 : 0) + 19999);
    FServer = std::make_unique<TImMessageServer>("127.0.0.1", FRouter.Port(), &FEngine, std::move(options));
    ASSERT_TRUE(FRouter.WaitUntil([&] { return FServer->DeviceRouter()->IsReady(); }));
  }

  void FromRouter(const std::string& From, const std::string& Frame) {
    FRouter.SendRouterMessage(kServerPeer,
                              TCMDRouterMessage{0, From, kRouterMessageTextPacket, {GetServerDeviceName("SystemMessageServer")}, {}},
                              Frame);
  }
  void Send(const TRequest& R) { FromRouter(R.From, RequestFrame(R)); }
  void Confirm(const std::string& From, const std::string& User, const std::string& Id) {
    FromRouter(From, ConfirmFrame(User, Id));
  }

  std::vector<TSent> SentMessages() {
    std::vector<TSent> out;
    for (const auto& f : FRouter.FramesOf(kServerPeer, kRouterCmdMessage)) {
      TSent s;
      s.Msg = ReadRecord<TCMDRouterMessage>(f.Head, [](TSharedMemory& m) { return Stream2TCMDRouterMessage(m); });
      s.Content = f.Content;
      s.Packet = TIMPacketRef(StringToIMPacket(f.Content));
      out.push_back(std::move(s));
    }
    return out;
  }
  bool WaitAck(const std::string& Id) {
    return FRouter.WaitUntil([&] {
      for (const TSent& s : SentMessages())
        if (s.AckId() == Id) return true;
      return false;
    });
  }
  // Router messages the server sent for everything sent to it before: a marker request goes
  // through the same link and the same work queue, so once it is answered the rest is handled.
  std::vector<TSent> SentAfterMarker() {
    const std::string id = "marker-" + std::to_string(++FMarkers);
    Send(TRequest(id).SetUsers(FMarkerUser));
    EXPECT_TRUE(WaitAck(id));
    Confirm(FMarkerUser, FMarkerUser, id);
    EXPECT_TRUE(FRouter.WaitUntil([&] {
      bool gone = false;
      FServer->RunInWorkQueue([&] { gone = FServer->FindItem(id) == nullptr; });
      return gone;
    }));
    std::vector<TSent> out;
    for (TSent& s : SentMessages()) {
      const bool marker = s.AckId().rfind("marker-", 0) == 0 || s.Msg.ToBodys == TStringArray{FMarkerUser};
      if (!marker && s.Packet) out.push_back(std::move(s));
    }
    const std::vector<TSent> seen(out.begin() + static_cast<std::ptrdiff_t>(std::min(FSeen, out.size())), out.end());
    FSeen = out.size();
    return seen;
  }
  std::string LogText() {
    SysLog().Flush();
    return ReadStringFromFile(SysLog().TodayFileName());
  }
  size_t PendingItems() {
    size_t n = 0;
    FServer->RunInWorkQueue([&] { n = FServer->PendingItems(); });
    return n;
  }

  TSvrCompletionPortEngine FEngine{1};
  FakeRouter FRouter;
  TRecordingStore FStore;
  std::unique_ptr<TImMessageServer> FServer;
  int FMarkers = 0;
  std::string FMarkerUser;
  size_t FSeen = 0;
};

TEST_F(MessageServerTest, RegistersAsDeviceWithoutGroups) {
  Start();
  auto replies = FRouter.KeyQueryReplies(kServerPeer);
  ASSERT_EQ(replies.size(), 1u);
  const TCMDS2SKeyQueryReply& reply = replies[0];
  EXPECT_EQ(reply.ClientType, "Device");
  EXPECT_EQ(reply.ClientName, "SystemMessageServer");
  EXPECT_EQ(reply.Groups, "");
  EXPECT_EQ(FServer->BoundPort(), 0);
}

// The embedded packet goes once, as it came, to the listed users (empty lines dropped, any line
// end); a "Request" gets "MsgAck" with its transaction and session heads; a zipped body is inflated.
TEST_F(MessageServerTest, DeliversOnceToEveryUserAndAcknowledgesARequest) {
  Start();
  for (bool zip : {false, true}) {
    const std::string id = zip ? "m-zip" : "m-plain";
    Send(TRequest(id).SetUsers("\n10001\r\n\r\n10002\r10003\n\n").SetZip(zip));
    std::vector<TSent> sent = SentAfterMarker();
    ASSERT_EQ(sent.size(), 2u) << id;
    EXPECT_EQ(sent[0].Msg.ToBodys, (TStringArray{"10001", "10002", "10003"}));
    EXPECT_TRUE(sent[0].Msg.ToGroups.empty());
    EXPECT_EQ(sent[0].Msg.From, "SystemMessageServer");
    EXPECT_EQ(sent[0].Content, kEmbedded);

    EXPECT_EQ(sent[1].Msg.ToBodys, TStringArray{kGroupChat});
    ASSERT_TRUE(sent[1].IsAck());
    EXPECT_EQ(sent[1].Packet->GetContentSize(), 0);
    EXPECT_EQ(JsonToText(sent[1].Packet->GetHeads()),
              "{\"Request-Session\":{\"s\":\"" + id + "\"},\"_MSGID\":\"" + id +
                  "\",\"Transaction-Type\":\"Response\",\"Transaction-Id\":\"T-" + id + "\"}");
  }
}

// However the heads are written (plain texts read straight from the frame, or what only the
// parsed object can tell), the recipients get the content as it came and the "MsgAck" is the
// writer's text of the same heads.
TEST_F(MessageServerTest, HeadsWrittenAnyWayGetTheSameAnswer) {
  Start();
  const TJson session{{"s", "\xe4\xb8\xad/x"}};
  struct Case {
    const char* name;
    std::string id;
    std::string heads;  // of the request, as written
    TJson transactionId;
  };
  const Case cases[] = {
      {"plain texts", "f-1",
       R"({"_MSGID":"f-1","_MSGSND":"10009","Transaction-Type":"Request","Transaction-Id":"T/1","Request-Session":{"s":"\u4e2d\/x"}})",
       TJson("T/1")},
      {"a name with escapes", "f-2",
       R"({"\u005fMSGID":"f-2","_MSGSND":"10009","Transaction-Type":"Request","Transaction-Id":"T/2","Request-Session":{"s":"\u4e2d\/x"}})",
       TJson("T/2")},
      {"a number for a text", "f-3",
       R"({ "_MSGID" : "f-3", "Transaction-Type" : "Request", "Transaction-Id" : 7, "Request-Session" : {"s":"\u4e2d\/x"} })",
       TJson(7)},
      {"a text with escapes", "f/4",
       R"({"_MSGID":"f\/4","Transaction-Type":"Request","Transaction-Id":"T\/4","Request-Session":{"s":"\u4e2d\/x"}})",
       TJson("T/4")},
  };
  for (const Case& c : cases) {
    TSharedMemoryPtr body = TSharedMemoryPtr::New();
    WriteMsgSvrSendBody(*body, "10001\n10002", kEmbedded, false);
    FromRouter(kGroupChat, "MsgSvrSend " + std::to_string(body->Size()) + "\r\n" + c.heads + "\r\n" + body->AsString());
    std::vector<TSent> sent = SentAfterMarker();
    ASSERT_EQ(sent.size(), 2u) << c.name;
    EXPECT_EQ(sent[0].Msg.ToBodys, (TStringArray{"10001", "10002"})) << c.name;
    EXPECT_EQ(sent[0].Content, kEmbedded) << c.name;
    EXPECT_EQ(sent[1].Msg.ToBodys, TStringArray{kGroupChat}) << c.name;
    const TJson ack{{"Request-Session", session}, {"_MSGID", c.id}, {"Transaction-Type", "Response"},
                    {"Transaction-Id", c.transactionId}};
    EXPECT_EQ(sent[1].Content, "MsgAck 0\r\n" + JsonToText(ack) + "\r\n") << c.name;
  }
}

// Confirmations take out one entry each, the first one still listed for a user named twice, in
// short lists and in long ones alike; what is left is stored in list order.
TEST_F(MessageServerTest, ConfirmationsLeaveTheRestInListOrder) {
  Start(0, kNever);
  for (int count : {5, 40}) {
    const std::string id = "m-list-" + std::to_string(count);
    std::vector<std::string> users;
    for (int i = 0; i < count; ++i) users.push_back(std::to_string(10001 + i));
    users.insert(users.begin() + 2, "10004");  // listed twice
    std::string text;
    for (const std::string& u : users) text += u + "\n";
    Send(TRequest(id).SetUsers(text).SetTransactionType(""));
    // From the end backwards, one of the doubly listed, and one who is not listed at all.
    for (const char* user : {"10005", "10004", "10002", "99999"}) Confirm(user, user, id);
    SentAfterMarker();
    std::vector<std::string> left = users;
    for (const char* user : {"10005", "10004", "10002"}) left.erase(std::find(left.begin(), left.end(), user));
    FServer->PostTick();
    ASSERT_TRUE(FRouter.WaitUntil([&] {
      for (const TJson& r : FStore.Stored())
        if (r["msgid"] == id) return true;
      return false;
    })) << count;
    for (const TJson& r : FStore.Stored()) {
      if (r["msgid"] == id) {
        EXPECT_EQ(r["userid"], TJson(left)) << count;
      }
    }
  }
}

TEST_F(MessageServerTest, OnlyARequestIsAcknowledged) {
  Start();
  for (const char* type : {"", "Response", "request"}) {
    const std::string id = std::string("m-") + type;
    Send(TRequest(id).SetTransactionType(type));
    std::vector<TSent> sent = SentAfterMarker();
    ASSERT_EQ(sent.size(), 1u) << type;
    EXPECT_FALSE(sent[0].IsAck()) << type;
    EXPECT_EQ(sent[0].Content, kEmbedded);
  }
}

// Nothing is made of these: no delivery, no "MsgAck", no stored record.
TEST_F(MessageServerTest, RefusedRequestsLeaveNothingBehind) {
  Start(0, kNever);
  struct Case {
    const char* name;
    TRequest request;
    const char* logLine;
  };
  const std::string longId(65, 'x');
  const Case cases[] = {
      {"empty id", TRequest(""), "refused message id \"\" of 0 bytes"},
      {"id over 64 bytes", TRequest(longId), "of 65 bytes"},
      {"empty users", TRequest("r-users").SetUsers(""),
       "TImMessageServer.OnMessageSendPacket Content is Empty and users is Empty! "},
      {"empty content", TRequest("r-content").SetContent(""),
       "TImMessageServer.OnMessageSendPacket Content is Empty and users is Empty! "},
      {"content not a packet", TRequest("r-nil").SetContent("MSG 9\r\n{}\r\nshort"),
       "TImMessageServer.OnMessageSendPacket msgPacket is nil!"},
      {"only empty lines", TRequest("r-lines").SetUsers("\r\n\n"),
       "TImMessageServer.OnMessageSendPacket item.UnAffirmUsers.Count is 0!"},
      {"no user among the recipients", TRequest("r-servers").SetUsers("SystemGroupChatServer\n-1\n\n"),
       "TImMessageServer.OnMessageSendPacket item.UnAffirmUsers.Count is 0!"},
      {"undecodable ZIP body", TRequest("r-zip").SetExtra(TJson{{"Content-Encoding", "ZIP"}}), "dropped MsgSvrSend"},
      {"sent by a user", TRequest("r-user").SetFrom("10005"), "refused server command MsgSvrSend from user body 10005"},
  };
  for (const Case& c : cases) {
    Send(c.request);
    EXPECT_TRUE(SentAfterMarker().empty()) << c.name;
    EXPECT_NE(LogText().find(c.logLine), std::string::npos) << c.name;
  }
  FServer->PostTick();
  SentAfterMarker();
  EXPECT_TRUE(FStore.Stored().empty());
  EXPECT_EQ(PendingItems(), 0u);
}

// A 64-byte id is taken; an id already pending is not, until the first one is gone.
TEST_F(MessageServerTest, DuplicatePendingIdIsDroppedUntilTheFirstIsGone) {
  Start();
  const std::string id(64, 'd');
  Send(TRequest(id).SetUsers("10001"));
  Send(TRequest(id).SetUsers("10002"));
  std::vector<TSent> sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Msg.ToBodys, TStringArray{"10001"});
  EXPECT_EQ(sent[1].AckId(), id);
  EXPECT_NE(LogText().find("TImMessageServer.OnMessageSendPacket " + id + " already exists in MessageHash! "),
            std::string::npos);

  Confirm("10001", "10001", id);
  Send(TRequest(id).SetUsers("10002"));
  sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Msg.ToBodys, TStringArray{"10002"});
  EXPECT_EQ(sent[1].AckId(), id);
}

// Servers, names and other junk among the recipients are left out; the users get the packet.
TEST_F(MessageServerTest, RecipientsThatAreNotUsersAreFilteredOut) {
  Start();
  Send(TRequest("m-filter").SetUsers("10001\nSystemGroupChatServer\n{GUID}\n10002@3\n 10003\nabc@1\n@\n10004"));
  std::vector<TSent> sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Msg.ToBodys, (TStringArray{"10001", "10002@3", "10004"}));
  EXPECT_NE(LogText().find("m-filter: dropped 5 of 8 recipients that are not users, first \"SystemGroupChatServer\""),
            std::string::npos);
}

// saveOnly: nobody receives it, a "Request" is still acknowledged, and the next tick stores it
// for every recipient, in list order.
TEST_F(MessageServerTest, SaveOnlyIsStoredAtTheNextTickWithoutDelivery) {
  Start(kNever, 50);
  Send(TRequest("m-save").SetUsers("10003\n10001\n10002").SetSaveOnly(true));
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FStore.Stored().size() == 1; }));
  std::vector<TSent> sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].AckId(), "m-save");
  TJson record = FStore.Stored()[0];
  EXPECT_EQ(record["userid"], TJson::array({"10003", "10001", "10002"}));
  EXPECT_EQ(record["content"], kEmbedded);
  EXPECT_EQ(PendingItems(), 0u);
}

// The record's members in their order, the unconfirmed users in list order; a confirmation
// that comes after the time-out but before the sweep also reaches the library.
TEST_F(MessageServerTest, LateConfirmationsReachTheLibraryAndLeaveTheRecord) {
  Start(0, kNever);
  Send(TRequest("m-late").SetUsers("10004\n10001\n10003\n10002"));
  Confirm("10003", "10003", "m-late");
  Confirm(kGroupChat, "10004", "m-late");  // a server may confirm for anyone
  SentAfterMarker();
  EXPECT_EQ(FStore.Confirmed(), (std::vector<TJson>{TJson::parse(R"({"userid":"10003","msgid":["m-late"]})"),
                                                   TJson::parse(R"({"userid":"10004","msgid":["m-late"]})")}));
  const TDateTime before = GMTNow();
  FServer->PostTick();
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FStore.Stored().size() == 1; }));
  std::vector<std::string> texts;
  for (const std::string& t : FStore.StoredTexts())
    if (t.find("m-late") != std::string::npos) texts.push_back(t);
  ASSERT_EQ(texts.size(), 1u);
  TJson record = *GetSuperObject(texts[0]);
  std::vector<std::string> keys;
  for (auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sender", "userid", "msgid", "content", "createtime", "orderid"}));
  EXPECT_EQ(record["sender"], "10009");
  EXPECT_EQ(record["userid"], TJson::array({"10001", "10002"}));
  EXPECT_EQ(record["msgid"], "m-late");
  EXPECT_EQ(record["content"], kEmbedded);
  EXPECT_TRUE(record["createtime"].is_number_float());
  EXPECT_LE(record["createtime"].get<double>(), before);
  EXPECT_GT(record["createtime"].get<double>(), before - 1.0 / 24);
  EXPECT_EQ(texts[0], JsonToText(record));  // compact, as the one writer writes it
  EXPECT_NE(LogText().find("TImMessageServer.SaveMessageToDb : " + texts[0]), std::string::npos);
}

// Within the time-out a confirmation only leaves the list; when everybody confirmed, nothing is stored.
TEST_F(MessageServerTest, ConfirmedInTimeNothingIsStored) {
  Start(kNever, kNever);
  Send(TRequest("m-all").SetUsers("10001\n10002"));
  Confirm("10001", "10001", "m-all");
  SentAfterMarker();
  EXPECT_EQ(PendingItems(), 1u);
  Confirm("10002@1", "10002", "m-all");  // the id part of a user body counts
  SentAfterMarker();
  EXPECT_EQ(PendingItems(), 0u);
  FServer->PostTick();
  SentAfterMarker();
  EXPECT_TRUE(FStore.Stored().empty());
  EXPECT_TRUE(FStore.Confirmed().empty());
}

// A user confirms for itself only; the named user must be a plain decimal id.
TEST_F(MessageServerTest, ConfirmingForSomeoneElseChangesNothing) {
  Start(0, kNever);
  Send(TRequest("m-other").SetUsers("10001\n10002"));
  struct Case {
    const char* from;
    const char* user;
  };
  for (const Case& c : {Case{"10002", "10001"}, Case{"10001", "010001"}, Case{"10001", " 10001"},
                        Case{kGroupChat, "01"}, Case{kGroupChat, ""}})
    Confirm(c.from, c.user, "m-other");
  SentAfterMarker();
  EXPECT_TRUE(FStore.Confirmed().empty());
  EXPECT_NE(LogText().find("MsgConfirm refused: acting user \"10001\" is not the sender \"10002\""), std::string::npos);
  FServer->PostTick();
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FStore.Stored().size() == 1; }));
  EXPECT_EQ(FStore.Stored()[0]["userid"], TJson::array({"10001", "10002"}));
}

// The counter is set back to 0 at a tick only once it is past 2147482646; between ticks it
// keeps counting and starts again from 0 rather than turning negative.
TEST_F(MessageServerTest, OrderIdIsResetAtATick) {
  Start(kNever, kNever);
  struct Case {
    int32_t before;
    bool tick;
    std::vector<int32_t> orders;
  };
  const Case cases[] = {
      {2147482646, true, {2147482646, 2147482647}},
      {2147482647, true, {0, 1}},
      {2147482647, false, {2147482647, 2147482648}},
      {INT32_MAX, false, {INT32_MAX, 0}},
  };
  int n = 0;
  for (const Case& c : cases) {
    FServer->RunInWorkQueue([&] { FServer->SetOrderID(c.before); });
    if (c.tick) FServer->PostTick();
    std::vector<int32_t> orders;
    for (size_t i = 0; i < c.orders.size(); ++i) {
      const std::string id = "m-order-" + std::to_string(++n);
      Send(TRequest(id));
      ASSERT_TRUE(WaitAck(id));
      FServer->RunInWorkQueue([&] { orders.push_back(FServer->FindItem(id)->OrderID); });
    }
    EXPECT_EQ(orders, c.orders) << c.before;
  }
}

// Past the limit of pending content a new request is refused without "MsgAck"; once
// items are gone, requests are taken again.
TEST_F(MessageServerTest, PendingBytesLimitRefusesNewWork) {
  const std::string content = "MSG 1000\r\n{}\r\n" + std::string(1000, 'c');
  // An item keeps its request's frame (recipients and content) and counts it.
  const int64_t itemBytes = static_cast<int64_t>(RequestFrame(TRequest("b-1").SetUsers("10001").SetContent(content)).size());
  Start(kNever, kNever, itemBytes * 5 / 2);
  Send(TRequest("b-1").SetUsers("10001").SetContent(content));
  Send(TRequest("b-2").SetUsers("10001").SetContent(content));
  Send(TRequest("b-3").SetUsers("10001").SetContent(content));
  std::vector<std::string> acks;
  for (const TSent& s : SentAfterMarker())
    if (s.IsAck()) acks.push_back(s.AckId());
  EXPECT_EQ(acks, (std::vector<std::string>{"b-1", "b-2"}));
  EXPECT_NE(LogText().find("MsgSvrSend b-3 from SystemGroupChatServer refused"), std::string::npos);

  Confirm("10001", "10001", "b-1");
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FServer->PendingBytes() == itemBytes; }));
  Send(TRequest("b-4").SetUsers("10001").SetContent(content));
  EXPECT_TRUE(WaitAck("b-4"));
}

// Ticket heads of the embedded packet reach neither the recipients nor the store nor the log;
// the log shows the first 1,024 bytes of the content, the store all of it.
TEST_F(MessageServerTest, TicketHeadsAreStrippedAndTheLoggedContentIsCut) {
  Start(0, kNever);
  const std::string body(3000, 'b');
  const std::string content =
      "MSG 3000\r\n{\"Ticket_ID\":\"{TICKET}\",\"Text\":\"hi\",\"Ticket_Psw\":\"secret-ticket-pw\"}\r\n" + body;
  const std::string clean = "MSG 3000\r\n{\"Text\":\"hi\"}\r\n" + body;
  Send(TRequest("m-ticket").SetUsers("10001").SetContent(content));
  std::vector<TSent> sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Content, clean);
  FServer->PostTick();
  ASSERT_TRUE(FRouter.WaitUntil([&] { return FStore.Stored().size() == 1; }));
  EXPECT_EQ(FStore.Stored()[0]["content"], clean);

  const std::string log = LogText();
  EXPECT_EQ(log.find("secret-ticket-pw"), std::string::npos);
  EXPECT_EQ(log.find("{TICKET}"), std::string::npos);
  const std::string logged = JsonToText(TJson(clean.substr(0, TImMessageServer::kLoggedContentBytes)));
  const size_t at = log.find("\"content\":" + logged + ",\"createtime\"");
  EXPECT_NE(at, std::string::npos);
}

TEST_F(MessageServerTest, DomainMessageServerNames) {
  SetServerEnvironment(false, 3);
  EXPECT_EQ(GetDomainMessageServerName(2), "SystemMessageServer");
  SetServerEnvironment(true, 3);
  EXPECT_EQ(GetDomainMessageServerName(2), "SystemMessageServer@2");
  EXPECT_EQ(GetDomainMessageServerName(-1), "SystemMessageServer@3");
}

// Distributed, this is domain 1: the local item keeps the domain-1 users; one copy with the
// others goes once to the message servers of domains 2 and 3; a copy is never forwarded again.
TEST_F(MessageServerTest, UsersOfOtherDomainsGoToTheirMessageServersOnce) {
  SetServerEnvironment(true, 1);
  Start();
  const std::string d1a = std::to_string((1 << 24) + 1), d1b = std::to_string((1 << 24) + 2);
  const std::string d2 = std::to_string((2 << 24) + 1), d3 = std::to_string((3 << 24) + 1);
  const std::string users = d3 + "\n" + d1a + "\n" + d2 + "\n7@2\n" + d1b;
  Send(TRequest("m-dist").SetUsers(users).SetSaveOnly(false).SetExtra(TJson{{"Ticket_Psw", "pw"}}));
  std::vector<TSent> sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Msg.ToBodys, (TStringArray{"SystemMessageServer@2", "SystemMessageServer@3"}));
  EXPECT_EQ(sent[0].Msg.From, "SystemMessageServer@1");
  TIMPacket* copy = sent[0].Packet.get();
  ASSERT_EQ(copy->GetCmd(), "MsgSvrSend");
  TJson heads = copy->GetHeads();
  EXPECT_EQ(heads["_MsgDMNChk"], true);
  EXPECT_EQ(AsText(heads, "_MSGID"), "m-dist");
  EXPECT_EQ(AsText(heads, "Transaction-Type"), "Request");
  EXPECT_EQ(FindMember(heads, "Ticket_Psw"), nullptr);
  TMsgSvrSendBody body = ReadMsgSvrSendBody(*copy->GetContent());
  EXPECT_EQ(body.Users, d3 + "\n" + d2 + "\n7@2\n");
  EXPECT_EQ(body.Content, kEmbedded);
  EXPECT_FALSE(body.SaveOnly);
  EXPECT_EQ(sent[1].Msg.ToBodys, (TStringArray{d1a, d1b}));
  EXPECT_EQ(sent[2].AckId(), "m-dist");

  // A forwarded copy keeps only this domain's users and goes nowhere else.
  Send(TRequest("m-copy").SetUsers(d2 + "\n" + d1a).SetExtra(TJson{{"_MsgDMNChk", true}}));
  sent = SentAfterMarker();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Msg.ToBodys, TStringArray{d1a});
  EXPECT_EQ(sent[1].AckId(), "m-copy");
}

// Destruction with items pending, queued and unsaved frees them all.
TEST_F(MessageServerTest, StopsWithWorkInFlight) {
  Start(0, 1);
  for (int i = 0; i < 200; ++i) Send(TRequest("m-stop-" + std::to_string(i)).SetTransactionType(""));
  ASSERT_TRUE(FRouter.WaitUntil([&] { return !FStore.Stored().empty(); }));
  FServer.reset();
}

}  // namespace
