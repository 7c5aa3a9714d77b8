// Query layer over MariaDB Connector/C.
//
// SQL text carries `:name` parameters; a statement is sent as a server-side prepared statement
// with its values bound by type, so no request value ever becomes SQL text. Prepared statements
// are cached per connection and results are stored client-side in buffers that are reused from
// one execution to the next.
//
//   TDbQuery q(con);
//   q.SetSQL("select Name from employee where UserId = :id and CompanyId in (:cids)");
//   q.ParamByName("id").SetInt64(uid);
//   q.ParamByName("cids").SetIntegerList({1, 2, 3});   // one bound value per item
//   for (q.Open(); !q.Eof(); q.Next()) use(q.FieldByName("name").AsString());
//
// Every failure throws EDbError carrying the server's (or the client library's) error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/TimeUtilsEx.h"

struct st_mysql;       // MYSQL of the client library
struct st_mysql_stmt;  // MYSQL_STMT

// Time-outs of every connection (defaults of the db.ini settings); a server that stops answering
// fails the call after these.
constexpr int kDbConnectTimeoutSeconds = 5;
constexpr int kDbReadTimeoutSeconds = 30;
constexpr int kDbWriteTimeoutSeconds = 30;
// Prepared statements kept per connection (the server limits them per process, too).
constexpr std::size_t kDbStatementCacheSize = 32;

// SQLSTATE of the error a query without a connection throws: the pool found no host that took one.
inline constexpr const char* kDbNoConnectionState = "08001";

class EDbError : public std::runtime_error {
 public:
  explicit EDbError(const std::string& message, unsigned code = 0, std::string sqlState = {});
  // The server's or client library's error number (0 for errors of this layer).
  unsigned ErrorCode() const { return FCode; }
  const std::string& SqlState() const { return FSqlState; }
  // True when the error means the connection itself is gone (server closed it, time-out, ...).
  bool ConnectionLost() const;
  // True when the connection is useless: gone, or its cluster node does not serve (1047).
  bool NodeUnusable() const;
  // True when there was no connection at all: no host of the list took one.
  bool NoConnection() const { return FSqlState == kDbNoConnectionState; }

 private:
  unsigned FCode;
  std::string FSqlState;
};

// A calendar date and time of day as the database stores it (no time zone).
struct TDbDateTime {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int MicroSecond = 0;

  static TDbDateTime Now();                         // local time
  static TDbDateTime FromTimeT(std::time_t t);      // local time
  // The date-time number (days since 1899-12-30), to the millisecond.
  static TDbDateTime FromDateTime(TDateTime value);
  TDateTime ToDateTime() const;
  // "yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss" (optionally ".ffffff"); nothing for other text.
  static std::optional<TDbDateTime> Parse(std::string_view text);
  std::time_t ToTimeT() const;                      // local time
  std::string ToString() const;                     // "yyyy-mm-dd hh:nn:ss"
  std::string DateString() const;                   // "yyyy-mm-dd"
  bool IsZero() const { return Year == 0 && Month == 0 && Day == 0; }
  auto operator<=>(const TDbDateTime&) const = default;
};

// Splits "1,2, 3" into integers; empty pieces are skipped. Nothing when any piece is not an
// integer, so an id list from a request is either bound value by value or refused.
std::optional<std::vector<int64_t>> ParseIdList(std::string_view text, char separator = ',');

// Text for a LIKE pattern that matches it literally: "\", "%" and "_" escaped with "\" (the
// statement says `like :p escape '\\'`). LikeContains gives "%" + that + "%".
std::string EscapeLike(std::string_view text);
std::string LikeContains(std::string_view text);

struct TDbConnParams {
  std::string Host = "127.0.0.1";
  int Port = 3306;
  std::string User;
  std::string Password;                 // empty: connect without a password
  std::string Database;
  int ConnectTimeoutSeconds = kDbConnectTimeoutSeconds;
  int ReadTimeoutSeconds = kDbReadTimeoutSeconds;
  int WriteTimeoutSeconds = kDbWriteTimeoutSeconds;
};

struct TDbStatement;

// One open connection: utf8mb4, time-outs set, never reconnects by itself.
class TDbConnection {
 public:
  // Connects; throws EDbError with the client library's message.
  explicit TDbConnection(const TDbConnParams& params);
  ~TDbConnection();
  TDbConnection(const TDbConnection&) = delete;
  TDbConnection& operator=(const TDbConnection&) = delete;

  const TDbConnParams& Params() const { return FParams; }
  // "DriverID=MySQL;User_Name=...;Server=...;Database=...;Port=...;CharacterSet=utf8mb4": never the password.
  std::string ConnectionString() const;
  // The server's id of this connection (what KILL takes).
  unsigned long ServerThreadId() const;
  // Set once a call failed because the connection is gone; such a connection is useless.
  bool Broken() const { return FBroken; }

  // Runs SQL text without parameters over the text protocol; answers the affected rows.
  // Only for fixed statements of the program, never for text built from request values.
  uint64_t ExecDirect(std::string_view sql);

  void StartTransaction();  // throws when one is already open
  void Commit();
  void Rollback();
  // Also true for a transaction opened by SQL text.
  bool InTransaction() const;

  // Tables of the current database whose names match the LIKE pattern (letter case as
  // stored), sorted.
  std::vector<std::string> GetTableNames(std::string_view pattern = "%");

  st_mysql* Handle() const { return FMysql; }

 private:
  friend class TDbQuery;
  TDbStatement* AcquireStatement(const std::string& sql);
  void ReleaseStatement(TDbStatement* st, bool keep);
  [[noreturn]] void ThrowError(std::string_view context);
  [[noreturn]] void ThrowStmtError(st_mysql_stmt* stmt, std::string_view context);
  void NoteError(unsigned code);

  TDbConnParams FParams;
  st_mysql* FMysql = nullptr;
  bool FInTransaction = false;
  bool FBroken = false;
  uint64_t FUseCounter = 0;
  std::vector<std::unique_ptr<TDbStatement>> FStatements;  // the cache, and statements in use
};

enum class TDbValueKind : uint8_t { Null, Integer, Float, DateTime, Text };

// A value bound to a `:name` placeholder (every placeholder of that name).
class TDbParam {
 public:
  explicit TDbParam(std::string name) : FName(std::move(name)) {}
  const std::string& Name() const { return FName; }

  void SetNull();
  void SetString(std::string_view value);
  void SetBlob(std::string_view bytes);  // binary data (BLOB columns)
  void SetInteger(int32_t value);
  void SetInt64(int64_t value);
  void SetBoolean(bool value);
  void SetFloat(double value);
  void SetDateTime(const TDbDateTime& value);
  void SetDateTime(TDateTime value);
  // One bound value per item, for `in (:name)`. An empty list binds a single NULL,
  // so `in (:name)` matches nothing.
  void SetIntegerList(std::vector<int64_t> values);
  void SetStringList(std::vector<std::string> values);

  bool IsNull() const { return FKind == Kind::Null; }
  bool IsList() const { return FKind == Kind::IntList || FKind == Kind::TextList; }
  bool Assigned() const { return FAssigned; }

 private:
  friend class TDbQuery;
  enum class Kind : uint8_t { Null, Text, Blob, Int32, Int64, Float, DateTime, IntList, TextList };
  std::string FName;
  Kind FKind = Kind::Null;
  bool FAssigned = false;
  int64_t FInt = 0;
  double FFloat = 0;
  TDbDateTime FTime;
  std::string FText;
  std::vector<int64_t> FIntList;
  std::vector<std::string> FTextList;
};

struct TDbColumn;

// A column of the current row. NULL reads as empty text, 0 or the zero date-time.
class TDbField {
 public:
  const std::string& FieldName() const;
  TDbValueKind Kind() const;  // how the column is typed (Null never: see IsNull)
  bool IsNull() const;
  std::string AsString() const;  // date-times "yyyy-mm-dd hh:nn:ss", dates "yyyy-mm-dd"
  std::string_view AsStringView() const;  // text columns only (empty for others): no copy
  int32_t AsInteger() const;              // throws EDbError for text that is no number
  int64_t AsInt64() const;
  double AsFloat() const;
  bool AsBoolean() const;
  // The date-time number; the zero date reads as 0. Throws EDbError for text that is no date-time.
  TDateTime AsDateTime() const;
  TDbDateTime AsDbDateTime() const;  // the fields as stored

 private:
  friend class TDbQuery;
  explicit TDbField(const TDbColumn* col) : FCol(col) {}
  const TDbColumn* FCol;
};

class TDbQuery {
 public:
  TDbQuery() = default;
  explicit TDbQuery(TDbConnection* connection) : FConnection(connection) {}  // not owned
  explicit TDbQuery(std::unique_ptr<TDbConnection> connection);             // owned
  ~TDbQuery();
  TDbQuery(const TDbQuery&) = delete;
  TDbQuery& operator=(const TDbQuery&) = delete;

  TDbConnection* Connection() const { return FConnection; }
  void SetConnection(TDbConnection* connection);                  // not owned
  void SetConnection(std::unique_ptr<TDbConnection> connection);  // owned
  // Hands an owned connection back (the query keeps none); closes the query first.
  std::unique_ptr<TDbConnection> ReleaseConnection();

  // New SQL text: closes the query and forgets the old parameters.
  void SetSQL(std::string_view sql);
  const std::string& SQL() const { return FSql; }

  // Throws EDbError when the SQL has no such parameter. Names match without regard to case.
  TDbParam& ParamByName(std::string_view name);
  TDbParam* FindParam(std::string_view name);
  std::size_t ParamCount() const { return FParams.size(); }
  TDbParam& Params(std::size_t index) { return FParams.at(index); }

  // Runs a statement that returns rows and stands on the first one. Throws when the
  // statement returns no result set, or for any parameter left unset.
  void Open();
  void Open(std::string_view sql);  // SetSQL + Open, for statements without parameters
  // Runs a statement; answers the affected rows (a result set, if any, is dropped).
  uint64_t ExecSQL();
  uint64_t ExecSQL(std::string_view sql);
  void Close();
  bool Active() const { return FActive; }

  bool Eof() const { return FEof; }
  bool IsEmpty() const { return FRecordCount == 0; }
  void Next();
  void First();
  uint64_t RecordCount() const { return FRecordCount; }

  std::size_t FieldCount() const;
  const std::vector<std::string>& FieldNames() const;  // in select order
  TDbField Fields(std::size_t index) const;            // throws when out of range
  TDbField FieldByName(std::string_view name) const;   // any letter case; throws when missing
  std::optional<TDbField> FindField(std::string_view name) const;

  // Rows an UPDATE matched (changed or not), a DELETE or INSERT touched, a SELECT returned.
  uint64_t RowsAffected() const { return FRowsAffected; }
  uint64_t LastInsertId() const { return FLastInsertId; }

  // Transactions of the query's connection.
  void StartTransaction();
  void Commit();
  void Rollback();
  bool InTransaction() const;

 private:
  struct TPlaceholder {
    std::size_t Begin;   // offset of ':' in FSql
    std::size_t End;     // one past the name
    std::size_t Param;   // index into FParams
  };
  TDbConnection& RequireConnection();
  std::string ExpandedSQL() const;
  void Execute(bool wantRows);
  void BindParams();
  void FetchRow();

  TDbConnection* FConnection = nullptr;
  std::unique_ptr<TDbConnection> FOwnedConnection;
  std::string FSql;
  std::string FPrepared;  // FSql with '?' for every placeholder (no list parameters)
  std::vector<TDbParam> FParams;
  std::vector<TPlaceholder> FPlaceholders;
  TDbStatement* FStatement = nullptr;  // borrowed from the connection while active
  bool FActive = false;
  bool FEof = true;
  uint64_t FRecordCount = 0;
  uint64_t FRowsAffected = 0;
  uint64_t FLastInsertId = 0;
};
