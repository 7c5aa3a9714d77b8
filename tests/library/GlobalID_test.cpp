// Global ids through the export GetGlobalID against table global_value.
#include <gtest/gtest.h>

#include <string>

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
  void SetUp() override { KELVRA_REQUIRE_DB(); }

  void Exec(const std::string& sql) { db_->ExecScript(sql); }
  int64_t StoredValue(int type) {
    auto con = db_->Connect();
    TDbQuery q(con.get());
    q.SetSQL("select keyvalue from global_value where typeid = :t");
    q.ParamByName("t").SetInteger(type);
    q.Open();
    return q.Eof() ? -1 : q.Fields(0).AsInt64();
  }

  static inline testenv::TestDatabase* db_ = nullptr;
  static inline TolvexLibrary* lib_ = nullptr;
};

TEST_F(GlobalIDTest, FirstIdIsStoredValuePlus21ThenPlusOneAndEachIsStored) {
  Exec("insert into global_value (typeid, keyvalue) values (7, 100)");
  for (int expected : {121, 122, 123}) {
    EXPECT_EQ(lib_->GetGlobalID(7), expected);
    EXPECT_EQ(StoredValue(7), expected);
  }
}

TEST_F(GlobalIDTest, TypeWithoutRowAnswersMinusOneUntilTheRowExists) {
  EXPECT_EQ(lib_->GetGlobalID(8), -1);
  EXPECT_EQ(lib_->GetGlobalID(8), -1);
  Exec("insert into global_value (typeid, keyvalue) values (8, 5)");
  EXPECT_EQ(lib_->GetGlobalID(8), 26);
}

TEST_F(GlobalIDTest, AnIdThatCannotBeStoredIsNotHandedOut) {
  Exec("insert into global_value (typeid, keyvalue) values (19, 0)");
  EXPECT_EQ(lib_->GetGlobalID(19), 21);
  Exec("delete from global_value where typeid = 19");
  EXPECT_EQ(lib_->GetGlobalID(19), -1);
  Exec("insert into global_value (typeid, keyvalue) values (19, 21)");
  // The refused value was not kept: counting goes on from the last stored one.
  EXPECT_EQ(lib_->GetGlobalID(19), 22);
  EXPECT_EQ(StoredValue(19), 22);
}

TEST_F(GlobalIDTest, TypesCountIndependently) {
  Exec("insert into global_value (typeid, keyvalue) values (11, 1000), (12, 0)");
  EXPECT_EQ(lib_->GetGlobalID(11), 1021);
  EXPECT_EQ(lib_->GetGlobalID(12), 21);
  EXPECT_EQ(lib_->GetGlobalID(11), 1022);
}

TEST_F(GlobalIDTest, ValuesPastTheIntegerRangeAreRefused) {
  Exec("insert into global_value (typeid, keyvalue) values (13, 2147483630)");
  EXPECT_EQ(lib_->GetGlobalID(13), -1);
  EXPECT_EQ(StoredValue(13), 2147483630);
}

}  // namespace
