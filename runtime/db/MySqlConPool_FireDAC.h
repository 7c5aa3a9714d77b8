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

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/db/DbQuery.h"

// The settings of one connection attempt.
struct TConnInfoRecord {
  std::string HostName;
  int32_t Port = 3306;
  std::string UserName;
  std::string DBName;
  std::string MyDataBase;  // the upper-cased "DataBaseType"
  std::string Password;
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
  // one; nothing when a new connection cannot be opened.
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
  // Opens a new connection; nothing (and a log line) on failure.
  std::unique_ptr<TDbConnection> GetConnection();
  // "delete from dbcon where 1<>1"; creates dbcon when that fails.
  bool TestConnection(TDbConnection& connection);

  // db.ini in use: ExeDir() + "db.ini" unless set (tests point it elsewhere).
  std::string IniFile() const;
  void SetIniFile(std::string path);
  // Idle connections (for tests and diagnostics).
  std::size_t IdleCount() const;
  // Frees every idle connection.
  void Clear();

 private:
  std::string FDbType;
  mutable std::mutex FLock;  // guards FConList and FIniFile; never held across I/O
  std::deque<std::unique_ptr<TDbConnection>> FConList;
  std::string FIniFile;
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
