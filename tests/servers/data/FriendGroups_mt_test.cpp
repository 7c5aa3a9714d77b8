// Many users at once: each changes its friend groups on its own connection while it also asks
// directory questions, servers change groups through the router, the back office adds members to
// the same files and the answer cache is emptied now and then. No change is lost and every
// user's commands keep their order.
#include <gtest/gtest.h>

#include <thread>

#include "common/FriendGroupFile.h"
#include "tests/servers/data/DataServerRig.h"

namespace fgf = friendgroupfile;

namespace {

using datarig::PlainBody;

constexpr int kUsers = 16;
constexpr int kGroups = 24;
constexpr int kBackOfficeAdds = 4;
constexpr int64_t kFirstUser = 20001;
constexpr const char* kServer = "SystemGroupChatServer";

std::string UserId(int u) { return std::to_string(kFirstUser + u); }

// What the back office does for a new colleague (under the same per-user lock as the data server).
void BackOfficeAdd(const std::string& dataDir, const std::string& path, const std::string& uid, int64_t member) {
  fgf::TUserLock lock(uid, dataDir);
  fgf::TLoadResult r = fgf::Load(path, fgf::kCommonContactsGroup);
  ASSERT_NE(r.State, fgf::TLoadState::Unreadable);
  int i = fgf::FindGroup(r.List, fgf::kCommonContactsGroup);
  ASSERT_GE(i, 0);
  r.List[static_cast<size_t>(i)]["bd"].push_back(member);
  ASSERT_TRUE(fgf::Save(path, fgf::ListText(r.List)));
}

TEST(FriendGroupsMt, ManyUsersChangeTheirGroupsAtOnce) {
  datarig::TRig rig(datarig::TestSettings("friendgroups-mt"));
  rig.Stub().SetAnswer("GetViewsDetail", std::string(3000, 'v'));
  rig.Stub().SetAnswer("GetFriendsDetail", "{\"employee\":[]}");

  std::vector<std::unique_ptr<testenv::TTextClient>> clients;
  for (int u = 0; u < kUsers; ++u) clients.push_back(rig.Connect(kFirstUser + u));

  std::vector<std::thread> threads;
  for (int u = 0; u < kUsers; ++u) {
    threads.emplace_back([&, u] {
      testenv::TTextClient& c = *clients[static_cast<size_t>(u)];
      const std::string uid = UserId(u);
      for (int g = 0; g < kGroups; ++g) {
        c.Send("GRPUPT", TJson{{"UID", uid}, {"GNM", "g" + std::to_string(g)}, {"BDS", {g}}});
        c.Send("GetViewsDetail", TJson{{"ViewID", g}});
        c.Send("FrdsDtlGet", TJson{{"UID", uid}, {"GNM", "g" + std::to_string(g)}});
      }
      c.Send("GRPDEL", TJson{{"UID", uid}, {"GNM", "g0"}});
      c.Send("GRPRNM", TJson{{"UID", uid}, {"GNM", "g1"}, {"GNewNM", "g1x"}});
      // Every answer comes, whole.
      for (int n = 0; n < 2 * kGroups; ++n) {
        auto f = c.Next();
        ASSERT_TRUE(f) << uid << " answer " << n;
        ASSERT_EQ(AsInteger(f->Heads, "ResponseNo"), 200) << uid;
        ASSERT_FALSE(PlainBody(f->Heads, f->Body).empty());
      }
    });
  }
  // Servers act for the users through the router.
  threads.emplace_back([&] {
    for (int u = 0; u < kUsers; ++u)
      rig.FromRouter(kServer, "GRPUPT", TJson{{"UID", UserId(u)}, {"GNM", "server"}, {"BDS", {u}}});
    for (int n = 0; n < 5; ++n) rig.FromRouter(kServer, "SystemCacheDataUpdate", EmptySuperObject());
  });
  // The back office adds colleagues to everyone's first group.
  threads.emplace_back([&] {
    for (int k = 0; k < kBackOfficeAdds; ++k)
      for (int u = 0; u < kUsers; ++u) BackOfficeAdd(rig.Server->DataFolder(), rig.FileOf(kFirstUser + u), UserId(u), 90000 + k);
  });
  for (auto& t : threads) t.join();

  TJson colleagues = TJson::array();
  for (int k = 0; k < kBackOfficeAdds; ++k) colleagues.push_back(90000 + k);
  for (int u = 0; u < kUsers; ++u) {
    SCOPED_TRACE(UserId(u));
    testenv::TTextClient& c = *clients[static_cast<size_t>(u)];
    c.Send("GrpFrdGet", TJson{{"UID", UserId(u)}});
    auto f = c.Next();
    ASSERT_TRUE(f);
    TJson list = GetSuperObject(PlainBody(f->Heads, f->Body)).value_or(TJson());
    ASSERT_TRUE(list.is_array());
    // The server's group lands wherever it came in; the rest is in the user's own order.
    int server = fgf::FindGroup(list, "server");
    ASSERT_GE(server, 0);
    EXPECT_EQ(list[static_cast<size_t>(server)]["bd"], TJson::array({u}));
    list.erase(static_cast<size_t>(server));
    TJson expected = TJson::array({TJson{{"nm", std::string(fgf::kCommonContactsGroup)}, {"bd", colleagues}}});
    for (int g = 2; g < kGroups; ++g) expected.push_back(TJson{{"nm", "g" + std::to_string(g)}, {"bd", {g}}});
    expected.push_back(TJson{{"nm", "g1x"}, {"bd", {1}}});
    EXPECT_EQ(list, expected);
    EXPECT_EQ(fgf::ParseList(ReadFileBytes(rig.FileOf(kFirstUser + u)).value_or("")).value_or(TJson()).size(),
              expected.size() + 1);
  }
}

}  // namespace
