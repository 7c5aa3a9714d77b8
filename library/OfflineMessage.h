// The offline message store: a message kept for each recipient until he has picked it up and
// confirmed it. Contents live in offlinemessage_content (or, with [DataServer]
// OfflineMessageToFile, in data/OfflineMsg/<msgid>), one offlinemessage_relation row per
// recipient who still waits for it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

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
// A store or confirm chosen as a deadlock victim runs again, this many times in all.
inline constexpr int kDeadlockAttempts = 3;
// Folder of the content files under the data folder.
inline constexpr const char* kOfflineMsgFolder = "OfflineMsg";

// [DataServer] OfflineMessageToFile, read on every call.
bool OfflineMessageToFile();
// 1-64 bytes; with toFile also one plain path component (no "/", "\", NUL, not "." or "..").
bool MessageIdAcceptable(std::string_view msgid, bool toFile);

// The operations behind TUserBusiness (see there).
std::string Store(const std::string& record);
std::string PickUp(const std::string& request);
std::string Confirm(const std::string& confirmation);

}  // namespace offline
