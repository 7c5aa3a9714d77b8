/*
 * Checks group membership through three observable effects: the events fired, the member list
 * returned and the reference counts. A group exists from its first member to its last, and geAdd
 * and geRemove mark those two moments; joins and leaves in between are silent. Each membership
 * holds one reference, so a connection in two groups counts three with the test's own. The fixture
 * records events in order, and tests clear or skip earlier ones before checking a removal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/router/IMSvrGroupMap.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestEnv.h"

namespace {

using TEvents = std::vector<std::pair<std::string, TGroupEvent>>;

class GroupManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SysLog().SetBaseDir(testenv::MakeTempDir("groupmap-log"));
    SysLog().SetConsoleEcho(false);
  }
  void SetUp() override {
    // The callback captures the fixture, so the manager must not outlive it; TearDown resets the
    // manager while events still exists.
    groups->SetOnGroupEvent([this](TIMGroupManager* sender, const std::string& name, TGroupEvent event) {
      EXPECT_EQ(sender, groups.get());
      events.emplace_back(name, event);
    });
  }
  void TearDown() override {
    groups.reset();
    for (TSvrNetIoHandler* io : conns) io->Release();
  }
  TSvrNetIoHandler* NewConnection() {
    conns.push_back(new TSvrNetIoHandler(nullptr, -1, "GroupManagerTest"));
    return conns.back();
  }
  // The returned pointers carry no references, since those taken by UseGroupDevices are given back
  // here. They stay valid because conns holds one for each connection until TearDown, which also
  // keeps the counts unchanged for later checks.
  TNetIOArray Members(std::string_view group) {
    TNetIOArray used = groups->UseGroupDevices(group);
    TNetIOArray members = used;
    ReleaseNetIoArray(used);
    return members;
  }

  std::unique_ptr<TIMGroupManager> groups = std::make_unique<TIMGroupManager>();
  TEvents events;
  std::vector<TSvrNetIoHandler*> conns;  // one reference each, the test's own
};

TEST_F(GroupManagerTest, FirstMemberAddsTheGroupAndLastMemberRemovesIt) {
  TSvrNetIoHandler* a = NewConnection();
  TSvrNetIoHandler* b = NewConnection();
  groups->GroupAdd("SystemRouterGroup", a);
  groups->GroupAdd("SystemRouterGroup", a);  // already a member
  EXPECT_EQ(events, (TEvents{{"SystemRouterGroup", geAdd}}));
  // One reference from the test and one from the group: the repeated add took none.
  EXPECT_EQ(a->RefCount(), 2);
  groups->GroupAdd("SystemRouterGroup", b);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(Members("SystemRouterGroup"), (TNetIOArray{a, b}));  // joining order

  TNetIOArray used = groups->UseGroupDevices("SystemRouterGroup");
  EXPECT_EQ(b->RefCount(), 3);
  ReleaseNetIoArray(used);

  groups->GroupRemove("SystemRouterGroup", a);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(a->RefCount(), 1);
  // Neither this call nor the one for an unknown group may fire an event or drop a reference; the
  // exact event list and b's final count below would show it.
  groups->GroupRemove("SystemRouterGroup", a);  // no longer a member
  groups->GroupRemove("unknown", b);
  groups->GroupRemove("SystemRouterGroup", b);
  EXPECT_EQ(events, (TEvents{{"SystemRouterGroup", geAdd}, {"SystemRouterGroup", geRemove}}));
  EXPECT_TRUE(Members("SystemRouterGroup").empty());
  EXPECT_EQ(b->RefCount(), 1);

  groups->GroupAdd("SystemRouterGroup", b);  // the group starts over
  EXPECT_EQ(events.back(), (std::pair<std::string, TGroupEvent>{"SystemRouterGroup", geAdd}));
}

TEST_F(GroupManagerTest, DeviceRemoveLeavesEveryGroupOfTheConnection) {
  TSvrNetIoHandler* a = NewConnection();
  TSvrNetIoHandler* b = NewConnection();
  for (const char* group : {"g1", "g2", "g3"}) groups->GroupAdd(group, a);
  groups->GroupAdd("g2", b);
  events.clear();
  groups->DeviceRemove(a);
  // The order in which DeviceRemove leaves the groups is left open, so the events are sorted
  // before comparing. There is none for g2, because b is still in it.
  TEvents sorted = events;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (TEvents{{"g1", geRemove}, {"g3", geRemove}}));
  EXPECT_EQ(Members("g2"), TNetIOArray{b});
  EXPECT_EQ(a->RefCount(), 1);
  groups->DeviceRemove(a);  // nothing left
  groups->DeviceRemove(nullptr);
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(GroupManagerTest, GroupNamesDifferingInCaseAreSeparateGroups) {
  TSvrNetIoHandler* a = NewConnection();
  groups->GroupAdd("Team", a);
  groups->GroupAdd("team", a);
  EXPECT_EQ(events, (TEvents{{"Team", geAdd}, {"team", geAdd}}));
  EXPECT_EQ(a->RefCount(), 3);
  groups->DeviceRemove(a);  // must leave both, not just one of them
  // Skips the two geAdd events from joining, leaving only what DeviceRemove fired.
  TEvents sorted(events.begin() + 2, events.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (TEvents{{"Team", geRemove}, {"team", geRemove}}));
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_TRUE(Members("Team").empty());
  EXPECT_TRUE(Members("team").empty());
}

TEST_F(GroupManagerTest, UseGroupDevicesLeavesOutClosedConnections) {
  TSvrNetIoHandler* a = NewConnection();
  TSvrNetIoHandler* b = NewConnection();
  groups->GroupAdd("g", a);
  groups->GroupAdd("g", b);
  a->AddRef();  // closing drops the connection's own reference; keep the test's
  a->Close();
  // No GroupRemove was called for a; it is left out of the result only because it is closed.
  EXPECT_EQ(Members("g"), TNetIOArray{b});
  EXPECT_TRUE(Members("unknown").empty());
}

TEST_F(GroupManagerTest, DestructionReleasesMembers) {
  TSvrNetIoHandler* a = NewConnection();
  groups->GroupAdd("g1", a);
  groups->GroupAdd("g2", a);
  groups.reset();
  EXPECT_EQ(a->RefCount(), 1);
  // These two are the geAdd events from joining g1 and g2.
  EXPECT_EQ(events.size(), 2u);  // destruction fires no events
}

}  // namespace

TEST_F(GroupManagerTest, AConnectionJoinsNoMoreGroupsThanItsLimit) {
  groups->SetMaxGroupsPerDevice(3);
  TSvrNetIoHandler* a = NewConnection();
  TSvrNetIoHandler* b = NewConnection();
  for (const char* group : {"g1", "g2", "g3"}) EXPECT_TRUE(groups->GroupAdd(group, a));
  EXPECT_TRUE(groups->GroupAdd("g2", a));   // a member already: no new group
  EXPECT_FALSE(groups->GroupAdd("g4", a));  // past the limit
  // A refused join must not leave an empty group behind.
  EXPECT_TRUE(Members("g4").empty());
  EXPECT_TRUE(groups->GroupAdd("g4", b));   // the limit is per connection
  // Leaving g1 takes a from three groups to two, so the next join fits the limit of three again.
  groups->GroupRemove("g1", a);
  EXPECT_TRUE(groups->GroupAdd("g4", a));   // room again
  // Joining order again: b entered g4 while a was still refused.
  EXPECT_EQ(Members("g4"), (TNetIOArray{b, a}));
  // The test's own reference plus one each for g2, g3 and g4; the refused and repeated adds left
  // nothing behind.
  EXPECT_EQ(a->RefCount(), 4);
}
