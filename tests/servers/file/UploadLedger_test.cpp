// What one user may make a file server hold: bytes a day (uploads under way counted at their
// announced size), a floor of free disk, proven connections at once.
#include <gtest/gtest.h>

#include <string>

#include "runtime/base/PubFun.h"
#include "servers/file/UploadLedger.h"
#include "tests/support/TestEnv.h"

namespace {

using TVerdict = TUploadLedger::TVerdict;

class UploadLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override { FDir = testenv::MakeTempDir("ledger"); }
  TVerdict Reserve(const std::string& User, int64_t Bytes) {
    int64_t used = 0, free = 0;
    return FLedger.Reserve(User, Bytes, FDir, used, free);
  }
  void Limit(int64_t BytesPerDay, int64_t MinFree, int32_t Connections) {
    TFileServerLimits l;
    l.UploadBytesPerUserPerDay = BytesPerDay;
    l.MinFreeDiskBytes = MinFree;
    l.MaxConnectionsPerUser = Connections;
    FLedger.SetLimits(l);
  }

  std::string FDir;
  int64_t FDay = 20000;
  TUploadLedger FLedger{[this] { return FDay; }};
};

TEST_F(UploadLedgerTest, BytesOfOneUserADay) {
  Limit(1000, 0, 0);
  EXPECT_EQ(Reserve("1", 600), TVerdict::Allowed);
  EXPECT_EQ(Reserve("1", 500), TVerdict::DailyLimit);  // the upload under way counts at its announced size
  EXPECT_EQ(Reserve("2", 1000), TVerdict::Allowed);    // each user has a day of his own
  FLedger.Settle("1", 600, 100);                       // cut off after 100 bytes: those count
  EXPECT_EQ(FLedger.UsedToday("1"), 100);
  EXPECT_EQ(Reserve("1", 900), TVerdict::Allowed);  // exactly the limit
  EXPECT_EQ(Reserve("1", 1), TVerdict::DailyLimit);
  FLedger.Settle("1", 900, 900);
  EXPECT_EQ(FLedger.UsedToday("1"), 1000);

  // The next day starts afresh; an upload begun the day before is not charged to it.
  EXPECT_EQ(Reserve("2", 0), TVerdict::Allowed);
  ++FDay;
  FLedger.Settle("2", 1000, 1000);
  EXPECT_EQ(FLedger.UsedToday("1"), 0);
  EXPECT_EQ(FLedger.UsedToday("2"), 0);
  EXPECT_EQ(Reserve("1", 1000), TVerdict::Allowed);

  Limit(0, 0, 0);  // no limit
  EXPECT_EQ(Reserve("1", int64_t{1} << 40), TVerdict::Allowed);
}

TEST_F(UploadLedgerTest, FreeDiskFloorCountsUploadsUnderWay) {
  const int64_t free = TUploadLedger::FreeDiskBytes(FDir);
  ASSERT_GT(free, 0);
  Limit(0, free + (int64_t{1} << 30), 0);
  EXPECT_EQ(Reserve("1", 1), TVerdict::DiskFloor);
  // A floor of half the disk's free room: a quarter fits, and then three eighths more do not.
  Limit(0, free / 2, 0);
  EXPECT_EQ(Reserve("1", free / 4), TVerdict::Allowed);
  EXPECT_EQ(Reserve("2", free / 4 + free / 8), TVerdict::DiskFloor);
  FLedger.Settle("1", free / 4, 0);  // that upload ended without writing
  EXPECT_EQ(Reserve("2", free / 4 + free / 8), TVerdict::Allowed);
  EXPECT_EQ(TUploadLedger::FreeDiskBytes(FDir + "/missing"), -1);
}

TEST_F(UploadLedgerTest, ProvenConnectionsOfOneUser) {
  Limit(0, 0, 2);
  struct TStep {
    const char* What;
    bool Join;  // else leave
    const char* User;
    const char* Id;
    bool Counted;
    int32_t Held;  // connections of the user afterwards
  };
  const TStep steps[] = {
      {"first", true, "1", "a", true, 1},
      {"second", true, "1", "b", true, 2},
      {"past the limit", true, "1", "c", false, 2},
      {"a counted one again", true, "1", "a", true, 2},
      {"another user", true, "2", "d", true, 1},
      {"one that was never counted goes", false, "1", "c", true, 2},
      {"a counted one goes", false, "1", "a", true, 1},
      {"room again", true, "1", "c", true, 2},
  };
  for (const TStep& s : steps) {
    SCOPED_TRACE(s.What);
    if (s.Join)
      EXPECT_EQ(FLedger.JoinConnection(s.User, s.Id), s.Counted);
    else
      FLedger.LeaveConnection(s.Id);
    EXPECT_EQ(FLedger.ConnectionsOf(s.User), s.Held);
  }
}

}  // namespace
