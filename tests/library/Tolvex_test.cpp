// The C interface of the built library: call keys, result blocks, the do-nothing exports,
// GetUserTotal and the generic request entry.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <string>

#include "tests/library/TolvexLibrary.h"
#include "tests/support/TestDatabase.h"

namespace {

// Calls the loaded library's exports and checks return values, log text and callback counts. The
// database and the library are created once for the suite and shared by its tests, while the
// deptemp table is emptied before each one. The library's cached user total survives that
// emptying, so a test that expects a certain total first calls RefreshUserCache, then adds rows,
// then counts.
std::atomic<int> callbackCalls{0};
void CountingCallback(const char*, void*, int32_t, char*) { callbackCalls++; }

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class TolvexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a database both pointers stay null, which is why SetUp makes its database check
    // before it touches db_.
    if (!testenv::TestDatabase::Available()) return;
    // The database comes first because the library's folder needs a copy of its ini file.
    db_ = new testenv::TestDatabase(false);
    lib_ = new TolvexLibrary("tolvex", db_->IniPath());
  }
  static void TearDownTestSuite() {
    delete db_;  // the library itself stays loaded, as in the server program
    db_ = nullptr;
  }
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    db_->ExecScript("delete from deptemp");
  }
  void AddMembership(int userId, int companyId, const std::string& deptId) {
    db_->ExecScript("insert into deptemp (deptid, userid, companyid) values ('" + deptId + "', " +
                    std::to_string(userId) + ", " + std::to_string(companyId) + ")");
  }

  static inline testenv::TestDatabase* db_ = nullptr;
  static inline TolvexLibrary* lib_ = nullptr;
};

TEST_F(TolvexTest, KeysDifferingOnlyInCaseAnswerNothingAndLogNothing) {
  AddMembership(1, 1, "D1");
  lib_->RefreshUserCache(TolvexCallKey::RefreshUserCache);
  // Logging is switched on so that a call which got past its key check would have the chance to
  // leave a line.
  lib_->SetConfig("IMAnalyse", "loginanalyse", 1);
  std::string before = lib_->LogText();

  std::string total = Lower(TolvexCallKey::GetUserTotal);
  std::string validate = Lower(TolvexCallKey::ValidateUserEx);
  std::string refresh = Lower(TolvexCallKey::RefreshUserCache);
  std::string active = Lower(TolvexCallKey::AnalysLastActive);
  EXPECT_EQ(lib_->GetUserTotal(total.c_str()), 0);
  EXPECT_EQ(lib_->GetUserTotal(nullptr), 0);
  EXPECT_EQ(lib_->ValidateUserEx(R"({"username":"x","companyid":"1"})", validate.c_str()), nullptr);
  // A correct key of another export is refused just like a lower-cased one.
  EXPECT_EQ(lib_->ValidateUserEx(R"({"username":"x","companyid":"1"})", TolvexCallKey::GetUserTotal), nullptr);
  lib_->RefreshUserCache(refresh.c_str());
  // The return value alone proves nothing here, since the exact key also gives false for this
  // text. The unchanged log is what shows that the call stopped at the key.
  EXPECT_FALSE(lib_->AnalysLastActive("not json", active.c_str()));
  EXPECT_EQ(lib_->LogText(), before);

  // The exact keys do reach the operations (and their log lines).
  EXPECT_EQ(lib_->GetUserTotal(TolvexCallKey::GetUserTotal), 1);
  EXPECT_FALSE(lib_->AnalysLastActive("not json", TolvexCallKey::AnalysLastActive));
  EXPECT_NE(lib_->LogText().find("AnalysLastActive, error "), std::string::npos);
  // Setting and cache are put back because the next test uses the same library.
  lib_->SetConfig("IMAnalyse", "loginanalyse", 0);
  lib_->RefreshUserCache(TolvexCallKey::RefreshUserCache);
}

TEST_F(TolvexTest, DoNothingExports) {
  lib_->DllFreeMem(nullptr);
  lib_->OfflineFileStore("{}");
  lib_->OfflineFileStoreRelation("{}");
  lib_->OfflineFileConfirm("{}");
  EXPECT_EQ(lib_->OfflineFilePickUp("{}"), nullptr);
  EXPECT_EQ(lib_->GetTablesData(), nullptr);
  // Well-formed input with the exact key gives false under both settings.
  for (int analyse : {0, 1}) {
    lib_->SetConfig("IMAnalyse", "loginanalyse", analyse);
    EXPECT_FALSE(lib_->AnalysLastActive(R"({"userid":1,"lastactive":46000.5})", TolvexCallKey::AnalysLastActive));
  }
  lib_->SetConfig("IMAnalyse", "loginanalyse", 0);
}

TEST_F(TolvexTest, UserTotalCountsDistinctUsersAndCachesOnlyNonZero) {
  const char* key = TolvexCallKey::GetUserTotal;
  lib_->RefreshUserCache(TolvexCallKey::RefreshUserCache);
  EXPECT_EQ(lib_->GetUserTotal(key), 0);
  // 0 is never cached: the next call counts again.
  AddMembership(7, 1, "D1");
  // User 7 sits in two departments and counts once, so the three rows for users 7, 7 and 8 give 2.
  // Both companies go into the one total.
  AddMembership(7, 1, "D2");
  AddMembership(8, 2, "D9");
  EXPECT_EQ(lib_->GetUserTotal(key), 2);
  // Served from the cache until a refresh.
  AddMembership(9, 1, "D1");
  // User 9 is a third distinct user, yet the answer stays at 2 because the earlier non-zero result
  // is reused.
  EXPECT_EQ(lib_->GetUserTotal(key), 2);
  lib_->RefreshUserCache(TolvexCallKey::RefreshUserCache);
  EXPECT_EQ(lib_->GetUserTotal(key), 3);
}

TEST_F(TolvexTest, DbHandleWithoutAHandlerNeverCallsBack) {
  lib_->SetDbHandleCallback(CountingCallback);
  char data[] = "payload";
  char context[] = "ctx";
  // The heads range from text that is not JSON, through JSON that is not an object, to objects
  // whose requesttype is unknown, empty, absent or not a string. The bare string "GetUserInfo"
  // names a real request and still must not start it.
  const char* heads[] = {
      "not json",
      "",
      "[1,2]",
      "\"GetUserInfo\"",
      R"({"requesttype":"NoSuchRequest"})",
      R"({"requesttype":""})",
      R"({"other":"GetUserInfo"})",
      R"({"requesttype":{"a":1}})",
  };
  std::string before = lib_->LogText();
  for (const char* h : heads) {
    lib_->dbhandle(h, data, sizeof data, context);
    // The second call pairs null data with a negative length, which has to be harmless when no
    // handler takes the request.
    lib_->dbhandle(h, nullptr, -5, context);
  }
  lib_->dbhandle(nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(callbackCalls.load(), 0);
  EXPECT_EQ(lib_->LogText(), before);
}

}  // namespace
