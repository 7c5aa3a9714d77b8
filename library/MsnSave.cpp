/*
 * Stores message records in the database: a JSON array from shared memory goes into table msn, a
 * single JSON object into MsgMonitor. The array is checked whole before ids are reserved, then its
 * rows are written in batches, with InsertStatement creating the numbered parameters that
 * InsertSQL binds.
 */
#include "library/MsnSave.h"

#include <cmath>
#include <stdexcept>

#include "runtime/db/DbRetry.h"
#include "runtime/db/IdCounter.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace {

// "insert into msn ... values (...), (...)" with rows placeholders rows of numbered parameters.
std::string InsertStatement(std::size_t rows) {
  std::string sql = "insert into msn (id, messagemail, messagecontent, messagedatetime, messagetype, RecMail) values ";
  for (std::size_t i = 0; i < rows; ++i) {
    // Row 1 gets :id1, :mail1 and so on; InsertSQL must build the same names.
    std::string n = std::to_string(i);
    if (i) sql += ", ";
    sql += "(:id" + n + ", :mail" + n + ", :content" + n + ", :dt" + n + ", :msgtype" + n + ", :recmail" + n + ")";
  }
  return sql;
}

// A date-time number (days since 1899-12-30) from a JSON number or decimal text; nothing unless
// it is finite and within the years the text form can hold.
std::optional<double> MsgDateTime(const TJson& heads) {
  const TJson* value = FindMember(heads, "MsgTime");
  if (!value) return std::nullopt;
  double number = 0;
  if (value->is_number()) {
    number = value->get<double>();
  } else if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    // Without this test empty text would pass as 0, since strtod stops at the start, which is also
    // the end.
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // The whole text must be consumed: "45000.5" is taken, "45000x" is not.
    if (end != text.c_str() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // NaN compares false with both limits, so it needs the separate finite test; strtod also accepts
  // "inf" and "nan".
  if (!std::isfinite(number) || number < 0 || number > kMaxMsgDateTime) return std::nullopt;
  return number;
}

}  // namespace

void TMsn::InsertSQL(TDbQuery& query, std::size_t row, int32_t id, const TJson& record) {
  std::string n = std::to_string(row);
  query.ParamByName("id" + n).SetInteger(id);
  query.ParamByName("mail" + n).SetString(AsText(record, "mail"));
  query.ParamByName("content" + n).SetString(AsText(record, "content"));
  query.ParamByName("dt" + n).SetString(AsText(record, "dt"));
  query.ParamByName("msgtype" + n).SetInt64(AsInteger(record, "msgtype", 0));
  query.ParamByName("recmail" + n).SetString(AsText(record, "recmail"));
}

std::string TMsn::PushMsnRecord(const TSharedMemory* astream) {
  // No data gives an empty string, while an empty array further down counts as stored.
  if (!astream || astream->Size() == 0) return {};
  std::optional<TJson> records = GetSuperObject(astream->View());
  if (!records || !records->is_array()) throw std::runtime_error("PushMsnRecord: the records are not a JSON array");
  // Checking every record up front means a bad one at the end costs no ids and starts no
  // transaction.
  for (const TJson& record : *records)
    if (!record.is_object()) throw std::runtime_error("PushMsnRecord: a record is not a JSON object");

  if (records->empty()) return kMsnStored;
  // The ids first, all with one statement of their own: the counter row is not held locked
  // while the records go in, every try of the transaction stores the records under the same
  // ids, and ids of a request that fails are simply skipped.
  std::optional<int64_t> last = idcounter::ReserveIdsRetried(kMsnIdType, static_cast<int64_t>(records->size()));
  if (!last) throw std::runtime_error("PushMsnRecord: no message record id could be taken");
  // The reservation yields the last id of the run: with last 120 and 3 records, first is 118 and
  // the ids are 118 to 120.
  const int64_t first = *last - static_cast<int64_t>(records->size()) + 1;

  // The ids were freshly reserved and stay the same on each try, so a duplicate key on a retry
  // means an earlier commit went through.
  DbWrite({.DuplicateKeyMeansDone = true}, [&](TDbQuery& q) {
    for (std::size_t at = 0; at < records->size(); at += kMsnInsertBatch) {
      // 45 records give batches of 20, 20 and 5; the statement is rebuilt each time because the
      // last one may be shorter.
      std::size_t rows = std::min(kMsnInsertBatch, records->size() - at);
      q.SetSQL(InsertStatement(rows));
      // The id follows the position in the whole array, not in the batch: with first 118, at 20
      // and i 3, record 23 gets id 141.
      for (std::size_t i = 0; i < rows; ++i)
        InsertSQL(q, i, static_cast<int32_t>(first + static_cast<int64_t>(at + i)), (*records)[at + i]);
      q.ExecSQL();
    }
  });
  return kMsnStored;
}

std::string TMsn::StoreMessageRecord(const TJson& Msgobj) {
  DbTransaction([&](TDbQuery& q) {
    q.SetSQL(
        "insert into MsgMonitor (msgid, msgname, msgcontent, msgfontinfo, msgtype, senduserid, sendusername,"
        " revuserid, revusername, msgtime, createtime, companyid) values (:msgid, :msgname, :msgcontent,"
        " :msgfontinfo, :msgtype, :senduserid, :sendusername, :revuserid, :revusername, :msgtime, :createtime,"
        " :companyid)");
    q.ParamByName("msgid").SetString(AsText(Msgobj, "MsgId"));
    q.ParamByName("msgname").SetString(AsText(Msgobj, "MsgName"));
    q.ParamByName("msgcontent").SetString(AsText(Msgobj, "MsgContent"));
    q.ParamByName("msgfontinfo").SetString(AsText(Msgobj, "MsgFontInfo"));
    q.ParamByName("msgtype").SetInt64(AsInteger(Msgobj, "MsgType", 0));
    q.ParamByName("senduserid").SetInt64(AsInteger(Msgobj, "SendUID", 0));
    q.ParamByName("sendusername").SetString(AsText(Msgobj, "SendUName"));
    q.ParamByName("revuserid").SetInt64(AsInteger(Msgobj, "RevUID", 0));
    q.ParamByName("revusername").SetString(AsText(Msgobj, "RevUName"));
    std::optional<double> msgTime = MsgDateTime(Msgobj);
    // A missing or unusable MsgTime does not reject the message; empty text is bound instead,
    // while createtime comes from the current time.
    q.ParamByName("msgtime").SetString(msgTime ? TDbDateTime::FromDateTime(*msgTime).ToString() : std::string());
    q.ParamByName("createtime").SetString(TDbDateTime::Now().ToString());
    q.ParamByName("companyid").SetInt64(AsInteger(Msgobj, "companyid", 0));
    q.ExecSQL();
  });
  return kMsnStored;
}
