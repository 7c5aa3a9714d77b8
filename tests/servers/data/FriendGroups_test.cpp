// Friend groups through the data server: the default list, the change rules, digests, details
// from the answer cache, the identity gate, damaged files, the back office writing the same file,
// the size cap, the per-user queue limit and what the subscription and presence servers receive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/FriendGroupFile.h"
#include "runtime/base/PubFun.h"
#include "runtime/packet/NetParser.h"
#include "tests/servers/data/DataServerRig.h"

namespace fgf = friendgroupfile;
namespace fs = std::filesystem;

namespace {

using datarig::PlainBody;
using datarig::TRig;

constexpr int64_t kAlice = 10001;
constexpr const char* kAliceId = "10001";

class FriendGroupsTest : public ::testing::Test {
 protected:
  explicit FriendGroupsTest(TDataServerSettings s = datarig::TestSettings("friendgroups")) : FRig(std::move(s)) {
    FClient = FRig.Connect(kAlice);
  }

  // The list as "GrpFrdGet" answers it (the friend-group queue of the user runs in order, so
  // every earlier change of the user is in it).
  TJson Groups() {
    FClient->Send("GrpFrdGet", TJson{{"UID", kAliceId}});
    auto f = FClient->Next();
    if (!f || AsInteger(f->Heads, "ResponseNo") != 200) return TJson("no list");
    return GetSuperObject(PlainBody(f->Heads, f->Body)).value_or(TJson("not json"));
  }
  std::string FileText() { return ReadFileBytes(FRig.FileOf(kAlice)).value_or("<none>"); }
  void Send(const std::string& Cmd, TJson Heads) {
    Heads["UID"] = kAliceId;
    FClient->Send(Cmd, Heads);
  }

  TRig FRig;
  std::unique_ptr<testenv::TTextClient> FClient;
};

TEST_F(FriendGroupsTest, FirstUseCreatesTheDefaultList) {
  EXPECT_FALSE(fs::exists(FRig.FileOf(kAlice)));
  EXPECT_EQ(Groups(), TJson::parse(R"([{"nm":"我的常用联系人","bd":[]}])"));
  EXPECT_EQ(FileText(), R"([{"nm":"\u6211\u7684\u5e38\u7528\u8054\u7cfb\u4eba","bd":[]}])");
}

class FriendGroupsOtherNameTest : public FriendGroupsTest {
 protected:
  static TDataServerSettings Settings() {
    TDataServerSettings s = datarig::TestSettings("friendgroups-name");
    s.UseDefaultGrpName = false;
    return s;
  }
  FriendGroupsOtherNameTest() : FriendGroupsTest(Settings()) {}
};

TEST_F(FriendGroupsOtherNameTest, FirstUseCreatesTheFriendsGroup) {
  EXPECT_EQ(Groups(), TJson::parse(R"([{"nm":"我的好友","bd":[]}])"));
}

TEST_F(FriendGroupsTest, ChangesFollowTheirRules) {
  Send("GRPUPT", {{"GNM", "a"}, {"BDS", {1, "2"}}});
  Send("GRPUPT", {{"GNM", "b"}, {"BDS", {3}}});
  Send("GRPUPT", {{"GNM", "a"}, {"BDS", {4}}});  // replaced wholly, in its place
  EXPECT_EQ(Groups(), TJson::parse(R"([{"nm":"我的常用联系人","bd":[]},{"nm":"a","bd":[4]},{"nm":"b","bd":[3]}])"));

  Send("GRPUPT", {{"GNM", "c"}, {"BDS", "5"}});  // members must be an array
  Send("GRPUPT", {{"GNM", "c"}});
  Send("GRPRNM", {{"GNM", "x"}, {"GNewNM", "y"}});  // no such group
  Send("GRPRNM", {{"GNM", "a"}, {"GNewNM", "b"}});  // the new name is taken
  Send("GRPDEL", {{"GNM", "x"}});
  const std::string before = FileText();
  EXPECT_EQ(Groups(), TJson::parse(R"([{"nm":"我的常用联系人","bd":[]},{"nm":"a","bd":[4]},{"nm":"b","bd":[3]}])"));
  EXPECT_EQ(FileText(), before);

  Send("GRPRNM", {{"GNM", "我的常用联系人"}, {"GNewNM", "first"}});  // the first of three becomes the last
  EXPECT_EQ(Groups(), TJson::parse(R"([{"nm":"a","bd":[4]},{"nm":"b","bd":[3]},{"nm":"first","bd":[]}])"));
  Send("GRPDEL", {{"GNM", "b"}});
  EXPECT_EQ(Groups(), TJson::parse(R"([{"nm":"a","bd":[4]},{"nm":"first","bd":[]}])"));
  EXPECT_EQ(fgf::ParseList(FileText()), Groups());
}

TEST_F(FriendGroupsTest, ListDigestGives304) {
  Send("GRPUPT", {{"GNM", "a"}, {"BDS", {1}}});
  const std::string text = fgf::ListText(Groups());
  Send("GrpFrdGet", {{"CttMd5", StringMd5(text)}, {"Request-Session", 3}});
  auto f = FClient->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 304);
  EXPECT_EQ(f->Heads["Request-Session"], 3);
  EXPECT_TRUE(f->Body.empty());
  // A long list comes compressed.
  TJson many = TJson::array();
  for (int i = 0; i < 300; ++i) many.push_back(100000 + i);
  Send("GRPUPT", {{"GNM", "many"}, {"BDS", many}});
  Send("GrpFrdGet", {{"CttMd5", StringMd5(text)}});
  f = FClient->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
  EXPECT_EQ(AsText(f->Heads, "Content-Encoding"), "ZIP");
  EXPECT_EQ(PlainBody(f->Heads, f->Body), FileText());
}

// Details come from the library once, then from the answer cache (even after the group changed)
// until the client asks afresh.
TEST_F(FriendGroupsTest, DetailsAreServedFromTheCacheUntilRefreshed) {
  Send("GRPUPT", {{"GNM", "team"}, {"BDS", {10002, "10003"}}});
  FRig.Stub().SetAnswer("GetFriendsDetail", R"({"employee":[1]})");
  auto details = [&](TJson heads) {
    heads["GNM"] = "team";
    Send("FrdsDtlGet", heads);
    return FClient->Next();
  };
  auto f = details(EmptySuperObject());
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
  EXPECT_EQ(f->Body, R"({"employee":[1]})");
  Send("GRPUPT", {{"GNM", "team"}, {"BDS", {10004}}});
  FRig.Stub().SetAnswer("GetFriendsDetail", R"({"employee":[2]})");
  f = details(EmptySuperObject());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Body, R"({"employee":[1]})");
  f = details(TJson{{"CttMd5", StringMd5(R"({"employee":[1]})")}});
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 304);
  f = details(TJson{{"CttFrsRef", true}});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Body, R"({"employee":[2]})");
  auto args = FRig.Stub().ArgsOf(FRig.Stub().TakeCalls(), "GetFriendsDetail");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], TJson::array({R"([10002,"10003"])"}));
  EXPECT_EQ(args[1], TJson::array({"[10004]"}));

  Send("FrdsDtlGet", {{"GNM", "nobody"}});
  f = FClient->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 200);
  EXPECT_EQ(f->Body, "[]");
  FRig.Stub().SetAnswer("GetFriendsDetail", std::nullopt);
  f = details(TJson{{"CttFrsRef", 1}});
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 500);
}

// Every friend-group command acts for its "UID": another user's id, a non-canonical or
// path-like id gets no answer and leaves no file, and the connection keeps working.
TEST_F(FriendGroupsTest, OnlyTheOwnerActsOnItsGroups) {
  const char* commands[] = {"GRPUPT", "GRPDEL", "GrpFrdGet", "FrdsDtlGet", "FrdsSubStates", "GRPRNM"};
  const TJson foreign[] = {"10002", "010001", "+10001", "10001 ", "../10001", "10001/../../x", "", TJson(), 10002};
  for (const char* cmd : commands) {
    for (const TJson& uid : foreign) {
      TJson heads = {{"UID", uid}, {"GNM", "g"}, {"GNewNM", "h"}, {"BDS", {1}}};
      FClient->Send(cmd, heads);
      FRig.FromRouter("10002", cmd, TJson{{"UID", kAliceId}, {"GNM", "g"}, {"BDS", {1}}});
    }
  }
  // A server may act for anyone; once its change is made, the router requests before it were taken in.
  FRig.FromRouter("SystemGroupChatServer", "GRPUPT", TJson{{"UID", "10003"}, {"GNM", "g"}, {"BDS", {1}}});
  EXPECT_TRUE(FRig.Router.WaitUntil([&] {
    return fgf::ParseList(ReadFileBytes(FRig.FileOf(10003)).value_or("")).value_or(TJson()).size() == 2;
  }));
  // Still answered, and nothing of the above happened.
  EXPECT_EQ(Groups(), fgf::DefaultList(fgf::kCommonContactsGroup));
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(FRig.Server->DataFolder(), ec)) {
    if (e.is_regular_file() && e.path().extension() != ".lock") {  // the folder's lock file is no list
      EXPECT_TRUE(e.path().filename() == "10001.txt" || e.path().filename() == "10003.txt") << e.path();
    }
  }
  EXPECT_TRUE(FRig.RoutedTo(std::string(kSubscribeServerDeviceName), "SubscribeUpdate").empty());
}

TEST_F(FriendGroupsTest, CorruptFileIsKeptAsideAndTheUserStartsAgain) {
  const std::string path = FRig.FileOf(kAlice);
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "[{\"nm\":\"cut";
  EXPECT_EQ(Groups(), fgf::DefaultList(fgf::kCommonContactsGroup));
  EXPECT_EQ(ReadFileBytes(path + ".bad").value(), "[{\"nm\":\"cut");
  Send("GRPUPT", {{"GNM", "a"}, {"BDS", {1}}});
  EXPECT_EQ(Groups().size(), 2u);
}

// A file that cannot be read is never replaced; reads answer 500.
TEST_F(FriendGroupsTest, UnreadableFileBlocksChanges) {
  const std::string path = FRig.FileOf(kAlice);
  fs::create_directories(path);  // stands for a file that cannot be read
  Send("GRPUPT", {{"GNM", "a"}, {"BDS", {1}}});
  Send("GRPDEL", {{"GNM", "a"}});
  Send("GrpFrdGet", EmptySuperObject());
  auto f = FClient->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 500);
  Send("FrdsDtlGet", {{"GNM", "a"}});
  f = FClient->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 500);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(fs::is_empty(path));
  fs::remove(path);
  EXPECT_EQ(Groups(), fgf::DefaultList(fgf::kCommonContactsGroup)) << "usable again once the operator fixed it";
}

// The back office writes the same files (through the same unit and lock): the cached list is
// checked against the file before each use.
TEST_F(FriendGroupsTest, ChangeWrittenByTheBackOfficeIsSeen) {
  Send("GRPUPT", {{"GNM", "a"}, {"BDS", {1}}});
  ASSERT_EQ(Groups().size(), 2u);
  for (int round = 0; round < 3; ++round) {
    TJson list = TJson::array({TJson{{"nm", "from back office"}, {"bd", {round}}}});
    {
      fgf::TUserLock lock(kAliceId, FRig.Server->DataFolder());
      ASSERT_TRUE(fgf::Save(FRig.FileOf(kAlice), fgf::ListText(list)));
    }
    EXPECT_EQ(Groups(), list) << round;
  }
  Send("GRPUPT", {{"GNM", "b"}, {"BDS", {2}}});
  EXPECT_EQ(Groups(), TJson::parse(R"([{"nm":"from back office","bd":[2]},{"nm":"b","bd":[2]}])"));
}

class FriendGroupsCapTest : public FriendGroupsTest {
 protected:
  static TDataServerSettings Settings() {
    TDataServerSettings s = datarig::TestSettings("friendgroups-cap");
    s.FriendGroupMaxBytes = 400;
    return s;
  }
  FriendGroupsCapTest() : FriendGroupsTest(Settings()) {}
};

TEST_F(FriendGroupsCapTest, ChangePastTheSizeCapIsRefused) {
  TJson members = TJson::array();
  for (int i = 0; i < 20; ++i) members.push_back(100000 + i);
  Send("GRPUPT", {{"GNM", "fits"}, {"BDS", members}});
  ASSERT_EQ(Groups().size(), 2u);
  const std::string before = FileText();
  for (int i = 20; i < 60; ++i) members.push_back(100000 + i);
  Send("GRPUPT", {{"GNM", "too big"}, {"BDS", members}});
  EXPECT_EQ(Groups().size(), 2u);
  EXPECT_EQ(FileText(), before);
}

// What the subscription and presence servers get: every member of every group in order,
// duplicates kept; the client gets nothing.
TEST_F(FriendGroupsTest, SubscriptionOfTheMembersGoesToBothServers) {
  Send("GRPUPT", {{"GNM", "a"}, {"BDS", {10002, "10003"}}});
  Send("GRPUPT", {{"GNM", "b"}, {"BDS", {"10003", 10004}}});
  Send("FrdsSubStates", EmptySuperObject());
  const TJson members = TJson::parse(R"(["10002","10003","10003","10004"])");
  auto sub = FRig.WaitRouted(std::string(kSubscribeServerDeviceName), "SubscribeUpdate");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->Heads, TJson({{"Bodys", members}, {"Name", kAliceId}}));
  auto states = FRig.WaitRouted(std::string(kPresenceServerDeviceName), "States-Request");
  ASSERT_TRUE(states);
  TSharedMemoryPtr body = TSharedMemoryPtr::New();
  body->Assign(states->Body);
  EXPECT_EQ(StreamReadString(*body), kAliceId);
  EXPECT_EQ(StreamReadStringArray(*body), (TStringArray{"10002", "10003", "10003", "10004"}));
  EXPECT_EQ(body->Position(), body->Size()) << "nothing after the members";
  EXPECT_EQ(Groups().size(), 3u) << "no answer of its own came before this one";
}

// At most 64 friend-group commands of one user wait. A router request past that is dropped;
// a client connection stops reading until there is room again, and loses nothing.
TEST_F(FriendGroupsTest, QueuedCommandsOfAUserAreBounded) {
  const int limit = TIMDynamicDataServer::kMaxQueuedGroupCommands;
  {
    // Holding the user's file lock keeps the user's first command, and all after it, waiting.
    fgf::TUserLock hold(kAliceId, FRig.Server->DataFolder());
    for (int i = 0; i < limit + 10; ++i)
      FRig.FromRouter("SystemGroupChatServer", "GRPUPT", TJson{{"UID", kAliceId}, {"GNM", "r" + std::to_string(i)}, {"BDS", {i}}});
    // The router link is not stalled: a later request of another sender is answered meanwhile.
    FRig.FromRouter("SystemGroupChatServer", "GetGlobalID", TJson{{"IDType", 1}});
    ASSERT_TRUE(FRig.WaitRouted("SystemGroupChatServer", "GlobalIDRsp"));
  }
  EXPECT_EQ(Groups().size(), static_cast<size_t>(1 + limit)) << "the default group and the first 64";

  {
    fgf::TUserLock hold(kAliceId, FRig.Server->DataFolder());
    for (int i = 0; i < limit + 10; ++i) Send("GRPUPT", {{"GNM", "c" + std::to_string(i)}, {"BDS", {i}}});
    FClient->Send("GetViewsDetail", TJson{{"ViewID", 1}});
    EXPECT_TRUE(FClient->Quiet()) << "the connection waits while its user is at the limit";
  }
  auto f = FClient->Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(AsInteger(f->Heads, "ResponseNo"), 500);  // the request read once there was room
  EXPECT_EQ(Groups().size(), static_cast<size_t>(1 + 2 * limit + 10));
}

}  // namespace
