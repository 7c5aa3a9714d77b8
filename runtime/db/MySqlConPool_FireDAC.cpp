// Database connection pool and query pool shared by both deliverables.
#include "runtime/db/MySqlConPool_FireDAC.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"

namespace {

constexpr const char* kDbSection = "Database";
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int32_t kDefaultPort = 3306;
constexpr const char* kDefaultUser = "root";
constexpr const char* kDefaultDatabase = "zuk";
constexpr const char* kDefaultDbType = "MySQL";
constexpr int32_t kDefaultPWDecrypt = 0;
constexpr const char* kDefaultPassword = "wuf$^*";
// The condition holds for no row, so nothing is deleted, yet the statement fails when the server
// is gone or the table is missing. TestConnection then tells these cases apart.
constexpr const char* kHealthCheckSql = "delete from dbcon where 1<>1";
// A server without a cluster has no such variable (MySQL: the statement fails) or has it off.
constexpr const char* kNodeReadySql =
    "select @@global.wsrep_on = 0 or (select variable_value from information_schema.global_status"
    " where variable_name = 'WSREP_READY') = 'ON'";
constexpr int32_t kMaxTimeoutSeconds = 3600;
constexpr int32_t kMaxRetryAttempts = 100;
constexpr int32_t kMaxRetryPauseMs = 60000;
constexpr const char* kCreateDbconSql = "CREATE TABLE dbcon(  id int(11) NOT NULL DEFAULT 0,  PRIMARY KEY (id)) ";

std::string UpperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The "Database" section of db.ini: key -> value, keys matched without regard to case.
// Read only: unlike config.ini, db.ini is never rewritten behind the operator's back.
struct TIniSection {
  // Kept in file order, duplicates included. Find returns the first match, so the first of two
  // equal keys wins.
  std::vector<std::pair<std::string, std::string>> Values;

  const std::string* Find(std::string_view key) const {
    for (const auto& kv : Values)
      if (SameText(kv.first, key)) return &kv.second;
    return nullptr;
  }
  std::string Text(std::string_view key, std::string_view def) const {
    const std::string* v = Find(key);
    return v ? *v : std::string(def);
  }
  // Text that TextToInt64 cannot read counts as a missing key: "Port=abc" gives def, here 3306.
  // Ranges are not checked here; GetConnectionRecord clamps the time-outs and retry settings
  // itself.
  int32_t Integer(std::string_view key, int32_t def) const {
    const std::string* v = Find(key);
    if (!v) return def;
    std::optional<int64_t> n = TextToInt64(*v);
    return n ? static_cast<int32_t>(*n) : def;
  }
};

// Collects the key=value lines under every header that names the section, so a section written in
// two parts is read as one. Lines before the first header are skipped. A comment sign counts at
// the start of a line alone: "Password=a;b" keeps its whole value, as does "Password=a=b", which
// is split at the first "=".
TIniSection ReadSection(const std::string& text, std::string_view section) {
  TIniSection result;
  bool inSection = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = TrimText(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      inSection = close != std::string::npos && SameText(TrimText(line.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    result.Values.emplace_back(TrimText(line.substr(0, eq)), TrimText(line.substr(eq + 1)));
  }
  return result;
}

// Creates db.ini with every key when it does not exist yet: written to a private temporary file
// and linked into place, so a concurrent creator never leaves a half-written or wider-readable file.
void CreateDbIni(const std::string& path, const std::string& host) {
  std::string text = std::string("[") + kDbSection + "]\n" + "Host=" + host + "\n" +
                     "Port=" + std::to_string(kDefaultPort) + "\n" + "UID=" + kDefaultUser + "\n" +
                     "Database=" + kDefaultDatabase + "\n" + "DataBaseType=" + kDefaultDbType + "\n" +
                     "PWDecrypt=" + std::to_string(kDefaultPWDecrypt) + "\n" + "Password=" + kDefaultPassword +
                     "\n";
  std::string dir = ExtractFilePath(path);
  if (!dir.empty()) ForceDirectories(dir);
  // The temporary file sits in the same directory because link works within one file system only.
  // mkstemp replaces the X's in tmp itself, so tmp names the real file afterwards.
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  // The text is forced to disk before the file gets its final name, so path does not name a file
  // whose contents are still to be written. A short write counts as a failure.
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // link, unlike rename, refuses an existing target. EEXIST therefore means another process was
  // first; its file stays, the caller reads that one, and this counts as success.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  if (!ok) throw std::runtime_error("cannot create " + path);
}

}  // namespace

// The order of the entries is kept, as it is the order of the connection attempts. With
// DefaultPort 3306, "db1:3307, ,[::1]:3308,fe80::1" gives db1 on 3307, ::1 on 3308 and fe80::1 on
// 3306.
std::vector<TDbHost> ParseDbHostList(std::string_view Text, int32_t DefaultPort) {
  std::vector<TDbHost> hosts;
  std::size_t pos = 0;
  while (pos <= Text.size()) {
    std::size_t end = Text.find(',', pos);
    if (end == std::string_view::npos) end = Text.size();
    std::string entry = TrimText(Text.substr(pos, end - pos));
    pos = end + 1;
    if (entry.empty()) continue;
    TDbHost h;
    h.Port = DefaultPort;
    std::size_t colon = std::string::npos;
    if (entry.front() == '[') {
      // "[v6 address]" or "[v6 address]:port"
      std::size_t close = entry.find(']');
      // For "[::1]:3307" close is 4, so the host is the 3 characters from index 1 and colon
      // becomes 5. Without a closing bracket the rest of the entry is the host and the default
      // port stays.
      h.Host = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') colon = close + 1;
    } else {
      colon = entry.find(':');
      // A bare v6 address has several colons and no port.
      if (colon != std::string::npos && entry.find(':', colon + 1) != std::string::npos) colon = std::string::npos;
      h.Host = entry.substr(0, colon);
    }
    if (colon != std::string::npos) {
      std::optional<int64_t> port = TextToInt64(TrimText(entry.substr(colon + 1)));
      // A port that is no number or lies outside 1..65535 is ignored; the host is kept with
      // DefaultPort.
      if (port && *port > 0 && *port < 65536) h.Port = static_cast<int32_t>(*port);
    }
    h.Host = TrimText(h.Host);
    if (!h.Host.empty()) hosts.push_back(std::move(h));
  }
  return hosts;
}

// ---------------------------------------------------------------------------------------------
// TConnectionPool

TConnectionPool::TConnectionPool() : FDbType("MYSQL") {}

TConnectionPool::~TConnectionPool() { Clear(); }

std::string TConnectionPool::IniFile() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FIniFile.empty() ? ExeDir() + "db.ini" : FIniFile;
}

void TConnectionPool::SetIniFile(std::string path) {
  std::lock_guard<std::mutex> lock(FLock);
  FIniFile = std::move(path);
}

std::size_t TConnectionPool::IdleCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FConList.size();
}

void TConnectionPool::Clear() {
  std::deque<std::unique_ptr<TDbConnection>> idle;
  {
    std::lock_guard<std::mutex> lock(FLock);
    idle.swap(FConList);
  }
  // Closing talks to the server: done outside the lock.
}

// Runs for each new connection, so a change in db.ini reaches the connections opened after it
// without a restart. Throws when the file cannot be created or read; GetConnection turns that into
// a log line and a null result.
TConnInfoRecord TConnectionPool::GetConnectionRecord() {
  const std::string path = IniFile();
  const char* env = std::getenv("DB_HOST");
  const std::string envHost = env ? env : "";

  // An empty DB_HOST counts as unset. Otherwise its value is also written into a newly created
  // file, where it remains the host after the variable is gone.
  if (::access(path.c_str(), F_OK) != 0) CreateDbIni(path, envHost.empty() ? kDefaultHost : envHost);
  std::optional<std::string> text = ReadFileBytes(path);
  if (!text) throw std::runtime_error("cannot read " + path);
  TIniSection ini = ReadSection(*text, kDbSection);

  TConnInfoRecord rec;
  rec.HostName = envHost.empty() ? ini.Text("Host", kDefaultHost) : envHost;
  rec.Port = ini.Integer("Port", kDefaultPort);
  rec.Hosts = ParseDbHostList(rec.HostName, rec.Port);
  // A list such as "," holds no usable entry. This keeps Hosts from being empty, so GetConnection
  // has a host to try.
  if (rec.Hosts.empty()) rec.Hosts.push_back({kDefaultHost, rec.Port});
  rec.ConnectTimeout = std::clamp(ini.Integer("ConnectTimeout", kDbConnectTimeoutSeconds), 1, kMaxTimeoutSeconds);
  rec.ReadTimeout = std::clamp(ini.Integer("ReadTimeout", kDbReadTimeoutSeconds), 1, kMaxTimeoutSeconds);
  rec.SyncWait = std::clamp(ini.Integer("SyncWait", 0), 0, 15);  // wsrep_sync_wait is a mask of 4 bits
  rec.RetryAttempts = std::clamp(ini.Integer("RetryAttempts", kDbRetryAttempts), 1, kMaxRetryAttempts);
  rec.RetryPauseMs = std::clamp(ini.Integer("RetryPauseMs", kDbRetryPauseMs), 0, kMaxRetryPauseMs);
  rec.RetryConflictPauseMs =
      std::clamp(ini.Integer("RetryConflictPauseMs", kDbRetryConflictPauseMs), 0, kMaxRetryPauseMs);
  // Stored for RetrySettings and SyncWait, which read them without the lock. Relaxed order is
  // enough because each is a number on its own that guards no other data.
  FSyncWait.store(rec.SyncWait, std::memory_order_relaxed);
  FRetryAttempts.store(rec.RetryAttempts, std::memory_order_relaxed);
  FRetryPauseMs.store(rec.RetryPauseMs, std::memory_order_relaxed);
  FRetryConflictPauseMs.store(rec.RetryConflictPauseMs, std::memory_order_relaxed);
  rec.UserName = ini.Text("UID", kDefaultUser);
  rec.DBName = ini.Text("Database", kDefaultDatabase);
  rec.MyDataBase = UpperCase(ini.Text("DataBaseType", kDefaultDbType));
  int32_t decrypt = ini.Integer("PWDecrypt", kDefaultPWDecrypt);
  std::string password = ini.Text("Password", kDefaultPassword);
  if (decrypt == 0)
    rec.Password = password;
  else if (decrypt == 1)
    rec.Password = AesDecryptString(password, SysKey(kDbPasswordKeyName, kDbPasswordKeyLength, TKeyChars::Hex));
  // any other value: no password
  return rec;
}

// Makes one attempt on one host and answers null for a failure instead of throwing, so that
// GetConnection can go on to the next host.
std::unique_ptr<TDbConnection> TConnectionPool::Connect(const TConnInfoRecord& rec, const TDbHost& host) {
  try {
    TDbConnParams params;
    params.Host = host.Host;
    params.Port = host.Port;
    params.User = rec.UserName;
    params.Database = rec.DBName;
    params.Password = rec.Password;
    params.ConnectTimeoutSeconds = rec.ConnectTimeout;
    params.ReadTimeoutSeconds = rec.ReadTimeout;
    params.WriteTimeoutSeconds = rec.ReadTimeout;
    SysLog().LogByTime("Con Connection Params:DriverID=" + rec.MyDataBase + " User_Name=" + rec.UserName +
                       " Server=" + host.Host + " Database=" + rec.DBName + " Port=" + std::to_string(host.Port));
    SysLog().LogByTime("con.ConnectionString:DriverID=" + rec.MyDataBase + ";User_Name=" + rec.UserName +
                       ";Server=" + host.Host + ";Database=" + rec.DBName + ";Port=" + std::to_string(host.Port) +
                       ";CharacterSet=utf8mb4");
    // MariaDB speaks the MySQL protocol; nothing else is spoken here.
    if (rec.MyDataBase != "MYSQL" && rec.MyDataBase != "MARIADB")
      throw std::runtime_error("unsupported DataBaseType " + rec.MyDataBase);
    auto con = std::make_unique<TDbConnection>(params);
    // A new connection passes the same checks as a reused one, and a cluster node must be ready.
    if (!NodeReady(*con)) {
      SysLog().LogByTime("MySqlConPool.GetConnection: node " + host.Host + ":" + std::to_string(host.Port) +
                         " is not ready (wsrep_ready OFF), next host");
      return nullptr;
    }
    // Comes after NodeReady because TestConnection may go on to create dbcon, work that a node
    // which is not ready should not be given.
    if (!TestConnection(*con)) return nullptr;
    return con;
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("MySqlConPool.GetConnection false erro :") + e.what());
  } catch (...) {
    SysLog().LogByTime("MySqlConPool.GetConnection false erro :unknown error");
  }
  return nullptr;
}

std::unique_ptr<TDbConnection> TConnectionPool::GetConnection() {
  TConnInfoRecord rec;
  try {
    rec = GetConnectionRecord();
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("MySqlConPool.GetConnection false erro :") + e.what());
    return nullptr;
  }
  std::size_t first = 0;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // FLastGoodHost is read and written under FLock as well. When that host has left the list,
    // first stays 0 and the list is tried as written.
    for (std::size_t i = 0; i < rec.Hosts.size(); ++i)
      if (rec.Hosts[i] == FLastGoodHost) first = i;
  }
  // With hosts A, B, C where B served last, first is 1 and the order is B, C, A: the index wraps,
  // so each entry gets one try.
  for (std::size_t k = 0; k < rec.Hosts.size(); ++k) {
    const TDbHost& host = rec.Hosts[(first + k) % rec.Hosts.size()];
    if (auto con = Connect(rec, host)) {
      std::lock_guard<std::mutex> lock(FLock);
      FLastGoodHost = host;
      return con;
    }
  }
  return nullptr;
}

bool TConnectionPool::NodeReady(TDbConnection& connection) {
  try {
    TDbQuery check(&connection);
    check.Open(kNodeReadySql);
    return check.Eof() || check.Fields(0).IsNull() || check.Fields(0).AsInt64() != 0;
  } catch (const EDbError& e) {
    // A server that knows no cluster variables (MySQL) is not a cluster node.
    return !e.NodeUnusable();
  }
}

TDbRetrySettings TConnectionPool::RetrySettings() const {
  TDbRetrySettings s;
  s.Attempts = FRetryAttempts.load(std::memory_order_relaxed);
  s.PauseMs = FRetryPauseMs.load(std::memory_order_relaxed);
  s.ConflictPauseMs = FRetryConflictPauseMs.load(std::memory_order_relaxed);
  // A configured pause above the default ceiling raises the ceiling: RetryPauseMs 5000 gives 5000,
  // while the defaults 50 and 5 give 2000.
  s.PauseMaxMs = std::max({s.PauseMs, s.ConflictPauseMs, kDbRetryPauseMaxMs});
  return s;
}

// With SyncWait 1, "select 1" becomes "SET STATEMENT wsrep_sync_wait=1 FOR select 1". This is
// MariaDB syntax and sets the value for that one statement, leaving the session's own value alone.
// For a server that does not know it the setting has to stay 0.
std::string TConnectionPool::CausalRead(std::string_view Sql) const {
  const int32_t wait = SyncWait();
  if (wait <= 0) return std::string(Sql);
  return "SET STATEMENT wsrep_sync_wait=" + std::to_string(wait) + " FOR " + std::string(Sql);
}

bool TConnectionPool::TestConnection(TDbConnection& connection) {
  try {
    // Through the statement cache: after the first time only an execute travels.
    TDbQuery check(&connection);
    check.ExecSQL(kHealthCheckSql);
    return true;
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string(" TestConnection Error:") + e.what());
  }
  // No use asking a dead connection, or a node that serves nothing, to create the table.
  if (connection.Broken()) return false;
  try {
    // Reached when the server still answers but the check failed, as on a new database without
    // dbcon. Creating the table stands in for the check: success shows that the connection works.
    connection.ExecDirect(kCreateDbconSql);
    return true;
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string(" TestConnection Error:") + e.what());
  }
  return false;
}

// Does not look at the idle list, and the connection it opens is closed on return instead of being
// kept for reuse.
bool TConnectionPool::Test() {
  std::unique_ptr<TDbConnection> con = GetConnection();
  return con && TestConnection(*con);
}

std::unique_ptr<TDbConnection> TConnectionPool::Pop() {
  // Each round takes one idle connection. One that fails the check is closed as con goes out of
  // scope, so after a server restart the stale ones are cleared out one by one. Once the list is
  // empty GetConnection ends the loop, with null when no host serves.
  while (true) {
    std::unique_ptr<TDbConnection> con;
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (!FConList.empty()) {
        con = std::move(FConList.front());
        FConList.pop_front();
      }
    }
    // The check and a new connection talk to the server: outside the lock. A new connection is
    // checked as it is made.
    if (!con) return GetConnection();
    if (TestConnection(*con)) return con;
  }
}

std::unique_ptr<TDbConnection> TConnectionPool::PopUnchecked() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FConList.empty()) {
      std::unique_ptr<TDbConnection> con = std::move(FConList.front());
      FConList.pop_front();
      return con;
    }
  }
  return GetConnection();
}

void TConnectionPool::Push(std::unique_ptr<TDbConnection> connection) {
  if (!connection) return;
  if (!connection->Broken() && connection->InTransaction()) {
    // Work a caller left unfinished must not be committed by the next user of the connection.
    try {
      connection->Rollback();
    } catch (const std::exception& e) {
      SysLog().LogByTime(std::string("MySqlConPool.Push rollback error:") + e.what());
      return;  // dropped
    }
  }
  // Asked again because the rollback itself may have found the connection gone.
  if (connection->Broken()) return;
  std::lock_guard<std::mutex> lock(FLock);
  FConList.push_front(std::move(connection));
}

// ---------------------------------------------------------------------------------------------
// TQryPool

void TQryPoolReturn::operator()(TDbQuery* query) const {
  if (Pool)
    Pool->Return(query);
  else
    delete query;
}

TPooledQuery TQryPool::Pop() {
  auto query = std::make_unique<TDbQuery>(FConnections.Pop());
  // The handle carries a pointer to this pool, so the pool must outlive the handles it gives out.
  return TPooledQuery(query.release(), TQryPoolReturn{this});
}

TPooledQuery TQryPool::PopUnchecked() {
  auto query = std::make_unique<TDbQuery>(FConnections.PopUnchecked());
  return TPooledQuery(query.release(), TQryPoolReturn{this});
}

// Resetting runs the handle's own deleter, so the query goes back to the pool it came from, even
// if that is not this one.
void TQryPool::Push(TPooledQuery query) { query.reset(); }

void TQryPool::Return(TDbQuery* query) {
  if (!query) return;
  std::unique_ptr<TDbQuery> owned(query);
  // This runs inside a smart pointer's deleter, often from a destructor, where an escaping
  // exception would end the process. An error is therefore logged, and owned still frees the
  // query.
  try {
    // Closed before the connection is handed on, so that the next user does not meet this query's
    // open result.
    owned->Close();
    FConnections.Push(owned->ReleaseConnection());
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("MySqlConPool.QryPool.Push error:") + e.what());
  }
}

TConnectionPool& DbConnectionPool() {
  static TConnectionPool pool;
  return pool;
}

TQryPool& DbQryPool() {
  // DbConnectionPool() is called while this pool is being built, so the connection pool is
  // complete first and destroyed later. The reference held here stays valid for the query pool's
  // whole life.
  static TQryPool pool(DbConnectionPool());
  return pool;
}
