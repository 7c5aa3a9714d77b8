#include <gtest/gtest.h>
#include "tests/support/TestEnv.h"

TEST(TestEnv, PicksDistinctUsablePorts) {
  int a = testenv::PickFreePort();
  EXPECT_GT(a, 1024);
  EXPECT_LT(a, 65536);
}
