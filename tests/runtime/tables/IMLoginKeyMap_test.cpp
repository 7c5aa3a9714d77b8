#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/tables/IMLoginKeyMap.h"

namespace {

constexpr char kUser[] = "{6F1C0C8E-3B6A-4C55-9E31-1D0A7A0B2C11}";
constexpr char kPassword[] = "t1cket-Pass";

struct Check {
  std::string password;
  int64_t seq;
  bool accepted;
};

// Runs the checks in order against one fresh key; each row names the step that failed.
void RunChecks(const std::vector<Check>& checks) {
  TIMLoginKeyMap map;
  map.AddLoginKey(kUser, kPassword);
  for (size_t i = 0; i < checks.size(); ++i) {
    const Check& c = checks[i];
    EXPECT_EQ(map.isValid(kUser, c.password, c.seq), c.accepted)
        << "step " << i << ": password '" << c.password << "' seq " << c.seq;
  }
}

TEST(IMLoginKeyMap, FreshWindowAcceptsEachNumberOnce) {
  RunChecks({
      {kPassword, 1, true},
      {kPassword, 1, false},  // replay
      {kPassword, 0, false},  // below the window
      {kPassword, 513, false},  // beyond the window before 512 was used
      {kPassword, -1, false},
      {kPassword, 300, true},
      {kPassword, 2, true},
      {kPassword, 300, false},
  });
}

TEST(IMLoginKeyMap, WrongPasswordDoesNotUseUpTheNumber) {
  RunChecks({
      {"t1cket-pass", 5, false},  // differs in case only
      {"", 5, false},
      {std::string(kPassword) + "x", 5, false},
      {kPassword, 5, true},
      {"wrong", 6, false},
      {kPassword, 6, true},
  });
}

TEST(IMLoginKeyMap, WindowShiftsByHalfWhenSlot512IsUsed) {
  TIMLoginKeyMap map;
  map.AddLoginKey(kUser, kPassword);
  for (int64_t seq : {256, 257, 400}) ASSERT_TRUE(map.isValid(kUser, kPassword, seq));
  ASSERT_TRUE(map.isValid(kUser, kPassword, 512));
  // Window is now 257 .. 768: the used marks of the old upper half are kept.
  EXPECT_FALSE(map.isValid(kUser, kPassword, 257));
  EXPECT_FALSE(map.isValid(kUser, kPassword, 400));
  EXPECT_FALSE(map.isValid(kUser, kPassword, 512));
  EXPECT_TRUE(map.isValid(kUser, kPassword, 258));  // unused number of the old upper half
  EXPECT_FALSE(map.isValid(kUser, kPassword, 256));  // too old now
  EXPECT_FALSE(map.isValid(kUser, kPassword, 1));
  EXPECT_FALSE(map.isValid(kUser, kPassword, 769));  // beyond the new window
  for (int64_t seq = 513; seq <= 767; ++seq) EXPECT_TRUE(map.isValid(kUser, kPassword, seq)) << seq;
  EXPECT_FALSE(map.isValid(kUser, kPassword, 513));
  // Using 768 slides again: 769 .. 1024 open up, 512 .. 768 stay used.
  EXPECT_TRUE(map.isValid(kUser, kPassword, 768));
  EXPECT_FALSE(map.isValid(kUser, kPassword, 600));
  EXPECT_TRUE(map.isValid(kUser, kPassword, 1024));
  EXPECT_FALSE(map.isValid(kUser, kPassword, 1025 + 256));
}

TEST(IMLoginKey, FarAwayNumbersDoNotWrapIntoTheWindow) {
  TIMLoginKey key(kPassword);
  // Values that would land in the window if the slot were computed in 32 bits.
  for (int64_t seq : {int64_t{1} + (int64_t{1} << 32), int64_t{INT32_MIN} + 1, INT64_MAX, INT64_MIN})
    EXPECT_FALSE(key.isValid(kPassword, seq)) << seq;
  EXPECT_EQ(key.Base(), 0);
  EXPECT_TRUE(key.isValid(kPassword, 1));
}

TEST(IMLoginKeyMap, AddReplacesWithFreshWindowAndRemoveForgets) {
  TIMLoginKeyMap map;
  EXPECT_FALSE(map.isValid(kUser, kPassword, 1));  // no key yet
  map.AddLoginKey(kUser, "old");
  ASSERT_TRUE(map.isValid(kUser, "old", 1));
  ASSERT_TRUE(map.isValid(kUser, "old", 512));
  map.AddLoginKey(kUser, kPassword);
  EXPECT_FALSE(map.isValid(kUser, "old", 2));
  EXPECT_TRUE(map.isValid(kUser, kPassword, 1));  // fresh window: 1 .. 512 again
  EXPECT_FALSE(map.isValid(kUser, kPassword, 513));
  map.AddLoginKey("other", kPassword);
  map.RemoveLoginKey(kUser);
  EXPECT_FALSE(map.isValid(kUser, kPassword, 2));
  EXPECT_TRUE(map.isValid("other", kPassword, 2));
  map.RemoveLoginKey("missing");  // nothing to do
}

}  // namespace
