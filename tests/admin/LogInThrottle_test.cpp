// Failed logins per client address: free failures, a wait that doubles up to its ceiling, one
// check at a time once the free ones are spoken for, forgetting, and the bounded table.
#include "admin/LogInThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using admin::TLogInThrottle;
using TOutcome = TLogInThrottle::TOutcome;

constexpr admin::TLogInThrottleSettings kSettings{3, 1000, 4000, 10000};

// One step of a script: at Ms, Address asks to be checked (Admit) or a check of it ends.
struct Step {
  enum { Admit, Fail, Succeed, NoVerdict } Do;
  int64_t Ms;
  const char* Address;
  // Admit: admitted, or refused with this wait; Fail: the count and the wait it starts.
  bool Admitted = true;
  int64_t WaitMs = 0;
  int32_t Failures = 0;
};

void Play(TLogInThrottle& T, const std::vector<Step>& Script) {
  for (size_t i = 0; i < Script.size(); ++i) {
    const Step& s = Script[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.Ms) + " ms, " + s.Address);
    switch (s.Do) {
      case Step::Admit: {
        const TLogInThrottle::TAdmission a = T.Admit(s.Address, s.Ms);
        EXPECT_EQ(a.Admitted, s.Admitted);
        EXPECT_EQ(a.WaitMs, s.WaitMs);
        break;
      }
      case Step::Fail: {
        const TLogInThrottle::TFailure f = T.Finish(s.Address, TOutcome::Failure, s.Ms);
        EXPECT_EQ(f.Failures, s.Failures);
        EXPECT_EQ(f.WaitMs, s.WaitMs);
        break;
      }
      case Step::Succeed: T.Finish(s.Address, TOutcome::Success, s.Ms); break;
      case Step::NoVerdict: T.Finish(s.Address, TOutcome::NoVerdict, s.Ms); break;
    }
  }
}

TEST(LogInThrottle, WaitsGrowPerAddressUntilASuccess) {
  TLogInThrottle t(kSettings);
  Play(t, {
             {Step::Admit, 0, "a"},        {Step::Fail, 0, "a", true, 0, 1},
             {Step::Admit, 1, "a"},        {Step::Fail, 1, "a", true, 0, 2},
             {Step::Admit, 2, "a"},        {Step::Fail, 2, "a", true, 1000, 3},
             {Step::Admit, 3, "a", false, 999},
             {Step::Admit, 500, "b"},      {Step::Succeed, 500, "b"},  // another address is not held up
             {Step::Admit, 1001, "a", false, 1},
             {Step::Admit, 1002, "a"},     {Step::Fail, 1002, "a", true, 2000, 4},
             {Step::Admit, 3001, "a", false, 1},
             {Step::Admit, 3002, "a"},     {Step::Fail, 3002, "a", true, 4000, 5},  // the ceiling
             {Step::Admit, 7002, "a"},     {Step::Fail, 7002, "a", true, 4000, 6},
             {Step::Admit, 11002, "a"},    {Step::NoVerdict, 11002, "a"},  // a database error counts nothing
             {Step::Admit, 11002, "a"},    {Step::Succeed, 11002, "a"},
             {Step::Admit, 11003, "a"},    {Step::Fail, 11003, "a", true, 0, 1},  // a fresh start
         });
  EXPECT_EQ(t.Addresses(), 1u) << "b left nothing behind";
}

TEST(LogInThrottle, ChecksInFlightSpendTheFreeFailures) {
  TLogInThrottle t(kSettings);
  Play(t, {
             {Step::Admit, 0, "a"}, {Step::Admit, 0, "a"}, {Step::Admit, 0, "a"},
             {Step::Admit, 0, "a", false, 0},  // three connections side by side get three checks
             {Step::Fail, 5, "a", true, 0, 1},
             {Step::Admit, 5, "a", false, 0},
             {Step::Fail, 6, "a", true, 0, 2},  {Step::Fail, 7, "a", true, 1000, 3},
             {Step::Admit, 1007, "a"},
             {Step::Admit, 1007, "a", false, 0},  // past the free ones: one at a time
             {Step::Succeed, 1100, "a"},
             {Step::Admit, 1100, "a"}, {Step::Admit, 1100, "a"}, {Step::Admit, 1100, "a"},
         });
}

TEST(LogInThrottle, AQuietAddressIsForgotten) {
  TLogInThrottle t(kSettings);
  std::vector<Step> script;
  for (int i = 1; i <= 4; ++i) {
    script.push_back({Step::Admit, 5000 * i, "a"});
    script.push_back({Step::Fail, 5000 * i, "a", true, i >= 3 ? 1000 << (i - 3) : 0, i});
  }
  // 10 s after its last failure (the forget time) it starts again.
  script.push_back({Step::Admit, 29999, "a"});
  script.push_back({Step::Fail, 29999, "a", true, 4000, 5});
  script.push_back({Step::Admit, 39999, "a"});
  script.push_back({Step::Fail, 39999, "a", true, 0, 1});
  Play(t, script);
  // Only the first refusal of a wait is worth a log line.
  Play(t, {{Step::Admit, 60000, "b"}, {Step::Fail, 60000, "b", true, 0, 1},
          {Step::Admit, 60000, "b"}, {Step::Fail, 60000, "b", true, 0, 2},
          {Step::Admit, 60000, "b"}, {Step::Fail, 60000, "b", true, 1000, 3}});
  EXPECT_TRUE(t.Admit("b", 60001).FirstRefusal);
  EXPECT_FALSE(t.Admit("b", 60002).FirstRefusal);
}

TEST(LogInThrottle, TheTableIsBounded) {
  TLogInThrottle t(kSettings);
  for (size_t i = 0; i < TLogInThrottle::kMaxAddresses; ++i) {
    const std::string a = "10.0." + std::to_string(i);
    ASSERT_TRUE(t.Admit(a, 0).Admitted);
    t.Finish(a, TOutcome::Failure, 0);
  }
  EXPECT_EQ(t.Addresses(), TLogInThrottle::kMaxAddresses);
  // A new address pushes out the one untouched longest; the others keep their counts.
  ASSERT_TRUE(t.Admit("new", 1).Admitted);
  EXPECT_EQ(t.Finish("new", TOutcome::Failure, 1).Failures, 1);
  EXPECT_EQ(t.Addresses(), TLogInThrottle::kMaxAddresses);
  ASSERT_TRUE(t.Admit("10.0.0", 2).Admitted);
  EXPECT_EQ(t.Finish("10.0.0", TOutcome::Failure, 2).Failures, 1) << "forgotten";
  ASSERT_TRUE(t.Admit("10.0.5", 3).Admitted);
  EXPECT_EQ(t.Finish("10.0.5", TOutcome::Failure, 3).Failures, 2);
}

TEST(LogInThrottle, SettingsAreMadeSane) {
  TLogInThrottle t({0, -5, 10, 1});
  EXPECT_EQ(t.Settings().FreeFailures, 1);
  EXPECT_EQ(t.Settings().DelayMs, 0);
  EXPECT_EQ(t.Settings().ForgetMs, 10) << "never shorter than the longest wait";
  EXPECT_EQ(t.WaitAfter(1000), 0) << "no delay: only one check at a time";
  TLogInThrottle big({1, 1000, 900000, 3600000});
  EXPECT_EQ(big.WaitAfter(1000000), 900000) << "no overflow far past the ceiling";
}

}  // namespace
