// The data server in process, against a stand-in router and library: directory answers with
// their cache and digests, the library bridge, offline messages and files, global ids, the
// identity gate, server-only commands, the answer cache's bounds and the maintenance timer.
#include <gtest/gtest.h>

#include "runtime/base/PubFun.h"
#include "tests/servers/data/DataServerRig.h"

namespace {

using datarig::PlainBody;
using datarig::TRig;
using testenv::TTextFrame;

constexpr int64_t kAlice = 10001;
constexpr int64_t kBob = 10002;
constexpr const char* kServerSender = "SystemGroupChatServer";

std::string Text(size_t n, char c = 'a') { return std::string(n, c); }

class DataServerTest : public ::testing::Test {
 protected:
  explicit DataServerTest(TDataServerSettings s = datarig::TestSettings("dataserver")) : FRig(std::move(s)) {}

  // Everything the connection asked before has been handled once the marker's answer is the next
  // frame: requests of a connection are handled one at a time, in order.
  void ExpectNothingBeforeMarker(testenv::TTextClient& C) {
    const std::string marker = "marker-" + std::to_string(++FMarkers);
    C.Send("GetViewsDetail", TJson{{"ViewID", 1}, {"Request-Session", {{"m", marker}}}});
    auto f = C.Next();
    ASSERT_TRUE(f) << "connection no longer answers";
    EXPECT_EQ(AsText(f->Heads["Request-Session"], "m"), marker) << f->Raw;
  }

  // The same through the router: From's requests are handled in order; afterwards every answer
  // that went to From must be one of the markers.
  void ExpectNothingBeforeRouterMarker(const std::string& From) {
    const std::string marker = "marker-" + std::to_string(++FMarkers);
    FRig.FromRouter(From, "GetViewsDetail", TJson{{"ViewID", 1}, {"Request-Session", {{"m", marker}}}});
    ASSERT_TRUE(FRig.Router.WaitUntil([&] {
      for (const datarig::TRouted& r : FRig.RoutedTo(From, "Response"))
        if (AsText(r.Heads["Request-Session"], "m") == marker) return true;
      return false;
    }));
    for (const datarig::TRouted& r : FRig.Routed()) {
      if (std::find(r.ToBodys.begin(), r.ToBodys.end(), From) != r.ToBodys.end()) {
        EXPECT_EQ(AsText(r.Heads["Request-Session"], "m").rfind("marker-", 0), 0u) << r.Cmd << JsonToText(r.Heads);
      }
    }
  }

  TRig FRig;
  int FMarkers = 0;
};

struct DirectoryCase {
  const char* Cmd;
  TJson Heads;
  const char* Export;
  TJson Args;  // as the library got them
  std::string Key;
};

std::vector<DirectoryCase> DirectoryCases() {
  return {
      {"GetCompanysAndViews", {{"UserID", 10002}}, "GetCompanysAndViews", {10002}, "CompanyAndViews_10002"},
      {"GetViewsDetail", {{"ViewID", 7}}, "GetViewsDetail", {7}, "ViewDetail_7"},
      {"GetCompanyTree", {{"CompanyID", 3}, {"ViewID", 7}}, "GetCompanyTree", {3, 7}, "Copmanytree_3"},
      {"GetDeptEmployee", {{"CompanyID", 3}, {"ViewID", 7}, {"DeptID", "12"}}, "GetDeptEmployee", {"12", 3, 7},
       "DeptEmployee_12_3"},
  };
}

// 200 with the library's answer (plain up to 1024 bytes, "ZIP" from 1025), cached under its key
// with the digest of the plain text, 304 for that digest, 500 for a null answer; the transaction
// and session heads come back.
TEST_F(DataServerTest, DirectoryAnswersCompressCacheAndCompareDigests) {
  auto c = FRig.Connect(kAlice);
  for (const DirectoryCase& dc : DirectoryCases()) {
    SCOPED_TRACE(dc.Cmd);
    for (size_t size : {size_t{1024}, size_t{1025}}) {
      const std::string answer = Text(size, 'x');
      FRig.Stub().SetAnswer(dc.Export, answer);
      TJson heads = dc.Heads;
      heads["Transaction-Type"] = "Request";
      heads["Transaction-Id"] = 7;
      heads["Request-Session"] = {{"s", "one"}};
      c->Send(dc.Cmd, heads);
      auto f = c->Next();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Cmd, "Response");
      EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
      EXPECT_EQ(f->Heads["Transaction-Id"], 7);
      EXPECT_EQ(AsText(f->Heads, "Transaction-Type"), "Response");
      EXPECT_EQ(f->Heads["Request-Session"], TJson({{"s", "one"}}));
      EXPECT_EQ(AsText(f->Heads, "Content-Encoding"), size > 1024 ? "ZIP" : "");
      EXPECT_EQ(PlainBody(f->Heads, f->Body), answer);
      TSharedBuffer* cached = FRig.Server->UseCache(dc.Key);
      ASSERT_NE(cached, nullptr);
      EXPECT_EQ(cached->FStrTag, StringMd5(answer));
      cached->Release();

      heads["CttMd5"] = StringMd5(answer);
      c->Send(dc.Cmd, heads);
      f = c->Next();
      ASSERT_TRUE(f);
      EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 304);
      EXPECT_TRUE(f->Body.empty());
    }
    FRig.Stub().SetAnswer(dc.Export, std::nullopt);
    c->Send(dc.Cmd, dc.Heads);
    auto f = c->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 500);
    EXPECT_TRUE(f->Body.empty());
    EXPECT_FALSE(f->Heads.contains("Transaction-Id")) << "only a request gets its transaction back";

    TJson calls = FRig.Stub().TakeCalls();
    std::vector<TJson> args = FRig.Stub().ArgsOf(calls, dc.Export);
    ASSERT_EQ(args.size(), 5u) << "directory commands always ask the library";
    EXPECT_EQ(args[0], dc.Args);
    for (const TJson& call : calls) EXPECT_TRUE(AsBoolean(call, "keyok")) << call;
  }
}

TEST_F(DataServerTest, DirectoryAnswerThroughTheRouterGoesBackToTheSender) {
  FRig.Stub().SetAnswer("GetViewsDetail", "{\"id\":7}");
  FRig.FromRouter("10001", "GetViewsDetail", TJson{{"ViewID", 7}, {"Request-Session", {{"s", 1}}}});
  auto r = FRig.WaitRouted("10001", "Response");
  ASSERT_TRUE(r);
  EXPECT_EQ(AsInteger(r->Heads, "ResponseNo"), 200);
  EXPECT_EQ(r->Heads["Request-Session"], TJson({{"s", 1}}));
  EXPECT_EQ(r->Body, "{\"id\":7}");
}

// The company list is a directory read: whatever the UserID, it is read as an integer (missing
// or not a number: 0) and the library's answer goes back, cached under that integer.
TEST_F(DataServerTest, CompanyListReadsAnyUserIdAsAnInteger) {
  auto c = FRig.Connect(kAlice);
  FRig.Stub().SetAnswer("GetCompanysAndViews", "{\"companys\":[]}");
  struct Case {
    TJson Heads;
    int64_t Read;
  } cases[] = {{TJson::object(), 0},         {{{"UserID", 0}}, 0},        {{{"UserID", ""}}, 0},
               {{{"UserID", "abc"}}, 0},     {{{"UserID", "010002"}}, kBob}, {{{"UserID", "-1"}}, -1},
               {{{"UserID", kBob}}, kBob}};
  for (const Case& k : cases) {
    SCOPED_TRACE(JsonToText(k.Heads));
    c->Send("GetCompanysAndViews", k.Heads);
    auto f = c->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
    EXPECT_EQ(f->Body, "{\"companys\":[]}");
    std::vector<TJson> args = FRig.Stub().ArgsOf(FRig.Stub().TakeCalls(), "GetCompanysAndViews");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0], TJson({k.Read}));
    TSharedBuffer* cached = FRig.Server->UseCache("CompanyAndViews_" + std::to_string(k.Read));
    ASSERT_NE(cached, nullptr);
    cached->Release();
  }
}

// A department id long enough to flood the cache with keys.
TEST_F(DataServerTest, DirectoryRequestsWithUnfitIdsAreNotServed) {
  auto c = FRig.Connect(kAlice);
  FRig.Stub().SetAnswer("GetDeptEmployee", "{}");
  c->Send("GetDeptEmployee", TJson{{"CompanyID", 1}, {"DeptID", Text(65, '9')}});
  auto f = c->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 500);
  TJson calls = FRig.Stub().TakeCalls();
  EXPECT_TRUE(FRig.Stub().ArgsOf(calls, "GetDeptEmployee").empty());
  EXPECT_EQ(FRig.Server->UseCache("DeptEmployee_" + Text(65, '9') + "_1"), nullptr);

  c->Send("GetDeptEmployee", TJson{{"CompanyID", 1}, {"DeptID", Text(64, '9')}});
  f = c->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
}

TEST_F(DataServerTest, MemberListsGoToTheLibraryAsJson) {
  auto c = FRig.Connect(kAlice);
  struct Case {
    const char* Cmd;
    const char* Member;
    const char* Export;
  };
  for (const Case& k : {Case{"GetDeptsEmpList", "depts", "GetEmployeesByDeptEID"},
                        Case{"GetEmployeesDetail", "bodys", "GetFriendsDetail"}}) {
    SCOPED_TRACE(k.Cmd);
    c->Send(k.Cmd, EmptySuperObject());  // nothing to look up: no answer at all
    ExpectNothingBeforeMarker(*c);

    const TJson value = TJson::parse(R"([{"eid":1,"id":"12"},"\u00e9"])");
    FRig.Stub().SetAnswer(k.Export, Text(1025, 'e'));
    c->Send(k.Cmd, TJson{{k.Member, value}});
    auto f = c->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
    EXPECT_EQ(AsText(f->Heads, "Content-Encoding"), "ZIP");
    EXPECT_EQ(PlainBody(f->Heads, f->Body), Text(1025, 'e'));

    FRig.Stub().SetAnswer(k.Export, std::nullopt);
    c->Send(k.Cmd, TJson{{k.Member, value}});
    f = c->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 500);
    auto args = FRig.Stub().ArgsOf(FRig.Stub().TakeCalls(), k.Export);
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], TJson::array({JsonToText(value)}));
  }
}

// The library's answer heads plus the request's session, the data compressed from 1024 bytes,
// back on the connection or through the router; no ticket reaches the library.
TEST_F(DataServerTest, LibraryRequestsAnswerThroughTheCallback) {
  auto c = FRig.Connect(kAlice);
  struct Case {
    int Len;
    bool Zip;
  };
  const Case cases[] = {{0, false}, {1023, false}, {1024, true}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.Len);
    TJson heads = {{"requesttype", "GetUserInfo"},
                   {"stubreply", {{"code", 0}, {"text", "ok"}}},
                   {"stubreplylen", k.Len},
                   {"Request-Session", {{"n", k.Len}}},
                   {"Transaction-Type", "Request"},
                   {"Transaction-Id", 9},
                   {"Ticket_Psw", "secret"}};
    TJson expected = {{"code", 0}, {"text", "ok"}, {"Request-Session", {{"n", k.Len}}}};
    if (k.Zip) expected["Content-Encoding"] = "ZIP";

    c->Send("DbDllHandle", heads, "request-body");
    auto f = c->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Cmd, "Response");
    EXPECT_EQ(f->Heads, expected) << "only the handler's answer and the session";
    EXPECT_EQ(PlainBody(f->Heads, f->Body), Text(static_cast<size_t>(k.Len), 'd'));

    FRig.FromRouter("10001", "DbDllHandle", heads, "request-body");
    auto r = FRig.WaitRouted("10001", "Response", i + 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Heads, expected);
    EXPECT_EQ(PlainBody(r->Heads, r->Body), Text(static_cast<size_t>(k.Len), 'd'));

    auto args = FRig.Stub().ArgsOf(FRig.Stub().TakeCalls(), "dbhandle");
    ASSERT_EQ(args.size(), 2u);
    for (const TJson& a : args) {
      EXPECT_EQ(AsText(a[1]), "request-body");
      EXPECT_EQ(AsText(a[0]).find("Ticket_"), std::string::npos) << a[0];
      EXPECT_EQ(AsText(a[2]).find("Ticket_"), std::string::npos) << a[2];
      EXPECT_EQ(AsText(a[2]).find("secret"), std::string::npos) << a[2];
    }
  }
  // A handler that does not answer: nothing comes back.
  c->Send("DbDllHandle", TJson{{"requesttype", "GetUserInfo"}});
  ExpectNothingBeforeMarker(*c);
}

// Acting for a user through the library: the request types that act for a user name that user in a head.
TEST_F(DataServerTest, LibraryRequestsActingForAnotherUserAreRefused) {
  auto c = FRig.Connect(kAlice);
  struct Case {
    const char* Type;
    const char* Head;
  };
  const Case cases[] = {{"GetSetAddressBook", "userid"},    {"SetUserInfo", "userid"},
                        {"GetMsnNumber", "userid"},         {"AddCodeAndSerialNumber", "userid"},
                        {"RoleRight", "userid"},            {"MsgRecordMonitor", "SendUID"},
                        {"getsetaddressbook", "userid"},    {"MSGRECORDMONITOR", "SendUID"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Type);
    for (const TJson& acting : {TJson("10002"), TJson("010001"), TJson("../10001"), TJson()}) {
      c->Send("DbDllHandle", TJson{{"requesttype", k.Type}, {k.Head, acting}, {"stubreply", {{"x", 1}}}});
      FRig.FromRouter("10002", "DbDllHandle", TJson{{"requesttype", k.Type}, {k.Head, "10001"}, {"stubreply", {{"x", 1}}}});
    }
    ExpectNothingBeforeMarker(*c);
    ExpectNothingBeforeRouterMarker("10002");
    EXPECT_TRUE(FRig.Stub().ArgsOf(FRig.Stub().TakeCalls(), "dbhandle").empty());

    c->Send("DbDllHandle", TJson{{"requesttype", k.Type}, {k.Head, 10001}, {"stubreply", {{"x", 1}}}});
    auto f = c->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(AsInteger(f->Heads, "x"), 1);
    EXPECT_EQ(FRig.Stub().ArgsOf(FRig.Stub().TakeCalls(), "dbhandle").size(), 1u);
  }
  // Reading others' public data is not acting for them.
  c->Send("DbDllHandle", TJson{{"requesttype", "GetUserVCard"}, {"userid", "10002"}, {"stubreply", {{"x", 2}}}});
  auto f = c->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "x"), 2);
}

// The callback finds its server by handle only: a context that names none, or a connection that
// has gone, gets nothing sent anywhere.
TEST_F(DataServerTest, CallbackWithAStaleContextSendsNothing) {
  const std::string contexts[] = {
      "not json",
      "",
      TCallbackContext{999999, "", "10001", TJson{{"Request-Session", 1}}}.ToString(),
      TCallbackContext{FRig.Server->Handle(), "{gone}", "", TJson()}.ToString(),
      TCallbackContext{0, "", "10001", TJson()}.ToString(),
  };
  for (const std::string& ctx : contexts) {
    std::string copy = ctx;
    TIMDynamicDataServer::DbHandleResult("{\"a\":1}", nullptr, 0, copy.data());
  }
  TIMDynamicDataServer::DbHandleResult(nullptr, nullptr, 5, nullptr);
  std::string live = TCallbackContext{FRig.Server->Handle(), "", "10009", TJson()}.ToString();
  TIMDynamicDataServer::DbHandleResult("[1]", nullptr, 0, live.data());  // heads that are not an object
  TIMDynamicDataServer::DbHandleResult("{\"a\":2}", nullptr, 0, live.data());
  auto r = FRig.WaitRouted("10009", "Response");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Heads, TJson({{"a", 2}}));
  EXPECT_EQ(FRig.RoutedTo("10001", "Response").size(), 0u);
}

TEST_F(DataServerTest, OfflineMessagesAndFileConfirmsServeTheOwnerOnly) {
  auto c = FRig.Connect(kAlice);
  FRig.Stub().SetAnswer("OfflineMessagePickUp", "[\"bXNn\"]");
  c->Send("GetOfflineMsg", TJson{{"uid", "10001"}, {"Request-Session", 5}});
  auto f = c->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
  EXPECT_EQ(f->Body, "[\"bXNn\"]");
  c->Send("ConfirmOfflineMsg", TJson{{"uid", "10001"}}, "[\"m1\",\"m2\"]");
  c->Send("ConfirmOfflineMsg", TJson{{"uid", "10001"}}, "not json");
  c->Send("ConfirmOfflineMsg", TJson{{"uid", "10001"}});
  // Another user's id, the own id spelt otherwise or a path, on the connection or through the
  // router: no answer, and the library is not asked.
  struct Gated {
    const char* Cmd;
    const char* Head;
    const char* Body;
  };
  const Gated gated[] = {{"GetOfflineMsg", "uid", ""},
                         {"ConfirmOfflineMsg", "uid", "[\"m1\"]"},
                         {"OfflineFileConfirm", "userid", ""}};
  for (const Gated& g : gated) {
    for (const char* uid : {"10002", "010001", " 10001", "../10001", ""})
      c->Send(g.Cmd, TJson{{g.Head, uid}, {"files", {"f1"}}}, g.Body);
    FRig.FromRouter("10002", g.Cmd, TJson{{g.Head, "10001"}, {"files", {"f1"}}}, g.Body);
  }
  ExpectNothingBeforeMarker(*c);
  ExpectNothingBeforeRouterMarker("10002");
  TJson calls = FRig.Stub().TakeCalls();
  EXPECT_TRUE(FRig.Stub().ArgsOf(calls, "OfflineFileConfirm").empty());
  auto pickups = FRig.Stub().ArgsOf(calls, "OfflineMessagePickUp");
  ASSERT_EQ(pickups.size(), 1u);
  EXPECT_EQ(pickups[0], TJson::array({R"({"userid":"10001"})"}));
  auto confirms = FRig.Stub().ArgsOf(calls, "OfflineMessageConfirm");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0], TJson::array({R"({"userid":"10001","msgid":["m1","m2"]})"}));

  FRig.Stub().SetAnswer("OfflineMessagePickUp", std::nullopt);
  c->Send("GetOfflineMsg", TJson{{"uid", 10001}});
  f = c->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 500);
}

TEST_F(DataServerTest, OfflineFilesBindAnswersTheWayTheRequestCame) {
  auto c = FRig.Connect(kAlice);
  const TJson request = {{"fid", "f1"}, {"userid", {10002, 10003}}, {"Transaction-Type", "Request"},
                         {"Transaction-Id", "t-1"}};
  c->Send("OfflineFileBind", request);
  auto f = c->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Cmd, "OfflineFileBindRsp");
  EXPECT_EQ(f->Heads, TJson({{"Transaction-Type", "Response"}, {"Transaction-Id", "t-1"}}));
  FRig.FromRouter("10001", "OfflineFileBind", request);
  ASSERT_TRUE(FRig.WaitRouted("10001", "OfflineFileBindRsp"));
  c->Send("OfflineFileBind", TJson{{"fid", "f2"}});  // not a request: no answer
  c->Send("OfflineFileConfirm", TJson{{"userid", "10001"}, {"files", {"f1"}}});
  ExpectNothingBeforeMarker(*c);
  TJson calls = FRig.Stub().TakeCalls();
  EXPECT_EQ(FRig.Stub().ArgsOf(calls, "OfflineFileStoreRelation").at(0),
            TJson::array({R"({"fileid":"f1","userid":[10002,10003]})"}));
  auto confirms = FRig.Stub().ArgsOf(calls, "OfflineFileConfirm");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0], TJson::array({R"({"userid":"10001","fileid":["f1"]})"}));
}

// Commands meant for servers do nothing on a direct connection or from a user body.
TEST_F(DataServerTest, ServerCommandsComeOnlyFromServersThroughTheRouter) {
  auto c = FRig.Connect(kAlice);
  FRig.Stub().SetNumber("GetGlobalID", 4711);
  FRig.Stub().SetAnswer("GetViewsDetail", "{}");
  ExpectNothingBeforeMarker(*c);  // caches the marker's answer
  ASSERT_EQ(FRig.Server->CacheCount(), 1u);
  FRig.Stub().TakeCalls();

  c->Send("SystemCacheDataUpdate", EmptySuperObject());
  c->Send("GetGlobalID", TJson{{"IDType", 1}});
  FRig.FromRouter("10001", "SystemCacheDataUpdate", EmptySuperObject());
  FRig.FromRouter("10001", "GetGlobalID", TJson{{"IDType", 1}});
  FRig.FromRouter(kServerSender, "GetGlobalID", TJson{{"IDType", 3}, {"Request-Session", {{"q", 1}}}});
  auto r = FRig.WaitRouted(kServerSender, "GlobalIDRsp");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Heads, TJson({{"Request-Session", {{"q", 1}}}, {"GlobalID", 4711}}));
  ExpectNothingBeforeMarker(*c);
  ExpectNothingBeforeRouterMarker("10001");
  EXPECT_EQ(FRig.Server->CacheCount(), 1u);
  TJson calls = FRig.Stub().TakeCalls();
  EXPECT_EQ(FRig.Stub().ArgsOf(calls, "GetGlobalID"), std::vector<TJson>{TJson::array({3})});
  EXPECT_TRUE(FRig.Stub().ArgsOf(calls, "RefreshUserCache").empty());

  // From a server: every cached answer goes, then the library reloads its user cache.
  FRig.FromRouter(kServerSender, "SystemCacheDataUpdate", EmptySuperObject());
  FRig.FromRouter(kServerSender, "SystemCacheDataUpdate", EmptySuperObject());
  size_t refreshes = 0;
  EXPECT_TRUE(FRig.Router.WaitUntil([&] {
    refreshes += FRig.Stub().ArgsOf(FRig.Stub().TakeCalls(), "RefreshUserCache").size();
    return refreshes == 2;
  }));
  EXPECT_EQ(FRig.Server->CacheCount(), 0u);
  EXPECT_EQ(FRig.Server->CacheBytes(), 0);
}

TEST_F(DataServerTest, DirectConnectionWithoutAValidTicketIsClosed) {
  {
    testenv::TTextClient c(FRig.Server->BoundPort(), datarig::kWaitMs);
    c.Send("GetViewsDetail", TJson{{"ViewID", 1}});  // no ticket heads at all
    EXPECT_TRUE(c.WaitEof());
  }
  testenv::TTextClient c(FRig.Server->BoundPort(), datarig::kWaitMs);
  c.Send("GetViewsDetail", TJson{{"ViewID", 1}, {"Ticket_Promulgator", datarig::kPromulgator}, {"Ticket_ID", "{W}"},
                                 {"Ticket_Psw", "wrong"}, {"Ticket_SN", 1}});
  std::optional<TJson> check;
  ASSERT_TRUE(FRig.Router.WaitUntil([&] { return (check = FRig.TicketCheck("{W}")).has_value(); }));
  FRig.AnswerTicket((*check)["Request-Session"], -1, "");
  EXPECT_TRUE(c.WaitEof());
  EXPECT_TRUE(c.Pending().empty()) << "nothing is answered before the ticket holds";
}

TSharedBuffer* Answer(const std::string& text) {
  return TIMDynamicDataServer::AnswerToCacheMem(text.data(), static_cast<int64_t>(text.size()));
}

// The answer cache keeps at most its items and bytes, oldest out, and overdue items are swept
// by the timer without anyone looking them up.
TEST(DataServerCache, StaysWithinItsBoundsAndSweepsOverdueItems) {
  TDataServerSettings s = datarig::TestSettings("dataserver-cache");
  s.CacheMaxItems = 3;
  s.CacheMaxBytes = 3000;
  TRig rig(s);
  TIMDynamicDataServer& server = *rig.Server;
  const uint32_t life = TIMDynamicDataServer::kDirectoryLifeMs;
  for (int i = 0; i < 5; ++i) {
    TSharedBuffer* m = Answer(Text(100, static_cast<char>('a' + i)));
    server.AddCache("k" + std::to_string(i), m, life);
    m->Release();
  }
  EXPECT_EQ(server.CacheCount(), 3u);
  EXPECT_EQ(server.UseCache("k1"), nullptr) << "the oldest went first";
  TSharedBuffer* kept = server.UseCache("k4");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->FStrTag, StringMd5(Text(100, 'e')));
  kept->Release();

  // Bytes: a 1000-byte answer (stored as it is) pushes out as many old ones as it needs.
  TSharedBuffer* big = Answer(Text(1000, 'B'));
  TSharedBuffer* big2 = Answer(Text(1000, 'C'));
  server.AddCache("big", big, life);
  server.AddCache("big2", big2, life);
  EXPECT_LE(server.CacheBytes(), 3000);
  EXPECT_LE(server.CacheCount(), 3u);
  // Replacing a key does not count twice.
  server.AddCache("big2", big2, life);
  EXPECT_EQ(server.CacheBytes(), (2 + 100) + (3 + 1000) + (4 + 1000));
  big->Release();
  big2->Release();
  // More than the whole cache holds: not kept, the rest untouched.
  TJson noise = TJson::array();
  for (int i = 0; i < 2000; ++i) noise.push_back(GetGUIDStr());
  TSharedBuffer* huge = Answer(JsonToText(noise));
  server.AddCache("huge", huge, life);
  huge->Release();
  EXPECT_EQ(server.UseCache("huge"), nullptr);
  EXPECT_EQ(server.CacheCount(), 3u);

  // Overdue: served no more, and swept on the timer's tick.
  TSharedBuffer* brief = Answer("brief");
  server.AddCache("brief", brief, 1);
  brief->Release();
  EXPECT_TRUE(rig.Router.WaitUntil([&] { return server.CacheCount() == 2; }));
  EXPECT_EQ(server.UseCache("brief"), nullptr);
}

// The answer buffer: as it is up to 1024 bytes, a zlib stream above; always the plain digest.
TEST(DataServerCache, AnswerBuffersCompressAbove1024Bytes) {
  for (size_t n : {size_t{0}, size_t{1024}, size_t{1025}, size_t{100000}}) {
    const std::string text = Text(n, 'q');
    TSharedBuffer* m = Answer(text);
    const std::string bytes(m->GetDataBuffer(), static_cast<size_t>(m->BufferLen()));
    EXPECT_EQ(m->FTag, n > 1024 ? 1 : 0) << n;
    EXPECT_EQ(m->FTag == 1 ? ZInflate(bytes).value_or("?") : bytes, text) << n;
    EXPECT_EQ(m->FStrTag, StringMd5(text)) << n;
    m->Release();
  }
}

// Every tick tells the domain main servers the user total: -1 until the library has been asked,
// then its answer; a later answer of 0 keeps the last one.
TEST(DataServerTimer, TotalCountIsMinusOneUntilTheFirstFetch) {
  TDataServerSettings s = datarig::TestSettings("dataserver-timer");
  s.TimerIntervalMs = 50;
  s.UserTotalIntervalMs = 200;
  TRig rig(s);
  rig.Stub().SetNumber("GetUserTotal", 42);
  const std::string group(kDomainMainServerGroup);
  auto counts = [&] {
    std::vector<int64_t> out;
    for (const datarig::TRouted& r : rig.RoutedTo(group, "SystemEmployeeTotalCountUpdate"))
      out.push_back(AsInteger(r.Heads, "count"));
    return out;
  };
  ASSERT_TRUE(rig.Router.WaitUntil([&] { return counts().size() >= 6; }));
  std::vector<int64_t> seen = counts();
  EXPECT_EQ(seen.front(), -1);
  EXPECT_EQ(seen[2], -1) << "no fetch before the fetch interval";
  EXPECT_TRUE(rig.Router.WaitUntil([&] { return counts().back() == 42; }));
  rig.Stub().SetNumber("GetUserTotal", 0);
  const size_t before = counts().size();
  ASSERT_TRUE(rig.Router.WaitUntil([&] { return counts().size() >= before + 8; }));
  EXPECT_EQ(counts().back(), 42);
  EXPECT_EQ(rig.Server->SystemEmployeeTotalCount(), 42);
}

}  // namespace
