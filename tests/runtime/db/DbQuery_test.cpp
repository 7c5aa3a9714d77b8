// The query layer against the real server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/db/DbQuery.h"
#include "tests/support/TestDatabase.h"

namespace {

// Runs the query layer against a live database: binding parameters, reading typed fields,
// transactions, errors and reuse of statements. Each test starts with a new connection and a newly
// created table, so rows and schema changes do not carry over. A test usually sets the SQL, binds
// its parameters by name, then runs it with Open for a result set or ExecSQL for a row count, and
// walks the rows until Eof. Queries borrow the raw connection pointer, so they must not be used
// after the fixture lets the connection go.
class DbQueryTest : public ::testing::Test {
 protected:
  // The table is dropped first because an earlier test may have left its own behind, possibly with
  // an altered schema.
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    con = testenv::SharedTestDatabase().Connect();
    con->ExecDirect("drop table if exists qt");
    con->ExecDirect(
        "create table qt (id int not null auto_increment primary key, txt varchar(200), big bigint unsigned, "
        "dbl double, flt float, dec_ decimal(10,2), d date, dt datetime, tm time, blb blob) "
        "engine=InnoDB default charset=utf8mb4");
  }
  // Counts through the same connection as the test, so it would also see rows of a transaction
  // that is still open.
  int64_t CountRows() {
    TDbQuery q(con.get());
    q.Open("select count(*) from qt");
    return q.Fields(0).AsInt64();
  }
  std::unique_ptr<TDbConnection> con;
};

TEST_F(DbQueryTest, TextParametersRoundTripUnchanged) {
  // Each value would be altered by some form of careless quoting: quotes, backslashes, embedded
  // NUL bytes, multi-byte text, SQL with a placeholder in it, and the empty string, which must not
  // turn into null.
  const std::vector<std::string> values = {
      "it's \"quoted\"",
      "back\\slash \\' \\\\",
      std::string("nul\0inside\0", 11),
      "中文 ünïcödé 😀",
      "'; drop table qt; -- :id",
      "",
  };
  TDbQuery ins(con.get());
  ins.SetSQL("insert into qt (txt, blb) values (:txt, :blb)");
  TDbQuery sel(con.get());
  sel.SetSQL("select txt, blb from qt where id = :id");
  for (const std::string& v : values) {
    ins.ParamByName("txt").SetString(v);
    ins.ParamByName("blb").SetBlob(v);
    EXPECT_EQ(ins.ExecSQL(), 1u);
    // The key the server assigned to the row just inserted leads the select to that row.
    sel.ParamByName("id").SetInt64(static_cast<int64_t>(ins.LastInsertId()));
    sel.Open();
    ASSERT_FALSE(sel.Eof());
    EXPECT_EQ(sel.FieldByName("txt").AsString(), v);
    EXPECT_EQ(sel.FieldByName("blb").AsString(), v);
    EXPECT_FALSE(sel.FieldByName("txt").IsNull());
    // Compared on the server as well: the value arrived as it was sent.
    TDbQuery eq(con.get());
    eq.SetSQL("select count(*) from qt where txt = :v and id = :id");
    eq.ParamByName("v").SetString(v);
    eq.ParamByName("id").SetInt64(static_cast<int64_t>(ins.LastInsertId()));
    eq.Open();
    EXPECT_EQ(eq.Fields(0).AsInteger(), 1);
  }
  EXPECT_EQ(CountRows(), static_cast<int64_t>(values.size()));
}

TEST_F(DbQueryTest, PlaceholdersOnlyOutsideQuotesAndComments) {
  TDbQuery q(con.get());
  // The text hides ":a" in both kinds of quotes and places :c, :d and :e in the three comment
  // styles. The second select adds an escaped and a doubled quote, neither of which ends the
  // string.
  q.SetSQL(
      "select ':a' as s1, \":a\" as s2, `one` as s3, :A as p1, :b as p2, :a as p3 -- :c\n"
      "from (select 1 as one) x /* :d */ where 1 = 1 # :e\n"
      "union all select 'x\\':a', 'y'':a', 0, :a, :b, :a");
  EXPECT_EQ(q.ParamCount(), 2u);  // a (any case) and b
  EXPECT_EQ(q.FindParam("c"), nullptr);
  q.ParamByName("a").SetString("A");
  q.ParamByName("B").SetInteger(7);
  q.Open();
  ASSERT_EQ(q.RecordCount(), 2u);
  EXPECT_EQ(q.FieldByName("s1").AsString(), ":a");
  EXPECT_EQ(q.FieldByName("s2").AsString(), ":a");
  EXPECT_EQ(q.FieldByName("p1").AsString(), "A");
  EXPECT_EQ(q.FieldByName("p2").AsInteger(), 7);
  EXPECT_EQ(q.FieldByName("p3").AsString(), "A");
  q.Next();
  // The backslash keeps the string open, so the server returns x':a and the ":a" in it is plain
  // text. The doubled quote in the next column works the same way.
  EXPECT_EQ(q.FieldByName("s1").AsString(), "x':a");
  EXPECT_EQ(q.FieldByName("s2").AsString(), "y':a");
  EXPECT_EQ(q.FieldByName("p1").AsString(), "A");
  EXPECT_THROW(q.ParamByName("nope"), EDbError);
}

TEST_F(DbQueryTest, UnsetParameterIsRefused) {
  TDbQuery q(con.get());
  q.SetSQL("select :x");
  EXPECT_THROW(q.Open(), EDbError);
  // Null has to be set explicitly; it is a value like any other and differs from a parameter that
  // was left unset.
  q.ParamByName("x").SetNull();
  q.Open();
  EXPECT_TRUE(q.Fields(0).IsNull());
}

TEST_F(DbQueryTest, ListParametersBindOneValuePerItem) {
  con->ExecDirect("insert into qt (id, txt) values (1,'a'),(2,'b'),(3,'c'),(4,'d')");
  TDbQuery q(con.get());
  q.SetSQL("select txt from qt where id in (:ids) and txt <> :skip order by id");
  q.ParamByName("skip").SetString("c");
  struct Case {
    std::vector<int64_t> ids;
    std::vector<std::string> want;
  };
  // With "c" skipped, ids 1, 2 and 3 leave "a" and "b". The empty list must give no rows rather
  // than broken SQL, and the unknown id 9 matches nothing. The lists differ in length, so the
  // number of bound values changes from run to run.
  for (const Case& c : std::vector<Case>{{{1, 2, 3}, {"a", "b"}}, {{4}, {"d"}}, {{}, {}}, {{9, 1}, {"a"}}}) {
    q.ParamByName("ids").SetIntegerList(c.ids);
    q.Open();
    std::vector<std::string> got;
    for (; !q.Eof(); q.Next()) got.push_back(q.Fields(0).AsString());
    EXPECT_EQ(got, c.want);
  }
  q.SetSQL("select count(*) from qt where txt in (:t)");
  // The last item stays one bound value despite its quote, so it matches no row and the count is
  // 2. Pasted into the SQL it would have matched all four.
  q.ParamByName("t").SetStringList({"a", "d", "') or 1=1 -- "});
  q.Open();
  EXPECT_EQ(q.Fields(0).AsInteger(), 2);
}

TEST(DbIdList, SplitsAndRefuses) {
  // No value means the text was refused, while an empty list is a valid answer for empty text.
  // Blanks and a trailing comma are accepted, so " 4 , -5," gives 4 and -5; the twenty nines do
  // not fit into 64 bits and are refused.
  struct Case {
    const char* text;
    std::optional<std::vector<int64_t>> want;
  };
  const std::vector<Case> cases = {
      {"1,2,3", std::vector<int64_t>{1, 2, 3}},
      {" 4 , -5,", std::vector<int64_t>{4, -5}},
      {"", std::vector<int64_t>{}},
      {"1,2 or 1=1", std::nullopt},
      {"1;2", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseIdList(c.text), c.want) << c.text;
}

TEST_F(DbQueryTest, TypedFieldsAndNull) {
  // The first row holds values at the edge of their types: the largest unsigned 64-bit number, and
  // a time of 26 hours, which is valid because the server's time type also stores durations. The
  // second row is null in all columns but the id.
  con->ExecDirect(
      "insert into qt (id, txt, big, dbl, flt, dec_, d, dt, tm) values "
      "(1, '42', 18446744073709551615, 2.5, 0.1, 12.75, '2026-12-15', '2026-12-15 08:09:10', '26:01:02'),"
      "(2, null, null, null, null, null, null, null, null)");
  TDbQuery q(con.get());
  q.Open("select * from qt order by id");
  EXPECT_EQ(q.FieldNames(), (std::vector<std::string>{"id", "txt", "big", "dbl", "flt", "dec_", "d", "dt", "tm", "blb"}));
  ASSERT_EQ(q.RecordCount(), 2u);
  // Field names are found regardless of case, and a text column converts to a number when asked.
  EXPECT_EQ(q.FieldByName("TXT").AsInteger(), 42);
  EXPECT_EQ(q.FieldByName("big").AsString(), "18446744073709551615");
  EXPECT_EQ(q.FieldByName("dbl").AsFloat(), 2.5);
  EXPECT_EQ(q.FieldByName("dbl").AsString(), "2.5");
  // 0.1 has no exact binary form. Widened to double and printed in full, a float would read
  // 0.10000000149011612, so the text must be made at float precision.
  EXPECT_EQ(q.FieldByName("flt").AsString(), "0.1");
  EXPECT_EQ(q.FieldByName("dec_").AsString(), "12.75");
  EXPECT_EQ(q.FieldByName("dec_").AsFloat(), 12.75);
  // The decimal is cut to 12; rounding would give 13.
  EXPECT_EQ(q.FieldByName("dec_").AsInteger(), 12);
  EXPECT_EQ(q.FieldByName("d").AsString(), "2026-12-15");
  EXPECT_EQ(q.FieldByName("dt").AsString(), "2026-12-15 08:09:10");
  EXPECT_EQ(q.FieldByName("tm").AsString(), "26:01:02");
  TDbDateTime dt = q.FieldByName("dt").AsDbDateTime();
  EXPECT_EQ(dt.ToString(), "2026-12-15 08:09:10");
  EXPECT_EQ(TDbDateTime::FromDateTime(q.FieldByName("dt").AsDateTime()).ToString(), "2026-12-15 08:09:10");
  // A date and time has no integer reading, so the conversion raises instead of giving some
  // number.
  EXPECT_THROW(q.FieldByName("dt").AsInteger(), EDbError);
  EXPECT_THROW(q.FieldByName("missing"), EDbError);
  // Ten columns have the indexes 0 to 9, so 10 is the first one out of range.
  EXPECT_THROW(q.Fields(10), EDbError);

  q.Next();
  ASSERT_FALSE(q.Eof());
  // Starts at 1 because the id is the one column that is not null in this row.
  for (std::size_t i = 1; i < q.FieldCount(); ++i) {
    TDbField f = q.Fields(i);
    EXPECT_TRUE(f.IsNull()) << f.FieldName();
    EXPECT_EQ(f.AsString(), "") << f.FieldName();
    EXPECT_EQ(f.AsInteger(), 0) << f.FieldName();
    EXPECT_EQ(f.AsFloat(), 0.0) << f.FieldName();
    EXPECT_EQ(f.AsDateTime(), 0.0) << f.FieldName();
  }
  q.Next();
  EXPECT_TRUE(q.Eof());
  // The rows can be walked again after the end without running the query a second time.
  q.First();
  EXPECT_FALSE(q.Eof());
  EXPECT_EQ(q.Fields(0).AsInteger(), 1);
}

TEST_F(DbQueryTest, TypedParametersAreStoredAsSent) {
  TDbQuery q(con.get());
  q.SetSQL("insert into qt (id, big, dbl, dt, txt) values (:id, :big, :dbl, :dt, :txt)");
  TDbDateTime when{2027, 1, 2, 3, 4, 5, 0};
  q.ParamByName("id").SetInteger(5);
  // 2 to the power of 40 does not fit into 32 bits, so a narrowed value would show up in the
  // comparison below.
  q.ParamByName("big").SetInt64(int64_t{1} << 40);
  q.ParamByName("dbl").SetFloat(-1.25);
  q.ParamByName("dt").SetDateTime(when.ToDateTime());
  q.ParamByName("txt").SetNull();
  q.ExecSQL();
  // The server itself evaluates "is null", which shows that a null arrived and not an empty
  // string.
  q.Open("select big, dbl, dt, txt is null from qt where id = 5");
  EXPECT_EQ(q.Fields(0).AsInt64(), int64_t{1} << 40);
  EXPECT_EQ(q.Fields(1).AsFloat(), -1.25);
  EXPECT_EQ(q.Fields(2).AsString(), "2027-01-02 03:04:05");
  EXPECT_EQ(q.Fields(3).AsInteger(), 1);
}

TEST_F(DbQueryTest, AffectedRowsCountMatchedRows) {
  con->ExecDirect("insert into qt (id, txt) values (1,'a'),(2,'a'),(3,'b')");
  TDbQuery q(con.get());
  q.SetSQL("update qt set txt = :new where txt = :old");
  q.ParamByName("new").SetString("a");
  q.ParamByName("old").SetString("a");
  EXPECT_EQ(q.ExecSQL(), 2u);  // matched though unchanged: "not found" stays distinguishable
  // The ids 2 and 3 are deleted, which gives 2 rows.
  EXPECT_EQ(q.ExecSQL("delete from qt where id > 1"), 2u);
}

TEST_F(DbQueryTest, RolledBackTransactionLeavesNoRows) {
  TDbQuery q(con.get());
  q.StartTransaction();
  EXPECT_TRUE(q.InTransaction());
  // Transactions do not nest: a second start raises, and the first one stays open for the inserts
  // below.
  EXPECT_THROW(q.StartTransaction(), EDbError);
  q.ExecSQL("insert into qt (txt) values ('gone')");
  q.ExecSQL("insert into qt (txt) values ('gone too')");
  q.Rollback();
  EXPECT_FALSE(q.InTransaction());
  EXPECT_EQ(CountRows(), 0);

  q.StartTransaction();
  q.ExecSQL("insert into qt (txt) values ('kept')");
  q.Commit();
  EXPECT_FALSE(q.InTransaction());
  EXPECT_EQ(CountRows(), 1);
}

TEST_F(DbQueryTest, ErrorsCarryTheServerText) {
  TDbQuery q(con.get());
  try {
    q.Open("select * from no_such_table");
    FAIL() << "no exception";
  } catch (const EDbError& e) {
    // 1146 is the server's code for a table that does not exist.
    EXPECT_EQ(e.ErrorCode(), 1146u);
    EXPECT_NE(std::string(e.what()).find("no_such_table' doesn't exist"), std::string::npos) << e.what();
    // A failed statement is not a lost connection; callers can tell the two apart through this
    // flag.
    EXPECT_FALSE(e.ConnectionLost());
  }
  EXPECT_THROW(q.Open("delete from qt"), EDbError);  // no result set
  // The connection is still fine afterwards.
  q.Open("select 1");
  EXPECT_EQ(q.Fields(0).AsInteger(), 1);

  // A query without a connection accepts its SQL and raises only when it is run.
  TDbQuery none;
  none.SetSQL("select 1");
  EXPECT_THROW(none.Open(), EDbError);
}

TEST_F(DbQueryTest, ValuesLongerThanAnEarlierRunAreRead) {
  TDbQuery ins(con.get());
  ins.SetSQL("insert into qt (id, blb) values (:id, :v)");
  // 60000 bytes stay below the 65535 that a blob column can hold.
  const std::string small(10, 's'), large(60000, 'L');
  ins.ParamByName("id").SetInteger(1);
  ins.ParamByName("v").SetBlob(small);
  ins.ExecSQL();
  ins.ParamByName("id").SetInteger(2);
  ins.ParamByName("v").SetBlob(large);
  ins.ExecSQL();
  TDbQuery q(con.get());
  q.SetSQL("select blb from qt where id = :id");
  // The second round reads the short value after the long one, so leftover bytes or a stale length
  // from the earlier run would show.
  for (int round = 0; round < 2; ++round) {
    q.ParamByName("id").SetInteger(1);
    q.Open();
    EXPECT_EQ(q.Fields(0).AsString(), small);
    q.ParamByName("id").SetInteger(2);
    q.Open();
    EXPECT_EQ(q.Fields(0).AsString(), large);
  }
  // Here both lengths occur within one result, so the long row follows the short one without a new
  // run.
  q.Open("select blb from qt order by id");
  EXPECT_EQ(q.Fields(0).AsString(), small);
  q.Next();
  EXPECT_EQ(q.Fields(0).AsString(), large);
}

TEST_F(DbQueryTest, CachedStatementSeesTableChanges) {
  con->ExecDirect("insert into qt (id) values (1)");
  TDbQuery q(con.get());
  q.Open("select * from qt");
  EXPECT_EQ(q.FieldCount(), 10u);
  q.Close();
  // The table changes between two runs of the same SQL text. Column information kept from the
  // first run would still say ten columns, without "extra".
  con->ExecDirect("alter table qt add column extra varchar(10) default 'new'");
  q.Open("select * from qt");
  ASSERT_EQ(q.FieldCount(), 11u);
  EXPECT_EQ(q.FieldByName("extra").AsString(), "new");
}

TEST_F(DbQueryTest, NestedQueriesOnOneConnection) {
  con->ExecDirect("insert into qt (id, txt) values (1,'a'),(2,'b')");
  TDbQuery outer(con.get()), inner(con.get());
  // Both queries use the same text on the same connection, so running the inner one must not
  // disturb the rows or the position of the outer one.
  const char* sql = "select id, txt from qt where id >= :id order by id";
  outer.SetSQL(sql);
  inner.SetSQL(sql);
  outer.ParamByName("id").SetInteger(1);
  std::vector<std::string> seen;
  for (outer.Open(); !outer.Eof(); outer.Next()) {
    inner.ParamByName("id").SetInteger(2);
    inner.Open();
    seen.push_back(outer.FieldByName("txt").AsString() + inner.FieldByName("txt").AsString());
  }
  // The inner query sees only row 2 and always gives "b", while the outer one moves from "a" to
  // "b", hence "ab" and "bb".
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "bb"}));
}

TEST_F(DbQueryTest, TableNamesMatchingAPattern) {
  // The percent sign matches any run of characters, as in the LIKE operator of SQL.
  std::vector<std::string> names = con->GetTableNames("q%");
  EXPECT_EQ(names, std::vector<std::string>{"qt"});
  EXPECT_TRUE(con->GetTableNames("QT").empty());  // table names are case-sensitive here
  EXPECT_TRUE(con->GetTableNames("nothing_like_this").empty());
}

TEST(DbConnection, UnreachableServerFailsWithTheClientText) {
  KELVRA_REQUIRE_DB();
  TDbConnParams p = testenv::TestDatabase::ServerParams();
  // Only this local copy of the parameters gets the wrong password. The server is reached and
  // turns down the login.
  p.Password = "certainly-wrong";
  try {
    TDbConnection con(p);
    FAIL() << "connected with a wrong password";
  } catch (const EDbError& e) {
    // 1045 is the server's code for a denied login.
    EXPECT_EQ(e.ErrorCode(), 1045u);
    // The password must not appear in the error text, since such messages tend to end up in logs.
    EXPECT_EQ(std::string(e.what()).find("certainly-wrong"), std::string::npos);
  }
}

}  // namespace
