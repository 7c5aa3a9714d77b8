// Query layer over MariaDB Connector/C.
#include "runtime/db/DbQuery.h"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <unordered_map>

namespace {

// Text buffers start at this size and only grow, so a statement run again allocates nothing.
constexpr unsigned long kMinTextBuffer = 64;

// Codes after which the connection is given up. Commands out of sync belongs here although the
// socket may still be open: the request and reply order is lost, so later calls cannot work.
bool IsConnectionError(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

// 1047: a cluster node cut off from its cluster; the connection lives but its node serves nothing.
bool IsNodeUnusable(unsigned code) { return IsConnectionError(code) || code == ER_UNKNOWN_COM_ERROR; }

// Parameters a new statement's names are looked up among linearly; more go into a hash table.
constexpr std::size_t kLinearParamSearch = 16;

// Folds ASCII letters only. That agrees with EqualNoCase for parameter names, since IsNameChar
// admits nothing but ASCII letters, digits and the underscore.
std::string LowerName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Accepts a number only if it fills the whole trimmed text: "12x", an empty text and a value out
// of range for T all give false. from_chars ignores the locale but rejects a leading plus sign,
// hence its removal here.
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  s = Trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Without a precision argument to_chars writes the shortest text that reads back as the same
// value, so 0.1 becomes "0.1". For a float the type matters: widened to double it would print many
// more digits.
template <typename T>
std::string NumberText(T v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ec == std::errc() ? p : buf);
}

TDbDateTime FromMysqlTime(const MYSQL_TIME& t) {
  TDbDateTime d;
  d.Year = static_cast<int>(t.year);
  d.Month = static_cast<int>(t.month);
  d.Day = static_cast<int>(t.day);
  d.Hour = static_cast<int>(t.hour);
  d.Minute = static_cast<int>(t.minute);
  d.Second = static_cast<int>(t.second);
  d.MicroSecond = static_cast<int>(t.second_part);
  return d;
}

// The memset also clears the sign and any field not set below, so no stale bytes reach the server.
void ToMysqlTime(const TDbDateTime& d, MYSQL_TIME& t) {
  std::memset(&t, 0, sizeof t);
  t.year = static_cast<unsigned>(d.Year);
  t.month = static_cast<unsigned>(d.Month);
  t.day = static_cast<unsigned>(d.Day);
  t.hour = static_cast<unsigned>(d.Hour);
  t.minute = static_cast<unsigned>(d.Minute);
  t.second = static_cast<unsigned>(d.Second);
  t.second_part = static_cast<unsigned long>(d.MicroSecond);
  t.time_type = MYSQL_TIMESTAMP_DATETIME;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Internal records

struct TDbColumn {
  std::string Name;
  TDbValueKind Kind = TDbValueKind::Text;
  enum_field_types Type = MYSQL_TYPE_STRING;
  bool Unsigned = false;
  // Chooses the float member Flt over Dbl both when binding and when reading.
  bool Single = false;  // FLOAT: bound as float so its text stays short
  my_bool NullFlag = 0;
  my_bool ErrorFlag = 0;
  // Full length of the value as reported by the fetch; it can exceed Buf when the value was cut,
  // which is how FetchRow finds columns to read again.
  unsigned long Length = 0;
  // Holds the 64 bits of signed and unsigned columns alike; AsString and AsFloat reinterpret them
  // when Unsigned is set.
  int64_t Int = 0;
  double Dbl = 0;
  float Flt = 0;
  MYSQL_TIME Time{};
  std::vector<char> Buf;

  std::string_view Text() const {
    // Clamped to the buffer because Length may be larger than what was actually stored.
    return std::string_view(Buf.data(), std::min<unsigned long>(Length, Buf.size()));
  }
};

// One prepared statement together with the memory its binds point to. It stays in the connection's
// cache between runs, so column buffers and bind arrays are reused when the same SQL comes again.
struct TDbStatement {
  MYSQL_STMT* Stmt = nullptr;
  std::string Sql;
  // True while a query holds the statement; a busy one is neither handed out again nor evicted.
  bool Busy = false;
  // Value of the connection's use counter at the last acquire; the idle statement with the
  // smallest value is evicted first.
  uint64_t LastUse = 0;
  std::vector<MYSQL_BIND> ParamBinds;
  // Backing store for date-time parameters: ParamBinds keeps pointers into it, so it must not be
  // resized between binding and execution.
  std::vector<MYSQL_TIME> ParamTimes;
  std::vector<TDbColumn> Columns;
  // Column names once more as plain strings, so that FieldNames can return a reference instead of
  // building a list.
  std::vector<std::string> Names;
  std::vector<MYSQL_BIND> ResultBinds;

  ~TDbStatement() {
    if (Stmt) mysql_stmt_close(Stmt);
  }
};

// ---------------------------------------------------------------------------------------------
// EDbError, TDbDateTime, helpers

EDbError::EDbError(const std::string& message, unsigned code, std::string sqlState)
    : std::runtime_error(message), FCode(code), FSqlState(std::move(sqlState)) {}

bool EDbError::ConnectionLost() const { return IsConnectionError(FCode); }

// Wider than ConnectionLost: also true when the node answers but refuses to serve commands.
bool EDbError::NodeUnusable() const { return IsNodeUnusable(FCode); }

// Local wall-clock time; the nanoseconds are cut, not rounded, to microseconds (123456789 ns gives
// 123456).
TDbDateTime TDbDateTime::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  TDbDateTime d = FromTimeT(ts.tv_sec);
  d.MicroSecond = static_cast<int>(ts.tv_nsec / 1000);
  return d;
}

TDbDateTime TDbDateTime::FromTimeT(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  TDbDateTime d;
  d.Year = tm.tm_year + 1900;
  d.Month = tm.tm_mon + 1;
  d.Day = tm.tm_mday;
  d.Hour = tm.tm_hour;
  d.Minute = tm.tm_min;
  d.Second = tm.tm_sec;
  return d;
}

// Reads the fields as local time and drops the microseconds. tm_isdst = -1 lets mktime work out
// whether summer time applies on that date; a fixed 0 would shift summer times by the zone's
// summer offset.
std::time_t TDbDateTime::ToTimeT() const {
  std::tm tm{};
  tm.tm_year = Year - 1900;
  tm.tm_mon = Month - 1;
  tm.tm_mday = Day;
  tm.tm_hour = Hour;
  tm.tm_min = Minute;
  tm.tm_sec = Second;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

namespace {
constexpr int64_t kDelphiEpochDays = -25569;  // 1899-12-30 counted from 1970-01-01
constexpr int64_t kMsPerDay = 86400000;
}  // namespace

// Rounds to whole milliseconds first, so that floating-point noise cannot turn 12:00:00 into
// 11:59:59. Example: 1.5 gives 129600000 ms, that is 1 day and 43200000 ms, which is 1899-12-31
// 12:00.
TDbDateTime TDbDateTime::FromDateTime(TDateTime value) {
  int64_t ms = static_cast<int64_t>(std::llround(value * static_cast<double>(kMsPerDay)));
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  // Division truncates toward zero, so negative values need a borrow. For -0.25, rest is -21600000
  // and days 0; after the fix they are 64800000 and -1, which is 1899-12-29 18:00.
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  TDbDateTime d;
  CivilFromDays(days + kDelphiEpochDays, d.Year, d.Month, d.Day);
  d.Hour = static_cast<int>(rest / 3600000);
  d.Minute = static_cast<int>(rest / 60000 % 60);
  d.Second = static_cast<int>(rest / 1000 % 60);
  d.MicroSecond = static_cast<int>(rest % 1000) * 1000;
  return d;
}

// Subtracting the negative epoch adds 25569 days: 1970-01-01 12:00 gives 25569 + 43200000 /
// 86400000 = 25569.5. Anything below a millisecond is lost.
TDateTime TDbDateTime::ToDateTime() const {
  int64_t days = DaysFromCivil(Year, static_cast<unsigned>(Month), static_cast<unsigned>(Day)) - kDelphiEpochDays;
  int64_t ms = ((static_cast<int64_t>(Hour) * 60 + Minute) * 60 + Second) * 1000 + MicroSecond / 1000;
  return static_cast<double>(days) + static_cast<double>(ms) / static_cast<double>(kMsPerDay);
}

// Accepts a date, a date with time after a space or 'T', and the latter with one to six fraction
// digits. The length checks run before the fixed positions are read, so text[4] or text[19] is
// never out of range.
std::optional<TDbDateTime> TDbDateTime::Parse(std::string_view text) {
  text = Trim(text);
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  TDbDateTime d;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !num(0, 4, d.Year) || !num(5, 2, d.Month) ||
      !num(8, 2, d.Day))
    return std::nullopt;
  if (text.size() == 10) return d;
  if (text.size() < 19 || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':' ||
      !num(11, 2, d.Hour) || !num(14, 2, d.Minute) || !num(17, 2, d.Second))
    return std::nullopt;
  if (text.size() == 19) return d;
  if (text[19] != '.' || text.size() > 26 || text.size() == 20) return std::nullopt;
  int frac = 0;
  if (!num(20, text.size() - 20, frac)) return std::nullopt;
  // Scales the fraction to microseconds by its digit count: ".25" has two digits, so 25 is
  // multiplied by ten four times and becomes 250000.
  for (std::size_t i = text.size() - 20; i < 6; ++i) frac *= 10;
  d.MicroSecond = frac;
  return d;
}

std::string TDbDateTime::ToString() const {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", Year, Month, Day, Hour, Minute, Second);
  return buf;
}

std::string TDbDateTime::DateString() const {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", Year, Month, Day);
  return buf;
}

// Blank pieces are skipped, so "1, 2,,3" gives 1, 2, 3 and an empty text gives an empty list. One
// piece that is not an integer makes the whole result nullopt, not a shortened list.
std::optional<std::vector<int64_t>> ParseIdList(std::string_view text, char separator) {
  std::vector<int64_t> ids;
  while (true) {
    std::size_t pos = text.find(separator);
    std::string_view piece = Trim(text.substr(0, pos));
    if (!piece.empty()) {
      int64_t v = 0;
      if (!ParseNumber(piece, v)) return std::nullopt;
      ids.push_back(v);
    }
    if (pos == std::string_view::npos) break;
    text.remove_prefix(pos + 1);
  }
  return ids;
}

// Puts a backslash before the LIKE wildcards and before the backslash itself, so "50%_a" becomes
// "50\%\_a" and matches literally. This is not quoting for SQL literals; the result is meant to be
// bound as a parameter.
std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string LikeContains(std::string_view text) { return "%" + EscapeLike(text) + "%"; }

// ---------------------------------------------------------------------------------------------
// TDbConnection

TDbConnection::TDbConnection(const TDbConnParams& params) : FParams(params) {
  FMysql = mysql_init(nullptr);
  if (!FMysql) throw EDbError("MySQL client: out of memory");
  // Zero and negative settings become one second; a negative number cast to unsigned would
  // otherwise turn into an enormous timeout.
  unsigned int connectTimeout = static_cast<unsigned>(std::max(1, params.ConnectTimeoutSeconds));
  unsigned int readTimeout = static_cast<unsigned>(std::max(1, params.ReadTimeoutSeconds));
  unsigned int writeTimeout = static_cast<unsigned>(std::max(1, params.WriteTimeoutSeconds));
  my_bool off = 0;
  unsigned int tcp = MYSQL_PROTOCOL_TCP;  // "localhost" too goes to Host:Port, not a socket
  unsigned int noLocalInfile = 0;
  mysql_options(FMysql, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_options(FMysql, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_options(FMysql, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  // A silent reconnect would lose the open transaction and the prepared statements this object
  // still believes it has, so a lost connection must surface as an error.
  mysql_options(FMysql, MYSQL_OPT_RECONNECT, &off);
  mysql_options(FMysql, MYSQL_OPT_PROTOCOL, &tcp);
  // Stops LOAD DATA LOCAL, by which a server can ask the client for a file.
  mysql_options(FMysql, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
  mysql_options(FMysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Found rows: an UPDATE that matches a row but changes nothing still counts that row.
  if (!mysql_real_connect(FMysql, params.Host.c_str(), params.User.c_str(),
                          params.Password.empty() ? nullptr : params.Password.c_str(),
                          params.Database.empty() ? nullptr : params.Database.c_str(),
                          static_cast<unsigned>(params.Port), nullptr, CLIENT_FOUND_ROWS)) {
    // The error copies its texts out of the handle before the handle is closed. Closing has to
    // happen here because the destructor does not run for an object whose constructor throws.
    EDbError error(mysql_error(FMysql), mysql_errno(FMysql), mysql_sqlstate(FMysql));
    mysql_close(FMysql);
    FMysql = nullptr;
    throw error;
  }
}

TDbConnection::~TDbConnection() {
  // Cached statements are closed while the connection they belong to still exists.
  FStatements.clear();
  if (FMysql) mysql_close(FMysql);
}

// Describes the connection for display or comparison; the password is left out.
std::string TDbConnection::ConnectionString() const {
  return "DriverID=MySQL;User_Name=" + FParams.User + ";Server=" + FParams.Host +
         ";Database=" + FParams.Database + ";Port=" + std::to_string(FParams.Port) + ";CharacterSet=utf8mb4";
}

unsigned long TDbConnection::ServerThreadId() const { return mysql_thread_id(FMysql); }

// Once FBroken is set, ReleaseStatement discards statements instead of caching them.
void TDbConnection::NoteError(unsigned code) {
  if (IsNodeUnusable(code)) FBroken = true;
}

// Code 0 means the client library recorded no error of its own, so the message is built from
// context.
void TDbConnection::ThrowError(std::string_view context) {
  unsigned code = mysql_errno(FMysql);
  NoteError(code);
  std::string msg = code ? mysql_error(FMysql) : std::string(context) + " failed";
  throw EDbError(msg, code, mysql_sqlstate(FMysql));
}

void TDbConnection::ThrowStmtError(st_mysql_stmt* stmt, std::string_view context) {
  unsigned code = mysql_stmt_errno(stmt);
  NoteError(code);
  std::string msg = code ? mysql_stmt_error(stmt) : std::string(context) + " failed";
  throw EDbError(msg, code, mysql_stmt_sqlstate(stmt));
}

// Runs SQL text without a prepared statement and reads every result it produces; a result left
// unread would make the next command fail as out of sync. Row sets are thrown away, and the return
// value is the affected count of the last result that had no rows.
uint64_t TDbConnection::ExecDirect(std::string_view sql) {
  if (mysql_real_query(FMysql, sql.data(), sql.size())) ThrowError("query");
  uint64_t affected = 0;
  while (true) {
    if (MYSQL_RES* res = mysql_store_result(FMysql)) {
      mysql_free_result(res);
    } else if (mysql_field_count(FMysql) != 0) {
      // No stored result although the statement has columns: the rows could not be read.
      ThrowError("query");
    } else {
      affected = mysql_affected_rows(FMysql);
    }
    // 0 means another result follows, -1 that there are no more, and a positive value is an error.
    int next = mysql_next_result(FMysql);
    if (next > 0) ThrowError("query");
    if (next < 0) break;
  }
  return affected;
}

void TDbConnection::StartTransaction() {
  if (FInTransaction) throw EDbError("a transaction is already open on this connection");
  ExecDirect("START TRANSACTION");
  // Set only after the server accepted the command, so a failed start leaves no open transaction
  // recorded.
  FInTransaction = true;
}

void TDbConnection::Commit() {
  if (!InTransaction()) return;
  // Cleared before the call so that a failed commit does not leave the flag set; from then on
  // InTransaction goes by the server status.
  FInTransaction = false;
  if (mysql_commit(FMysql)) ThrowError("commit");
}

void TDbConnection::Rollback() {
  // A transaction opened by SQL text ("begin") is ours to end, too.
  if (!InTransaction()) return;
  FInTransaction = false;
  if (mysql_rollback(FMysql)) ThrowError("rollback");
}

// The pattern may contain LIKE wildcards, and "binary" makes the comparison case-sensitive.
// Without a selected database, database() is NULL and the list is empty.
std::vector<std::string> TDbConnection::GetTableNames(std::string_view pattern) {
  TDbQuery q(this);
  q.SetSQL(
      "select table_name from information_schema.tables where table_schema = database() "
      "and table_name like binary :pattern order by table_name");
  q.ParamByName("pattern").SetString(pattern);
  std::vector<std::string> names;
  for (q.Open(); !q.Eof(); q.Next()) names.push_back(q.Fields(0).AsString());
  return names;
}

// Hands out an idle cached statement with exactly this text, or prepares a new one. Busy
// statements are passed over, so two open queries with the same SQL get separate handles. The
// caller must return the pointer through ReleaseStatement.
TDbStatement* TDbConnection::AcquireStatement(const std::string& sql) {
  for (auto& s : FStatements) {
    if (!s->Busy && s->Sql == sql) {
      s->Busy = true;
      s->LastUse = ++FUseCounter;
      return s.get();
    }
  }
  // Closes the least recently used idle statements until at most keep remain. The search restarts
  // after each erase because erasing invalidates the iterators.
  auto evictIdle = [this](std::size_t keep) {
    while (true) {
      std::size_t idle = 0;
      auto oldest = FStatements.end();
      for (auto it = FStatements.begin(); it != FStatements.end(); ++it) {
        if ((*it)->Busy) continue;
        ++idle;
        if (oldest == FStatements.end() || (*it)->LastUse < (*oldest)->LastUse) oldest = it;
      }
      if (idle <= keep || oldest == FStatements.end()) return;
      FStatements.erase(oldest);
    }
  };
  // Leaves room for the statement about to be added. Busy statements do not count, so the total
  // may exceed the cache size while many queries are open.
  evictIdle(kDbStatementCacheSize > 0 ? kDbStatementCacheSize - 1 : 0);

  auto st = std::make_unique<TDbStatement>();
  for (int attempt = 0;; ++attempt) {
    st->Stmt = mysql_stmt_init(FMysql);
    if (!st->Stmt) ThrowError("statement");
    my_bool on = 1;
    // Makes mysql_stmt_store_result compute each column's longest value, from which Execute sizes
    // the text buffers.
    mysql_stmt_attr_set(st->Stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &on);
    if (mysql_stmt_prepare(st->Stmt, sql.data(), sql.size()) == 0) break;
    unsigned code = mysql_stmt_errno(st->Stmt);
    if (code == ER_MAX_PREPARED_STMT_COUNT_REACHED && attempt == 0) {
      // The server's limit is shared by all connections: give back what this one caches.
      mysql_stmt_close(st->Stmt);
      st->Stmt = nullptr;
      // Gives up every idle statement, then tries once more; a second refusal is thrown.
      evictIdle(0);
      continue;
    }
    EDbError error(mysql_stmt_error(st->Stmt), code, mysql_stmt_sqlstate(st->Stmt));
    NoteError(code);
    throw error;  // st closes the statement
  }
  st->Sql = sql;
  st->Busy = true;
  st->LastUse = ++FUseCounter;
  FStatements.push_back(std::move(st));
  return FStatements.back().get();
}

// keep = false closes the statement, as does a broken connection. A pointer that is not in the
// list is ignored.
void TDbConnection::ReleaseStatement(TDbStatement* st, bool keep) {
  auto it = std::find_if(FStatements.begin(), FStatements.end(),
                         [st](const std::unique_ptr<TDbStatement>& p) { return p.get() == st; });
  if (it == FStatements.end()) return;
  if (keep && !FBroken) {
    (*it)->Busy = false;
  } else {
    FStatements.erase(it);
  }
}

// ---------------------------------------------------------------------------------------------
// TDbParam

void TDbParam::SetNull() {
  // Also counts as assigned: Execute rejects a parameter that was never set, so NULL has to be
  // asked for.
  FKind = Kind::Null;
  FAssigned = true;
}

void TDbParam::SetString(std::string_view value) {
  FKind = Kind::Text;
  FText.assign(value.data(), value.size());
  FAssigned = true;
}

// Shares FText with SetString; only the kind differs, and BindParams then sends the bytes as
// binary data with no character set attached.
void TDbParam::SetBlob(std::string_view bytes) {
  FKind = Kind::Blob;
  FText.assign(bytes.data(), bytes.size());
  FAssigned = true;
}

void TDbParam::SetInteger(int32_t value) {
  FKind = Kind::Int32;
  FInt = value;
  FAssigned = true;
}

void TDbParam::SetInt64(int64_t value) {
  FKind = Kind::Int64;
  FInt = value;
  FAssigned = true;
}

void TDbParam::SetBoolean(bool value) { SetInteger(value ? 1 : 0); }

void TDbParam::SetFloat(double value) {
  FKind = Kind::Float;
  FFloat = value;
  FAssigned = true;
}

void TDbParam::SetDateTime(const TDbDateTime& value) {
  FKind = Kind::DateTime;
  FTime = value;
  FAssigned = true;
}

void TDbParam::SetDateTime(TDateTime value) { SetDateTime(TDbDateTime::FromDateTime(value)); }

// Each element gets its own placeholder, so ":ids" with three values becomes "?,?,?". An empty
// list is sent as a single NULL, and "id in (NULL)" matches no row; neither does "id not in
// (NULL)".
void TDbParam::SetIntegerList(std::vector<int64_t> values) {
  FKind = Kind::IntList;
  FIntList = std::move(values);
  FAssigned = true;
}

void TDbParam::SetStringList(std::vector<std::string> values) {
  FKind = Kind::TextList;
  FTextList = std::move(values);
  FAssigned = true;
}

// ---------------------------------------------------------------------------------------------
// TDbField

namespace {
const std::string kEmpty;
// Lets FieldNames return a valid reference when no result is open.
const std::vector<std::string> kNoNames;

// Being noreturn, it may end a switch case or a function that has to return a value.
[[noreturn]] void ConversionError(const TDbColumn& c, std::string_view what) {
  throw EDbError("'" + std::string(c.Text()) + "' is not a valid " + std::string(what) + " value for field '" +
                 c.Name + "'");
}
}  // namespace

const std::string& TDbField::FieldName() const { return FCol->Name; }
TDbValueKind TDbField::Kind() const { return FCol->Kind; }
bool TDbField::IsNull() const { return FCol->NullFlag != 0; }

// The view points into the column's buffer, so it holds only until the next fetch or Close. NULL
// and columns that are not text give an empty view; AsString converts those.
std::string_view TDbField::AsStringView() const {
  if (FCol->NullFlag || FCol->Kind != TDbValueKind::Text) return {};
  return FCol->Text();
}

std::string TDbField::AsString() const {
  const TDbColumn& c = *FCol;
  if (c.NullFlag) return {};
  switch (c.Kind) {
    case TDbValueKind::Integer:
      // Without the cast, an unsigned value above the int64 range would print as negative.
      return c.Unsigned ? NumberText(static_cast<uint64_t>(c.Int)) : NumberText(c.Int);
    case TDbValueKind::Float:
      return c.Single ? NumberText(c.Flt) : NumberText(c.Dbl);
    case TDbValueKind::DateTime: {
      const MYSQL_TIME& t = c.Time;
      char buf[48];
      if (c.Type == MYSQL_TYPE_DATE || c.Type == MYSQL_TYPE_NEWDATE)
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", t.year, t.month, t.day);
      else if (c.Type == MYSQL_TYPE_TIME)
        std::snprintf(buf, sizeof buf, "%s%02u:%02u:%02u", t.neg ? "-" : "", t.hour + t.day * 24, t.minute,
                      t.second);
      else
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
      return buf;
    }
    default:
      return std::string(c.Text());
  }
}

// NULL and blank text count as 0. Text is tried as an integer first, so large values keep all
// their digits, and only then as a double: "12.9" fails the first try and is cut to 12. Dates and
// other text throw.
int64_t TDbField::AsInt64() const {
  const TDbColumn& c = *FCol;
  if (c.NullFlag) return 0;
  switch (c.Kind) {
    case TDbValueKind::Integer:
      return c.Int;
    case TDbValueKind::Float:
      return static_cast<int64_t>(c.Single ? c.Flt : c.Dbl);
    case TDbValueKind::DateTime:
      ConversionError(c, "integer");
    default: {
      std::string_view s = Trim(c.Text());
      if (s.empty()) return 0;
      int64_t v = 0;
      if (ParseNumber(s, v)) return v;
      double d = 0;
      if (ParseNumber(s, d)) return static_cast<int64_t>(d);  // DECIMAL text
      ConversionError(c, "integer");
    }
  }
}

int32_t TDbField::AsInteger() const { return static_cast<int32_t>(AsInt64()); }

double TDbField::AsFloat() const {
  const TDbColumn& c = *FCol;
  if (c.NullFlag) return 0;
  switch (c.Kind) {
    case TDbValueKind::Integer:
      return c.Unsigned ? static_cast<double>(static_cast<uint64_t>(c.Int)) : static_cast<double>(c.Int);
    case TDbValueKind::Float:
      return c.Single ? c.Flt : c.Dbl;
    case TDbValueKind::DateTime:
      ConversionError(c, "floating point");
    default: {
      std::string_view s = Trim(c.Text());
      if (s.empty()) return 0;
      double d = 0;
      if (ParseNumber(s, d)) return d;
      ConversionError(c, "floating point");
    }
  }
}

// Text may say true or false in any letter case; everything else goes through AsFloat. So "0.0",
// blank text and NULL are false, "2" is true, and "abc" throws.
bool TDbField::AsBoolean() const {
  const TDbColumn& c = *FCol;
  if (c.NullFlag) return false;
  if (c.Kind == TDbValueKind::Text) {
    std::string_view s = Trim(c.Text());
    if (EqualNoCase(s, "true")) return true;
    if (EqualNoCase(s, "false")) return false;
  }
  return AsFloat() != 0;
}

TDateTime TDbField::AsDateTime() const {
  TDbDateTime d = AsDbDateTime();
  // A zero date has no calendar day to count from, so it maps to 0.0 directly.
  return d.IsZero() ? 0.0 : d.ToDateTime();
}

// Text columns work too if they hold a form Parse accepts; NULL and blank text give a default
// value. Numeric columns throw.
TDbDateTime TDbField::AsDbDateTime() const {
  const TDbColumn& c = *FCol;
  if (c.NullFlag) return {};
  if (c.Kind == TDbValueKind::DateTime) return FromMysqlTime(c.Time);
  if (c.Kind == TDbValueKind::Text) {
    if (Trim(c.Text()).empty()) return {};
    if (auto d = TDbDateTime::Parse(c.Text())) return *d;
  }
  ConversionError(c, "date-time");
}

// ---------------------------------------------------------------------------------------------
// TDbQuery

TDbQuery::TDbQuery(std::unique_ptr<TDbConnection> connection)
    : FConnection(connection.get()), FOwnedConnection(std::move(connection)) {}

// Runs before the members are destroyed, so an owned connection is still there to take the
// statement back.
TDbQuery::~TDbQuery() { Close(); }

void TDbQuery::SetConnection(TDbConnection* connection) {
  // Must come first: the open statement belongs to the old connection and has to go back to it.
  Close();
  FOwnedConnection.reset();
  FConnection = connection;
}

void TDbQuery::SetConnection(std::unique_ptr<TDbConnection> connection) {
  Close();
  FOwnedConnection = std::move(connection);
  FConnection = FOwnedConnection.get();
}

// Gives ownership to the caller. For a connection that was only borrowed the result is null, and
// the query lets go of it all the same.
std::unique_ptr<TDbConnection> TDbQuery::ReleaseConnection() {
  Close();
  FConnection = nullptr;
  return std::move(FOwnedConnection);
}

TDbConnection& TDbQuery::RequireConnection() {
  // The pool could not open one: the server is out of reach, like a lost connection.
  if (!FConnection) throw EDbError("no database connection", CR_CONNECTION_ERROR, kDbNoConnectionState);
  return *FConnection;
}

// Splits the text into FPrepared, with "?" for each :name, and FPlaceholders, which record where
// each name stood and which parameter it means. Names ignore case and may repeat: "select :a, :A"
// gives "select ?, ?", one parameter and two placeholders at 7-9 and 11-13. Quoted text and
// comments are passed over, so a colon inside them is left alone.
void TDbQuery::SetSQL(std::string_view sql) {
  Close();
  if (sql == FSql && !FSql.empty()) {
    // The same text again (the usual loop): keep the parse, forget the values.
    for (TDbParam& p : FParams) p.FAssigned = false;
    return;
  }
  FSql.assign(sql.data(), sql.size());
  FParams.clear();
  FPlaceholders.clear();
  FPrepared.clear();
  // Enough for the whole result, since a name with its colon is at least two characters and
  // becomes one.
  FPrepared.reserve(FSql.size());

  const std::size_t n = FSql.size();
  std::size_t i = 0;
  auto skipQuoted = [&](char quote) {
    // i is on the opening quote; leaves i after the closing one.
    ++i;
    while (i < n) {
      char c = FSql[i];
      // A backslash hides the next character in strings, but not in backquoted identifiers, where
      // it is an ordinary character.
      if (c == '\\' && quote != '`') {
        i += 2;
        continue;
      }
      ++i;
      if (c == quote) {
        if (i < n && FSql[i] == quote) {
          ++i;  // doubled quote
          continue;
        }
        return;
      }
    }
  };
  // Start of the text not yet copied to FPrepared; skipped quotes and comments are carried over
  // with the next append.
  std::size_t copied = 0;
  std::unordered_map<std::string, std::size_t> byName;  // lower-cased name -> index, for long lists
  while (i < n) {
    char c = FSql[i];
    if (c == '\'' || c == '"' || c == '`') {
      skipQuoted(c);
    } else if (c == '#' || (c == '-' && i + 1 < n && FSql[i + 1] == '-' &&
                            (i + 2 >= n || FSql[i + 2] == ' ' || FSql[i + 2] == '\t' || FSql[i + 2] == '\n' ||
                             FSql[i + 2] == '\r'))) {
      while (i < n && FSql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && FSql[i + 1] == '*') {
      std::size_t end = FSql.find("*/", i + 2);
      // An unclosed comment runs to the end of the text.
      i = end == std::string::npos ? n : end + 2;
    } else if (c == ':' && i + 1 < n && IsNameChar(FSql[i + 1]) && (i == 0 || FSql[i - 1] != ':')) {
      // The test above leaves ":=" and "::" alone. Digits count as name characters, so 12:30
      // outside quotes would be read as a parameter named 30.
      std::size_t end = i + 1;
      while (end < n && IsNameChar(FSql[end])) ++end;
      std::string_view name(FSql.data() + i + 1, end - i - 1);
      std::size_t index = FParams.size();
      if (FParams.size() < kLinearParamSearch) {
        for (std::size_t k = 0; k < FParams.size(); ++k) {
          if (EqualNoCase(FParams[k].Name(), name)) {
            index = k;
            break;
          }
        }
      } else {
        // Statements of many rows: a linear search per placeholder would cost n^2.
        if (byName.empty())
          for (std::size_t k = 0; k < FParams.size(); ++k) byName.emplace(LowerName(FParams[k].Name()), k);
        // The next free index is offered: a new name takes it, a known one keeps its earlier
        // index. The table stays complete because the first sixteen names were copied in and later
        // ones pass through here.
        auto [it, added] = byName.emplace(LowerName(name), FParams.size());
        index = it->second;
      }
      if (index == FParams.size()) FParams.emplace_back(std::string(name));
      FPlaceholders.push_back({i, end, index});
      FPrepared.append(FSql, copied, i - copied);
      FPrepared.push_back('?');
      copied = end;
      i = end;
    } else {
      ++i;
    }
  }
  FPrepared.append(FSql, copied, std::string::npos);
}

// The pointer leads into FParams and is good until SetSQL is given a different text.
TDbParam* TDbQuery::FindParam(std::string_view name) {
  for (auto& p : FParams)
    if (EqualNoCase(p.Name(), name)) return &p;
  return nullptr;
}

TDbParam& TDbQuery::ParamByName(std::string_view name) {
  if (TDbParam* p = FindParam(name)) return *p;
  throw EDbError("Parameter '" + std::string(name) + "' not found");
}

// Builds the SQL for list parameters from the original text, with one "?" per element. The text
// differs with each list length, so each length is prepared and cached as its own statement.
std::string TDbQuery::ExpandedSQL() const {
  std::string sql;
  sql.reserve(FSql.size() + 16);
  std::size_t copied = 0;
  for (const TPlaceholder& ph : FPlaceholders) {
    sql.append(FSql, copied, ph.Begin - copied);
    const TDbParam& p = FParams[ph.Param];
    std::size_t count = 1;
    if (p.FKind == TDbParam::Kind::IntList) count = std::max<std::size_t>(1, p.FIntList.size());
    if (p.FKind == TDbParam::Kind::TextList) count = std::max<std::size_t>(1, p.FTextList.size());
    for (std::size_t k = 0; k < count; ++k) {
      if (k) sql.push_back(',');
      sql.push_back('?');
    }
    copied = ph.End;
  }
  sql.append(FSql, copied, std::string::npos);
  return sql;
}

// Walks the placeholders in text order, since the server matches values to "?" by position; a
// parameter used twice is bound twice. The binds point straight into FParams and ParamTimes
// without copying, so neither may change before the statement has been executed.
void TDbQuery::BindParams() {
  TDbStatement& st = *FStatement;
  std::size_t values = 0, times = 0;
  for (const TPlaceholder& ph : FPlaceholders) {
    const TDbParam& p = FParams[ph.Param];
    if (p.FKind == TDbParam::Kind::IntList)
      values += std::max<std::size_t>(1, p.FIntList.size());
    else if (p.FKind == TDbParam::Kind::TextList)
      values += std::max<std::size_t>(1, p.FTextList.size());
    else
      ++values;
    if (p.FKind == TDbParam::Kind::DateTime) ++times;
  }
  // Catches a disagreement between our reading of the SQL and the server's before values land at
  // the wrong positions.
  if (mysql_stmt_param_count(st.Stmt) != values)
    throw EDbError("SQL has " + std::to_string(mysql_stmt_param_count(st.Stmt)) + " placeholders for " +
                   std::to_string(values) + " bound values");
  st.ParamBinds.assign(values, MYSQL_BIND{});
  st.ParamTimes.resize(times);
  std::size_t b = 0, t = 0;
  auto bindNull = [&] { st.ParamBinds[b++].buffer_type = MYSQL_TYPE_NULL; };
  // Takes a reference on purpose: its address is stored, and a by-value copy would be gone by
  // execution time.
  auto bindInt = [&](const int64_t& v) {
    MYSQL_BIND& m = st.ParamBinds[b++];
    m.buffer_type = MYSQL_TYPE_LONGLONG;
    m.buffer = const_cast<int64_t*>(&v);
  };
  auto bindText = [&](const std::string& s, enum_field_types type) {
    MYSQL_BIND& m = st.ParamBinds[b++];
    m.buffer_type = type;
    m.buffer = const_cast<char*>(s.data());
    m.buffer_length = s.size();
  };
  for (const TPlaceholder& ph : FPlaceholders) {
    const TDbParam& p = FParams[ph.Param];
    switch (p.FKind) {
      case TDbParam::Kind::Null:
        bindNull();
        break;
      case TDbParam::Kind::Text:
        bindText(p.FText, MYSQL_TYPE_STRING);
        break;
      case TDbParam::Kind::Blob:
        bindText(p.FText, MYSQL_TYPE_BLOB);
        break;
      case TDbParam::Kind::Int32:
      case TDbParam::Kind::Int64:
        bindInt(p.FInt);
        break;
      case TDbParam::Kind::Float: {
        MYSQL_BIND& m = st.ParamBinds[b++];
        m.buffer_type = MYSQL_TYPE_DOUBLE;
        m.buffer = const_cast<double*>(&p.FFloat);
        break;
      }
      case TDbParam::Kind::DateTime: {
        ToMysqlTime(p.FTime, st.ParamTimes[t]);
        MYSQL_BIND& m = st.ParamBinds[b++];
        m.buffer_type = MYSQL_TYPE_DATETIME;
        m.buffer = &st.ParamTimes[t++];
        break;
      }
      case TDbParam::Kind::IntList:
        // Matches the single "?" that ExpandedSQL writes for an empty list.
        if (p.FIntList.empty()) bindNull();
        for (const int64_t& v : p.FIntList) bindInt(v);
        break;
      case TDbParam::Kind::TextList:
        if (p.FTextList.empty()) bindNull();
        for (const std::string& s : p.FTextList) bindText(s, MYSQL_TYPE_STRING);
        break;
    }
  }
  if (values && mysql_stmt_bind_param(st.Stmt, st.ParamBinds.data())) FConnection->ThrowStmtError(st.Stmt, "bind");
}

namespace {

TDbValueKind KindOf(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return TDbValueKind::Integer;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return TDbValueKind::Float;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return TDbValueKind::DateTime;
    // DECIMAL lands here as well: kept as text it loses no digits, and the As... methods parse it
    // on demand.
    default:
      return TDbValueKind::Text;
  }
}

// Points the bind at the column's own members, so it must be repeated whenever the column moves or
// its Buf is resized.
void BindColumn(TDbColumn& c, MYSQL_BIND& m) {
  std::memset(&m, 0, sizeof m);
  m.is_null = &c.NullFlag;
  m.error = &c.ErrorFlag;
  m.length = &c.Length;
  switch (c.Kind) {
    case TDbValueKind::Integer:
      m.buffer_type = MYSQL_TYPE_LONGLONG;
      m.buffer = &c.Int;
      m.is_unsigned = c.Unsigned;
      break;
    case TDbValueKind::Float:
      m.buffer_type = c.Single ? MYSQL_TYPE_FLOAT : MYSQL_TYPE_DOUBLE;
      m.buffer = c.Single ? static_cast<void*>(&c.Flt) : static_cast<void*>(&c.Dbl);
      break;
    case TDbValueKind::DateTime:
      // Keeps the column's own date or time type, which AsString relies on to choose the format.
      m.buffer_type = c.Type == MYSQL_TYPE_NEWDATE ? MYSQL_TYPE_DATE : c.Type;
      m.buffer = &c.Time;
      break;
    default:
      m.buffer_type = MYSQL_TYPE_STRING;
      m.buffer = c.Buf.data();
      m.buffer_length = c.Buf.size();
      break;
  }
}

}  // namespace

// Common path of Open and ExecSQL: checks the parameters, takes a statement from the cache, binds,
// runs, and then either returns it or keeps it for reading rows. With wantRows false, a result set
// is only counted and dropped. With wantRows true, a statement without a result set throws, though
// by then it has run.
void TDbQuery::Execute(bool wantRows) {
  TDbConnection& con = RequireConnection();
  Close();
  FRowsAffected = 0;
  FLastInsertId = 0;
  // Checked before the server is involved. As SetSQL clears the assigned marks, values from an
  // earlier round of a loop cannot slip into the next one.
  for (const TDbParam& p : FParams)
    if (!p.Assigned()) throw EDbError("Parameter '" + p.Name() + "' has no value");

  bool hasList = false;
  for (const TDbParam& p : FParams) hasList = hasList || p.IsList();
  std::string expanded;
  if (hasList) expanded = ExpandedSQL();
  const std::string& sql = hasList ? expanded : FPrepared;

  // Gives the statement back (or drops it after an error) unless the query keeps it open.
  struct Guard {
    TDbConnection& con;
    // A reference to FStatement itself, so that clearing it here keeps a later Close from
    // releasing the same statement twice.
    TDbStatement*& st;
    bool keep = true;
    bool dismissed = false;
    ~Guard() {
      if (dismissed || !st) return;
      con.ReleaseStatement(st, keep);
      st = nullptr;
    }
  };

  for (int attempt = 0;; ++attempt) {
    FStatement = con.AcquireStatement(sql);
    Guard guard{con, FStatement};
    MYSQL_STMT* stmt = FStatement->Stmt;
    BindParams();
    // A table changed under a cached statement: prepare it afresh once.
    auto stale = [&] {
      unsigned code = mysql_stmt_errno(stmt);
      return attempt == 0 && (code == ER_NEED_REPREPARE || code == CR_NEW_STMT_METADATA);
    };
    if (mysql_stmt_execute(stmt)) {
      // The failed statement must leave the cache, or the second attempt would pick it up again.
      guard.keep = false;
      if (stale()) continue;
      con.ThrowStmtError(stmt, "execute");
    }
    FLastInsertId = mysql_stmt_insert_id(stmt);
    if (mysql_stmt_field_count(stmt) == 0) {
      FRowsAffected = mysql_stmt_affected_rows(stmt);
      if (wantRows) throw EDbError("the statement returns no result set");
      return;
    }
    // Brings all rows to the client. That frees the connection for other statements while this
    // result is read, and gives First and the record count something to work on.
    if (mysql_stmt_store_result(stmt)) {
      guard.keep = false;
      if (stale()) continue;
      con.ThrowStmtError(stmt, "fetch");
    }
    if (!wantRows) {
      FRowsAffected = mysql_stmt_num_rows(stmt);
      // The statement returns to the cache, so its rows have to be freed first.
      mysql_stmt_free_result(stmt);
      return;
    }

    // Columns: rebuilt only when the result's shape changed since the last run. The field list
    // is read in place (the statement's own, public in mariadb_stmt.h): no copy per execution.
    TDbStatement& st = *FStatement;
    const unsigned count = stmt->field_count;
    const MYSQL_FIELD* fields = stmt->fields;
    if (!fields) {
      guard.keep = false;
      con.ThrowStmtError(stmt, "metadata");
    }
    bool same = st.Columns.size() == count;
    for (unsigned k = 0; same && k < count; ++k)
      same = st.Columns[k].Type == fields[k].type && st.Names[k] == fields[k].name &&
             st.Columns[k].Unsigned == ((fields[k].flags & UNSIGNED_FLAG) != 0);
    if (!same) {
      st.Columns.clear();
      st.Columns.resize(count);
      st.Names.clear();
      for (unsigned k = 0; k < count; ++k) {
        TDbColumn& c = st.Columns[k];
        c.Name = fields[k].name;
        c.Type = fields[k].type;
        c.Kind = KindOf(c.Type);
        c.Unsigned = (fields[k].flags & UNSIGNED_FLAG) != 0;
        c.Single = c.Type == MYSQL_TYPE_FLOAT;
        st.Names.push_back(c.Name);
      }
    }
    for (unsigned k = 0; k < count; ++k) {
      TDbColumn& c = st.Columns[k];
      if (c.Kind != TDbValueKind::Text) continue;
      // The spare byte keeps Length below the buffer size for every value that fits, which is the
      // test FetchRow uses. A longest value of 100 bytes needs 101; short columns stay at 64.
      unsigned long need = std::max<unsigned long>(kMinTextBuffer, fields[k].max_length + 1);
      if (c.Buf.size() < need) c.Buf.resize(need);
    }
    st.ResultBinds.resize(count);
    // Done on every run because a rebuilt column list or a grown buffer has new addresses.
    for (unsigned k = 0; k < count; ++k) BindColumn(st.Columns[k], st.ResultBinds[k]);
    if (mysql_stmt_bind_result(stmt, st.ResultBinds.data())) {
      guard.keep = false;
      con.ThrowStmtError(stmt, "bind result");
    }
    FRecordCount = mysql_stmt_num_rows(stmt);
    FRowsAffected = FRecordCount;
    FActive = true;
    try {
      // Loads the first row at once, so Eof is right immediately after Open and an empty result
      // skips the caller's loop.
      FetchRow();
    } catch (...) {
      FActive = false;
      FEof = true;
      FRecordCount = 0;
      guard.keep = false;
      throw;
    }
    guard.dismissed = true;  // the query holds the statement until Close
    return;
  }
}

// Moves to the next row and sets FEof. The values land directly in the column records through the
// binds, overwriting those of the previous row.
void TDbQuery::FetchRow() {
  TDbStatement& st = *FStatement;
  int rc = mysql_stmt_fetch(st.Stmt);
  if (rc == 0) {
    FEof = false;
    return;
  }
  if (rc == MYSQL_NO_DATA) {
    FEof = true;
    return;
  }
  if (rc == MYSQL_DATA_TRUNCATED) {
    // A value longer than its buffer: grow the buffer and fetch that column again.
    bool grown = false;
    for (std::size_t k = 0; k < st.Columns.size(); ++k) {
      TDbColumn& c = st.Columns[k];
      // Only text can be repaired by a larger buffer; NULLs and values that fitted are left alone.
      if (c.Kind != TDbValueKind::Text || c.NullFlag || c.Length < c.Buf.size()) continue;
      c.Buf.resize(c.Length + 1);
      BindColumn(c, st.ResultBinds[k]);
      // Reads this column of the current row again from offset 0, without moving to the next row.
      if (mysql_stmt_fetch_column(st.Stmt, &st.ResultBinds[k], static_cast<unsigned>(k), 0))
        FConnection->ThrowStmtError(st.Stmt, "fetch");
      grown = true;
    }
    // The library still has the old buffer addresses, so the following rows need the new binds.
    if (grown && mysql_stmt_bind_result(st.Stmt, st.ResultBinds.data()))
      FConnection->ThrowStmtError(st.Stmt, "bind result");
    FEof = false;
    return;
  }
  // Set before throwing, so a loop that catches the error does not go on reading.
  FEof = true;
  FConnection->ThrowStmtError(st.Stmt, "fetch");
}

void TDbQuery::Open() { Execute(true); }

void TDbQuery::Open(std::string_view sql) {
  SetSQL(sql);
  Execute(true);
}

uint64_t TDbQuery::ExecSQL() {
  Execute(false);
  return FRowsAffected;
}

uint64_t TDbQuery::ExecSQL(std::string_view sql) {
  SetSQL(sql);
  return ExecSQL();
}

// May be called repeatedly. The statement goes back to the cache unless the connection is broken.
// The affected-row count and last insert id are left as they are, so they can still be read
// afterwards.
void TDbQuery::Close() {
  if (FStatement) {
    mysql_stmt_free_result(FStatement->Stmt);
    if (FConnection) FConnection->ReleaseStatement(FStatement, true);
    FStatement = nullptr;
  }
  FActive = false;
  FEof = true;
  FRecordCount = 0;
}

void TDbQuery::Next() {
  if (!FActive || FEof) return;
  FetchRow();
}

// Works after the end was reached too, because the rows are stored on the client; an empty result
// simply sets FEof again.
void TDbQuery::First() {
  if (!FActive) return;
  mysql_stmt_data_seek(FStatement->Stmt, 0);
  FetchRow();
}

std::size_t TDbQuery::FieldCount() const { return FActive ? FStatement->Columns.size() : 0; }

const std::vector<std::string>& TDbQuery::FieldNames() const { return FActive ? FStatement->Names : kNoNames; }

// The field refers to the column record, not to a copy of the value: one obtained before the loop
// shows each new row after Next. It must not be used after Close.
TDbField TDbQuery::Fields(std::size_t index) const {
  if (!FActive || index >= FStatement->Columns.size())
    throw EDbError("field index " + std::to_string(index) + " out of range");
  return TDbField(&FStatement->Columns[index]);
}

// With duplicate names, as in "select a.id, b.id", the first column wins; the second can be
// reached only by index.
std::optional<TDbField> TDbQuery::FindField(std::string_view name) const {
  if (!FActive) return std::nullopt;
  for (const TDbColumn& c : FStatement->Columns)
    if (EqualNoCase(c.Name, name)) return TDbField(&c);
  return std::nullopt;
}

TDbField TDbQuery::FieldByName(std::string_view name) const {
  if (auto f = FindField(name)) return *f;
  throw EDbError("Field '" + std::string(name) + "' not found");
}

void TDbQuery::StartTransaction() { RequireConnection().StartTransaction(); }
void TDbQuery::Commit() { RequireConnection().Commit(); }
void TDbQuery::Rollback() { RequireConnection().Rollback(); }
// Answers false without a connection, whereas the three calls above throw.
bool TDbQuery::InTransaction() const { return FConnection && FConnection->InTransaction(); }

// Our own flag covers StartTransaction. Otherwise the status the server sent with its last reply
// is consulted, which also reveals a transaction begun by SQL text; reading it costs no round
// trip.
bool TDbConnection::InTransaction() const {
  if (FInTransaction) return true;
  unsigned int status = 0;
  return FMysql && mariadb_get_infov(FMysql, MARIADB_CONNECTION_SERVER_STATUS, &status) == 0 &&
         (status & SERVER_STATUS_IN_TRANS) != 0;
}
