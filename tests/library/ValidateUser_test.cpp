// User validation through the export ValidateUserEx in its three modes.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <thread>
#include <optional>
#include <string>

#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "tests/library/TolvexLibrary.h"
#include "tests/support/TestDatabase.h"

namespace {

constexpr const char* kChallenge = "{5A0C2A53-7E61-4C3B-9A43-0D1F0E6B7C21}";

// The password comes first and the challenge after it. The result keeps the letter case StringMd5
// gives, which matters because the library refuses the lower-case form.
std::string Digest(const std::string& password) { return StringMd5(password + kChallenge); }

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Builds the request without a "pw" field, so only the digest can identify the user.
std::string Request(const std::string& user, const std::string& company, const std::string& digest) {
  TJson r = {{"username", user}, {"companyid", company}, {"extinfo", ""}, {"password", digest},
             {"challengecode", kChallenge}};
  return JsonToText(r);
}

// The database and the library are shared by all tests of the suite. A test that changes rows or
// settings must put them back, while the mode is set anew by each test.
class ValidateUserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The pointers stay null without a database, and SetUp then keeps the test bodies from using
    // them.
    if (!testenv::TestDatabase::Available()) return;
    db_ = new testenv::TestDatabase(false);
    // The same login name in two companies, and a user with two departments in one.
    db_->ExecScript(
        "insert into employee (userid, username, password, realname, mobile, mail) values "
        "(101, 'alice', 'pw-a', 'Alice A', '111', 'a@example.com'),"
        "(102, 'alice', 'pw-b', 'Alice B', '222', 'b@example.com'),"
        "(103, 'bob', 'pw-c', '鲍勃', '333', 'c@example.com');"
        "insert into deptemp (deptid, userid, companyid) values "
        "('D1', 101, 1), ('D2', 102, 2), ('D1', 103, 1), ('D3', 103, 1)");
    lib_ = new TolvexLibrary("validate", db_->IniPath());
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override { KELVRA_REQUIRE_DB(); }

  // The mode is written before the refresh so that the refresh runs under it. Without the refresh,
  // mode 2 could start with a cache that an earlier mode 0 call had emptied, and refuse everyone.
  void UseMode(int mode) {
    lib_->SetConfig("LoginMode", "ValidateMode", mode);
    lib_->RefreshUserCache(TolvexCallKey::RefreshUserCache);
  }
  std::optional<std::string> Validate(const std::string& request) {
    return lib_->Take(lib_->ValidateUserEx(request.c_str(), TolvexCallKey::ValidateUserEx));
  }
  // The accepted user id, 0 for an answer without one, -1 for no answer.
  int64_t UserId(const std::string& request) {
    auto answer = Validate(request);
    if (!answer) return -1;
    // Both refusal forms end as 0: the empty text yields no JSON object, and "{}" yields one
    // without a userid.
    auto json = GetSuperObject(*answer);
    return json ? AsInteger(*json, "userid", 0) : 0;
  }

  // Polls Done for up to 10 s (the reload period here is 1 s).
  template <class F>
  static bool Eventually(F&& Done) {
    // The steady clock keeps the limit right even if the system time is changed meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Done runs before the time is looked at, so it is tried at least once and a condition that
    // already holds costs no wait.
    while (!Done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  static inline testenv::TestDatabase* db_ = nullptr;
  static inline TolvexLibrary* lib_ = nullptr;
};

// Runs one table through all three modes, so the cache and the database must agree on each case.
// The name alone does not pick the user: "alice" with the digest of "pw-b" is 102 in company 2 but
// refused in company 1.
TEST_F(ValidateUserTest, EachModeAcceptsOnlyTheRightDigestForTheRightCompany) {
  struct Case {
    const char* user;
    const char* company;
    std::string digest;
    int64_t userId;  // 0: refused
  } cases[] = {
      {"alice", "1", Digest("pw-a"), 101},
      {"alice", "2", Digest("pw-b"), 102},
      {"alice", "1", Digest("pw-b"), 0},
      {"alice", "2", Digest("pw-a"), 0},
      {"alice", "3", Digest("pw-a"), 0},
      {"alice", "1", Lower(Digest("pw-a")), 0},
      {"bob", "1", Digest("pw-c"), 103},
      {"nobody", "1", Digest("pw-a"), 0},
  };
  for (int mode : {0, 1, 2}) {
    // Loads the cache afresh for each mode, so no result depends on the mode before it.
    UseMode(mode);
    for (const auto& c : cases) {
      // Bob's two departments in company 1 give two deptemp rows, and he must still come out as
      // the single user 103.
      EXPECT_EQ(UserId(Request(c.user, c.company, c.digest)), c.userId)
          << "mode " << mode << " user " << c.user << " company " << c.company;
    }
  }
}

TEST_F(ValidateUserTest, AnswersOfTheDatabaseAndTheCachePaths) {
  std::string ok = Request("alice", "1", Digest("pw-a"));
  std::string bad = Request("alice", "1", Digest("wrong"));

  UseMode(0);
  auto answer = GetSuperObject(Validate(ok).value_or(""));
  ASSERT_TRUE(answer);
  // The whole text is compared, so field order and the empty "password" are part of what callers
  // get from the database path.
  EXPECT_EQ(JsonToText(*answer),
            R"({"userid":101,"password":"","userinfo":{"truename":"Alice A","mobile":"111","mail":"a@example.com"}})");
  // The database path refuses with the empty text, the cache path further down with "{}". Callers
  // can tell the two apart.
  EXPECT_EQ(Validate(bad), "");

  UseMode(2);
  answer = GetSuperObject(Validate(ok).value_or(""));
  ASSERT_TRUE(answer);
  // The cache path returns the stored password where the database path leaves it empty. Later
  // tests use this difference to see which path answered.
  EXPECT_EQ(AsText(*answer, "password"), "pw-a");
  EXPECT_EQ(AsText((*answer)["userinfo"], "truename"), "Alice A");
  EXPECT_EQ(Validate(bad), "{}");
  // Non-ASCII text is written as escapes.
  EXPECT_NE(Validate(Request("bob", "1", Digest("pw-c")))->find(R"(\u9c8d\u52c3)"), std::string::npos);

  // An empty or blank user name is declined by both paths with the empty text.
  for (int mode : {0, 1, 2}) {
    UseMode(mode);
    EXPECT_EQ(Validate(Request("", "1", Digest("pw-a"))), "") << mode;
    EXPECT_EQ(Validate(Request("   ", "1", Digest("pw-a"))), "") << mode;
  }
}

// The cache looks for the name as it was sent, while the database path accepts it with blanks
// around it.
TEST_F(ValidateUserTest, BlanksAroundTheNameMissTheCacheButPassTheDatabase) {
  std::string request = Request(" alice ", "1", Digest("pw-a"));
  UseMode(2);
  EXPECT_EQ(Validate(request), "{}");
  // In mode 1 a miss in the cache goes on to the database, so the request refused a moment ago now
  // succeeds.
  UseMode(1);
  auto answer = GetSuperObject(Validate(request).value_or(""));
  ASSERT_TRUE(answer);
  EXPECT_EQ(AsInteger(*answer, "userid"), 101);
  EXPECT_EQ(AsText(*answer, "password"), "");  // the database path's answer
}

// Another process changes the database: the cache answers from its copy until it is loaded
// again (a refresh, or the background reload); in mode 1 the database still takes what the copy
// refuses.
TEST_F(ValidateUserTest, TheCacheAnswersFromItsCopyUntilItIsLoadedAgain) {
  const std::string oldOne = Request("bob", "1", Digest("pw-c"));
  const std::string newOne = Request("bob", "1", Digest("pw-new"));
  const std::string carl = Request("carl", "1", Digest("pw-d"));
  struct Case {
    int mode;
    int64_t newBeforeLoad;   // the new password before the cache is loaded again
    // In mode 1 the database accepts the new password (103) and the new user (104) at once. In
    // mode 2 both are refused, 0, until the next load.
    int64_t addedBeforeLoad;  // a user added meanwhile
  } cases[] = {{1, 103, 104}, {2, 0, 0}};
  for (const Case& c : cases) {
    UseMode(c.mode);
    EXPECT_EQ(UserId(oldOne), 103) << c.mode;  // the cache is loaded
    db_->ExecScript(
        "update employee set password = 'pw-new' where userid = 103;"
        "insert into employee (userid, username, password, realname) values (104, 'carl', 'pw-d', 'Carl');"
        "insert into deptemp (deptid, userid, companyid) values ('D1', 104, 1)");
    // The old password still passes even in mode 1, because a hit in the cache is final and the
    // database is not asked.
    EXPECT_EQ(UserId(oldOne), 103) << c.mode;
    EXPECT_EQ(UserId(newOne), c.newBeforeLoad) << c.mode;
    EXPECT_EQ(UserId(carl), c.addedBeforeLoad) << c.mode;
    lib_->RefreshUserCache(TolvexCallKey::RefreshUserCache);
    // After the load neither the copy nor the database knows the old password, so both modes
    // refuse it.
    EXPECT_EQ(UserId(oldOne), 0) << c.mode;
    EXPECT_EQ(UserId(newOne), 103) << c.mode;
    EXPECT_EQ(UserId(carl), 104) << c.mode;
    // Restores bob and removes carl, so the second mode starts from the same rows and its insert
    // of user 104 does not meet an existing one.
    db_->ExecScript(
        "update employee set password = 'pw-c' where userid = 103;"
        "delete from deptemp where userid = 104; delete from employee where userid = 104");
  }
}

// Without a refresh, the background reload brings a change in within its period; a reload that
// fails keeps the cache it had and says so.
TEST_F(ValidateUserTest, TheBackgroundReloadBringsChangesInAndKeepsTheCacheWhenItFails) {
  const std::string oldOne = Request("bob", "1", Digest("pw-c"));
  const std::string newOne = Request("bob", "1", Digest("pw-new"));
  UseMode(2);
  // The short period is set after UseMode has loaded the old password, so the new one can arrive
  // only through the background reload.
  lib_->SetConfig("LoginMode", "CacheReloadSeconds", 1);
  db_->ExecScript("update employee set password = 'pw-new' where userid = 103");
  // The moment of the reload is not known, so the test polls instead of sleeping for a fixed time.
  EXPECT_TRUE(Eventually([&] { return UserId(newOne) == 103; })) << "the reload brings the new password";
  // The reload replaces the entry rather than adding one beside it, so the old digest stops
  // working.
  EXPECT_EQ(UserId(oldOne), 0);

  // With the table gone under its name, the next reload cannot read it and must fail.
  db_->ExecScript("rename table employee to employee_away");
  EXPECT_TRUE(Eventually([&] {
    return lib_->LogText().find("ValidateUserExCache: the user cache could not be reloaded, the previous one stays: ") !=
           std::string::npos;
  }));
  // Mode 2 has no database behind it, so these two answers can come only from the copy kept after
  // the failed reload.
  EXPECT_EQ(UserId(newOne), 103);
  EXPECT_EQ(UserId(Request("alice", "2", Digest("pw-b"))), 102);
  db_->ExecScript("rename table employee_away to employee; update employee set password = 'pw-c' where userid = 103");
  // The longer period returns before the last refresh, which loads bob's restored password for the
  // tests that follow.
  lib_->SetConfig("LoginMode", "CacheReloadSeconds", 30);
  lib_->RefreshUserCache(TolvexCallKey::RefreshUserCache);
}

TEST_F(ValidateUserTest, DatabaseModeEmptiesTheCache) {
  std::string ok = Request("alice", "1", Digest("pw-a"));
  UseMode(2);
  EXPECT_EQ(UserId(ok), 101);
  lib_->SetConfig("LoginMode", "ValidateMode", 0);
  // This call is needed for the effect: it is answered by the database and leaves the cache empty
  // behind it.
  EXPECT_EQ(UserId(ok), 101);
  lib_->SetConfig("LoginMode", "ValidateMode", 2);
  EXPECT_EQ(UserId(ok), 0);  // emptied, and not loaded again before a refresh or the next reload
  lib_->RefreshUserCache(TolvexCallKey::RefreshUserCache);
  EXPECT_EQ(UserId(ok), 101);
}

// No answer at all (nullopt) is a third outcome, distinct from the refusals "" and "{}".
TEST_F(ValidateUserTest, ModesOutsideTheRangeAndRequestsThatAreNotJsonAnswerNothing) {
  std::string ok = Request("alice", "1", Digest("pw-a"));
  // Values just past both ends of the range 0 to 2. The request itself is valid, so only the mode
  // can be the reason.
  for (int mode : {3, -1}) {
    lib_->SetConfig("LoginMode", "ValidateMode", mode);
    EXPECT_EQ(Validate(ok), std::nullopt) << mode;
  }
  UseMode(0);
  EXPECT_EQ(Validate("not json"), std::nullopt);
  // The log text names the path that failed, which shows that mode 0 reached the database path
  // with the bad request.
  EXPECT_NE(lib_->LogText().find("ValidateUserExByDb, 数据库验证error "), std::string::npos);
  UseMode(2);
  // An array is valid JSON but not an object with fields, and the cache path gives no answer for
  // it either.
  EXPECT_EQ(Validate("[\"alice\"]"), std::nullopt);
  EXPECT_NE(lib_->LogText().find("ValidateUserExCache,缓存验证 error "), std::string::npos);
}

TEST_F(ValidateUserTest, AnEditOfASettledConfigIsSeenByTheNextCall) {
  std::string ok = Request("alice", "1", Digest("pw-a"));
  UseMode(2);
  // Long enough for the library to trust its copy of the settings.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The stored password in the answer shows that the cache path is in use. The second call repeats
  // this with the settings already read.
  EXPECT_EQ(AsText(GetSuperObject(*Validate(ok)).value(), "password"), "pw-a");
  EXPECT_EQ(AsText(GetSuperObject(*Validate(ok)).value(), "password"), "pw-a");
  // Same file size, same second: still seen.
  lib_->SetConfig("LoginMode", "ValidateMode", 0);
  // The empty password marks the database path, so the change from 2 to 0 was seen by the very
  // next call.
  EXPECT_EQ(AsText(GetSuperObject(*Validate(ok)).value(), "password"), "");
  lib_->SetConfig("LoginMode", "ValidateMode", 3);
  EXPECT_EQ(Validate(ok), std::nullopt);
}

TEST_F(ValidateUserTest, DatabaseCheckTwoRefusesEveryone) {
  UseMode(0);
  lib_->SetConfig("loginserver", "check", 2);
  // The digest is right, so the refusal comes from the check setting alone.
  EXPECT_EQ(Validate(Request("alice", "1", Digest("pw-a"))), "");
  // The library is shared, so leaving 2 here would refuse the users of later tests in the database
  // path.
  lib_->SetConfig("loginserver", "check", 0);
}

TEST_F(ValidateUserTest, LoginAnalysisDoesNotChangeTheAnswer) {
  lib_->SetConfig("IMAnalyse", "loginanalyse", 1);
  // Covers one database and one cache path. Company 2 must still select the second alice, 102.
  for (int mode : {0, 2}) {
    UseMode(mode);
    EXPECT_EQ(UserId(Request("alice", "2", Digest("pw-b"))), 102) << mode;
  }
  lib_->SetConfig("IMAnalyse", "loginanalyse", 0);
}

TEST_F(ValidateUserTest, LogLinesCarryNoPasswordOrDigest) {
  UseMode(0);
  // The request carries a "pw" value although the LDAP check is off, to show that even an unused
  // field stays out of the log.
  TJson r = {{"username", "alice"}, {"companyid", "1"}, {"password", Digest("pw-a")},
             {"challengecode", kChallenge}, {"pw", "C0FFEE00C0FFEE00"}};
  EXPECT_EQ(UserId(JsonToText(r)), 101);
  UseMode(2);
  EXPECT_EQ(UserId(JsonToText(r)), 101);
  std::string log = lib_->LogText();
  // These two lines prove that the calls were logged. Without them the searches below would also
  // pass on an empty log.
  EXPECT_NE(log.find("ValidateUserEx  ValidateInfo:"), std::string::npos);
  EXPECT_NE(log.find("ValidateUserEx ,UserCheckType:0 ldap_ip: "), std::string::npos);
  // The clear passwords are searched for as well as the digests, since the cache holds them and
  // returns them in its answers.
  for (const std::string& secret : {Digest("pw-a"), Digest("pw-b"), std::string("pw-a"), std::string("pw-b"),
                                    std::string("C0FFEE00C0FFEE00")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
