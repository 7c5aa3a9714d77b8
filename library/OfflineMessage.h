// The offline message store: a message kept for each recipient until he has picked it up and
// confirmed it. Contents live in offlinemessage_content (or, with [DataServer]
// OfflineMessageToFile, in data/OfflineMsg/<msgid>), one offlinemessage_relation row per
// recipient who still waits for it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/db/DbQuery.h"

namespace offline {

// The column holds at most this many bytes.
inline constexpr std::size_t kMaxMsgIdBytes = 64;
// Relation rows per multi-row insert, and message ids per statement of a confirm.
inline constexpr std::size_t kRelationRowsPerInsert = 500;
inline constexpr std::size_t kConfirmIdsPerBatch = 500;
// Contents fetched per statement of a pick-up.
inline constexpr std::size_t kPickUpIdsPerFetch = 500;
// A pick-up answer stops growing here; the rest waits for the next pick-up.
inline constexpr std::size_t kPickUpMaxAnswerBytes = 16u << 20;
// Folder of the content files under the data folder.
inline constexpr const char* kOfflineMsgFolder = "OfflineMsg";

// [DataServer] OfflineMessageToFile, read on every call.
bool OfflineMessageToFile();
// 1-64 bytes; with toFile also one plain path component (no "/", "\", NUL, not "." or "..").
bool MessageIdAcceptable(std::string_view msgid, bool toFile);

// A store record as the message server writes it, checked.
struct TStoreRecord {
  std::string MsgId;
  std::string Content;
  TDbDateTime CreateTime;
  int64_t OrderId = 0;
  std::vector<int64_t> Recipients;  // canonical user ids, in order
  std::vector<std::string> Skipped;  // "userid" entries that are no user id
};
// Reads and checks a store record; the reason when it must be refused.
std::optional<std::string> ParseStoreRecord(std::string_view text, bool toFile, TStoreRecord& rec);

// How a store ended.
enum class TStoreOutcome {
  Stored,
  Duplicate,    // the message id is stored already
  Refused,      // the record itself cannot be stored (logged)
  Unavailable,  // the database could not take it now: worth trying again later (logged)
};

// The operations behind TUserBusiness (see there). Store answers "" or the error, and tells how
// it ended in outcome when one is given.
std::string Store(const std::string& record, TStoreOutcome* outcome = nullptr);
std::string PickUp(const std::string& request);
std::string Confirm(const std::string& confirmation);

}  // namespace offline
