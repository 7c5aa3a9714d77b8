/*
 * Exercises the connection table with a hand-driven clock and connections that have no socket
 * behind them. Each test files connections, then reads RefCount to see who still holds one: the
 * test itself, a table entry, or an array handed out by a read. Removed or replaced entries keep
 * their reference until the clock has moved past the grace period and Write_ClearTimeOutTableMem
 * runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/router/IMIoMap.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestEnv.h"

namespace {

// Connections that are never opened: enough for tables, which only count references and close.
class IoMapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SysLog().SetBaseDir(testenv::MakeTempDir("iomap-log"));
    SysLog().SetConsoleEcho(false);
  }
  void TearDown() override {
    // The table goes first so that its references are dropped before the test gives up its own,
    // normally the last.
    map.reset();
    for (TSvrNetIoHandler* io : conns) io->Release();
  }
  TSvrNetIoHandler* NewConnection() {
    conns.push_back(new TSvrNetIoHandler(nullptr, -1, "IoMapTest"));
    return conns.back();
  }
  void Elapse(uint32_t ms) { now += ms; }

  uint32_t now = 50000;
  // The clock lambda reads now through this, so Elapse takes effect without any waiting.
  std::unique_ptr<TIMIOMap> map = std::make_unique<TIMIOMap>([this] { return now; }, 64);
  std::vector<TSvrNetIoHandler*> conns;  // one reference each, the test's own
};

TEST_F(IoMapTest, FilesConnectionsByIdAndHandsOutReferences) {
  TSvrNetIoHandler* a = NewConnection();
  TSvrNetIoHandler* b = NewConnection();
  map->Write_AddIO(a);
  map->Write_AddIO(b);
  EXPECT_EQ(a->RefCount(), 2);
  EXPECT_EQ(map->GetCount(), 2);

  TSvrNetIoHandler* used = map->Read_UseIO(a->Guid());
  EXPECT_EQ(used, a);
  EXPECT_EQ(a->RefCount(), 3);
  used->Release();
  EXPECT_EQ(map->Read_UseIO("{00000000-0000-0000-0000-000000000000}"), nullptr);
  EXPECT_EQ(map->Read_UseIO(""), nullptr);

  TNetIOArray all = map->Read_AllIO();
  // The order of Read_AllIO is not part of the check, so both sides are sorted by pointer value.
  std::sort(all.begin(), all.end());
  TNetIOArray expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  EXPECT_EQ(a->RefCount(), 3);
  EXPECT_EQ(b->RefCount(), 3);
  ReleaseNetIoArray(all);
  EXPECT_EQ(b->RefCount(), 2);
}

TEST_F(IoMapTest, RemovedConnectionIsReleasedOnlyAfterTheGracePeriod) {
  TSvrNetIoHandler* a = NewConnection();
  map->Write_AddIO(a);
  map->Write_DelIO(a);
  EXPECT_EQ(map->Read_UseIO(a->Guid()), nullptr);
  EXPECT_EQ(map->GetCount(), 1);  // waiting to be freed
  EXPECT_EQ(a->RefCount(), 2);

  // The limit is exclusive: at exactly kFreeDelayMs the entry stays, one millisecond later it is
  // freed.
  Elapse(TIMSvrHashMap::kFreeDelayMs);
  map->Write_ClearTimeOutTableMem();
  EXPECT_EQ(a->RefCount(), 2);
  Elapse(1);
  map->Write_ClearTimeOutTableMem();
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(map->GetCount(), 0);
}

TEST_F(IoMapTest, AddingTheSameConnectionAgainKeepsOneEntry) {
  TSvrNetIoHandler* a = NewConnection();
  map->Write_AddIO(a);
  map->Write_AddIO(a);
  EXPECT_EQ(a->RefCount(), 3);  // the replaced entry still holds its reference
  TNetIOArray all = map->Read_AllIO();
  EXPECT_EQ(all.size(), 1u);
  ReleaseNetIoArray(all);
  Elapse(TIMSvrHashMap::kFreeDelayMs + 1);
  map->Write_ClearTimeOutTableMem();
  EXPECT_EQ(a->RefCount(), 2);
  EXPECT_EQ(map->GetCount(), 1);
}

TEST_F(IoMapTest, CloseIOClosesTheFiledConnection) {
  TSvrNetIoHandler* a = NewConnection();
  TSvrNetIoHandler* b = NewConnection();
  map->Write_AddIO(a);
  a->AddRef();  // closing drops the connection's own reference; keep one to look at it
  map->CloseIO(a->Guid());
  map->CloseIO("unknown");
  EXPECT_TRUE(a->IsClosed());
  EXPECT_FALSE(b->IsClosed());
  // Three references before closing (conns, table, AddRef) minus the one closing drops.
  EXPECT_EQ(a->RefCount(), 2);  // ours and the table's
}

TEST_F(IoMapTest, DestructionReleasesFiledAndWaitingConnections) {
  TSvrNetIoHandler* a = NewConnection();
  TSvrNetIoHandler* b = NewConnection();
  map->Write_AddIO(a);
  map->Write_AddIO(b);
  map->Write_DelIO(b);
  // The clock has not moved, so b is released here although its grace period is still running.
  map.reset();
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(b->RefCount(), 1);
}

}  // namespace
