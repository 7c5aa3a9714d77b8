// A primary-key select through the pools and the query layer against the same statement through
// the raw MariaDB C API, on the same server in one run. Needs the private server
// (eval "$(bash scripts/db.sh start)"); without KELVRA_DB_HOST it reports a skip and exits 0.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "runtime/db/DbQuery.h"
#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/base/SysLog.h"
#include "tests/support/DbServerEnv.h"

namespace {

constexpr int kRows = 1000;
// Named parameter for the query layer; the raw statement below differs only in its "?". Keep both
// alike, or the benchmarks no longer compare the same work.
constexpr const char* kSelect = "select id, name, score from bench_pk where id = :id";
constexpr const char* kRawSelect = "select id, name, score from bench_pk where id = ?";

// Set by SetUpDatabase; TRawSelect connects to this database and TearDownDatabase drops it.
std::string gDatabase;
std::string gFolder;

void SetUpDatabase() {
  // The process id keeps runs at the same time apart. Ids are used again, so a database left
  // behind under the same name is dropped first.
  gDatabase = "kb_" + std::to_string(::getpid());
  TDbConnection admin(testenv::DbServerParams());
  admin.ExecDirect("DROP DATABASE IF EXISTS `" + gDatabase + "`");
  admin.ExecDirect("CREATE DATABASE `" + gDatabase + "` CHARACTER SET utf8mb4");
  admin.ExecDirect("USE `" + gDatabase + "`");
  admin.ExecDirect("CREATE TABLE dbcon (id int NOT NULL DEFAULT 0, PRIMARY KEY (id)) ENGINE=InnoDB");
  admin.ExecDirect(
      "CREATE TABLE bench_pk (id int NOT NULL PRIMARY KEY, name varchar(64), score int) "
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
  std::string insert = "INSERT INTO bench_pk VALUES ";
  // One insert for all the rows: (1,'name-1',7),(2,'name-2',14) and so on up to 1000.
  for (int i = 1; i <= kRows; ++i)
    insert += (i > 1 ? ",(" : "(") + std::to_string(i) + ",'name-" + std::to_string(i) + "'," +
              std::to_string(i * 7) + ")";
  admin.ExecDirect(insert);

  char folder[] = "/tmp/kelvra-bench-XXXXXX";
  gFolder = ::mkdtemp(folder) ? folder : "/tmp";
  TDbConnParams p = testenv::DbServerParams();
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the pool is pointed at it.
  std::ofstream(gFolder + "/db.ini") << "[Database]\nHost=" << p.Host << "\nPort=" << p.Port << "\nUID=" << p.User
                                     << "\nDatabase=" << gDatabase << "\nDataBaseType=MySQL\nPWDecrypt="
                                     << (p.Password.empty() ? 2 : 0) << "\nPassword=" << p.Password << "\n";
  // The file holds the password, so only its owner keeps access.
  std::filesystem::permissions(gFolder + "/db.ini", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
  ::unsetenv("DB_HOST");
  DbConnectionPool().SetIniFile(gFolder + "/db.ini");
  SysLog().SetBaseDir(gFolder);
  SysLog().SetConsoleEcho(false);
}

void TearDownDatabase() {
  // Closes the pooled connections before their database is dropped.
  DbConnectionPool().Clear();
  try {
    TDbConnection admin(testenv::DbServerParams());
    admin.ExecDirect("DROP DATABASE IF EXISTS `" + gDatabase + "`");
  } catch (const std::exception&) {
  }
  // With an error code, a failing removal is ignored instead of throwing out of the clean-up.
  std::error_code ec;
  std::filesystem::remove_all(gFolder, ec);
}

// The raw C API: one prepared statement, bound parameter and result, fetched row by row.
class TRawSelect {
 public:
  TRawSelect() {
    TDbConnParams p = testenv::DbServerParams();
    FMysql = mysql_init(nullptr);
    // For the host "localhost" the client library would otherwise pick the Unix socket, and the
    // comparison would partly measure the transport.
    unsigned int tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(FMysql, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_options(FMysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(FMysql, p.Host.c_str(), p.User.c_str(), p.Password.c_str(), gDatabase.c_str(),
                            static_cast<unsigned>(p.Port), nullptr, 0))
      throw std::runtime_error(mysql_error(FMysql));
    FStmt = mysql_stmt_init(FMysql);
    if (mysql_stmt_prepare(FStmt, kRawSelect, std::strlen(kRawSelect)))
      throw std::runtime_error(mysql_stmt_error(FStmt));
    // The bindings hold addresses of members, so Run only has to store a new key in FKey. The int
    // columns are fetched into 64-bit fields; the client library converts them.
    FParam.buffer_type = MYSQL_TYPE_LONGLONG;
    FParam.buffer = &FKey;
    FResult[0].buffer_type = MYSQL_TYPE_LONGLONG;
    FResult[0].buffer = &FId;
    FResult[1].buffer_type = MYSQL_TYPE_STRING;
    FResult[1].buffer = FName;
    FResult[1].buffer_length = sizeof FName;
    FResult[1].length = &FNameLength;
    FResult[1].is_null = &FNameNull;
    FResult[2].buffer_type = MYSQL_TYPE_LONGLONG;
    FResult[2].buffer = &FScore;
  }
  // The statement is closed first, as it belongs to the connection.
  ~TRawSelect() {
    if (FStmt) mysql_stmt_close(FStmt);
    mysql_close(FMysql);
  }
  int64_t Run(int64_t key) {
    FKey = key;
    mysql_stmt_bind_param(FStmt, &FParam);
    if (mysql_stmt_execute(FStmt)) throw std::runtime_error(mysql_stmt_error(FStmt));
    mysql_stmt_bind_result(FStmt, FResult);
    int64_t sum = 0;
    // Fetches until there is no further row, which also leaves the connection free for the next
    // execute. Key 3 gives 3 + 21 + 6 = 30: id, score and the length of "name-3".
    while (mysql_stmt_fetch(FStmt) == 0) {
      std::string text(FName, FNameLength);
      sum += FId + FScore + static_cast<int64_t>(text.size());
    }
    return sum;
  }

 private:
  MYSQL* FMysql = nullptr;
  MYSQL_STMT* FStmt = nullptr;
  int64_t FKey = 0, FId = 0, FScore = 0;
  char FName[128];
  unsigned long FNameLength = 0;
  my_bool FNameNull = 0;
  MYSQL_BIND FParam{};
  MYSQL_BIND FResult[3]{};
};

// Forms the same sum as TRawSelect::Run, so both sides read all three columns: key 3 gives 30 here
// too.
int64_t ReadRow(TDbQuery& q, int64_t key) {
  q.SetSQL(kSelect);
  q.ParamByName("id").SetInt64(key);
  q.Open();
  int64_t sum = 0;
  for (; !q.Eof(); q.Next())
    sum += q.FieldByName("id").AsInt64() + q.FieldByName("score").AsInt64() +
           static_cast<int64_t>(q.FieldByName("name").AsString().size());
  return sum;
}

// What callers do: take a query from the pool (health check included), run, read, give back.
int64_t PoolRound(int64_t key) {
  // The query is held until the sum is formed and given back on return, so taking and returning
  // are both part of the measured time.
  TPooledQuery q = DbQryPool().Pop();
  return ReadRow(*q, key);
}

void BM_RawCApi(benchmark::State& state) {
  // Connecting and preparing happen before the loop and are not measured.
  TRawSelect raw;
  int64_t checksum = 0, n = 0;
  // The keys go round from 1 to 1000: n = 0 reads key 1, n = 999 key 1000, n = 1000 key 1 again.
  // Every key has a row.
  for (auto _ : state) checksum += raw.Run(n++ % kRows + 1);
  // Uses the sum, so the compiler can't drop the reads as having no effect.
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations());
}

void BM_PoolAndQueryLayer(benchmark::State& state) {
  int64_t checksum = 0, n = 0;
  for (auto _ : state) checksum += PoolRound(n++ % kRows + 1);
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations());
}

// The query layer alone, on one pooled connection held for the whole run.
void BM_QueryLayer(benchmark::State& state) {
  TPooledQuery q = DbQryPool().Pop();
  int64_t checksum = 0, n = 0;
  for (auto _ : state) checksum += ReadRow(*q, n++ % kRows + 1);
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations());
}

// Real time, because most of a round is spent waiting for the server, which CPU time of this
// process would not show.
BENCHMARK(BM_RawCApi)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PoolAndQueryLayer)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_QueryLayer)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (!testenv::DbServerConfigured()) {
    std::printf("bench_dbquery: skipped, no database (eval \"$(bash scripts/db.sh start)\")\n");
    return 0;
  }
  // Takes the library's own flags out of argv, so it comes before the benchmarks are run.
  benchmark::Initialize(&argc, argv);
  try {
    SetUpDatabase();
  } catch (const std::exception& e) {
    std::printf("bench_dbquery: skipped, database set-up failed: %s\n", e.what());
    return 0;
  }
  try {
    // An exception from a benchmark is caught here, so the database and the folder are still
    // removed below.
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::printf("bench_dbquery: failed: %s\n", e.what());
  }
  benchmark::Shutdown();
  TearDownDatabase();
  return 0;
}
