// Connection pool, query pool, db.ini and the schema, against the real server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestEnv.h"

namespace {

// A file that cannot be opened gives an empty string, so a check for text that must be there
// fails.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets its own database, directory and pool, so idle counts start at zero. The pool
// connects by what db.ini says, so a test calls WriteIni before its first Pop.
class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    ::unsetenv("DB_HOST");
    db = std::make_unique<testenv::TestDatabase>(false);
    dir = testenv::MakeTempDir("pool");
    ini = dir + "/db.ini";
    pool.SetIniFile(ini);
  }
  void TearDown() override {
    ::unsetenv("DB_HOST");
    // Runs after a skipped SetUp too, when db is still null, so it touches the pool alone.
    pool.Clear();
  }
  // db.ini for this test's database; keys given in `over` replace the working values.
  void WriteIni(std::map<std::string, std::string> over = {}) {
    TDbConnParams p = db->Params();
    std::map<std::string, std::string> keys = {{"Host", p.Host},         {"Port", std::to_string(p.Port)},
                                               {"UID", p.User},          {"Database", p.Database},
                                               {"DataBaseType", "MySQL"}, {"PWDecrypt", "0"},
                                               {"Password", p.Password}};
    for (auto& [k, v] : over) keys[k] = v;
    // The file is written anew on each call, so keys from an earlier call do not linger.
    std::ofstream out(ini, std::ios::trunc);
    out << "[Database]\n";
    for (auto& [k, v] : keys) out << k << "=" << v << "\n";
  }
  // Declared before the pool and so destroyed after it: the pool's connections are gone before the
  // database is.
  std::unique_ptr<testenv::TestDatabase> db;
  std::string dir, ini;
  TConnectionPool pool;
};

TEST_F(PoolTest, PopsOpenNewConnectionsAndTheLastPushedComesBackFirst) {
  WriteIni();
  auto a = pool.Pop();
  // Nothing is idle while a is held, so this has to open a second connection.
  auto b = pool.Pop();
  ASSERT_TRUE(a && b);
  const unsigned long idA = a->ServerThreadId(), idB = b->ServerThreadId();
  EXPECT_NE(idA, idB);
  pool.Push(std::move(a));
  pool.Push(std::move(b));
  EXPECT_EQ(pool.IdleCount(), 2u);
  // b was pushed last and comes out first, then a: the pool works as a stack.
  auto c = pool.Pop();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ServerThreadId(), idB);
  auto d = pool.Pop();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ServerThreadId(), idA);
  pool.Push(nullptr);  // nothing happens
  EXPECT_EQ(pool.IdleCount(), 0u);
}

// An idle connection the server killed: Pop's check finds it out and opens a new one; without
// the check it comes back as it is, its first statement fails, and it is not kept.
TEST_F(PoolTest, ConnectionKilledOnTheServer) {
  WriteIni();
  for (bool checked : {true, false}) {
    auto a = checked ? pool.Pop() : pool.PopUnchecked();
    ASSERT_TRUE(a);
    const unsigned long killed = a->ServerThreadId();
    pool.Push(std::move(a));
    // A separate connection does the killing; the idle one is not told and still looks usable from
    // this side.
    auto admin = db->Connect();
    admin->ExecDirect("KILL " + std::to_string(killed));

    auto b = checked ? pool.Pop() : pool.PopUnchecked();
    ASSERT_TRUE(b);
    if (checked) {
      EXPECT_NE(b->ServerThreadId(), killed);
      TDbQuery q(b.get());
      q.Open("select 1");
      EXPECT_EQ(q.Fields(0).AsInteger(), 1);
    } else {
      // The same server thread id shows that the dead connection was handed out again.
      EXPECT_EQ(b->ServerThreadId(), killed);
      EXPECT_THROW(b->StartTransaction(), EDbError);
      // The failed statement marks the connection as broken, and that mark makes Push drop it
      // instead of keeping it.
      EXPECT_TRUE(b->Broken());
      pool.Push(std::move(b));
    }
    // Zero in both rounds for different reasons: with the check the dead connection was replaced
    // and b is still held here; without it Push refused the broken one.
    EXPECT_EQ(pool.IdleCount(), 0u) << checked;
  }
}

TEST(DbHostList, ParsesTheClientLibraryForm) {
  struct Case {
    const char* Text;
    std::vector<TDbHost> Hosts;
  } cases[] = {
      {"db1", {{"db1", 3306}}},
      {"db1:4400,db2:4410, db3 ", {{"db1", 4400}, {"db2", 4410}, {"db3", 3306}}},
      {"[::1]:4400,::1,[fe80::1]", {{"::1", 4400}, {"::1", 3306}, {"fe80::1", 3306}}},
      {",, db1:0 ,db2:x,db3:70000", {{"db1", 3306}, {"db2", 3306}, {"db3", 3306}}},  // bad ports: the default
      {"", {}},
  };
  // 3306 is the port for entries that name none or a bad one. Blanks are trimmed and empty entries
  // skipped. An IPv6 address needs brackets to carry a port: "::1" alone is taken as an address
  // with the default port.
  for (const Case& c : cases) EXPECT_EQ(ParseDbHostList(c.Text, 3306), c.Hosts) << c.Text;
}

TEST_F(PoolTest, HostListPassesOverAHostThatTakesNoConnection) {
  const TDbConnParams p = db->Params();
  // Nothing listens on the first entry: the pool goes on to the server, and starts there next time.
  const int dead = testenv::PickFreePort();
  // Both entries carry their own port, so the Port key, set to 1 here, must have no effect; the
  // check on p.Port below would show it.
  WriteIni({{"Host", "127.0.0.1:" + std::to_string(dead) + "," + p.Host + ":" + std::to_string(p.Port)},
            {"Port", "1"},
            {"ConnectTimeout", "2"},
            {"ReadTimeout", "7"},
            {"RetryAttempts", "4"},
            {"RetryPauseMs", "3"},
            {"RetryConflictPauseMs", "2"},
            {"SyncWait", "1"}});
  auto con = pool.Pop();
  ASSERT_TRUE(con);
  EXPECT_EQ(con->Params().Port, p.Port);
  EXPECT_EQ(con->Params().ConnectTimeoutSeconds, 2);
  EXPECT_EQ(con->Params().ReadTimeoutSeconds, 7);
  EXPECT_EQ(pool.RetrySettings().Attempts, 4);
  EXPECT_EQ(pool.RetrySettings().PauseMs, 3);
  EXPECT_EQ(pool.RetrySettings().ConflictPauseMs, 2);
  // The setting is put in front of the one statement, so it does not stay on the pooled connection
  // for whoever gets it next.
  EXPECT_EQ(pool.CausalRead("select 1"), "SET STATEMENT wsrep_sync_wait=1 FOR select 1");
  // The causal read runs on a server without a cluster, too.
  TDbQuery q(con.get());
  q.Open(pool.CausalRead("select 1"));
  EXPECT_EQ(q.Fields(0).AsInteger(), 1);
  q.Close();
  // con is still held, so this opens another connection and has to find the working host again.
  auto second = pool.Pop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Params().Port, p.Port);
  EXPECT_TRUE(TConnectionPool::NodeReady(*second)) << "a server without a cluster serves";

  // Now the dead port is the sole host. With the pool cleared and both connections closed, Pop
  // must connect by the new file, and gives null instead of throwing.
  WriteIni({{"Host", "127.0.0.1:" + std::to_string(dead)}, {"ConnectTimeout", "1"}});
  pool.Clear();
  con.reset();
  second.reset();
  EXPECT_FALSE(pool.Pop());
}

TEST_F(PoolTest, HealthCheckRecreatesDbcon) {
  WriteIni();
  auto a = pool.Pop();
  ASSERT_TRUE(a);
  const unsigned long id = a->ServerThreadId();
  pool.Push(std::move(a));
  auto admin = db->Connect();
  admin->ExecDirect("drop table dbcon");
  // Makes sure the table is really gone; otherwise the last check would pass without any repair.
  ASSERT_TRUE(admin->GetTableNames("dbcon").empty());

  // Pop's check on the idle connection is what puts the table back.
  auto b = pool.Pop();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ServerThreadId(), id);  // the connection was fine: kept
  EXPECT_EQ(admin->GetTableNames("dbcon"), std::vector<std::string>{"dbcon"});
}

TEST_F(PoolTest, DbHostWinsOverHost) {
  // Names under .invalid are reserved and do not resolve, so the file's host alone cannot work.
  WriteIni({{"Host", "no-such-host.invalid"}});
  EXPECT_EQ(pool.Pop(), nullptr);
  ::setenv("DB_HOST", db->Params().Host.c_str(), 1);
  // The file has not changed since the failed Pop; the environment variable replaces its host on
  // the next read.
  EXPECT_EQ(pool.GetConnectionRecord().HostName, db->Params().Host);
  auto con = pool.Pop();
  ASSERT_TRUE(con);
  TDbQuery q(con.get());
  // The database name still comes from the file: DB_HOST replaces the host and nothing else.
  q.Open("select database()");
  EXPECT_EQ(q.Fields(0).AsString(), db->Name());
}

TEST_F(PoolTest, MissingDbIniIsCreatedPrivateWithSevenKeys) {
  struct Case {
    const char* dbHost;
    const char* wantHost;
  };
  for (const Case& c : {Case{nullptr, "127.0.0.1"}, Case{"db.example.test", "db.example.test"}}) {
    // The directory does not exist yet either, so it has to be made along with the file.
    std::string path = dir + "/fresh-" + (c.dbHost ? "env" : "plain") + "/db.ini";
    pool.SetIniFile(path);
    if (c.dbHost)
      ::setenv("DB_HOST", c.dbHost, 1);
    else
      ::unsetenv("DB_HOST");
    // Reading the record is what creates the missing file, with DB_HOST as its host when that is
    // set.
    TConnInfoRecord rec = pool.GetConnectionRecord();
    EXPECT_EQ(rec.HostName, c.wantHost);
    EXPECT_EQ(rec.Port, 3306);
    EXPECT_EQ(rec.UserName, "root");
    EXPECT_EQ(rec.DBName, "zuk");
    // The record holds the type in capitals, while the file keeps it as "MySQL".
    EXPECT_EQ(rec.MyDataBase, "MYSQL");
    EXPECT_EQ(rec.Password, "wuf$^*");

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. Just the owner may read or write, since the password
    // stands in the file as plain text.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadAll(path), std::string("[Database]\nHost=") + c.wantHost +
                                 "\nPort=3306\nUID=root\nDatabase=zuk\nDataBaseType=MySQL\nPWDecrypt=0\n"
                                 "Password=wuf$^*\n");
    // Read again without DB_HOST: the file keeps the host it was created with.
    ::unsetenv("DB_HOST");
    EXPECT_EQ(pool.GetConnectionRecord().HostName, c.wantHost);
  }
}

TEST_F(PoolTest, PasswordModes) {
  const std::string keys = dir + "/keys.ini";
  // Holds for the whole process, so the test sets it back to "" at its end; later tests would
  // otherwise look for keys in this directory.
  SetKeysFile(keys);
  const std::string realPassword = db->Params().Password;
  // The pool has to arrive at the same key from the same keys.ini; with another name, length or
  // character set the password would not decipher.
  const std::string key = SysKey(kDbPasswordKeyName, kDbPasswordKeyLength, TKeyChars::Hex);

  // "PWDecrypt" 1: the stored text is deciphered with the key from keys.ini.
  WriteIni({{"PWDecrypt", "1"}, {"Password", AesEncrytString(realPassword, key)}});
  EXPECT_EQ(pool.GetConnectionRecord().Password, realPassword);
  EXPECT_TRUE(pool.Pop());

  // Any other value: no password at all (a user without one).
  const std::string user = "kt_nopw_" + std::to_string(::getpid());
  auto admin = db->Connect();
  admin->ExecDirect("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
  // Created without a password, so the server accepts this user just when none is sent.
  admin->ExecDirect("CREATE USER '" + user + "'@'127.0.0.1'");
  admin->ExecDirect("GRANT ALL ON `" + db->Name() + "`.* TO '" + user + "'@'127.0.0.1'");
  // An idle connection of the former user would otherwise be handed out and hide how the new one
  // logs in.
  pool.Clear();
  WriteIni({{"UID", user}, {"PWDecrypt", "2"}, {"Password", "not-used"}});
  EXPECT_EQ(pool.GetConnectionRecord().Password, "");
  auto con = pool.Pop();
  EXPECT_TRUE(con);
  con.reset();
  // The same user with "PWDecrypt" 0 sends the (wrong) password and is refused.
  WriteIni({{"UID", user}, {"PWDecrypt", "0"}, {"Password", "not-used"}});
  EXPECT_EQ(pool.Pop(), nullptr);
  // Users belong to the server and not to the test's database, so this one would outlive it.
  admin->ExecDirect("DROP USER '" + user + "'@'127.0.0.1'");
  SetKeysFile("");
}

TEST_F(PoolTest, NoLogLineCarriesThePassword) {
  SysLog().SetBaseDir(dir + "/log");
  const std::string keys = dir + "/keys.ini";
  SetKeysFile(keys);
  const std::string realPassword = db->Params().Password;
  const std::string wrong = "Wr0ng-Secret-Pw";
  const std::string enciphered =
      AesEncrytString(realPassword, SysKey(kDbPasswordKeyName, kDbPasswordKeyLength, TKeyChars::Hex));

  // From here three logins are made: the right password, a wrong one for the error line, and an
  // enciphered one. None of the connections is pushed back, so each Pop has to connect anew and
  // writes its lines.
  testing::internal::CaptureStdout();
  WriteIni();
  EXPECT_TRUE(pool.Pop());
  WriteIni({{"Password", wrong}});
  EXPECT_EQ(pool.Pop(), nullptr);
  WriteIni({{"PWDecrypt", "1"}, {"Password", enciphered}});
  EXPECT_TRUE(pool.Pop());
  // Has to come before the capture ends, or lines still waiting would be missing from both texts.
  SysLog().Flush();  // the console echo too
  const std::string console = testing::internal::GetCapturedStdout();
  const std::string file = ReadAll(SysLog().TodayFileName());
  SetKeysFile("");

  for (const std::string& text : {console, file}) {
    // These three lines show that the connections were logged at all; without them the checks for
    // absent passwords would also pass on an empty log.
    EXPECT_NE(text.find("Con Connection Params:"), std::string::npos);
    EXPECT_NE(text.find("con.ConnectionString:"), std::string::npos);
    EXPECT_NE(text.find("MySqlConPool.GetConnection false erro :"), std::string::npos);
    EXPECT_EQ(text.find(realPassword), std::string::npos);
    EXPECT_EQ(text.find(wrong), std::string::npos);
    EXPECT_EQ(text.find(enciphered), std::string::npos);
  }
}

TEST_F(PoolTest, ConnectionGivenBackInATransactionIsRolledBack) {
  WriteIni();
  TQryPool queries(pool);
  unsigned long id = 0;
  {
    // The block ends with the transaction still open, and the query's destructor gives the
    // connection back.
    TPooledQuery q = queries.Pop();
    ASSERT_TRUE(q->Connection());
    id = q->Connection()->ServerThreadId();
    q->StartTransaction();
    q->SetSQL("insert into company (companyid, caption) values (:id, :name)");
    q->ParamByName("id").SetInteger(77);
    q->ParamByName("name").SetString("never committed");
    q->ExecSQL();
    // given back here, mid-transaction
  }
  TPooledQuery q = queries.Pop();
  ASSERT_TRUE(q->Connection());
  // Being the same connection, it would still see its own uncommitted row, so the count of 0 below
  // shows a rollback and not merely a new session.
  EXPECT_EQ(q->Connection()->ServerThreadId(), id);
  EXPECT_FALSE(q->InTransaction());
  q->Open("select count(*) from company");
  EXPECT_EQ(q->Fields(0).AsInteger(), 0);
  // Given back by hand, because the idle count is read before q goes out of scope.
  queries.Push(std::move(q));
  EXPECT_EQ(pool.IdleCount(), 1u);
}

// Needs no database server: nothing listens where db.ini points.
TEST(PoolWithoutServer, UnreachableServerGivesAQueryWithoutConnection) {
  ::unsetenv("DB_HOST");
  std::string ini = testenv::MakeTempDir("pool-unreachable") + "/db.ini";
  std::ofstream(ini, std::ios::trunc) << "[Database]\nHost=127.0.0.1\nPort=" << testenv::PickFreePort()
                                      << "\nUID=nobody\nDatabase=none\nDataBaseType=MySQL\nPWDecrypt=0\n"
                                         "Password=x\n";
  TConnectionPool pool;
  pool.SetIniFile(ini);
  TQryPool queries(pool);
  TPooledQuery q = queries.Pop();
  ASSERT_TRUE(q);
  // Callers get a query in any case. The missing connection shows as a null Connection(), or as an
  // EDbError once the statement is opened.
  EXPECT_EQ(q->Connection(), nullptr);
  q->SetSQL("select 1");
  EXPECT_THROW(q->Open(), EDbError);
  EXPECT_FALSE(pool.Test());
}

TEST(DbSchema, EveryTableExistsAndTheSeedLoads) {
  KELVRA_REQUIRE_DB();
  testenv::TestDatabase db(false);
  db.LoadSeed();
  auto con = db.Connect();
  std::vector<std::string> names = con->GetTableNames();
  // Names are compared with their case, so MsgMonitor and AddCode must be reported exactly as
  // written here.
  std::set<std::string> have(names.begin(), names.end());
  for (const char* table :
       {"offlinemessage_content", "offlinemessage_relation", "global_value", "employee", "deptemp", "emp_face_del",
        "dept", "company", "manager_user", "view_info", "view_node", "view_ref", "view_user", "role", "rights",
        "role_right", "role_limit", "emp_role", "integrate", "msn", "MsgMonitor", "AddCode", "emp_analyse", "dbcon",
        "updatetag"})
    EXPECT_TRUE(have.count(table)) << table;

  TDbQuery q(con.get());
  q.SetSQL(
      "select e.username, e.password, d.caption from employee e join deptemp m on m.userid = e.userid "
      "join dept d on d.deptid = m.deptid and d.companyid = m.companyid where e.userid = :id");
  q.ParamByName("id").SetInt64(testenv::seed::kAliceId);
  q.Open();
  // One row means that both joins matched and that the user has a single department in the seed.
  ASSERT_EQ(q.RecordCount(), 1u);
  EXPECT_EQ(q.Fields(0).AsString(), "alice");
  // The column holds the MD5 text of the password. Checking against the function and the constant
  // keeps the two from drifting apart.
  EXPECT_EQ(q.Fields(1).AsString(), StringMd5("alice-pw"));
  EXPECT_EQ(q.Fields(1).AsString(), testenv::seed::kAlicePasswordStored);
  EXPECT_EQ(q.Fields(2).AsString(), "Development");
  q.Open("select keyvalue from global_value where typeid = 1");
  EXPECT_EQ(q.Fields(0).AsInteger(), 10004);
}

}  // namespace
