// The server's own open-file limit at start.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "runtime/base/ProcessLimits.h"

namespace {

TEST(ProcessLimits, TheSoftOpenFileLimitRisesToTheHardOne) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  // Lowering the soft limit to 128 must leave a clear gap below the hard one.
  if (start.rlim_max < 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = start;
  // Only the soft limit changes, because a process without privilege could not raise a lowered
  // hard limit again.
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  // The call returns the new soft limit.
  EXPECT_EQ(RaiseOpenFileLimit(), static_cast<uint64_t>(start.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, start.rlim_max);
  EXPECT_EQ(now.rlim_max, start.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &start);
}

}  // namespace
