// The data server in the real kelvra process: clients holding a ticket of their domain main
// server on its own port, the same requests through the router, the identity gate, friend groups
// with the real subscription and presence servers, server commands from a router peer, the user
// total sent to the domain main servers, and the directory and offline messages from the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/FriendGroupFile.h"
#include "core/frame/IMRouterConst.h"
#include "runtime/base/ZipStream.h"
#include "runtime/packet/IMPacket.h"
#include "tests/core/RouterTestPeer.h"
#include "tests/e2e/KelvraClient.h"
#include "tests/e2e/KelvraProcess.h"

namespace fgf = friendgroupfile;
namespace fs = std::filesystem;

namespace {

using e2e::kAlice;
using e2e::kBob;
using e2e::kCarol;
using e2e::PacketText;
using e2e::TClient;
using testenv::TTextClient;
using testenv::TTextFrame;

constexpr const char* kDataServer = "IMDynamicDataAppServer";
constexpr const char* kPeerName = "DataTestServer";

std::string PlainBody(const TTextFrame& F) {
  if (AsText(F.Heads, "Content-Encoding") != "ZIP") return F.Body;
  return ZInflate(F.Body).value_or("<corrupt zip>");
}

class DataServerE2e : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "dataserver"; }

  // The four ticket heads of Im's login, each time with a sequence number of its own unless given.
  TJson Ticket(const TClient& Im, int64_t Sn = 0) {
    return TJson{{"Ticket_Promulgator", Im.ServerName},
                 {"Ticket_ID", Im.Challenge},
                 {"Ticket_Psw", ""},
                 {"Ticket_SN", Sn > 0 ? Sn : ++FSn}};
  }
  // A connection to the data server whose first request carries Im's ticket.
  std::unique_ptr<TTextClient> DataClient(TClient& Im, const std::string& Cmd, TJson Heads) {
    auto c = std::make_unique<TTextClient>(FRun->DataPort, e2e::kWaitMs);
    EXPECT_TRUE(c->Connected());
    Heads.update(Ticket(Im));
    c->Send(Cmd, Heads);
    return c;
  }
  // A request through the router; the answer comes back inside a "MSG" from the data server.
  static void ViaRouter(TClient& Im, const std::string& Cmd, const TJson& Heads, const std::string& Body = {}) {
    Im.Send("MSG", TJson{{"Flag", 0}, {"Bodys", TJson::array({kDataServer})}}, PacketText(Cmd, Heads, Body));
  }
  static std::optional<TTextFrame> RoutedAnswer(TClient& Im) {
    auto f = Im.Next();
    if (!f || f->Cmd != "MSG" || AsText(f->Heads, "From") != kDataServer) return std::nullopt;
    std::string body = f->Body;
    return testenv::TakeTextFrame(body);
  }
  std::string FriendFile(const e2e::TUser& U) { return *fgf::PathOf(U.IdText(), FRun->Dir + "/data/"); }

  // Requests of one sender are answered in order, friend-group commands on their user's queue and
  // the others on the sender's: once a marker of each kind is answered, whatever came before them
  // has been handled. Send is the connection's or the router's, Next reads the answers.
  template <typename TSend, typename TNext>
  static void ExpectOnlyMarkers(const e2e::TUser& U, TSend&& Send, TNext&& Next) {
    Send("GetViewsDetail", TJson{{"ViewID", 1}, {"Request-Session", "marker-work"}});
    Send("GrpFrdGet", TJson{{"UID", U.IdText()}, {"Request-Session", "marker-group"}});
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      std::optional<TTextFrame> f = Next();
      ASSERT_TRUE(f) << "no longer answered";
      seen.insert(AsText(f->Heads, "Request-Session"));
    }
    EXPECT_EQ(seen, (std::set<std::string>{"marker-work", "marker-group"}));
  }
  static void ExpectOnlyMarkers(const e2e::TUser& U, TTextClient& C) {
    ExpectOnlyMarkers(
        U, [&](const std::string& Cmd, const TJson& Heads) { C.Send(Cmd, Heads); }, [&] { return C.Next(); });
  }
  static void ExpectOnlyMarkersViaRouter(const e2e::TUser& U, TClient& Im) {
    ExpectOnlyMarkers(
        U, [&](const std::string& Cmd, const TJson& Heads) { ViaRouter(Im, Cmd, Heads); },
        [&] { return RoutedAnswer(Im); });
  }

  int64_t FSn = 0;

};

// A ticket of the domain main server opens the connection once; a wrong, reused or missing one
// closes it. The same request through the router comes back as a "MSG" to its sender.
TEST_F(DataServerE2e, TicketedConnectionAndTheRouterRoad) {
  auto alice = Online(kAlice);
  auto data = DataClient(*alice, "GrpFrdGet", TJson{{"UID", kAlice.IdText()}, {"Request-Session", "s1"}});
  auto f = data->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
  EXPECT_EQ(AsText(f->Heads, "Request-Session"), "s1");
  EXPECT_EQ(GetSuperObject(PlainBody(*f)), fgf::DefaultList(fgf::kCommonContactsGroup));
  EXPECT_TRUE(fs::exists(FriendFile(kAlice)));
  data->Send("GRPUPT", TJson{{"UID", kAlice.IdText()}, {"GNM", "team"}, {"BDS", {kBob.Id}}});
  data->Send("GrpFrdGet", TJson{{"UID", kAlice.IdText()}});  // later packets need no ticket
  f = data->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(GetSuperObject(PlainBody(*f)).value_or(TJson()).size(), 2u);

  struct Bad {
    const char* Why;
    TJson Ticket;
  };
  TJson wrongPassword = Ticket(*alice);
  wrongPassword["Ticket_Psw"] = "not-the-password";
  TJson reused = Ticket(*alice, 1);  // the first data connection used sequence number 1
  TJson foreignId = Ticket(*alice);
  foreignId["Ticket_ID"] = GetGUIDStr();
  for (const Bad& bad : {Bad{"wrong password", wrongPassword}, Bad{"reused number", reused},
                         Bad{"unknown ticket", foreignId}, Bad{"no ticket", EmptySuperObject()}}) {
    SCOPED_TRACE(bad.Why);
    TTextClient c(FRun->DataPort, e2e::kWaitMs);
    TJson heads = bad.Ticket;
    heads["UID"] = kAlice.IdText();
    c.Send("GrpFrdGet", heads);
    EXPECT_TRUE(c.WaitEof());
    EXPECT_TRUE(c.Pending().empty());
  }

  ViaRouter(*alice, "GrpFrdGet", TJson{{"UID", kAlice.IdText()}, {"Request-Session", "via-router"}});
  auto r = RoutedAnswer(*alice);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Cmd, "Response");
  EXPECT_EQ(AsInteger(r->Heads, "ResponseNo"), 200);
  EXPECT_EQ(AsText(r->Heads, "Request-Session"), "via-router");
  EXPECT_EQ(GetSuperObject(PlainBody(*r)).value_or(TJson()).size(), 2u);
}

// For every user-scoped command, on the connection and through the router: another user's id,
// a non-canonical or path-like id gets no answer and changes nothing.
TEST_F(DataServerE2e, RequestsForAnotherUserGetNothing) {
  auto alice = Online(kAlice);
  auto data = DataClient(*alice, "GrpFrdGet", TJson{{"UID", kAlice.IdText()}});
  ASSERT_TRUE(data->Next());
  const TJson others[] = {kBob.IdText(), "0" + kAlice.IdText(), "../" + kAlice.IdText(), ""};
  for (const TJson& uid : others) {
    for (const char* cmd : {"GRPUPT", "GRPDEL", "GRPRNM", "GrpFrdGet", "FrdsDtlGet", "FrdsSubStates"}) {
      TJson heads = {{"UID", uid}, {"GNM", "g"}, {"GNewNM", "h"}, {"BDS", {1}}};
      data->Send(cmd, heads);
      ViaRouter(*alice, cmd, heads);
    }
    for (const char* cmd : {"GetOfflineMsg", "ConfirmOfflineMsg"}) {
      data->Send(cmd, TJson{{"uid", uid}}, "[\"m\"]");
      ViaRouter(*alice, cmd, TJson{{"uid", uid}}, "[\"m\"]");
    }
    data->Send("OfflineFileConfirm", TJson{{"userid", uid}, {"files", {"f"}}});
    for (const char* type : {"GetSetAddressBook", "SetUserInfo", "GetMsnNumber", "AddCodeAndSerialNumber", "RoleRight"})
      data->Send("DbDllHandle", TJson{{"requesttype", type}, {"userid", uid}});
    data->Send("DbDllHandle", TJson{{"requesttype", "MsgRecordMonitor"}, {"SendUID", uid}});
  }
  ExpectOnlyMarkers(kAlice, *data);
  ExpectOnlyMarkersViaRouter(kAlice, *alice);
  EXPECT_FALSE(fs::exists(FriendFile(kBob)));
  EXPECT_EQ(fgf::ParseList(ReadFileBytes(FriendFile(kAlice)).value_or("")), fgf::DefaultList(fgf::kCommonContactsGroup));
  EXPECT_TRUE(FKelvra->Running());
}

// FrdsSubStates speaks for the user to the real subscription and presence servers: the presence
// of the members comes back at once, and later changes arrive through the subscription.
TEST_F(DataServerE2e, FriendGroupSubscriptionReachesThePresenceServers) {
  auto alice = Online(kAlice);
  auto bob = Online(kBob);
  auto carol = Online(kCarol);
  bob->Send("PresenceRegister", EmptySuperObject(), e2e::PresenceRecord(kBob.IdText(), 1, "bob-is-here"));
  auto data = DataClient(*alice, "GRPUPT",
                         TJson{{"UID", kAlice.IdText()}, {"GNM", "team"}, {"BDS", {kBob.Id, kCarol.IdText(), kBob.Id}}});

  // The presence server answers as soon as it knows Bob's presence.
  std::optional<TIMPacketRef> states;
  for (int attempt = 0; attempt < 50 && !states; ++attempt) {
    data->Send("FrdsSubStates", TJson{{"UID", kAlice.IdText()}});
    auto m = alice->Next();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Cmd, "MSG");
    EXPECT_EQ(AsText(m->Heads, "From"), "SystemPresenceServer");
    TIMPacketRef p(StringToIMPacket(m->Body));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetCmd(), "States-Response");
    p->CompressCheckWhenRead();
    if (p->HasContent() && p->GetContent()->View().find("bob-is-here") != std::string_view::npos) states = p;
  }
  ASSERT_TRUE(states) << "Bob's presence never came back";

  // The subscription server takes the subscription in on its own time: Carol says it again until
  // her notice comes.
  std::optional<TTextFrame> pnf;
  for (int attempt = 0; attempt < 50 && !pnf; ++attempt) {
    carol->Send("PresenceRegister", EmptySuperObject(), e2e::PresenceRecord(kCarol.IdText(), 1, "carol-arrives"));
    pnf = alice->NextExcept({"EMP_OTCNTUPT"}, 500);
  }
  ASSERT_TRUE(pnf) << "Carol's notice never came";
  EXPECT_EQ(AsText(pnf->Heads, "From"), "SystemSubscribeServer");
  TIMPacketRef notice(StringToIMPacket(pnf->Body));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->GetCmd(), "PNF");
  EXPECT_EQ(AsText(notice->GetHeads(), "nm"), kCarol.IdText());
}

// Friend-group changes on a ticketed connection follow their rules; a server changes and reads a
// user's groups through the router; offline-file binds are answered the way they came and
// confirms are not answered at all.
TEST_F(DataServerE2e, FriendGroupChangesAndOfflineFiles) {
  auto alice = Online(kAlice);
  const std::string uid = kAlice.IdText();
  auto data = DataClient(*alice, "GRPUPT", TJson{{"UID", uid}, {"GNM", "a"}, {"BDS", {kBob.Id}}});
  data->Send("GRPUPT", TJson{{"UID", uid}, {"GNM", "b"}, {"BDS", {kCarol.IdText()}}});
  data->Send("GRPRNM", TJson{{"UID", uid}, {"GNM", "a"}, {"GNewNM", "b"}});  // the new name is taken
  data->Send("GRPRNM", TJson{{"UID", uid}, {"GNM", std::string(fgf::kCommonContactsGroup)}, {"GNewNM", "first"}});
  data->Send("GRPDEL", TJson{{"UID", uid}, {"GNM", "a"}});
  data->Send("GrpFrdGet", TJson{{"UID", uid}});
  auto f = data->Next();
  ASSERT_TRUE(f);
  const TJson expected = TJson::array(
      {TJson{{"nm", "b"}, {"bd", {kCarol.IdText()}}}, TJson{{"nm", "first"}, {"bd", TJson::array()}}});
  EXPECT_EQ(GetSuperObject(PlainBody(*f)), expected);
  EXPECT_EQ(fgf::ParseList(ReadFileBytes(FriendFile(kAlice)).value_or("")), expected);

  routertest::TPeer peer(FRun->RouterPort);
  ASSERT_TRUE(peer.Connected());
  ASSERT_EQ(peer.Login(kRouterClientDevice, kPeerName), std::optional<bool>(true));
  auto peerAnswer = [&](const std::string& Cmd, const TJson& Heads) {
    peer.SendMessage({kDataServer}, {}, PacketText(Cmd, Heads));
    std::optional<std::string> content = peer.NextMessage();
    return TIMPacketRef(content ? StringToIMPacket(*content) : nullptr);
  };
  peer.SendMessage({kDataServer}, {},
                   PacketText("GRPUPT", TJson{{"UID", uid}, {"GNM", "server"}, {"BDS", {e2e::kDave.Id}}}));
  TIMPacketRef rsp = peerAnswer("GrpFrdGet", TJson{{"UID", uid}, {"Request-Session", "peer"}});
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->GetCmd(), "Response");
  EXPECT_EQ(AsText(rsp->GetHeads(), "Request-Session"), "peer");
  rsp->CompressCheckWhenRead();
  TJson withServer = expected;
  withServer.push_back(TJson{{"nm", "server"}, {"bd", {e2e::kDave.Id}}});
  EXPECT_EQ(GetSuperObject(rsp->HasContent() ? rsp->GetContent()->AsString() : std::string()), withServer);

  const TJson bind = {
      {"fid", "f-1"}, {"userid", {kBob.Id}}, {"Transaction-Type", "Request"}, {"Transaction-Id", "t-1"}};
  rsp = peerAnswer("OfflineFileBind", bind);
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->GetCmd(), "OfflineFileBindRsp");
  EXPECT_EQ(rsp->GetHeads(), TJson({{"Transaction-Type", "Response"}, {"Transaction-Id", "t-1"}}));
  data->Send("OfflineFileBind", bind);
  f = data->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Cmd, "OfflineFileBindRsp");
  EXPECT_EQ(f->Heads, TJson({{"Transaction-Type", "Response"}, {"Transaction-Id", "t-1"}}));
  data->Send("OfflineFileConfirm", TJson{{"userid", uid}, {"files", {"f-1"}}});
  ExpectOnlyMarkers(kAlice, *data);
}

// A router peer that is a server gets global ids; the same request on a client connection,
// or through the router from a user, does nothing.
TEST_F(DataServerE2e, ServerCommandsOnlyFromServers) {
  routertest::TPeer peer(FRun->RouterPort);
  ASSERT_TRUE(peer.Connected());
  ASSERT_EQ(peer.Login(kRouterClientDevice, kPeerName), std::optional<bool>(true));
  peer.SendMessage({kDataServer}, {}, PacketText("GetGlobalID", TJson{{"IDType", 1}, {"Request-Session", {{"q", 1}}}}));
  auto content = peer.NextMessage();
  ASSERT_TRUE(content);
  TIMPacketRef rsp(StringToIMPacket(*content));
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->GetCmd(), "GlobalIDRsp");
  EXPECT_EQ(rsp->GetHeads()["Request-Session"], TJson({{"q", 1}}));
  const int64_t first = AsInteger(rsp->GetHeads(), "GlobalID");
  EXPECT_GT(first, 10004) << "the seed's counter of type 1 is at 10004";
  peer.SendMessage({kDataServer}, {}, PacketText("SystemCacheDataUpdate", EmptySuperObject()));

  auto alice = Online(kAlice);
  auto data = DataClient(*alice, "GetGlobalID", TJson{{"IDType", 1}});
  data->Send("SystemCacheDataUpdate", EmptySuperObject());
  ExpectOnlyMarkers(kAlice, *data);
  ViaRouter(*alice, "GetGlobalID", TJson{{"IDType", 1}});
  ExpectOnlyMarkersViaRouter(kAlice, *alice);
  peer.SendMessage({kDataServer}, {}, PacketText("GetGlobalID", TJson{{"IDType", 1}}));
  content = peer.NextMessage();
  ASSERT_TRUE(content);
  rsp = TIMPacketRef(StringToIMPacket(*content));
  ASSERT_TRUE(rsp);
  EXPECT_EQ(AsInteger(rsp->GetHeads(), "GlobalID"), first + 1) << "no id was handed out in between";
}

// Every 5 s the data server tells the domain main servers the user total: -1 until its first
// fetch 25 minutes after start.
TEST_F(DataServerE2e, UserTotalIsMinusOneUntilTheFirstFetch) {
  auto alice = Online(kAlice);
  EXPECT_TRUE(e2e::TKelvraProcess::WaitUntil(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        alice->Send("HEAT", EmptySuperObject());
        auto f = alice->TTextClient::Next();
        return f && f->Cmd == "EMP_OTCNTUPT" && AsInteger(f->Heads, "total", 0) == -1;
      },
      e2e::kWaitMs));
}

std::optional<TJson> Json(const TTextFrame& F) { return GetSuperObject(PlainBody(F)); }

// The directory as the library builds it from the seed: 200 with its answer, compressed when long,
// 304 for its digest; friend details through the same cache.
TEST_F(DataServerE2e, DirectoryAnswersFromTheLibrary) {
  auto alice = Online(kAlice);
  auto data = DataClient(*alice, "GetCompanysAndViews",
                         TJson{{"UserID", kAlice.Id}, {"Transaction-Type", "Request"}, {"Transaction-Id", 7}});
  auto f = data->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
  EXPECT_EQ(f->Heads["Transaction-Id"], 7);
  std::optional<TJson> views = Json(*f);
  ASSERT_TRUE(views && views->contains("companys")) << PlainBody(*f);
  ASSERT_EQ((*views)["companys"].size(), 1u);
  EXPECT_EQ(AsText((*views)["companys"][0], "name"), testenv::seed::kCompanyName);
  data->Send("GetCompanysAndViews", TJson{{"UserID", kAlice.Id}, {"CttMd5", StringMd5(PlainBody(*f))}});
  f = data->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 304);
  EXPECT_TRUE(f->Body.empty());

  data->Send("GetCompanyTree", TJson{{"CompanyID", testenv::seed::kCompanyId}, {"ViewID", 0}});
  f = data->Next();
  ASSERT_TRUE(f);
  std::optional<TJson> tree = Json(*f);
  ASSERT_TRUE(tree) << PlainBody(*f);
  EXPECT_EQ((*tree)["dept"].size(), 4u);
  EXPECT_EQ(AsText(*tree, "companyname"), testenv::seed::kCompanyName);

  data->Send("GetDeptEmployee", TJson{{"CompanyID", testenv::seed::kCompanyId}, {"ViewID", 0},
                                      {"DeptID", testenv::seed::kSalesDeptId}});
  f = data->Next();
  ASSERT_TRUE(f);
  std::optional<TJson> sales = Json(*f);
  ASSERT_TRUE(sales) << PlainBody(*f);
  std::set<int64_t> ids;
  for (const TJson& e : (*sales)["employee"]) ids.insert(AsInteger(e, "id"));
  EXPECT_EQ(ids, (std::set<int64_t>{kCarol.Id, testenv::seed::kDaveId}));

  data->Send("GetDeptsEmpList", TJson{{"depts", TJson::array({TJson{{"eid", testenv::seed::kCompanyId},
                                                                   {"id", testenv::seed::kSalesDeptId}}})}});
  f = data->Next();
  ASSERT_TRUE(f);
  std::optional<TJson> depts = Json(*f);
  ASSERT_TRUE(depts && depts->size() == 1) << PlainBody(*f);
  std::set<int64_t> bds;
  for (const TJson& id : (*depts)[0]["bds"]) bds.insert(id.get<int64_t>());
  EXPECT_EQ(bds, (std::set<int64_t>{kCarol.Id, testenv::seed::kDaveId}));

  data->Send("GetEmployeesDetail", TJson{{"bodys", {kBob.IdText()}}});
  f = data->Next();
  ASSERT_TRUE(f);
  std::optional<TJson> bob = Json(*f);
  ASSERT_TRUE(bob && (*bob)["employee"].size() == 1) << PlainBody(*f);
  EXPECT_EQ(AsText((*bob)["employee"][0], "nm"), "Bob Builder");

  data->Send("GRPUPT", TJson{{"UID", kAlice.IdText()}, {"GNM", "team"}, {"BDS", {kBob.Id}}});
  for (const char* refresh : {"false", "true"}) {
    data->Send("FrdsDtlGet", TJson{{"UID", kAlice.Id}, {"GNM", "team"}, {"CttFrsRef", refresh}});
    f = data->Next();
    ASSERT_TRUE(f);
    std::optional<TJson> friends = Json(*f);
    ASSERT_TRUE(friends) << PlainBody(*f);
    ASSERT_EQ((*friends)["employee"].size(), 1u);
    EXPECT_EQ(AsText((*friends)["employee"][0], "nm"), "Bob Builder");
  }
}

// The company list is a directory read, not acting for a user: any UserID is read as an integer
// (missing or not a number: 0) and answered with what the library finds, also for another user.
TEST_F(DataServerE2e, CompanyListAnswersAnyUserId) {
  auto alice = Online(kAlice);
  auto data = DataClient(*alice, "GetViewsDetail", TJson{{"ViewID", 1}});
  ASSERT_TRUE(data->Next());
  struct Case {
    TJson Heads;
    size_t Companys;
  } cases[] = {{TJson::object(), 0},          {{{"UserID", 0}}, 0},          {{{"UserID", "abc"}}, 0},
               {{{"UserID", "-1"}}, 0},       {{{"UserID", kBob.Id}}, 1},    {{{"UserID", "0" + kBob.IdText()}}, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(JsonToText(k.Heads));
    data->Send("GetCompanysAndViews", k.Heads);
    auto f = data->Next();
    ASSERT_TRUE(f) << "no answer";
    EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
    std::optional<TJson> views = Json(*f);
    ASSERT_TRUE(views && views->contains("companys")) << PlainBody(*f);
    EXPECT_EQ((*views)["companys"].size(), k.Companys);
  }
}

// Offline messages of the store: picked up, confirmed, then gone; another user's are not touched.
TEST_F(DataServerE2e, OfflineMessagesArePickedUpAndConfirmed) {
  const std::string content = PacketText("MSG", TJson{{"From", kBob.IdText()}}, "while you were out");
  FDb->ExecScript("INSERT INTO offlinemessage_content (msgid, content, createtime, orderid) VALUES ('m-1', '" +
                  content + "', '2026-01-05 10:00:00', 1);"
                  "INSERT INTO offlinemessage_relation (msgid, userid, flag) VALUES ('m-1', " + kAlice.IdText() +
                  ", 0), ('m-1', " + kCarol.IdText() + ", 0);");
  auto alice = Online(kAlice);
  auto data = DataClient(*alice, "GetOfflineMsg", TJson{{"uid", kAlice.IdText()}});
  auto f = data->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
  std::optional<TJson> messages = Json(*f);
  ASSERT_TRUE(messages && messages->is_array() && messages->size() == 1) << PlainBody(*f);
  EXPECT_EQ(Base64Decode(AsText((*messages)[0])), content);

  data->Send("ConfirmOfflineMsg", TJson{{"uid", kCarol.IdText()}}, "[\"m-1\"]");  // not Alice's to confirm
  data->Send("ConfirmOfflineMsg", TJson{{"uid", kAlice.IdText()}}, "[\"m-1\"]");
  data->Send("GetOfflineMsg", TJson{{"uid", kAlice.IdText()}});
  f = data->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(Json(*f), TJson::array());

  auto carol = Online(kCarol);
  ViaRouter(*carol, "GetOfflineMsg", TJson{{"uid", kCarol.IdText()}});
  auto r = RoutedAnswer(*carol);
  ASSERT_TRUE(r);
  std::optional<TJson> left = Json(*r);
  ASSERT_TRUE(left && left->size() == 1) << "Carol's copy is still stored";
}

// The library's request entry for a logged-in client: the user's own address book on the
// connection, the company's names through the router, colleagues' cards; another user's book is
// neither answered nor touched.
TEST_F(DataServerE2e, LibraryRequestsForTheLoggedInUser) {
  auto alice = Online(kAlice);
  const std::string book = R"({"contacts":[{"name":"Zhang","tel":"12345"}]})";
  auto data = DataClient(*alice, "DbDllHandle",
                         TJson{{"requesttype", "GetSetAddressBook"}, {"userid", kAlice.IdText()}, {"requesttag", 1}});
  auto f = data->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Cmd, "Response");
  EXPECT_EQ(AsText(f->Heads, "requestarg"), "SynRqt") << "no book stored yet";
  data->Send("DbDllHandle",
             TJson{{"requesttype", "GetSetAddressBook"}, {"userid", kAlice.IdText()}, {"requesttag", 1},
                   {"requestarg", "SynRsp"}, {"Request-Session", "up"}},
             ZCompress(book));
  f = data->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
  EXPECT_EQ(AsText(f->Heads, "Request-Session"), "up");
  EXPECT_EQ(PlainBody(*f), book);
  const std::string folder = FRun->Dir + "/data/AddressBook/";
  EXPECT_EQ(ReadFileBytes(folder + kAlice.IdText() + "/" + kAlice.IdText()), std::optional<std::string>(book));

  // Acting for Bob: nothing answered, nothing written.
  data->Send("DbDllHandle",
             TJson{{"requesttype", "GetSetAddressBook"}, {"userid", kBob.IdText()}, {"requestarg", "SynRsp"}},
             ZCompress(book));
  data->Send("DbDllHandle", TJson{{"requesttype", "GetSetAddressBook"}, {"userid", kAlice.IdText()}, {"requesttag", 0}});
  f = data->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsText(f->Heads, "requestarg"), "Refresh");
  EXPECT_EQ(PlainBody(*f), book);
  EXPECT_FALSE(fs::exists(folder + kBob.IdText()));

  // Reading a colleague's card is not acting for him.
  data->Send("DbDllHandle", TJson{{"requesttype", "GetUserVCard"}, {"requestvalue", kBob.IdText()}});
  f = data->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsText(f->Heads, "requestvalue"), kBob.IdText());
  EXPECT_EQ(AsText(GetSuperObject(PlainBody(*f)).value_or(TJson()), "realname"), "Bob Builder");

  ViaRouter(*alice, "DbDllHandle",
            TJson{{"requesttype", "UIDRealName"}, {"companyid", testenv::seed::kCompanyId}, {"Request-Session", "names"}});
  auto r = RoutedAnswer(*alice);
  ASSERT_TRUE(r);
  EXPECT_EQ(AsText(r->Heads, "Request-Session"), "names");
  std::optional<TJson> names = GetSuperObject(PlainBody(*r));
  ASSERT_TRUE(names) << PlainBody(*r);
  EXPECT_EQ(AsText(*names, kCarol.IdText()), "陈卡萝");
  ViaRouter(*alice, "DbDllHandle", TJson{{"requesttype", "RoleRight"}, {"companyid", 1}, {"userid", kBob.IdText()}});
  ViaRouter(*alice, "DbDllHandle", TJson{{"requesttype", "RoleRight"}, {"companyid", 1}, {"userid", kAlice.IdText()}});
  r = RoutedAnswer(*alice);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Heads["right"], TJson::array()) << "only Alice's own request is answered";
  ExpectOnlyMarkersViaRouter(kAlice, *alice);
}

}  // namespace
