/*
 * Files names against connections in a TIMRouterMap and checks lookups, walks, removals and the
 * reference counts the table keeps. Everything runs on one thread, and the map reads its clock
 * from a field of the fixture, so a test moves time by adding to that field. An entry that is
 * replaced or removed leaves the lookups at once but keeps its connection reference until
 * Write_CleanMem runs after the delay. Tests therefore go through filing, removing, advancing the
 * clock and cleaning, and compare RefCount against the single reference each connection has from
 * the test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/router/IMSvrRouterMap.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestEnv.h"

namespace {

class RouterMapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SysLog().SetBaseDir(testenv::MakeTempDir("routermap-log"));
    SysLog().SetConsoleEcho(false);
  }
  // The map goes first and drops its entries' references while the test's own still keep the
  // connections alive; those last references are dropped afterwards.
  void TearDown() override {
    map.reset();
    for (TSvrNetIoHandler* io : conns) io->Release();
  }
  // The returned pointer is borrowed: the reference belongs to conns and is given back in
  // TearDown, so a test must not release it.
  TSvrNetIoHandler* NewConnection() {
    conns.push_back(new TSvrNetIoHandler(nullptr, -1, "RouterMapTest"));
    return conns.back();
  }
  // The lambda captures the fixture, not a value, so a later change of now is seen by the map
  // already built.
  void MakeMap(int32_t hashSize) {
    map = std::make_unique<TIMRouterMap>(hashSize, [this] { return now; });
  }
  // Read_UseRouter hands the caller a reference, and dropping it here leaves RefCount as it was.
  // The pointer stays usable because conns also holds the connection.
  TSvrNetIoHandler* Route(std::string_view name) {
    TSvrNetIoHandler* io = map->Read_UseRouter(name);
    if (io) io->Release();  // still held by the table
    return io;
  }

  // Declared before the map so that it is initialised before the map's constructor could call the
  // clock.
  uint32_t now = 7000;
  std::unique_ptr<TIMRouterMap> map = std::make_unique<TIMRouterMap>(64, [this] { return now; });
  std::vector<TSvrNetIoHandler*> conns;  // one reference each, the test's own
};

TEST_F(RouterMapTest, UpdateFilesNameWithItsDetails) {
  TSvrNetIoHandler* a = NewConnection();
  // A time of 0 makes the table file the current local time, which must fall between these two
  // readings; a nonzero time such as 45000.25 is kept as given.
  const TDateTime before = NowLocal();
  map->Write_UpdateRouter("10001", "10.0.0.5", "3.2", a, 0, 2);
  const TDateTime after = NowLocal();
  map->Write_UpdateRouter("SystemPresenceServer", "", "", a, 45000.25, 1);
  // Either text alone, and texts the wire may carry with a NUL inside.
  map->Write_UpdateRouter("ip-only", "192.168.1.20", "", a, 0, 3);
  map->Write_UpdateRouter("version-only", "", "1.0.7", a, 0, 3);
  // The explicit lengths keep the NUL and what follows it: built from the bare literal, the first
  // text would end after the three characters "1.2".
  map->Write_UpdateRouter("with-nul", std::string_view("1.2\0x", 5), std::string_view("\0", 1), a, 0, 3);

  TSvrNetIoHandler* used = map->Read_UseRouter("10001");
  ASSERT_EQ(used, a);
  EXPECT_EQ(a->RefCount(), 7);  // ours, five entries, the caller's
  used->Release();

  TDateTime time = -1;
  ASSERT_TRUE(map->Read_RouterTime("10001", time));
  EXPECT_GE(time, before);
  EXPECT_LE(time, after);
  ASSERT_TRUE(map->Read_RouterTime("SystemPresenceServer", time));
  EXPECT_EQ(time, 45000.25);

  EXPECT_EQ(map->Read_UseRouter("unknown"), nullptr);
  EXPECT_EQ(map->Read_UseRouter("systempresenceserver"), nullptr);  // exact names
  // A failed lookup must leave the caller's variable untouched, so it is preset to a value no
  // entry has.
  time = -1;
  EXPECT_FALSE(map->Read_RouterTime("unknown", time));
  EXPECT_EQ(time, -1);

  // Collected into a sorted map, so the comparison doesn't depend on the bucket order of the walk.
  std::map<std::string, std::vector<std::string>> seen;
  for (PRouetItem item = map->Read_GetFirstItem(); item; item = map->Read_GetNextItem(item))
    seen[item->Name] = {std::string(item->IP()), std::string(item->Version()), std::to_string(item->NType)};
  EXPECT_EQ(seen, (std::map<std::string, std::vector<std::string>>{
                      {"10001", {"10.0.0.5", "3.2", "2"}},
                      {"SystemPresenceServer", {"", "", "1"}},
                      {"ip-only", {"192.168.1.20", "", "3"}},
                      {"version-only", {"", "1.0.7", "3"}},
                      {"with-nul", {std::string("1.2\0x", 5), std::string("\0", 1), "3"}}}));
}

TEST_F(RouterMapTest, ReRegistrationReplacesAndOldReferenceGoesAfterThreeSeconds) {
  TSvrNetIoHandler* oldIo = NewConnection();
  TSvrNetIoHandler* newIo = NewConnection();
  map->Write_UpdateRouter("10001", "", "", oldIo, 0, 0);
  map->Write_UpdateRouter("10001", "", "", newIo, 0, 0);
  EXPECT_EQ(Route("10001"), newIo);
  // The count takes in the replaced entry, which waits to be freed: one filed plus one waiting.
  EXPECT_EQ(map->GetCount(), 2);
  EXPECT_EQ(oldIo->RefCount(), 2);

  // The entry was replaced at 7000. At 9999 it is 2999 ms old and stays; at 10000 it is exactly
  // 3000 ms old and goes, so the limit itself already counts as expired.
  now += 2999;
  map->Write_CleanMem();
  EXPECT_EQ(oldIo->RefCount(), 2);
  now += 1;
  map->Write_CleanMem();
  EXPECT_EQ(oldIo->RefCount(), 1);
  EXPECT_EQ(newIo->RefCount(), 2);
  EXPECT_EQ(map->GetCount(), 1);
}

// With the check on, a name is removed only if it is still filed for the given connection, so the
// late close of an old connection can't take out the newer registration. Without the check the
// name goes whoever holds it.
TEST_F(RouterMapTest, RemoveRouterItemWithCheckIOLeavesNewerRegistrationAlone) {
  struct Case {
    const char* name;
    bool removeWithOld;  // false: with the current connection
    bool checkIO;
    bool stillFiled;
  };
  const Case cases[] = {
      {"stale removal by the old connection", true, true, true},
      {"unchecked removal", true, false, false},
      {"removal by the current connection", false, true, false},
      {"unchecked removal by the current connection", false, false, false},
  };
  for (const Case& c : cases) {
    // A fresh map for each case, so no entry filed by the case before can influence the lookup.
    MakeMap(64);
    TSvrNetIoHandler* oldIo = NewConnection();
    TSvrNetIoHandler* newIo = NewConnection();
    map->Write_UpdateRouter("10001", "", "", oldIo, 0, 0);
    map->Write_UpdateRouter("10001", "", "", newIo, 0, 0);
    map->Write_RemoveRouterItem("10001", c.removeWithOld ? oldIo : newIo, c.checkIO);
    EXPECT_EQ(Route("10001"), c.stillFiled ? newIo : nullptr) << c.name;
  }
  // Removing a name that was never filed does nothing, with or without the check, and a null
  // connection is accepted there.
  map->Write_RemoveRouterItem("missing", nullptr, true);
  map->Write_RemoveRouterItem("missing", nullptr, false);
}

TEST_F(RouterMapTest, RemoveIOTakesOutEveryNameOfTheConnection) {
  // Size 1 chains all names into one bucket, so the removed entries lie between ones that stay;
  // size 1024 spreads them out.
  for (int32_t hashSize : {1, 1024}) {
    MakeMap(hashSize);
    TSvrNetIoHandler* agent = NewConnection();
    TSvrNetIoHandler* other = NewConnection();
    for (int i = 0; i < 20; ++i)
      map->Write_UpdateRouter("body" + std::to_string(i), "", "", i % 2 ? agent : other, 0, 1);
    map->Write_RemoveIO(agent);
    std::vector<std::string> left;
    for (PRouetItem item = map->Read_GetFirstItem(); item; item = map->Read_GetNextItem(item)) {
      EXPECT_EQ(item->IO, other) << item->Name;
      left.push_back(item->Name);
    }
    EXPECT_EQ(left.size(), 10u) << "hash size " << hashSize;
    // Ten odd-numbered names went to the agent, so its count is those ten entries plus the test's
    // own reference.
    EXPECT_EQ(agent->RefCount(), 11);  // still held by the waiting entries
    now += TIMRouterMap::kFreeDelayMs + 1;
    map->Write_CleanMem();
    EXPECT_EQ(agent->RefCount(), 1);
    EXPECT_EQ(map->GetCount(), 10);
  }
}

TEST_F(RouterMapTest, RemoveIOAfterNamesLeftFromEveryPlaceOfTheConnection) {
  // The newest, the oldest and one between go by name first; the close takes exactly the rest.
  MakeMap(1024);
  TSvrNetIoHandler* agent = NewConnection();
  for (int i = 0; i < 6; ++i) map->Write_UpdateRouter("body" + std::to_string(i), "", "", agent, 0, 1);
  for (const char* name : {"body5", "body0", "body3"}) map->Write_RemoveRouterItem(name, agent, true);
  for (const char* name : {"body1", "body2", "body4"}) EXPECT_EQ(Route(name), agent) << name;
  map->Write_RemoveIO(agent);
  EXPECT_EQ(map->Read_GetFirstItem(), nullptr);
  // Three entries left by name and three by the close; all six must have given their reference
  // back once the delay is over.
  now += TIMRouterMap::kFreeDelayMs + 1;
  map->Write_CleanMem();
  EXPECT_EQ(agent->RefCount(), 1);
  EXPECT_EQ(map->GetCount(), 0);
  // A new registration of the connection starts a list of its own again.
  map->Write_UpdateRouter("body9", "", "", agent, 0, 1);
  map->Write_RemoveIO(agent);
  EXPECT_EQ(Route("body9"), nullptr);
}

// Filing a name for another connection must also take it off the first connection's own list, or
// closing the first would remove a name that is no longer its own.
TEST_F(RouterMapTest, RemoveIOLeavesNamesThatMovedToAnotherConnection) {
  MakeMap(1024);
  TSvrNetIoHandler* first = NewConnection();
  TSvrNetIoHandler* second = NewConnection();
  map->Write_UpdateRouter("moved", "", "", first, 0, 0);
  map->Write_UpdateRouter("stays", "", "", first, 0, 0);
  map->Write_UpdateRouter("moved", "", "", second, 0, 0);  // e.g. the user logged in again
  map->Write_RemoveIO(first);
  EXPECT_EQ(Route("moved"), second);
  EXPECT_EQ(Route("stays"), nullptr);
  map->Write_RemoveIO(second);
  map->Write_RemoveIO(second);  // a second close finds nothing
  EXPECT_EQ(Route("moved"), nullptr);
}

// With one bucket and new entries put at its head, the walk order is c, b, a. A removed entry
// keeps its link to the next one until it is freed, so a reader standing on it can go on instead
// of losing its place.
TEST_F(RouterMapTest, ReaderOnRemovedEntryContinuesIntoItsOldBucket) {
  MakeMap(1);
  TSvrNetIoHandler* io = NewConnection();
  for (const char* name : {"a", "b", "c"}) map->Write_UpdateRouter(name, "", "", io, 0, 0);
  PRouetItem standing = map->Read_GetFirstItem();
  ASSERT_EQ(standing->Name, "c");
  map->Write_RemoveIO(io);
  EXPECT_EQ(map->Read_GetFirstItem(), nullptr);
  // The entry may still be read here because no Write_CleanMem has run since the removal.
  PRouetItem next = map->Read_GetNextItem(standing);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Name, "b");
}

// The clock never moves, so "y" is still waiting when the map is destroyed. Destruction has to
// release it along with the filed "x", taking the count from 3 to 1.
TEST_F(RouterMapTest, DestructionReleasesFiledAndWaitingEntries) {
  TSvrNetIoHandler* a = NewConnection();
  map->Write_UpdateRouter("x", "", "", a, 0, 0);
  map->Write_UpdateRouter("y", "", "", a, 0, 0);
  map->Write_RemoveRouterItem("y", a, true);
  map.reset();
  EXPECT_EQ(a->RefCount(), 1);
}

}  // namespace
