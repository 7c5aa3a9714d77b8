// Lock-free readers of the presence table while its one writer files, replaces, removes and frees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/presence/IMPresence.h"
#include "core/presence/IMPresenceMap.h"

namespace {

// The caller owns the one reference of the new buffer and must release it after filing; the table
// takes its own.
TSharedBuffer* Record(const std::string& name, int state) {
  std::string bytes = IMPresenceToBytes({name, static_cast<uint8_t>(state), "", "", 1});
  auto* b = new TSharedBuffer(static_cast<int32_t>(bytes.size()));
  std::memcpy(b->GetDataBuffer(), bytes.data(), bytes.size());
  return b;
}

TEST(IMPresenceMapMT, ReadersNeverSeeFreedOrTornEntries) {
  // The writer runs past the grace period, so retired entries are freed while the readers run.
  TIMPresenceMap map;
  constexpr int kUsers = 64;
  // Entries replaced in the first rounds become free to delete once the delay is over, which
  // leaves about 1.5 seconds in which clean-ups really free memory under the readers.
  const auto runFor = std::chrono::milliseconds(TIMPresenceMap::kFreeDelayMs + 1500);
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> found{0};

  auto reader = [&] {
    std::vector<std::string> users;
    while (!stop.load()) {
      for (int i = 0; i < kUsers; ++i) {
        const std::string name = "user" + std::to_string(i);
        // The returned buffer carries a reference for this reader, so it outlives a removal by the
        // writer. It is released right after the copy, before the assertions, so a failing one
        // leaves no reference behind.
        if (TSharedBuffer* b = map.Read_UsePresence(name)) {
          TIMPresence p;
          std::string bytes(b->GetDataBuffer(), static_cast<size_t>(b->BufferLen()));
          b->Release();
          ASSERT_TRUE(BytesToIMPresence(bytes, p));
          ASSERT_EQ(p.Name, name);
          found.fetch_add(1);
        }
        // The results are ignored: the user may be absent at this moment, and only the access
        // itself is being exercised.
        TDateTime t;
        map.Read_GetTime(name, t);
        (void)map.Read_GetDevice(name);
      }
      // Read_GetGroupUsers appends, so the list is emptied first.
      users.clear();
      map.Read_GetGroupUsers("even", users);
      for (const std::string& u : users) ASSERT_EQ(u.rfind("user", 0), 0u);
    }
  };
  size_t freed = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(reader);

  for (int round = 0; std::chrono::steady_clock::now() - start < runFor; ++round) {
    // Sixteen users per round: round 1 files 1, 5, 9 up to 61. Four rounds cover all 64, and later
    // ones replace entries that readers may be holding.
    for (int i = round % 4; i < kUsers; i += 4) {
      const std::string name = "user" + std::to_string(i);
      TSharedBuffer* r = Record(name, round % 5);
      map.Write_UpdatePresence(name, r, "io" + std::to_string(i % 3), round);
      r->Release();
      if (i % 2 == 0) map.Write_UserUpdateGroup(name, {"even", "all"});
    }
    if (round % 7 == 0) map.Write_RemovePresence("user" + std::to_string(round % kUsers));
    if (round % 50 == 0) map.Write_RemoveDevice("io" + std::to_string(round % 3));
    if (round % 10 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Write_ calls come from this thread alone, so the drop in the count is exactly what this
      // clean-up freed.
      const size_t before = map.FreeingCount();
      map.Write_CleanMem();
      freed += before - map.FreeingCount();
    }
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_GT(freed, 0u);
  EXPECT_LE(map.Read_GetPresenceCount(), kUsers);
}

}  // namespace
