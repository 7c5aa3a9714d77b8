// The routing thread files and retires connections in the connection, router and group tables while
// delivery threads look them up, take references and drop them again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/router/IMIoMap.h"
#include "core/router/IMSvrGroupMap.h"
#include "core/router/IMSvrRouterMap.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestEnv.h"

namespace {

// The real clock sped up four times, so grace periods end within the run while readers are active;
// every read still ends far sooner than the shortened grace.
constexpr uint32_t kClockSpeedUp = 4;
// The product wraps in 32 bits, but the unsigned difference of two readings is still four times
// the elapsed time. The router table's 3000 ms delay thus passes in 750 ms of real time.
uint32_t FastTicks() {
  return GetTickCount() * kClockSpeedUp;
}

// Names are drawn at random from this pool, so new connections often take over a name an older one
// still holds.
constexpr int kNames = 500;
constexpr int kGroups = 20;
constexpr size_t kLiveConnections = 200;

std::string NameOf(int i) {
  return std::to_string(10000 + i);
}
std::string GroupOf(int i) {
  return "GRP" + std::to_string(i);
}

// Samples fields that would hardly survive the freeing of the object. The 38 characters are a
// braced GUID: 32 digits, 4 dashes and 2 braces. The caller must hold a reference, or stand on a
// table entry that does.
bool LooksAlive(TSvrNetIoHandler* io) {
  return io->RefCount() > 0 && io->Guid().size() == 38 && io->Context() == "RoutingTest";
}

TEST(RoutingTablesMt, LookupsRaceWithRegistrationsAndRetirements) {
  SysLog().SetBaseDir(testenv::MakeTempDir("routing-mt-log"));
  SysLog().SetConsoleEcho(false);

  // Declared outside the block below because connections freed by the tables' destructors still
  // count themselves in destroyed.
  std::atomic<int64_t> created{0}, destroyed{0};
  std::atomic<int64_t> bad{0}, routed{0}, used{0}, grouped{0};
  std::atomic<bool> stop{false};
  {
    TIMIOMap ioMap(&FastTicks, 4096);
    TIMRouterMap routerMap(TIMRouterMap::kPresenceHashSize, &FastTicks);
    TIMGroupManager groups;
    std::atomic<int64_t> groupEvents{0};
    groups.SetOnGroupEvent([&](TIMGroupManager*, const std::string&, TGroupEvent) { ++groupEvents; });

    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
      // r is captured by value, since the loop variable changes and ends while the thread runs.
      readers.emplace_back([&, r] {
        std::mt19937 rng(r + 7);
        std::string someId;
        while (!stop.load(std::memory_order_relaxed)) {
          for (int n = 0; n < 50; ++n) {
            if (TSvrNetIoHandler* io = routerMap.Read_UseRouter(NameOf(rng() % kNames))) {
              if (!LooksAlive(io)) ++bad;
              if (someId.empty() || rng() % 8 == 0) someId = io->Guid();
              io->Release();
              ++routed;
            }
            // The remembered id may belong to a connection retired long ago, so finding nothing is
            // normal; only a wrong or dead connection counts as bad.
            if (TSvrNetIoHandler* io = ioMap.Read_UseIO(someId)) {
              if (!LooksAlive(io) || io->Guid() != someId) ++bad;
              io->Release();
              ++used;
            }
          }
          // The array comes with a reference on each member, which ReleaseNetIoArray gives back
          // after the checks.
          TNetIOArray members = groups.UseGroupDevices(GroupOf(rng() % kGroups));
          for (TSvrNetIoHandler* io : members) bad += !LooksAlive(io);
          grouped += static_cast<int64_t>(members.size());
          ReleaseNetIoArray(members);
          if (rng() % 16 == 0) {
            TNetIOArray all = ioMap.Read_AllIO();
            for (TSvrNetIoHandler* io : all) bad += !LooksAlive(io);
            ReleaseNetIoArray(all);
            // This walk takes no references. An entry retired meanwhile keeps its connection
            // through the grace period, so the walk must end before that is over.
            for (PRouetItem item = routerMap.Read_GetFirstItem(); item; item = routerMap.Read_GetNextItem(item))
              bad += !LooksAlive(item->IO);
          }
        }
      });
    }

    // The routing thread (this one).
    std::mt19937 rng(3);
    std::deque<TSvrNetIoHandler*> live;
    // The tables are told first, while the creator's reference still keeps the connection valid
    // for these calls.
    auto retire = [&](TSvrNetIoHandler* io) {
      ioMap.Write_DelIO(io);
      routerMap.Write_RemoveIO(io);
      groups.DeviceRemove(io);
      io->Release();  // from here on only the waiting table entries hold it
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    auto nextClean = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      for (int n = 0; n < 20; ++n) {
        auto* io = new TSvrNetIoHandler(nullptr, -1, "RoutingTest");
        // The last reference may be dropped by a reader, so this can run on any of the threads and
        // needs the atomic counter.
        io->SetOnFree([&](TSvrNetIoHandler*) { ++destroyed; });
        ++created;
        ioMap.Write_AddIO(io);
        routerMap.Write_UpdateRouter(NameOf(rng() % kNames), "127.0.0.1", "1.0", io, 0, 2);
        groups.GroupAdd(GroupOf(rng() % kGroups), io);
        // Both draws may give the same group, so adding a member twice is covered as well.
        groups.GroupAdd(GroupOf(rng() % kGroups), io);
        live.push_back(io);
        if (live.size() > kLiveConnections) {
          TSvrNetIoHandler* old = live[rng() % live.size()];
          std::erase(live, old);
          // The name is random and usually not held by this connection; the check then makes the
          // call a no-op. When it does match, the later Write_RemoveIO finds that name already
          // gone.
          if (rng() % 2) routerMap.Write_RemoveRouterItem(NameOf(rng() % kNames), old, true);
          retire(old);
        }
      }
      // Cleaning runs on the same thread as all other writes, about every 50 ms.
      if (std::chrono::steady_clock::now() >= nextClean) {
        ioMap.Write_ClearTimeOutTableMem();
        routerMap.Write_CleanMem();
        nextClean += std::chrono::milliseconds(50);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop = true;
    for (auto& t : readers) t.join();

    // Checked before the remaining connections are retired, so these frees all fell into the time
    // the readers were running.
    EXPECT_GT(destroyed.load(), 0) << "no connection was freed while readers ran";
    for (TSvrNetIoHandler* io : live) retire(io);
    EXPECT_GT(groupEvents.load(), 0);
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(routed.load(), 0);
  EXPECT_GT(used.load(), 0);
  EXPECT_GT(grouped.load(), 0);
  // Equality can hold only after the block has ended, when the tables' destructors have dropped
  // the references of entries still waiting.
  EXPECT_EQ(destroyed.load(), created.load()) << "the tables leaked connection references";
}

}  // namespace
