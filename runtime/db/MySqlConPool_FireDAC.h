// Database connection pool and query pool shared by both deliverables.
//
// Settings come from db.ini (section "Database") next to the executable; the environment
// variable DB_HOST overrides the host. Usage: take a query for one operation and give it back
// when the operation ends, also on failure (the returned handle does this when it goes out of
// scope):
//
//   auto q = DbQryPool().Pop();
//   q->SetSQL("select ... where id = :id");
//   q->ParamByName("id").SetInt64(id);
//   q->Open();
//   ...
//   DbQryPool().Push(std::move(q));   // or just let q go out of scope
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/db/DbQuery.h"

// One database server of the host list.
struct TDbHost {
  std::string Host;
  int32_t Port = 3306;
  bool operator==(const TDbHost&) const = default;
};

// "Host" as the client library writes a list: "a:port,b:port,[::1]:port"; an entry without a port
// takes DefaultPort, blanks and empty entries are skipped.
std::vector<TDbHost> ParseDbHostList(std::string_view Text, int32_t DefaultPort);

// Defaults of the optional db.ini settings of the cluster: tries of a write transaction and the
// ceiling of the pause before the first retry (doubled for each further one, up to the maximum),
// after a lost node and after a write conflict. A lost node takes seconds to be dropped, and the
// tries after one outlast that; a conflict is over once the other transaction has committed, a
// millisecond or two later, and a long pause there only idles the writer.
inline constexpr int kDbRetryAttempts = 12;
inline constexpr int kDbRetryPauseMs = 50;
inline constexpr int kDbRetryConflictPauseMs = 5;
inline constexpr int kDbRetryPauseMaxMs = 2000;

// The settings of one connection attempt.
struct TConnInfoRecord {
  std::string HostName;         // "Host" (or DB_HOST) as written: one host or a list
  int32_t Port = 3306;
  std::vector<TDbHost> Hosts;   // HostName parsed, in the order to try
  std::string UserName;
  std::string DBName;
  std::string MyDataBase;  // the upper-cased "DataBaseType"
  std::string Password;
  int32_t ConnectTimeout = kDbConnectTimeoutSeconds;  // "ConnectTimeout"
  int32_t ReadTimeout = kDbReadTimeoutSeconds;        // "ReadTimeout", also the write time-out
  int32_t SyncWait = 0;                               // "SyncWait": wsrep_sync_wait of causal reads
  int32_t RetryAttempts = kDbRetryAttempts;           // "RetryAttempts"
  int32_t RetryPauseMs = kDbRetryPauseMs;             // "RetryPauseMs"
  int32_t RetryConflictPauseMs = kDbRetryConflictPauseMs;  // "RetryConflictPauseMs"
};

// How write transactions are retried (see runtime/db/DbRetry.h).
struct TDbRetrySettings {
  int Attempts = kDbRetryAttempts;
  int PauseMs = kDbRetryPauseMs;  // after a lost node
  int PauseMaxMs = kDbRetryPauseMaxMs;
  int ConflictPauseMs = kDbRetryConflictPauseMs;  // after a write conflict
};

// keys.ini entry holding the key that enciphers the db.ini password ("PWDecrypt" 1), and its length.
inline constexpr const char* kDbPasswordKeyName = "DbPasswordKey";
inline constexpr int kDbPasswordKeyLength = 65;

class TConnectionPool {
 public:
  TConnectionPool();  // CreatePool
  ~TConnectionPool();
  TConnectionPool(const TConnectionPool&) = delete;
  TConnectionPool& operator=(const TConnectionPool&) = delete;

  // The most recently returned idle connection that passes the health check, else a new
  // one (checked the same way); nothing when no host gives one.
  std::unique_ptr<TDbConnection> Pop();
  // The same without the health check's round trip, for a caller whose first statement shows
  // anyway whether the connection works and that then takes one with Pop.
  std::unique_ptr<TDbConnection> PopUnchecked();
  // Back to the front of the idle list. An open transaction is rolled back first; a
  // connection known to be gone is dropped.
  void Push(std::unique_ptr<TDbConnection> connection);

  const std::string& GetDbType() const { return FDbType; }
  // Opens a new connection and checks it.
  bool Test();
  // Reads db.ini (created with defaults when missing) and DB_HOST.
  TConnInfoRecord GetConnectionRecord();
  // Opens a new connection to the first host of the list that takes it and serves (a cluster
  // node that is not ready is passed over), starting with the host that served last; nothing
  // (and a log line per host) when none does.
  std::unique_ptr<TDbConnection> GetConnection();
  // "delete from dbcon where 1<>1"; creates dbcon when that fails for another reason than a
  // lost connection or a node that does not serve.
  bool TestConnection(TDbConnection& connection);
  // False for a cluster node that reports wsrep_ready OFF; true for a server without a cluster.
  static bool NodeReady(TDbConnection& connection);

  // The settings of the last db.ini read (defaults before the first connection).
  TDbRetrySettings RetrySettings() const;
  int32_t SyncWait() const { return FSyncWait.load(std::memory_order_relaxed); }
  // Sql prefixed so that it waits until the node has applied every commit the cluster made
  // before it ("SyncWait" of db.ini); Sql itself when the setting is 0.
  std::string CausalRead(std::string_view Sql) const;

  // db.ini in use: ExeDir() + "db.ini" unless set (tests point it elsewhere).
  std::string IniFile() const;
  void SetIniFile(std::string path);
  // Idle connections (for tests and diagnostics).
  std::size_t IdleCount() const;
  // Frees every idle connection.
  void Clear();

 private:
  std::unique_ptr<TDbConnection> Connect(const TConnInfoRecord& rec, const TDbHost& host);

  std::string FDbType;
  mutable std::mutex FLock;  // guards FConList and FIniFile; never held across I/O
  std::deque<std::unique_ptr<TDbConnection>> FConList;
  std::string FIniFile;
  // Host (by value) that served the last new connection: the next one starts there, so a lost
  // node costs one failed attempt, not one per connection.
  TDbHost FLastGoodHost;
  std::atomic<int32_t> FSyncWait{0};
  std::atomic<int32_t> FRetryAttempts{kDbRetryAttempts};
  std::atomic<int32_t> FRetryPauseMs{kDbRetryPauseMs};
  std::atomic<int32_t> FRetryConflictPauseMs{kDbRetryConflictPauseMs};
};

class TQryPool;

// Gives the query back to its pool when the handle is dropped.
struct TQryPoolReturn {
  TQryPool* Pool = nullptr;
  void operator()(TDbQuery* query) const;
};
using TPooledQuery = std::unique_ptr<TDbQuery, TQryPoolReturn>;

class TQryPool {
 public:
  explicit TQryPool(TConnectionPool& connections) : FConnections(connections) {}
  // A new query on a pooled connection; without a connection when none could be opened
  // (its first statement then throws EDbError).
  TPooledQuery Pop();
  // The same on a connection taken without its health check (TConnectionPool::PopUnchecked).
  TPooledQuery PopUnchecked();
  // Closes the query, gives its connection back and frees it; nothing for no query.
  void Push(TPooledQuery query);
  // What the handle calls: the same for a raw query taken out of its handle.
  void Return(TDbQuery* query);
  TConnectionPool& Connections() const { return FConnections; }

 private:
  TConnectionPool& FConnections;
};

TConnectionPool& DbConnectionPool();
TQryPool& DbQryPool();
