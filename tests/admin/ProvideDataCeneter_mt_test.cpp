// The facade's own commands through the back-office data server: public functions, the new
// page, the plug-in call and system messages (through a stand-in router posing as the message
// server, and into the library's offline store).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "admin/ProvideDataCeneter.h"
#include "core/frame/imServerEntironment.h"
#include "core/frame/uTolvex.h"
#include "runtime/packet/IMPacket.h"
#include "runtime/packet/NetParser.h"
#include "tests/admin/ManagerServerRig.h"
#include "tests/core/DatabaseLibrary.h"
#include "tests/core/FakeRouter.h"

namespace {

using namespace adminrig;
namespace fs = std::filesystem;

// Drives the facade's commands over a real client connection and checks both the answer and what
// it leaves behind: files in the data folder, database rows, or frames at a fake router. The
// server runs inside the test process, so DataDir and the loaded library are the same for both
// sides. The broadcast tests cover the routes a system message can take: the router link when it
// is up, otherwise the library's offline store, otherwise a failure code.
class FacadeTest : public ManagerServerTest {
 protected:
  // The request travels as JSON text inside one head, and the result comes back as text too, so
  // tests compare it character by character.
  std::string PubFun(TClient& C, const TJson& Request) {
    auto f = C.Call("DisposePubFun", {{"request", JsonToText(Request)}});
    return f ? AsText(f->Heads, "result") : "<none>";
  }
};

TEST_F(FacadeTest, MsnPostRefusesIdsThatAreNoPlainUserId) {
  auto c = LoggedIn();
  // The list covers path steps, a sign, leading zeros, trailing letters, an empty id, a leading
  // blank and a number too large for 32 bits.
  for (const char* id : {"../7700001", "7700001/../x", "-5", "0077", "12a", "", " 7700001", "99999999999"}) {
    EXPECT_EQ(PubFun(*c, {{"cmd", "MsnPost"}, {"userid", id}, {"msncode", "c"}, {"msnps", "p"}}), R"({"result":"-1"})")
        << id;
  }
  EXPECT_FALSE(fs::exists(DataDir() + "Msn/-5.txt"));
  // This is where "../7700001" would land if it were joined to the Msn folder unchecked.
  EXPECT_FALSE(fs::exists(DataDir() + "7700001.txt"));
}

TEST_F(FacadeTest, MsnPostReplacesTheAccountFilePrivatelyAndGetMsnNumberReadsIt) {
  const std::string path = DataDir() + "Msn/7700001.txt";
  // The old content is longer than the new, so a write over it in place would leave a tail of x
  // behind.
  ASSERT_TRUE(WriteFileAtomic(path, std::string(200, 'x')));
  auto c = LoggedIn();
  EXPECT_EQ(PubFun(*c, {{"cmd", "MsnPost"}, {"userid", "7700001"}, {"msncode", "号码"}, {"msnps", "pw"}}),
            R"({"result":"1"})");
  EXPECT_EQ(ReadFileBytes(path).value_or(""), R"({"msncode":"\u53f7\u7801","msnps":"pw"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(PubFun(*c, {{"cmd", "GetMsnNumber"}, {"userid", "7700001"}}), R"({"msncode":"\u53f7\u7801","msnps":"pw"})");
  // A user without a file gets empty text, not a JSON object.
  EXPECT_EQ(PubFun(*c, {{"cmd", "GetMsnNumber"}, {"userid", "7700002"}}), "");
}

TEST_F(FacadeTest, UnknownPublicFunctionsGetTheEmptyAnswer) {
  auto c = LoggedIn();
  for (const TJson& request : {TJson({{"cmd", "NoSuch"}}), TJson({{"nocmd", 1}})})
    EXPECT_EQ(PubFun(*c, request), R"({"result":""})") << request;
  EXPECT_EQ(PubFun(*c, {{"cmd", "UserFriendInit"}, {"fuserid", "  "}}), R"({"result":"Fail"})");
  // Sent without the helper, which would encode the text as JSON and make it readable.
  auto f = c->Call("DisposePubFun", {{"request", "not json"}});
  EXPECT_EQ(AsText(f->Heads, "result"), R"({"result":""})");
}

TEST_F(FacadeTest, NewPageSavesGetsAndSkipsWhatTheClientHolds) {
  const std::string path = admin::TDbProvideCeneterServer::GetNewPageFilePath(7701);
  // Pages of an earlier run may still be there; removing a file that does not exist is no error.
  fs::remove(path);
  fs::remove(admin::TDbProvideCeneterServer::GetNewPageFilePath(7702));
  auto c = LoggedIn();
  const TJson saved = {{"SaveNewPage", "SaveNewPage"}, {"companyid", 7701}, {"Title", "首页"},
                       {"Request-Session", {{"s", 1}}}};
  auto save = c->Call("NewPage", saved);
  ASSERT_TRUE(save);
  EXPECT_EQ(save->Heads["state"], "成功");
  EXPECT_EQ(save->Body, "{}");
  const std::string stored = ReadFileBytes(path).value_or("");
  // The page is the complete set of heads as JSON text, the SaveNewPage mark and the session
  // included.
  EXPECT_EQ(stored, JsonToText(saved));

  auto get = c->Call("NewPage", {{"GetNewPage", "GetNewPage"}, {"companyid", 7701}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->Body, stored);
  // The client sends the MD5 of the page it holds. A match gets an empty body, which differs from
  // the "{}" for a company without a page; any other digest gets the full page.
  get = c->Call("NewPage", {{"GetNewPage", "GetNewPage"}, {"companyid", 7701}, {"NPMD5", StringMd5(stored)}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->Body, "");
  get = c->Call("NewPage", {{"GetNewPage", "GetNewPage"}, {"companyid", 7701}, {"NPMD5", StringMd5("other")}});
  EXPECT_EQ(get->Body, stored);
  // No page yet.
  EXPECT_EQ(c->Call("NewPage", {{"GetNewPage", "GetNewPage"}, {"companyid", 7702}})->Body, "{}");

  // Neither mark, or another text in it, changes nothing.
  for (const TJson& heads : {TJson({{"companyid", 7701}, {"Title", "x"}}),
                             TJson({{"SaveNewPage", "yes"}, {"companyid", 7701}, {"Title", "x"}})}) {
    auto f = c->Call("NewPage", heads);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Body, "{}");
    EXPECT_EQ(FindMember(f->Heads, "state"), nullptr);
    EXPECT_EQ(ReadFileBytes(path).value_or(""), stored);
  }
}

TEST_F(FacadeTest, PushDataToMapWithoutThePlugInDoesNothing) {
  ASSERT_FALSE(fs::exists(ExeDir() + "svr.dll"));
  auto c = LoggedIn();
  // Send rather than Call, since no answer is due and Call would sit out its whole wait.
  c->Send("PushDataToMap", TJson::object());
  EXPECT_TRUE(c->Quiet());
  EXPECT_EQ(LogText().find("PushDataToMap Error"), std::string::npos);
}

// The outcome is JSON in the body. A lost or unreadable answer becomes a null value, which equals
// none of the expected states.
TJson Broadcast(TClient& C, int64_t Company) {
  auto f = C.Call("SysMsgBroadCast", {{"companyid", Company}, {"SysTitle", "维护"}, {"SysCNT", "Tonight at 22:00"},
                                      {"TimeOut", 30}});
  return f ? GetSuperObject(f->Body).value_or(TJson()) : TJson();
}

TEST_F(FacadeTest, BroadcastToACompanyWithoutMembersFails) {
  auto c = LoggedIn();
  EXPECT_EQ(Broadcast(*c, 424242), TJson({{"state", "失败!"}}));
  // The refusal comes before the portal row for system messages is written.
  EXPECT_EQ(QueryInt("select count(*) from integrate"), 0);
}

struct TSent {
  fakerouter::Frame RouterFrame;
  TCMDRouterMessage Message;
  TJson Heads;
  std::string Users;
  TIMPacketRef Content;
  // Starts at a value that is neither 0 nor 1, so a frame that was not decoded cannot pass for one
  // that asked for delivery.
  uint8_t SaveOnly = 9;
};

// Unwraps three layers: the router record in the frame's head, the "MsgSvrSend" packet in its
// content, and the client packet inside that one's body. Another command or an unreadable packet
// returns early, leaving Content empty for the test to notice.
TSent DecodeSend(const fakerouter::Frame& F) {
  TSent s;
  s.RouterFrame = F;
  s.Message = fakerouter::ReadRecord<TCMDRouterMessage>(F.Head, [](TSharedMemory& m) { return Stream2TCMDRouterMessage(m); });
  TIMPacketRef p(StringToIMPacket(F.Content));
  if (!p || p->GetCmd() != "MsgSvrSend") return s;
  s.Heads = p->GetHeads();
  TSharedMemory* body = p->GetContent();
  body->SetPosition(0);
  // The order of reads is the wire format: the receivers, then the inner packet as a string, then
  // the flag byte.
  s.Users = StreamReadString(*body);
  s.Content = TIMPacketRef(StringToIMPacket(StreamReadString(*body)));
  s.SaveOnly = StreamReadByte(*body);
  return s;
}

TEST_F(FacadeTest, BroadcastGoesThroughTheMessageServerWhileTheRouterLinkIsUp) {
  fakerouter::FakeRouter router;
  // Replaces the server SetUp started. It must come before the login, because stopping a server
  // waits for its clients to leave.
  StartServer(router.Port());
  // A broadcast sent before the link is ready would take the offline route and fail here.
  ASSERT_TRUE(router.WaitUntil([&] { return FServer->DeviceRouter()->IsReady(); }));
  auto c = LoggedIn();
  EXPECT_EQ(Broadcast(*c, seed::kCompanyId), TJson({{"state", "成功!"}}));
  // The second broadcast shows that the portal row is added only once and that each message gets
  // its own id.
  EXPECT_EQ(Broadcast(*c, seed::kCompanyId), TJson({{"state", "成功!"}}));
  // The portal row of system messages, once.
  EXPECT_EQ(QueryInt("select count(*) from integrate where messagestyleid = 1"), 1);
  EXPECT_EQ(QueryText("select concat(caption, '|', picname, '|', display, '|', tag, '|', companyid) from integrate"),
            "系统消息|default.bmp|0|1|0");

  // The client's answer does not prove that the frames have reached the router, so wait for both
  // before decoding.
  ASSERT_TRUE(router.WaitFrames(0, kRouterCmdMessage, 2));
  std::vector<TSent> sent;
  for (const auto& f : router.FramesOf(0, kRouterCmdMessage)) sent.push_back(DecodeSend(f));
  ASSERT_EQ(sent.size(), 2u);
  const TSent& s = sent[0];
  EXPECT_EQ(s.Message.ToBodys, TStringArray{GetServerDeviceName(kMessageServerDeviceName)});
  EXPECT_EQ(s.Heads["_MSGSND"], "1");
  EXPECT_EQ(s.Heads["_MSGID"].get<std::string>().size(), 38u);
  EXPECT_NE(s.Heads["_MSGID"], sent[1].Heads["_MSGID"]);
  EXPECT_EQ(FindMember(s.Heads, "Transaction-Type"), nullptr);  // no "MsgAck" wanted
  // One user id per line, the last one ended too. The same four appear as numbers in the message's
  // receiver group below.
  EXPECT_EQ(s.Users, "10001\n10002\n10003\n10004\n");
  EXPECT_EQ(s.SaveOnly, 0);
  ASSERT_TRUE(s.Content);
  EXPECT_EQ(s.Content->GetCmd(), "SysMsgBroadCast");
  // The inner packet repeats the outer message id and has no heads beyond these two.
  EXPECT_EQ(s.Content->GetHeads(), TJson({{"_MSGID", s.Heads["_MSGID"]}, {"_MSGSND", "1"}}));
  TJson message = GetSuperObject(s.Content->GetContent()->View()).value_or(TJson());
  EXPECT_EQ(message["MessageReceiverGroup"], TJson({10001, 10002, 10003, 10004}));
  EXPECT_EQ(message["MessageContent"], "Tonight at 22:00");
  EXPECT_EQ(message["MessageTitle"], "维护");
  EXPECT_EQ(message["SystemMessage"], 2);
  EXPECT_EQ(message["MessageStyleID"], 1);
  EXPECT_EQ(message["MessageControlType"], 0);
  EXPECT_EQ(message["TimeOut"], 30);
  EXPECT_TRUE(message["MessageDT"].is_number_float());
  EXPECT_EQ(FindMember(message, "SenderID"), nullptr);
  EXPECT_EQ(FindMember(message, "SenderRealName"), nullptr);
}

// Without a router link nor the library's store the message cannot go anywhere: said so.
TEST_F(FacadeTest, BroadcastWithNowhereToGoFailsWithItsCode) {
  // The expected code depends on no library being loaded in this process.
  ASSERT_FALSE(DataLibraryLoaded());
  auto c = LoggedIn();
  EXPECT_EQ(Broadcast(*c, seed::kCompanyId), TJson({{"state", "失败,错误代码：2"}}));
}

TEST_F(FacadeTest, BroadcastWithoutRouterLinkLandsInTheOfflineStore) {
  LoadDatabaseLibrary(*FDb, "admin-offline");
  // A library without the store must behave like no library at all, so that is checked before the
  // test is skipped.
  if (!DataLibraryExports("OfflineMessageStore")) {
    auto c = LoggedIn();
    EXPECT_EQ(Broadcast(*c, seed::kCompanyId), TJson({{"state", "失败,错误代码：2"}}));
    GTEST_SKIP() << "the library has no offline message store yet";
  }
  auto c = LoggedIn();
  EXPECT_EQ(Broadcast(*c, seed::kCompanyId), TJson({{"state", "成功!"}}));
  // One relation row for each of the four receivers.
  EXPECT_EQ(QueryInt("select count(*) from offlinemessage_relation"), 4);
  const std::string content = QueryText("select content from offlinemessage_content");
  TIMPacketRef p(StringToIMPacket(content));
  ASSERT_TRUE(p) << content;
  EXPECT_EQ(p->GetCmd(), "SysMsgBroadCast");
  EXPECT_EQ(GetSuperObject(p->GetContent()->View()).value_or(TJson())["MessageTitle"], "维护");
}

// The library's database out of reach when the broadcast falls back to the offline store: the
// message is kept, and stored once the database answers again.
TEST_F(FacadeTest, ABroadcastTheStoreCannotTakeNowIsStoredWhenTheDatabaseIsBack) {
  const std::string library = LoadDatabaseLibrary(*FDb, "admin-offline-away");
  if (!DataLibraryExports("OfflineMessageStore")) GTEST_SKIP() << "the library has no offline message store yet";
  TPubConfiger db(library + "/db.ini");
  const int32_t port = db.GetInteger("Database", "Port", 0);
  // Only the library reads this file. The login and the queries below use the test's own pool,
  // which keeps working.
  db.SetInteger("Database", "Port", 1);  // nothing listens there

  auto c = LoggedIn();
  // The client is told of success because the message has been kept, though no row exists yet.
  EXPECT_EQ(Broadcast(*c, seed::kCompanyId), TJson({{"state", "成功!"}}));
  EXPECT_EQ(QueryInt("select count(*) from offlinemessage_relation"), 0);
  size_t kept = 0;
  std::error_code ec;
  // With the error code given, a missing spool folder yields no entries instead of throwing, and
  // the count below then fails plainly.
  for (const auto& e : std::filesystem::directory_iterator(library + "/data/OfflineSpool", ec)) kept += e.is_regular_file();
  EXPECT_EQ(kept, 1u);

  db.SetInteger("Database", "Port", port);
  // The store is retried in the background, so poll for up to 30 seconds; the check after the loop
  // is what fails if time runs out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (QueryInt("select count(*) from offlinemessage_relation") < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(QueryInt("select count(*) from offlinemessage_relation"), 4);
  // A single content row shows that the retries did not store the message twice.
  EXPECT_EQ(QueryInt("select count(*) from offlinemessage_content"), 1);
}

}  // namespace
