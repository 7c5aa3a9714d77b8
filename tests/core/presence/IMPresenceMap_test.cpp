/*
 * Drives the presence table from one thread, with a clock kept in the fixture, so that waiting is
 * a jump of a number and not a sleep. Records are serialized into reference-counted buffers, filed
 * with the Write_ calls and read back with the Read_ calls; the helpers release their own
 * references, so a buffer's count shows what the table still holds. Removal has two stages: an
 * entry leaves lookups, counts and groups at once, while its memory waits until Write_CleanMem
 * runs after the grace period. The edges of these delays are tested to the millisecond.
 */
#include "core/presence/IMPresenceMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/presence/IMPresence.h"

namespace {

// The caller gets the only reference and must release it; the table adds its own when the buffer
// is filed.
TSharedBuffer* Record(const std::string& name, TDateTime time = 1) {
  std::string bytes = IMPresenceToBytes({name, 1, "", "", time});
  auto* b = new TSharedBuffer(static_cast<int32_t>(bytes.size()));
  std::memcpy(b->GetDataBuffer(), bytes.data(), bytes.size());
  return b;
}

// Consumes the reference it is given, so the result of Read_UsePresence can be passed straight in.
// Null gives an empty text, which the tests read as "not filed".
std::string Bytes(TSharedBuffer* b) {
  std::string out = b ? std::string(b->GetDataBuffer(), static_cast<size_t>(b->BufferLen())) : std::string();
  TSharedBuffer::Release(b);
  return out;
}

class PresenceMapTest : public ::testing::Test {
 protected:
  // The table reads this through the lambda below at each look at the clock, so a test moves time
  // by adding to it. It is declared before the map so that it has its value when the map is built.
  uint32_t now = 1000;
  TIMPresenceMap map{[this] { return now; }};

  void File(const std::string& name, const std::string& device = "io1", TDateTime time = 1) {
    TSharedBuffer* r = Record(name, time);
    map.Write_UpdatePresence(name, r, device, time);
    // From here on the table's reference is the only one.
    r->Release();
  }
  // Sorted, because the order in which the table lists a group's members is not something to rely
  // on.
  std::vector<std::string> Members(const std::string& group) {
    std::vector<std::string> users;
    map.Read_GetGroupUsers(group, users);
    std::sort(users.begin(), users.end());
    return users;
  }
};

TEST_F(PresenceMapTest, FilingKeepsTheRecordBytesDeviceAndTime) {
  TSharedBuffer* r = Record("u1", 45000.5);
  map.Write_UpdatePresence("u1", r, "io7", 45000.5);
  EXPECT_EQ(r->RefCount(), 2);  // the caller's and the table's
  EXPECT_EQ(Bytes(map.Read_UsePresence("u1")), std::string(r->GetDataBuffer(), r->BufferLen()));
  TDateTime t = 0;
  EXPECT_TRUE(map.Read_GetTime("u1", t));
  EXPECT_EQ(t, 45000.5);
  EXPECT_EQ(map.Read_GetDevice("u1"), "io7");
  EXPECT_EQ(map.Read_UsePresence("U1"), nullptr);  // names compare exactly
  EXPECT_EQ(map.Read_GetDevice("nobody"), "");
  r->Release();
}

TEST_F(PresenceMapTest, FilingTwiceKeepsOneEntryAndItsGroups) {
  File("u1", "io1", 1);
  map.Write_UserUpdateGroup("u1", {"g1", "g2"});
  // Filed again under another device: the new entry replaces the old one but takes over its
  // groups, so no new group update is needed.
  File("u1", "io2", 2);
  EXPECT_EQ(map.Read_GetPresenceCount(), 1);
  EXPECT_EQ(map.Read_GetDevice("u1"), "io2");
  EXPECT_EQ(Members("g1"), std::vector<std::string>{"u1"});
  EXPECT_EQ(Members("g2"), std::vector<std::string>{"u1"});
  // The replaced entry waits for its grace period.
  EXPECT_EQ(map.FreeingCount(), 1u);
}

TEST_F(PresenceMapTest, GroupsOfAUserWithoutPresenceAreNotKept) {
  map.Write_UserUpdateGroup("ghost", {"g"});
  // An entry already in the list shows that the read leaves the caller's vector alone when there
  // is nothing to add.
  std::vector<std::string> users{"already"};
  EXPECT_EQ(map.Read_GetGroupUsers("g", users), 0);
  EXPECT_EQ(users, std::vector<std::string>{"already"});
}

TEST_F(PresenceMapTest, NewGroupsReplaceTheOldOnes) {
  File("u1");
  File("u2");
  map.Write_UserUpdateGroup("u1", {"a", "b"});
  map.Write_UserUpdateGroup("u2", {"b"});
  // The new list replaces the old one as a whole: u1 leaves both "a" and "b", while u2 keeps its
  // place in "b".
  map.Write_UserUpdateGroup("u1", {"c"});
  EXPECT_TRUE(Members("a").empty());
  EXPECT_EQ(Members("b"), std::vector<std::string>{"u2"});
  EXPECT_EQ(Members("c"), std::vector<std::string>{"u1"});
  std::vector<std::string> users{"x"};
  EXPECT_EQ(map.Read_GetGroupUsers("b", users), 2);  // appended
}

TEST_F(PresenceMapTest, RemovedEntryIsGoneAtOnceAndFreedOnlyAfterTheGracePeriod) {
  TSharedBuffer* r = Record("u1");
  map.Write_UpdatePresence("u1", r, "io1", 1);
  map.Write_UserUpdateGroup("u1", {"g"});
  map.Write_RemovePresence("u1");
  TDateTime t;
  EXPECT_FALSE(map.Read_GetTime("u1", t));
  EXPECT_EQ(map.Read_GetPresenceCount(), 0);
  EXPECT_TRUE(Members("g").empty());

  // An age equal to the delay is not enough: the entry and its buffer reference stay until the age
  // is greater, one millisecond later.
  now += TIMPresenceMap::kFreeDelayMs;  // 2999 ms: not yet
  map.Write_CleanMem();
  EXPECT_EQ(map.FreeingCount(), 1u);
  EXPECT_EQ(r->RefCount(), 2);
  now += 1;
  map.Write_CleanMem();
  EXPECT_EQ(map.FreeingCount(), 0u);
  EXPECT_EQ(r->RefCount(), 1);
  r->Release();
}

TEST_F(PresenceMapTest, GroupWithoutMembersLeavesTheIndexAtTheNextCleanUp) {
  File("u1");
  File("u2");
  map.Write_UserUpdateGroup("u1", {"g"});
  map.Write_UserUpdateGroup("u2", {"keep"});
  map.Write_RemovePresence("u1");
  // The group "g" has lost its only member but still stands in the index; removal by itself
  // doesn't take it out.
  EXPECT_EQ(map.GroupIndexCount(), 2);
  // The member's own removal waits out the member table's grace period first.
  now += TIMSvrHashMap::kFreeDelayMs + 1;
  map.Write_CleanMem();
  std::vector<std::string> users;
  EXPECT_EQ(map.Read_GetGroupUsers("g", users), 0);
  EXPECT_EQ(Members("keep"), std::vector<std::string>{"u2"});
  // A second wait and clean-up are needed before the count is checked, because an emptied group
  // can go only after its member's memory has gone.
  now += TIMSvrHashMap::kFreeDelayMs + 1;
  map.Write_CleanMem();
  EXPECT_EQ(map.GroupIndexCount(), 1);
}

TEST_F(PresenceMapTest, RemoveDeviceDropsOnlyThatDevicesEntries) {
  File("a", "io1");
  File("b", "io2");
  File("c", "io1");
  map.Write_UserUpdateGroup("a", {"g"});
  map.Write_UserUpdateGroup("b", {"g"});
  // Removal goes by the device last filed: "a" and "c" go and "b" stays, in the table as well as
  // in the shared group.
  map.Write_RemoveDevice("io1");
  EXPECT_EQ(map.Read_GetPresenceCount(), 1);
  EXPECT_EQ(map.Read_GetDevice("b"), "io2");
  EXPECT_EQ(Members("g"), std::vector<std::string>{"b"});
}

// Serials order filings, a new filing of a name included: what was not filed again after a mark
// can be told apart and dropped, with its groups.
TEST_F(PresenceMapTest, EntriesNotFiledAgainSinceAMarkCanBeDropped) {
  File("a");
  File("b");
  map.Write_UserUpdateGroup("b", {"g"});
  // Suppose "a" and "b" got serials 1 and 2, so the mark is 2. Filing "a" again gives it 3 and "c"
  // gets 4, so only "b" is at or below the mark and the call below returns 1.
  const uint64_t mark = map.Write_LastSerial();
  File("a");
  File("c");
  EXPECT_EQ(map.Write_RemoveIf([&](const TPresenceItem& item) { return item.Serial <= mark; }), 1u);
  EXPECT_EQ(Bytes(map.Read_UsePresence("b")), "");
  EXPECT_EQ(map.Read_GetPresenceCount(), 2);
  EXPECT_TRUE(Members("g").empty());
}

TEST_F(PresenceMapTest, TimeOutDropsEntriesFiledAnHourAndAMillisecondAgo) {
  File("old");
  now += 1;
  File("young");
  // Here an age equal to the constant is enough to drop an entry, unlike the grace period, which
  // must be exceeded. "old" is exactly that age now, and "young" is one millisecond short of it.
  now += TIMPresenceMap::kPresenceTimeOutMs - 1;  // "old" 3600001 ms, "young" 3600000 ms
  map.Write_CheckTimeout();
  TDateTime t;
  EXPECT_FALSE(map.Read_GetTime("old", t));
  EXPECT_TRUE(map.Read_GetTime("young", t));
}

TEST_F(PresenceMapTest, WalkVisitsEveryFiledEntryOnce) {
  for (int i = 0; i < 50; ++i) File("user" + std::to_string(i));
  map.Write_RemovePresence("user7");
  std::vector<std::string> seen;
  map.Read_Walk([&](const TPresenceItem& item) { seen.push_back(item.Name); });
  EXPECT_EQ(seen.size(), 49u);
  std::sort(seen.begin(), seen.end());
  // In a sorted list equal names stand side by side, so finding no equal neighbours proves that no
  // entry was visited twice.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "user7"), seen.end());
}

}  // namespace

TEST_F(PresenceMapTest, AUsersGroupsAreBoundedInCountAndNameLength) {
  File("u1");
  std::vector<std::string> groups;
  groups.push_back(std::string(TIMPresenceMap::kMaxGroupNameBytes + 1, 'x'));  // too long
  groups.push_back(std::string(TIMPresenceMap::kMaxGroupNameBytes, 'y'));      // just fits
  groups.push_back("");
  // Ten names more than a user may have, so the limit is reached inside this run.
  for (size_t i = 0; i < TIMPresenceMap::kMaxGroupsPerUser + 10; ++i) groups.push_back("g" + std::to_string(i));
  groups.push_back("g0");  // a repeat
  map.Write_UserUpdateGroup("u1", groups);
  // The long and the empty name take up no place. The name of just fitting length takes one, which
  // leaves room for "g0" up to the number kMaxGroupsPerUser - 2; the next one is refused, as the
  // last two checks show.
  EXPECT_EQ(map.GroupIndexCount(), static_cast<int32_t>(TIMPresenceMap::kMaxGroupsPerUser));
  EXPECT_EQ(Members(std::string(TIMPresenceMap::kMaxGroupNameBytes, 'y')), std::vector<std::string>{"u1"});
  EXPECT_TRUE(Members(std::string(TIMPresenceMap::kMaxGroupNameBytes + 1, 'x')).empty());
  EXPECT_EQ(Members("g" + std::to_string(TIMPresenceMap::kMaxGroupsPerUser - 2)), std::vector<std::string>{"u1"});
  EXPECT_TRUE(Members("g" + std::to_string(TIMPresenceMap::kMaxGroupsPerUser - 1)).empty());
}

// A group's member table starts small and grows with its members, up to the full size; members
// stay findable across every growth.
TEST_F(PresenceMapTest, AGroupsMemberTableGrowsWithItsMembers) {
  File("u0");
  map.Write_UserUpdateGroup("u0", {"g"});
  EXPECT_EQ(map.GroupHashSize("g"), TIMPresenceMap::kGroupMembersFirstHashSize);
  // Twice as many members as the largest table has slots, so growth stops at the full size and the
  // further members must share slots. The loop starts at 1 because "u0" is already in.
  const int n = TIMPresenceMap::kGroupMembersHashSize * 2;
  for (int i = 1; i < n; ++i) {
    std::string name = "u" + std::to_string(i);
    File(name);
    map.Write_UserUpdateGroup(name, {"g"});
  }
  EXPECT_EQ(map.GroupHashSize("g"), TIMPresenceMap::kGroupMembersHashSize);
  EXPECT_EQ(Members("g").size(), static_cast<size_t>(n));
  now += 10000;
  map.Write_CleanMem();  // the outgrown tables go
  EXPECT_EQ(map.GroupIndexCount(), 1);
  // Read again after the clean-up: freeing the outgrown tables must not touch the members, which
  // now live in the current one.
  EXPECT_EQ(Members("g").size(), static_cast<size_t>(n));
}
