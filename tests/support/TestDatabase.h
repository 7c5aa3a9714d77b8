// A fresh database per test process on the private MariaDB server that scripts/db.sh starts
// (environment KELVRA_DB_HOST, KELVRA_DB_PORT, KELVRA_DB_USER, KELVRA_DB_PASSWORD).
//
//   TEST(MyDb, Works) {
//     KELVRA_REQUIRE_DB();                         // skips when no server is configured
//     auto& db = testenv::SharedTestDatabase();     // schema loaded, DbConnectionPool points at it
//     db.LoadSeed();                                // optional: db/seed-test.sql
//     auto q = DbQryPool().Pop(); ...
//   }
//
// The schema fills global_value with counters 1, 3, 5, 6 and 9 at 0: change them with UPDATE.
// Creating a TestDatabase that points the global pool unsets DB_HOST, so its db.ini is what counts.
// Tests that want their own database (or a second one) create a testenv::TestDatabase; it is
// dropped when the object goes away. Databases left behind by crashed test processes are
// dropped when the next one is created.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runtime/db/DbQuery.h"

#define KELVRA_REQUIRE_DB()                                                       \
  do {                                                                            \
    if (!testenv::TestDatabase::Available())                                     \
      GTEST_SKIP() << "no database: run eval \"$(bash scripts/db.sh start)\"";  \
  } while (0)

namespace testenv {

// The seed data of db/seed-test.sql, for assertions.
namespace seed {
inline constexpr int64_t kCompanyId = 1;
inline constexpr const char* kCompanyName = "Kelvra Test Co";
// Departments (deptid texts): Head Office (top, superid "0") > Development > Backend; Head Office > Sales.
inline constexpr const char* kRootDeptId = "1";
inline constexpr const char* kDevDeptId = "2";
inline constexpr const char* kSalesDeptId = "3";
inline constexpr const char* kBackendDeptId = "4";
// Employees: user id, login name, plain password. employee.password holds the upper-case MD5
// of the plain password (StringMd5), e.g. "alice-pw" -> kAlicePasswordStored.
inline constexpr int64_t kAliceId = 10001;   // "alice" / "alice-pw", realname "Alice Archer", Development
inline constexpr int64_t kBobId = 10002;     // "bob" / "bob-pw", "Bob Builder", Backend and Development
inline constexpr int64_t kCarolId = 10003;   // "carol" / "carol-pw", "陈卡萝", Sales
inline constexpr int64_t kDaveId = 10004;    // "dave" / "dave-pw", "Dave Dunn", Sales
inline constexpr const char* kAlicePasswordStored = "5F807E1813957BD22B735FDD1349A961";
// manager_user (plain password, as the back office compares it).
inline constexpr const char* kManagerName = "admin";
inline constexpr const char* kManagerPassword = "admin-pw";
// global_value after the seed: type 1 at 10004, type 3 at 4 (the others at 0, from the schema).
}  // namespace seed

class TestDatabase {
 public:
  // True when the KELVRA_DB_* environment names a server.
  static bool Available();

  // Creates a fresh database with db/schema.sql loaded and writes a db.ini pointing at it
  // (plain password, mode 0600). With pointGlobalPool, DbConnectionPool() uses that db.ini
  // (and is cleared of idle connections to any other database). Throws on failure.
  explicit TestDatabase(bool pointGlobalPool = true);
  ~TestDatabase();  // drops the database (and frees the global pool's idle connections)
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& Name() const { return FName; }
  const std::string& IniPath() const { return FIniPath; }
  const std::string& Folder() const { return FFolder; }  // temp folder holding db.ini
  // Server, account and this database.
  TDbConnParams Params() const;
  // A new connection to this database, owned by the caller.
  std::unique_ptr<TDbConnection> Connect() const;
  // Server and account only (no database selected).
  static TDbConnParams ServerParams();

  // Runs a script of statements separated by ';' (as the mariadb client would).
  void ExecScript(std::string_view sql) const;
  void LoadFile(const std::string& path) const;
  void LoadSeed() const;  // db/seed-test.sql

 private:
  std::string FName;
  std::string FFolder;
  std::string FIniPath;
  bool FPointsGlobalPool = false;
};

// One database per test process, created on first use and dropped at exit.
TestDatabase& SharedTestDatabase();

}  // namespace testenv
