#include "library/OfflineMessage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/DirectoryJson.h"
#include "library/OfflineSpool.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SettingCache.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/DbRetry.h"
#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/packet/IMPacket.h"

namespace offline {

namespace {

constexpr unsigned kErDupEntry = 1062;

using directory::ForEachIdBatch;

void Log(const std::string& text) { SysLog().LogByTime(text); }

// A failed rollback must not hide the error that caused it (the pool drops a broken connection).
void RollbackQuietly(TDbQuery& q) {
  try {
    q.Rollback();
  } catch (...) {
  }
}

std::string ContentFolder() { return DataDir() + kOfflineMsgFolder; }

std::optional<std::string> ContentFile(std::string_view msgid) {
  if (!MessageIdAcceptable(msgid, true)) return std::nullopt;
  return SafeJoinPath(ContentFolder(), msgid);
}

// A content as one element of the pick-up answer.
std::string ContentElement(std::string_view content) { return JsonToText(TJson(Base64Encode(content))); }

// The fewest bytes ContentElement can take for a content of this size ("/" may add more).
std::size_t ContentElementLowerBound(uint64_t contentBytes) {
  std::size_t base64 = static_cast<std::size_t>((contentBytes + 2) / 3 * 4);
  std::size_t breaks = base64 == 0 ? 0 : (base64 - 1) / 76;
  return base64 + breaks * 4 + 2;  // each CR LF is written as \r\n; two quotes
}

std::vector<std::string> Texts(std::span<const std::string> ids) { return {ids.begin(), ids.end()}; }

// One message id for every row: bound once, not once a row.
std::string RelationInsertSQL(std::size_t rows) {
  std::string sql = "insert into offlinemessage_relation (msgid, userid, flag) values ";
  sql.reserve(sql.size() + rows * 18);
  for (std::size_t i = 0; i < rows; ++i) sql.append(i ? ", (:m, :u" : "(:m, :u").append(std::to_string(i)).append(", 0)");
  return sql;
}

// Starts the store's transaction. Its idle connection was taken without the pool's check, as the
// start itself shows whether the connection still works; one found gone there is replaced by a
// checked one.
void StartStoreTransaction(TPooledQuery& q) {
  try {
    q->StartTransaction();
    return;
  } catch (const EDbError&) {
    if (!q->Connection() || !q->Connection()->Broken()) throw;
  }
  q = DbQryPool().Pop();
  q->StartTransaction();
}

void InsertMessage(TDbQuery& q, const TStoreRecord& rec, bool toFile) {
  q.SetSQL(
      "insert into offlinemessage_content (msgid, content, createtime, orderid)"
      " values (:msgid, :content, :createtime, :orderid)");
  q.ParamByName("msgid").SetString(rec.MsgId);
  q.ParamByName("content").SetString(toFile ? std::string_view() : std::string_view(rec.Content));
  q.ParamByName("createtime").SetDateTime(rec.CreateTime);
  q.ParamByName("orderid").SetInt64(rec.OrderId);
  q.ExecSQL();

  ForEachIdBatch(
      rec.Recipients,
      [&](std::span<const int64_t> batch) {
        q.SetSQL(RelationInsertSQL(batch.size()));
        // Parameters are numbered in the order they first appear: m, u0, u1, ...
        if (q.ParamCount() != batch.size() + 1) throw std::logic_error("relation insert: parameters out of step");
        q.Params(0).SetString(rec.MsgId);
        for (std::size_t i = 0; i < batch.size(); ++i) q.Params(i + 1).SetInt64(batch[i]);
        q.ExecSQL();
      },
      kRelationRowsPerInsert);
}

// ---- pick-up

// The answer array, kept under its size limit. The oldest message is always served, so one that
// is too large alone cannot hold back everything behind it.
class TPickUpAnswer {
 public:
  bool Fits(std::size_t elementBytes) const {
    return FCount == 0 || FText.size() + 1 + elementBytes + 1 <= kPickUpMaxAnswerBytes;
  }
  bool Add(std::string_view element) {
    if (!Fits(element.size())) return false;
    if (FCount++) FText.push_back(',');
    FText.append(element);
    return true;
  }
  std::size_t Count() const { return FCount; }
  std::size_t Size() const { return FText.size(); }
  std::string Finish() {
    FText.push_back(']');
    return std::move(FText);
  }

 private:
  std::string FText = "[";
  std::size_t FCount = 0;
};

struct TStoredMessage {
  std::string MsgId;
  uint64_t ContentBytes = 0;
};

// Serves contents from the table, fetching no more of them than the answer can take.
bool PickUpFromTable(TDbQuery& q, const std::vector<TStoredMessage>& stored, TPickUpAnswer& answer) {
  std::size_t next = 0;
  while (next < stored.size()) {
    std::size_t end = next, projected = answer.Size();
    while (end < stored.size() && end - next < kPickUpIdsPerFetch) {
      std::size_t least = ContentElementLowerBound(stored[end].ContentBytes);
      if ((answer.Count() > 0 || end > next) && projected + 1 + least + 1 > kPickUpMaxAnswerBytes) break;
      projected += 1 + least;
      ++end;
    }
    if (end == next) return false;
    std::unordered_map<std::string_view, std::size_t> slot;
    std::vector<std::string> ids;
    for (std::size_t i = next; i < end; ++i) {
      slot.emplace(stored[i].MsgId, i - next);
      ids.push_back(stored[i].MsgId);
    }
    std::vector<std::optional<std::string>> contents(end - next);
    q.SetSQL("select msgid, content from offlinemessage_content where msgid in (:ids)");
    q.ParamByName("ids").SetStringList(std::move(ids));
    for (q.Open(); !q.Eof(); q.Next()) {
      auto it = slot.find(q.Fields(0).AsStringView());
      if (it != slot.end()) contents[it->second] = q.Fields(1).AsString();
    }
    for (auto& content : contents) {
      if (!content) continue;  // confirmed meanwhile
      if (!answer.Add(ContentElement(*content))) return false;
      content.reset();
    }
    next = end;
  }
  return true;
}

// Serves the content files; a message whose file is gone is left out.
bool PickUpFromFiles(const std::vector<TStoredMessage>& stored, TPickUpAnswer& answer) {
  for (const TStoredMessage& message : stored) {
    std::optional<std::string> path = ContentFile(message.MsgId);
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!answer.Fits(static_cast<std::size_t>(st.st_size))) return false;
    std::optional<std::string> bytes = ReadFileBytes(*path);
    if (!bytes) continue;
    std::optional<TJson> value = GetSuperObject(*bytes);
    if (!answer.Add(value ? JsonToText(*value) : std::string("{}"))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ParseStoreRecord(std::string_view text, bool toFile, TStoreRecord& rec) {
  // The strict object parse every packet's heads take: the same object, at a fraction of the cost
  // for a record of many recipients.
  std::optional<TJson> parsed = ParseHeadsText(text);
  if (!parsed) return "the record is not a JSON object";
  const TJson& obj = *parsed;
  rec.MsgId = AsText(obj, "msgid");
  if (!MessageIdAcceptable(rec.MsgId, toFile)) return "refused message id " + LogQuoted(rec.MsgId);
  rec.Content = AsText(obj, "content");

  const TJson* created = FindMember(obj, "createtime");
  if (!created || !created->is_number()) return "createtime is not a number, message " + LogQuoted(rec.MsgId);
  const double day = created->get<double>();
  static const double kFirstDay = TDbDateTime{1000, 1, 1}.ToDateTime();
  static const double kDayAfterLast = TDbDateTime{10000, 1, 1}.ToDateTime();
  if (!std::isfinite(day) || day < kFirstDay || day >= kDayAfterLast)
    return "createtime out of range, message " + LogQuoted(rec.MsgId);
  rec.CreateTime = TDbDateTime::FromDateTime(day);
  if (rec.CreateTime.Year > 9999) rec.CreateTime = TDbDateTime{9999, 12, 31, 23, 59, 59, 999000};

  const TJson* order = FindMember(obj, "orderid");
  std::optional<int64_t> orderId = order ? directory::JsonWholeInteger(*order) : std::optional<int64_t>(0);
  if (!orderId || *orderId < INT32_MIN || *orderId > INT32_MAX)
    return "orderid is not a 32-bit integer, message " + LogQuoted(rec.MsgId);
  rec.OrderId = *orderId;

  const TJson* users = FindMember(obj, "userid");
  if (!users || !users->is_array()) return "userid is not an array, message " + LogQuoted(rec.MsgId);
  rec.Recipients.reserve(users->size());
  // A recipient has one relation row (the key), however often the record names him.
  std::unordered_set<int64_t> named;
  for (const TJson& user : *users) {
    std::string id = user.is_number_integer() ? user.dump() : user.is_string() ? user.get<std::string>() : "";
    if (IsCanonicalUserId(id)) {
      const int64_t n = *TextToInt64(id);
      if (named.insert(n).second) rec.Recipients.push_back(n);
    } else {
      rec.Skipped.push_back(AsText(user));
    }
  }
  return std::nullopt;
}

bool OfflineMessageToFile() { return CachedConfigBoolean("DataServer", "OfflineMessageToFile", false); }

bool MessageIdAcceptable(std::string_view msgid, bool toFile) {
  if (msgid.empty() || msgid.size() > kMaxMsgIdBytes) return false;
  if (!toFile) return true;
  return msgid != "." && msgid != ".." && msgid.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string Store(const std::string& record, TStoreOutcome* outcome) {
  TStoreOutcome ignored;
  TStoreOutcome& how = outcome ? *outcome : ignored;
  how = TStoreOutcome::Refused;
  const bool toFile = OfflineMessageToFile();
  TStoreRecord rec;
  std::optional<std::string> error = ParseStoreRecord(record, toFile, rec);
  std::optional<std::string> file;
  std::string fileText;
  if (!error && toFile) {
    ForceDirectories(ContentFolder());
    file = SafeJoinPath(ContentFolder(), rec.MsgId);
    if (!file) error = "no content file for message " + LogQuoted(rec.MsgId);
    fileText = ContentElement(rec.Content);
  }
  if (error) {
    Log("OfflineMessageStore: Error -" + *error);
    return *error;
  }
  for (const std::string& entry : rec.Skipped)
    Log("OfflineMessageStore: Error -recipient " + LogQuoted(entry) + " is not a user id, skipped, message " +
        LogQuoted(rec.MsgId));

  // Tried again whole on a write conflict or a lost database node; a message id is the message's
  // own, so a duplicate after a commit that may have gone through is that commit. With no host
  // answering at all, the caller's spool keeps the record at once.
  bool wrote = false;
  bool commitMayHaveLanded = false;
  try {
    const TDbWriteOptions options{.DuplicateKeyMeansDone = true, .GiveUpWhenNoHost = true};
    RunDbRetried(DbConnectionPool().RetrySettings(), options, [&](int Attempt, bool& CommitSent) {
      // A try after a failed one takes a checked connection: the failure may have been its node's.
      TPooledQuery q = Attempt == 1 ? DbQryPool().PopUnchecked() : DbQryPool().Pop();
      try {
        StartStoreTransaction(q);
        InsertMessage(*q, rec, toFile);
        // The file goes in before the commit: a message is never stored without its content.
        if (file && !wrote) {
          if (!WriteFileAtomic(*file, fileText)) throw std::runtime_error("cannot write the content file " + *file);
          wrote = true;
        }
        CommitSent = true;
        try {
          q->Commit();
        } catch (const EDbError& e) {
          // The commit may have landed before its answer was lost: its file must stay.
          commitMayHaveLanded = commitMayHaveLanded || DbRetryKindOf(e) == TDbRetryKind::Node;
          throw;
        }
      } catch (...) {
        RollbackQuietly(*q);
        throw;
      }
    });
    how = TStoreOutcome::Stored;
    return {};
  } catch (const std::exception& e) {
    // A record whose commit may have landed keeps its file: a later replay of the record finds it
    // stored and writes nothing; an unused file is harmless, a stored message without one is lost.
    if (wrote && !commitMayHaveLanded) ::unlink(file->c_str());
    const auto* db = dynamic_cast<const EDbError*>(&e);
    // What still fails after the retries and may work later is kept by the caller's spool.
    const bool duplicate = db && db->ErrorCode() == kErDupEntry;
    how = duplicate ? TStoreOutcome::Duplicate
          : db && DatabaseUnavailable(*db) ? TStoreOutcome::Unavailable
                                           : TStoreOutcome::Refused;
    std::string text = duplicate ? "message id already stored: " + LogQuoted(rec.MsgId) : std::string(e.what());
    Log("OfflineMessageStore: Error -" + text);
    return text;
  }
}

std::string PickUp(const std::string& request) {
  auto parsed = GetSuperObject(request);
  if (!parsed || !parsed->is_object()) throw std::runtime_error("the pick-up request is not a JSON object");
  const TJson* member = FindMember(*parsed, "userid");
  std::optional<int64_t> userid = member ? directory::JsonWholeInteger(*member) : std::nullopt;
  if (!userid) throw std::runtime_error("the pick-up request names no user id");
  const bool toFile = OfflineMessageToFile();

  // Ids and sizes first: only what fits in the answer is fetched.
  std::vector<TStoredMessage> stored;
  auto q = DbQryPool().Pop();
  q->SetSQL(
      "select c.msgid, octet_length(c.content) from offlinemessage_content c"
      " where exists (select 1 from offlinemessage_relation r"
      " where r.userid = :userid and r.flag = 0 and r.msgid = c.msgid)"
      " order by c.createtime, c.orderid, c.msgid");
  q->ParamByName("userid").SetInt64(*userid);
  q->Open();
  stored.reserve(q->RecordCount());
  for (; !q->Eof(); q->Next()) stored.push_back({q->Fields(0).AsString(), static_cast<uint64_t>(q->Fields(1).AsInt64())});

  TPickUpAnswer answer;
  bool all = toFile ? PickUpFromFiles(stored, answer) : PickUpFromTable(*q, stored, answer);
  if (!all)
    Log("OfflineMessagePickUp: answer limit reached for user " + std::to_string(*userid) + ", " +
        std::to_string(answer.Count()) + " of " + std::to_string(stored.size()) + " messages served");
  return answer.Finish();
}

std::string Confirm(const std::string& confirmation) {
  std::string statement;  // of the step that failed, for the log
  auto failEarly = [&](const std::string& text) {
    Log(" OfflineMessageConfirm: ERROR " + text + " sql:=" + statement);
    return text;
  };
  auto parsed = GetSuperObject(confirmation);
  if (!parsed || !parsed->is_object()) return failEarly("the confirmation is not a JSON object");
  const TJson* member = FindMember(*parsed, "userid");
  std::optional<int64_t> userid = member ? directory::JsonWholeInteger(*member) : std::nullopt;
  if (!userid) return failEarly("the confirmation names no user id");
  const TJson* named = FindMember(*parsed, "msgid");
  if (!named || !named->is_array()) return failEarly("msgid is not an array");
  std::vector<std::string> ids;
  for (const TJson& id : *named) {
    std::string text = AsText(id);
    if (MessageIdAcceptable(text, false)) ids.push_back(std::move(text));
  }
  // Sorted, so concurrent confirms lock contents in one order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return {};
  const bool toFile = OfflineMessageToFile();

  std::vector<std::string> finished;
  bool counting = false;
  TPooledQuery q;
  try {
    // Tried again whole on a write conflict or a lost database node.
    RunDbRetried(DbConnectionPool().RetrySettings(), {}, [&](int, bool& CommitSent) {
      finished.clear();
      counting = false;
      q = DbQryPool().Pop();
      q->StartTransaction();
      // Lock the contents first: whoever confirms the same message after us waits for our commit,
      // and then counts without our rows.
      std::unordered_set<std::string> locked;
      ForEachIdBatch(
          ids,
          [&](std::span<const std::string> batch) {
            q->SetSQL("select msgid from offlinemessage_content where msgid in (:ids) for update");
            q->ParamByName("ids").SetStringList(Texts(batch));
            for (q->Open(); !q->Eof(); q->Next()) locked.insert(q->Fields(0).AsString());
          },
          kConfirmIdsPerBatch);
      ForEachIdBatch(
          ids,
          [&](std::span<const std::string> batch) {
            counting = false;
            std::vector<std::string> mine;
            q->SetSQL("select distinct msgid from offlinemessage_relation where userid = :userid and msgid in (:ids)");
            q->ParamByName("userid").SetInt64(*userid);
            q->ParamByName("ids").SetStringList(Texts(batch));
            for (q->Open(); !q->Eof(); q->Next())
              if (locked.contains(q->Fields(0).AsString())) mine.push_back(q->Fields(0).AsString());
            q->SetSQL("delete from offlinemessage_relation where userid = :userid and msgid in (:ids)");
            q->ParamByName("userid").SetInt64(*userid);
            q->ParamByName("ids").SetStringList(Texts(batch));
            q->ExecSQL();
            if (mine.empty()) return;

            counting = true;
            // Every confirm that removes recipients of a message writes its row. The lock above
            // orders confirms on one database node; on a cluster it holds only there, and it is
            // this write that makes two confirms of one message through two nodes collide, so
            // that the one retried counts without the other's rows.
            q->SetSQL("update offlinemessage_content set confirms = confirms + 1 where msgid in (:ids)");
            q->ParamByName("ids").SetStringList(mine);
            q->ExecSQL();
            std::unordered_set<std::string> left;
            q->SetSQL("select distinct msgid from offlinemessage_relation where msgid in (:ids)");
            q->ParamByName("ids").SetStringList(mine);
            for (q->Open(); !q->Eof(); q->Next()) left.insert(q->Fields(0).AsString());
            std::vector<std::string> done;
            for (std::string& id : mine)
              if (!left.contains(id)) done.push_back(std::move(id));
            if (done.empty()) return;
            q->SetSQL("delete from offlinemessage_content where msgid in (:ids)");
            q->ParamByName("ids").SetStringList(done);
            q->ExecSQL();
            finished.insert(finished.end(), done.begin(), done.end());
          },
          kConfirmIdsPerBatch);
      CommitSent = true;
      q->Commit();
    });
  } catch (const std::exception& e) {
    if (q) {
      statement = q->SQL();
      RollbackQuietly(*q);
    }
    if (counting) {
      Log("OfflineMessageConfirm  error:" + std::string(e.what()));
      return e.what();
    }
    return failEarly(e.what());
  }
  if (toFile) {
    for (auto id = finished.rbegin(); id != finished.rend(); ++id)
      if (std::optional<std::string> path = ContentFile(*id)) ::unlink(path->c_str());
  }
  return {};
}

}  // namespace offline
