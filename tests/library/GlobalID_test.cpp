// Global ids through the export GetGlobalID against table global_value.
#include <gtest/gtest.h>

#include <string>

#include "library/GlobalIDService.h"
#include "runtime/db/IdCounter.h"
#include "runtime/db/MySqlConPool_FireDAC.h"
#include "tests/library/TolvexLibrary.h"
#include "tests/support/TestDatabase.h"

namespace {

class GlobalIDTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testenv::TestDatabase::Available()) return;
    db_ = new testenv::TestDatabase(false);
    lib_ = new TolvexLibrary("globalid", db_->IniPath());
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    lib_->SetConfig(kGlobalIDSection, kGlobalIDBlockSizeKey, 1);
  }

  void Exec(const std::string& sql) { db_->ExecScript(sql); }
  int64_t StoredValue(int type) {
    auto con = db_->Connect();
    TDbQuery q(con.get());
    q.SetSQL("select keyvalue from global_value where typeid = :t");
    q.ParamByName("t").SetInteger(type);
    q.Open();
    return q.Eof() ? -1 : q.Fields(0).AsInt64();
  }
  // What another process (or the back office) takes meanwhile: its own statement.
  int64_t TakeElsewhere(int type, int64_t count) {
    auto con = db_->Connect();
    TDbQuery q(con.get());
    return idcounter::ReserveIds(q, type, count).value_or(-1);
  }

  static inline testenv::TestDatabase* db_ = nullptr;
  static inline TolvexLibrary* lib_ = nullptr;
};

TEST_F(GlobalIDTest, EachIdIsTheStoredValuePlusOneAndIsStoredBeforeItIsHandedOut) {
  Exec("insert into global_value (typeid, keyvalue) values (7, 100), (12, 0)");
  for (int expected : {101, 102, 103}) {
    EXPECT_EQ(lib_->GetGlobalID(7), expected);
    EXPECT_EQ(StoredValue(7), expected);
  }
  // Types count independently.
  EXPECT_EQ(lib_->GetGlobalID(12), 1);
  EXPECT_EQ(lib_->GetGlobalID(7), 104);
}

// Whatever another writer takes between two calls is never handed out here, and the stored
// value never goes back.
TEST_F(GlobalIDTest, IdsTakenByAnotherWriterAreSkipped) {
  Exec("insert into global_value (typeid, keyvalue) values (17, 500)");
  EXPECT_EQ(lib_->GetGlobalID(17), 501);
  EXPECT_EQ(TakeElsewhere(17, 5), 506);
  EXPECT_EQ(lib_->GetGlobalID(17), 507);
  EXPECT_EQ(StoredValue(17), 507);
}

TEST_F(GlobalIDTest, RowsThatGiveNoIdAnswerMinusOneAndChangeNothing) {
  struct Case {
    const char* setup;  // the row of type 19, or none
    int64_t stored;     // afterwards
  };
  const Case cases[] = {
      {"", -1},
      {"insert into global_value (typeid, keyvalue) values (19, 2147483647)", 2147483647},
      {"insert into global_value (typeid, keyvalue) values (19, -5)", -5},
  };
  for (const Case& c : cases) {
    Exec("delete from global_value where typeid = 19");
    if (*c.setup) Exec(c.setup);
    EXPECT_EQ(lib_->GetGlobalID(19), -1) << c.setup;
    EXPECT_EQ(StoredValue(19), c.stored) << c.setup;
  }
  // The last id of the range is handed out once.
  Exec("update global_value set keyvalue = 2147483646 where typeid = 19");
  EXPECT_EQ(lib_->GetGlobalID(19), 2147483647);
  EXPECT_EQ(lib_->GetGlobalID(19), -1);
  // A row added later serves at once.
  Exec("delete from global_value where typeid = 19; insert into global_value (typeid, keyvalue) values (19, 8)");
  EXPECT_EQ(lib_->GetGlobalID(19), 9);
}

TEST_F(GlobalIDTest, ABlockSizeReservesThatManyIdsWithOneStatement) {
  lib_->SetConfig(kGlobalIDSection, kGlobalIDBlockSizeKey, 10);
  Exec("insert into global_value (typeid, keyvalue) values (21, 40)");
  EXPECT_EQ(lib_->GetGlobalID(21), 41);
  EXPECT_EQ(StoredValue(21), 50);
  // Another writer takes what follows the block; the block is used up first, then a new one
  // starts after the other writer's ids.
  EXPECT_EQ(TakeElsewhere(21, 1), 51);
  for (int expected = 42; expected <= 50; ++expected) EXPECT_EQ(lib_->GetGlobalID(21), expected);
  EXPECT_EQ(StoredValue(21), 51);
  EXPECT_EQ(lib_->GetGlobalID(21), 52);
  EXPECT_EQ(StoredValue(21), 61);
  // A block that would pass the range is not taken; smaller blocks still fit.
  Exec("update global_value set keyvalue = 2147483645 where typeid = 21");
  for (int expected = 53; expected <= 61; ++expected) ASSERT_EQ(lib_->GetGlobalID(21), expected);
  EXPECT_EQ(lib_->GetGlobalID(21), -1);
  EXPECT_EQ(StoredValue(21), 2147483645);
  lib_->SetConfig(kGlobalIDSection, kGlobalIDBlockSizeKey, 1);
  EXPECT_EQ(lib_->GetGlobalID(21), 2147483646);
}

}  // namespace
