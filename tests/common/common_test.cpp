// Query rows as JSON, the whole-separator split and the shared records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/common.h"
#include "runtime/db/MySqlConPool_FireDAC.h"
#include "tests/support/TestDatabase.h"

namespace {

class QueryToJson : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    auto& db = testenv::SharedTestDatabase();
    // The table outlives a single test, so it is created only if absent and then emptied; each
    // test starts from the same two rows. Their blanks, tab, line break and null are there to show
    // what trimming does.
    db.ExecScript(
        "create table if not exists qj (id int, word varchar(20), note varchar(20));"
        "delete from qj;"
        "insert into qj values (5, '  abc  ', null), (6, '\tdef\n', 'x ')");
  }
};

TEST_F(QueryToJson, RowsBecomeObjectsOfTrimmedStrings) {
  auto q = DbQryPool().Pop();
  q->Open("select id, word, note as remark from qj order by id");
  TJson table = EmptySuperArray(), obj = EmptySuperObject();
  // Reads on to the end of the query, adding one object per row to the table. Keys are the column
  // names of the result, so the alias remark replaces note; numbers become strings and null
  // becomes "".
  Tcommon::getQryInfoToObj(*q, table, obj);
  EXPECT_EQ(JsonToText(table),
            R"([{"id":"5","word":"abc","remark":""},{"id":"6","word":"def","remark":"x"}])");
  EXPECT_EQ(JsonToText(obj), R"({"id":"6","word":"def","remark":"x"})") << "the last row's object";
  EXPECT_TRUE(q->Eof());

  // Nothing left to read: the table and the object stay as they are.
  Tcommon::getQryInfoToObj(*q, table, obj);
  EXPECT_EQ(table.size(), 2u);
  q->Open("select id from qj where id < 0");
  TJson empty = EmptySuperArray(), untouched = TJson{{"keep", 1}};
  Tcommon::getQryInfoToObj(*q, empty, untouched);
  EXPECT_EQ(JsonToText(empty), "[]");
  EXPECT_EQ(JsonToText(untouched), R"({"keep":1})");
}

TEST_F(QueryToJson, AttributesAreUntrimmedAndTheLastRowWins) {
  auto q = DbQryPool().Pop();
  q->Open("select id, word from qj order by id");
  q->Next();  // never rewound: starts where the query stands
  TJson obj = EmptySuperObject();
  Tcommon::getQryInfoToObjAttr(*q, obj);
  EXPECT_EQ(JsonToText(obj), R"({"id":"6","word":"\tdef\n"})");

  // Each row overwrites the same keys, so with the order reversed row 5 is read last and its
  // values remain, blanks included.
  q->Open("select id, word from qj order by id desc");
  obj = EmptySuperObject();
  Tcommon::getQryInfoToObjAttr(*q, obj);
  EXPECT_EQ(JsonToText(obj), R"({"id":"5","word":"  abc  "})");
}

// Only the last piece loses its outer blanks: "a, b,c " keeps " b" but ends in "c". The separator
// matches as a whole and by case, so "ab" does not split at "AB", and quotes do not protect it.
// Empty text still gives one empty item, and an empty separator gives the whole text, trimmed.
TEST(CommonStringToStrings, SplitsAtTheWholeSeparatorAndTrimsOnlyTheLastPiece) {
  struct Case {
    const char* Sep;
    const char* Text;
    std::vector<std::string> Items;
  };
  const Case cases[] = {
      {",", "a, b,c ", {"a", " b", "c"}},
      {",", "1,2,", {"1", "2", ""}},
      {",", "", {""}},
      {"||", "x||y", {"x", "y"}},
      {"||", "x|y", {"x|y"}},
      {"ab", "1AB2ab3", {"1AB2", "3"}},
      {";", " \"q; r\" ;s", {" \"q", " r\" ", "s"}},
      {"", " whole ", {"whole"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tcommon::StringToStrings(c.Sep, c.Text), c.Items) << c.Sep << " " << c.Text;
}

TEST(CommonRecords, UserIdRunsKeepWholeRecordsOnly) {
  // The byte form below is a plain run of these records, so a changed size would shift every
  // record after the first.
  EXPECT_EQ(sizeof(TUserIDRec), 212u);
  EXPECT_EQ(sizeof(TUserRec), 208u);
  EXPECT_EQ(sizeof(TDepartmentRec), 772u);

  // Two records of 212 bytes make 424. 10001 is 0x2711, stored low byte first as 0x11, 0x27. From
  // offset 4, the first byte that is not zero must be at 212, where the id of the second record
  // begins.
  std::string bytes = UserIdRecsToBytes({10001, -7});
  ASSERT_EQ(bytes.size(), 424u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x11u) << "little-endian id first";
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x27u);
  EXPECT_EQ(bytes.find_first_not_of('\0', 4), 212u) << "every other field is zero";
  EXPECT_EQ(UserIdRecsFromBytes(bytes), (std::vector<int32_t>{10001, -7}));

  // Other fields are carried but not read; a short tail is ignored.
  bytes[4] = 9;
  bytes[8] = 'u';
  // 430 bytes hold two whole records and 6 spare bytes, which are dropped. The changed bytes 4 and
  // 8 lie behind the four-byte id and do not affect it.
  EXPECT_EQ(UserIdRecsFromBytes(bytes + std::string(6, '\x7f')), (std::vector<int32_t>{10001, -7}));
  // One byte short of a record gives an empty list, not a partly read id.
  EXPECT_TRUE(UserIdRecsFromBytes(std::string(211, '\1')).empty());
}

}  // namespace
