// Password guessing against the back office in the real kelvra process: failed logins count per
// client address across connections with a growing wait, an unknown name or a clear-text row costs
// the work of a digest check, and password checks leave the other connections served.
#include <chrono>
#include <thread>

#include "runtime/base/PasswordHash.h"
#include "tests/e2e/ManagerProcess.h"

namespace {

namespace seed = testenv::seed;

using e2e::ResponseNo;
using TClient = e2e::TManagerClient;
using std::chrono::milliseconds;

class ManagerGuessingTest : public e2e::ManagerProcessTest {
 protected:
  // One "LogIn" on a connection of its own: its "ResponseNo".
  int64_t LogInOnce(const std::string& Name, const std::string& Plain) {
    TClient c(FRun->ManagerPort);
    return ResponseNo(c.Call("LogIn", Heads(Name, Plain)));
  }
  static TJson Heads(const std::string& Name, const std::string& Plain) {
    return {{"CompanyID", seed::kCompanyId}, {"UserName", Name}, {"PassWord", AesEncrytString(Plain, e2e::kManagerKey)}};
  }
  void AddManager(const std::string& Name, const std::string& Stored) {
    FDb->ExecScript("insert into manager_user (logname, password, companyid) values ('" + Name + "', '" + Stored +
                    "', " + std::to_string(seed::kCompanyId) + ")");
  }
};

class GrowingWaitTest : public ManagerGuessingTest {
 protected:
  void Configure(TPubConfiger& Config) override {
    Config.SetInteger("DataBaseMainServer", "LogInFreeFailures", 2);
    Config.SetInteger("DataBaseMainServer", "LogInDelayMs", 1500);
  }
};

TEST_F(GrowingWaitTest, FailedLogInsCountPerAddressAcrossConnections) {
  const std::string right = seed::kManagerPassword;
  {
    TClient c(FRun->ManagerPort);
    EXPECT_EQ(ResponseNo(c.Call("LogIn", LogInHeads("guess-1"))), -1);
    EXPECT_EQ(ResponseNo(c.Call("LogIn", LogInHeads("guess-2"))), -1);
  }
  // A new connection from the same address waits too: even the right password is not checked.
  auto secondFailure = std::chrono::steady_clock::now();
  EXPECT_EQ(LogInOnce(seed::kManagerName, right), -1);
  std::this_thread::sleep_until(secondFailure + milliseconds(1700));
  // The wait is over; the next failure doubles it.
  EXPECT_EQ(LogInOnce(seed::kManagerName, "guess-3"), -1);
  auto thirdFailure = std::chrono::steady_clock::now();
  EXPECT_EQ(LogInOnce(seed::kManagerName, right), -1);
  std::this_thread::sleep_until(thirdFailure + milliseconds(1700));
  EXPECT_EQ(LogInOnce(seed::kManagerName, right), -1) << "1.5 s was the first wait; this one is 3 s";
  std::this_thread::sleep_until(thirdFailure + milliseconds(3200));
  auto c = std::make_unique<TClient>(FRun->ManagerPort);
  EXPECT_EQ(ResponseNo(c->Call("LogIn", LogInHeads(right))), 200) << "the right password after the wait";
  EXPECT_EQ(e2e::Result(c->Call("GetEnterPriseID")), "1");

  const std::string log = FRun->LogText();
  EXPECT_NE(log.find("LogIn from 127.0.0.1: 2 failed in a row (limit LogInFreeFailures 2), its next check waits 1500 ms"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("its next check waits 3000 ms"), std::string::npos);
  EXPECT_NE(log.find("LogIn from 127.0.0.1 refused without a check: its wait ends in"), std::string::npos);
  EXPECT_EQ(log.find(right), std::string::npos);
  EXPECT_EQ(e2e::IniSection(FRun->ConfigText(), "DataBaseMainServer"),
            (std::vector<std::string>{"LogInDelayMs=1500", "LogInForgetMs=3600000", "LogInFreeFailures=2",
                                      "LogInMaxDelayMs=900000", "ip=.", "port=" + std::to_string(FRun->ManagerPort)}));
}

class EqualWorkTest : public ManagerGuessingTest {
 protected:
  // No waits here: every try is checked.
  void Configure(TPubConfiger& Config) override { Config.SetInteger("DataBaseMainServer", "LogInFreeFailures", 1000); }
};

// The time a refusal takes must not tell a digested row from an unknown name or a clear-text row:
// each costs the program the same processor time.
TEST_F(EqualWorkTest, UnknownNamesAndClearTextRowsCostADigestCheck) {
  AddManager("digest", HashStoredPassword("digest-pw"));
  struct Kind {
    const char* Name;
    int64_t CpuMs = 0;
  } kinds[] = {{"digest"}, {"nobody"}, {seed::kManagerName}};
  constexpr int kRounds = 2, kTries = 4;
  for (int round = 0; round < kRounds; ++round) {
    for (Kind& k : kinds) {
      const int64_t before = FKelvra->CpuMs();
      for (int i = 0; i < kTries; ++i) EXPECT_EQ(LogInOnce(k.Name, "wrong-pw"), -1) << k.Name;
      k.CpuMs += FKelvra->CpuMs() - before;
    }
  }
  const int64_t digest = kinds[0].CpuMs;
  ASSERT_GT(digest, 0);
  for (const Kind& k : kinds)
    EXPECT_GE(k.CpuMs * 10, digest * 6) << k.Name << ": " << k.CpuMs << " ms against " << digest << " ms";
}

// While passwords are being checked, a logged-in connection's commands are served.
TEST_F(ManagerGuessingTest, PasswordChecksLeaveOtherConnectionsServed) {
  // A digest of the most rounds a row may ask for: each check takes a good while.
  AddManager("slow", HashStoredPassword("slow-pw", kMaxPbkdf2Iterations));
  auto served = LoggedIn();
  std::vector<std::unique_ptr<TClient>> checking;
  for (int i = 0; i < 2; ++i) {
    checking.push_back(std::make_unique<TClient>(FRun->ManagerPort));
    checking.back()->Send("LogIn", Heads("slow", "slow-pw"));
  }
  // The checks have started.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(e2e::Result(served->Call("GetEnterPriseID")), "1");
  for (auto& c : checking) EXPECT_FALSE(c->Next(10)) << "answered before the other connection was served";
  for (auto& c : checking) EXPECT_EQ(ResponseNo(c->Next()), 200);
}

}  // namespace
