/*
 * Creates a throwaway database for each TestDatabase object, named from a prefix, the process id
 * and a counter, and drops it when the object goes. The constructor first clears out databases
 * whose process is gone, then creates its own, loads the schema, writes the ini file and, if
 * asked, points the global pool at it. Scripts run over short-lived connections of their own,
 * apart from that pool.
 */
#include "tests/support/TestDatabase.h"

#include <mysql.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "runtime/db/MySqlConPool_FireDAC.h"
#include "tests/support/DbServerEnv.h"
#include "tests/support/TestEnv.h"

namespace testenv {

namespace {

constexpr const char* kNamePrefix = "kt_";

// A connection with multi-statements for scripts; the query layer deliberately has none.
class ScriptConnection {
 public:
  explicit ScriptConnection(const TDbConnParams& p) {
    FMysql = mysql_init(nullptr);
    // Forced to TCP: for the host name localhost the client library would otherwise take the Unix
    // socket and ignore the port.
    unsigned int tcp = MYSQL_PROTOCOL_TCP;
    unsigned int timeout = kDbConnectTimeoutSeconds;
    mysql_options(FMysql, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_options(FMysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(FMysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(FMysql, p.Host.c_str(), p.User.c_str(), p.Password.empty() ? nullptr : p.Password.c_str(),
                            p.Database.empty() ? nullptr : p.Database.c_str(), static_cast<unsigned>(p.Port), nullptr,
                            CLIENT_MULTI_STATEMENTS)) {
      // The text lives in the handle, so it is copied before the close. The close is needed here
      // because a destructor does not run for a constructor that throws.
      std::string msg = mysql_error(FMysql);
      mysql_close(FMysql);
      throw std::runtime_error("test database: " + msg);
    }
  }
  ~ScriptConnection() { mysql_close(FMysql); }

  void Run(std::string_view sql) {
    if (mysql_real_query(FMysql, sql.data(), sql.size())) Fail();
    // Each statement's result has to be taken before the next one can be, so the loop drains them
    // all. A null result with a non-zero field count is a failed read, not a statement without
    // rows. mysql_next_result gives 0 when there is more, -1 at the end and a positive value when
    // a later statement failed.
    while (true) {
      if (MYSQL_RES* res = mysql_store_result(FMysql)) mysql_free_result(res);
      else if (mysql_field_count(FMysql)) Fail();
      int next = mysql_next_result(FMysql);
      if (next > 0) Fail();
      if (next < 0) break;
    }
  }

  std::vector<std::string> Column(std::string_view sql) {
    std::vector<std::string> out;
    if (mysql_real_query(FMysql, sql.data(), sql.size())) Fail();
    MYSQL_RES* res = mysql_store_result(FMysql);
    if (!res) Fail();
    while (MYSQL_ROW row = mysql_fetch_row(res)) out.emplace_back(row[0] ? row[0] : "");
    mysql_free_result(res);
    return out;
  }

 private:
  [[noreturn]] void Fail() { throw std::runtime_error("test database: " + std::string(mysql_error(FMysql))); }
  MYSQL* FMysql;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("test database: cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Databases of test processes that are gone (crashed before dropping theirs).
void DropStaleDatabases(ScriptConnection& con) {
  for (const std::string& name : con.Column("SHOW DATABASES LIKE 'kt\\_%'")) {
    // For kt_1234_0 the search from index 3, just past the prefix, finds the underscore at 7, and
    // the number read is 1234. A name without a second underscore is left alone.
    std::size_t end = name.find('_', 3);
    if (end == std::string::npos) continue;
    long pid = std::strtol(name.c_str() + 3, nullptr, 10);
    // Names with this process's own id are skipped, since another live TestDatabase here may be
    // using them.
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 only tests for existence. Success means the owner still runs, and so does EPERM for
    // another user's process; only ESRCH lets the drop go on.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    try {
      con.Run("DROP DATABASE IF EXISTS `" + name + "`");
    } catch (const std::exception&) {
      // another process got there first
    }
  }
}

}  // namespace

bool TestDatabase::Available() { return DbServerConfigured(); }

TDbConnParams TestDatabase::ServerParams() { return DbServerParams(); }

TDbConnParams TestDatabase::Params() const {
  TDbConnParams p = ServerParams();
  p.Database = FName;
  return p;
}

TestDatabase::TestDatabase(bool pointGlobalPool) {
  if (!Available()) throw std::runtime_error("test database: KELVRA_DB_HOST/KELVRA_DB_USER not set");
  static std::atomic<int> counter{0};
  FName = kNamePrefix + std::to_string(getpid()) + "_" + std::to_string(counter++);
  {
    ScriptConnection server(ServerParams());
    DropStaleDatabases(server);
    // The stale pass skips this process's own id, so a leftover from an earlier process that had
    // the same id is dropped here.
    server.Run("DROP DATABASE IF EXISTS `" + FName + "`; CREATE DATABASE `" + FName +
               "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
  }
  LoadFile(std::string(KELVRA_SOURCE_DIR) + "/db/schema.sql");

  FFolder = MakeTempDir("db-" + FName);
  FIniPath = FFolder + "/db.ini";
  TDbConnParams p = Params();
  std::string ini = "[Database]\nHost=" + p.Host + "\nPort=" + std::to_string(p.Port) + "\nUID=" + p.User +
                    "\nDatabase=" + FName + "\nDataBaseType=MySQL\nPWDecrypt=" + (p.Password.empty() ? "2" : "0") +
                    "\nPassword=" + p.Password + "\n";
  {
    std::ofstream out(FIniPath, std::ios::binary | std::ios::trunc);
    out << ini;
  }
  ::chmod(FIniPath.c_str(), S_IRUSR | S_IWUSR);

  if (pointGlobalPool) {
    FPointsGlobalPool = true;
    ::unsetenv("DB_HOST");  // the db.ini written here is what the pool must use
    DbConnectionPool().Clear();
    DbConnectionPool().SetIniFile(FIniPath);
  }
}

TestDatabase::~TestDatabase() {
  if (FPointsGlobalPool) DbConnectionPool().Clear();
  // An exception leaving a destructor would end the process, so a failed drop is swallowed, and
  // the folder removal below reports through ec instead of throwing.
  try {
    ScriptConnection server(ServerParams());
    server.Run("DROP DATABASE IF EXISTS `" + FName + "`");
  } catch (const std::exception&) {
    // dropped by the next test process (stale database)
  }
  std::error_code ec;
  if (!FFolder.empty()) std::filesystem::remove_all(FFolder, ec);
}

std::unique_ptr<TDbConnection> TestDatabase::Connect() const { return std::make_unique<TDbConnection>(Params()); }

void TestDatabase::ExecScript(std::string_view sql) const {
  // A fresh connection per script, so session variables set in one script do not carry over to the
  // next.
  ScriptConnection con(Params());
  con.Run(sql);
}

void TestDatabase::LoadFile(const std::string& path) const { ExecScript(ReadFile(path)); }

void TestDatabase::LoadSeed() const { LoadFile(std::string(KELVRA_SOURCE_DIR) + "/db/seed-test.sql"); }

TestDatabase& SharedTestDatabase() {
  // Built on the first call, with concurrent first calls waiting for it; if the constructor
  // throws, the next call tries again.
  static TestDatabase db(true);
  return db;
}

}  // namespace testenv
