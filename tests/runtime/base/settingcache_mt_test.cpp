// Values cached from a settings file, read by many threads while the process writes the file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/SettingCache.h"
#include "tests/support/TestEnv.h"

namespace {

// Readers served from memory (the file settled, looked at once a millisecond) and then through a
// run of write-backs: every value read is one the file held, and once the writes are done each
// reader's next read gives the last one, without waiting for the period.
TEST(SettingCacheMt, ReadersSeeOnlyWrittenValuesAndTheLastWriteAtOnce) {
  constexpr int kReaders = 4;
  constexpr int kWrites = 50;
  const std::string path = testenv::MakeTempDir("settingcache") + "/values.ini";
  TPubConfiger(path).SetString("S", "k", "0");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the window of coarse file times

  TStampedValues<std::string> cache(std::chrono::milliseconds(1));
  const auto get = [&] { return cache.Get(path, "k", [&] { return TPubConfiger(path).GetString("S", "k", ""); }); };
  std::atomic<bool> written{false};
  std::atomic<int> bad{0};
  std::vector<std::string> last(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      while (!written.load()) {
        const std::string v = get();
        int n = -1;
        try {
          n = std::stoi(v);
        } catch (...) {
        }
        if (n < 0 || n > kWrites) bad.fetch_add(1);
      }
      last[static_cast<size_t>(r)] = get();
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 1; i <= kWrites; ++i) TPubConfiger(path).SetString("S", "k", std::to_string(i));
  written.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  for (const std::string& v : last) EXPECT_EQ(v, std::to_string(kWrites));
}

}  // namespace
