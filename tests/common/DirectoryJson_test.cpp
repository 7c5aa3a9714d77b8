// The directory builders both deliverables share, called in-process.
#include <gtest/gtest.h>

#include <vector>

#include "common/DirectoryJson.h"
#include "runtime/db/MySqlConPool_FireDAC.h"
#include "tests/support/TestDatabase.h"

namespace {

using namespace directory;

// Braces in the table stand for "no value". A number with no fractional part passes even when
// written as 7.0, and so does a string made up of digits with an optional minus sign. Any other
// text is refused whole, even for one leading space, so text such as "1) or (1=1" never yields its
// leading 1. The last entry is 2^64-1, which does not fit int64_t and gives no value instead of
// wrapping to -1.
TEST(DirectoryJson, WholeIntegersOnly) {
  struct Case {
    const char* Json;
    std::optional<int64_t> Value;
  };
  const Case cases[] = {
      {"7", 7},          {"-3", -3},        {"7.0", 7},           {"\"12\"", 12},     {"\"-12\"", -12},
      {"7.5", {}},       {"\"1) or (1=1\"", {}}, {"\" 7\"", {}},   {"\"\"", {}},       {"null", {}},
      {"true", {}},      {"[7]", {}},       {"{}", {}},           {"1e300", {}},      {"18446744073709551615", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonWholeInteger(TJson::parse(c.Json)), c.Value) << c.Json;
}

TEST(DirectoryJson, IdBatchesCoverTheListInOrder) {
  // 2001 ids make two full batches of 1000 and a last one of a single id, so the short final batch
  // is covered too.
  std::vector<int64_t> ids(2001);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i);
  std::vector<std::size_t> sizes;
  std::vector<int64_t> seen;
  ForEachIdBatch(ids, [&](std::span<const int64_t> batch) {
    sizes.push_back(batch.size());
    // The sizes alone would not reveal an id that was repeated, swapped or dropped, so the batches
    // are joined again and compared with the input.
    seen.insert(seen.end(), batch.begin(), batch.end());
  });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 1}));
  EXPECT_EQ(seen, ids);
}

TEST(DirectoryJson, DepartmentMembersInEitherOrder) {
  KELVRA_REQUIRE_DB();
  auto& db = testenv::SharedTestDatabase();
  db.LoadSeed();
  // Three members of one sortnum in Sales, one of them without an employee row.
  db.ExecScript(
      "insert into employee (userid, realname) values (20001, 'Aaron Able');"
      "insert into deptemp (userid, deptid, companyid, sortnum) values (20001, '3', 1, 2), (20999, '3', 1, 2)");

  auto members = [](std::string_view deptid, int64_t companyid, TDeptMemberOrder order) {
    std::vector<TJson> out;
    ForEachDeptMember(deptid, companyid, order, [&](const TDeptMemberRow& row) { out.push_back(DeptMemberJson(row)); });
    return out;
  };
  auto ids = [](const std::vector<TJson>& rows) {
    std::vector<int64_t> out;
    for (const auto& m : rows) out.push_back(m["id"].get<int64_t>());
    return out;
  };
  std::vector<TJson> byName = members("3", 1, TDeptMemberOrder::SortnumThenRealname);
  // Carol (sortnum 1) first; then sortnum 2 by realname: the missing employee (""), Aaron, Dave.
  EXPECT_EQ(ids(byName), (std::vector<int64_t>{10003, 20999, 20001, 10004}));
  EXPECT_EQ(JsonToText(byName[0]),
            R"({"id":10003,"nm":"\u9648\u5361\u841d","mobile":"13800000003","mail":"carol@kelvra.test","telphone":"010-0003"})");
  // A member comes from its deptemp row: 20999 has no employee row, yet is listed with its id and
  // empty strings instead of being dropped.
  EXPECT_EQ(JsonToText(byName[1]), R"({"id":20999,"nm":"","mobile":"","mail":"","telphone":""})");

  // Reused for the next row, the object keeps no trace of the one before.
  TJson reused = byName[0];
  // The object still holds Carol's values here, so the empty fields must overwrite them and not be
  // skipped. The result has to equal the object built afresh for 20999.
  AssignDeptMemberJson(reused, TDeptMemberRow{20999, {}, {}, {}, {}});
  EXPECT_EQ(reused, byName[1]);

  std::vector<TJson> bySort = members("3", 1, TDeptMemberOrder::SortnumOnly);
  // Only the count and the first row are checked, because the other three share sortnum 2 and this
  // order does not settle which of them comes first.
  ASSERT_EQ(bySort.size(), 4u);
  EXPECT_EQ(bySort[0]["id"], 10003);

  // Without a department: the whole company.
  EXPECT_EQ(members("", 1, TDeptMemberOrder::SortnumThenRealname).size(), 7u);
  EXPECT_TRUE(members("3", 2, TDeptMemberOrder::SortnumOnly).empty());
  // The database is shared between tests, so the added rows are taken out again; they would change
  // member counts elsewhere.
  db.ExecScript("delete from deptemp where userid in (20001, 20999); delete from employee where userid = 20001");
}

}  // namespace
