// A user's presence as it travels between clients and servers: one tagged binary record.
//
// Wire form: 0 (format byte), then tagged fields 1 Name (short string), 2 StateStd (byte),
// 3 StateEx (short string), 4 Feeling (short string), 5 Time (8-byte date-time), and the end tag 255.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/base/SharedMemory.h"
#include "runtime/base/TimeUtilsEx.h"

inline constexpr uint8_t kPresenceFormatByte = 0;
inline constexpr uint8_t kPresenceTagName = 1;
inline constexpr uint8_t kPresenceTagStateStd = 2;
inline constexpr uint8_t kPresenceTagStateEx = 3;
inline constexpr uint8_t kPresenceTagFeeling = 4;
inline constexpr uint8_t kPresenceTagTime = 5;
inline constexpr uint8_t kPresenceTagEnd = 255;

// StateStd of a user that went offline.
inline constexpr uint8_t kPresenceStateOffline = 0;

struct TIMPresence {
  std::string Name;
  uint8_t StateStd = 0;
  std::string StateEx;
  std::string Feeling;
  TDateTime Time = 0;  // in the presence server's clock
  bool operator==(const TIMPresence&) const = default;
};

// Appends all five fields in order at the stream's position. Texts longer than 255 bytes are cut
// on a character boundary, so the length byte always matches what follows.
void IMPresenceToStream(TSharedMemory& stream, const TIMPresence& presence);
std::string IMPresenceToBytes(const TIMPresence& presence);

// Reads one record from the stream's position. Fields that do not appear keep the values presence
// had; the answer is true only when the end tag was reached.
bool StreamToIMPresence(TSharedMemory& stream, TIMPresence& presence);
bool BytesToIMPresence(std::string_view bytes, TIMPresence& presence);

// ---- the direct link between a presence agent and the presence server ----
// Binary command numbers (records of IMS2SProtocolBase.h; the presence commands carry their data
// in the head part).
inline constexpr int32_t kPresenceCmdKeepAlive = 1;           // agent -> server, empty
inline constexpr int32_t kPresenceCmdKeepAliveAnswer = 129;   // server -> agent, empty
inline constexpr int32_t kPresenceCmdKeyQuery = 2;            // server -> agent, TCMDS2SKeyQuery
inline constexpr int32_t kPresenceCmdKeyQueryReply = 130;     // agent -> server, TCMDS2SKeyQueryReply
inline constexpr int32_t kPresenceCmdLoginResult = 3;         // server -> agent, TCMDS2SLoginResult
// Int32 N, then N times {String name, TDateTime time, Int32 L, L record bytes}.
inline constexpr int32_t kPresenceCmdInit = 1025;
// Int32 count, then that many Strings: the names whose entry at the server was newer.
inline constexpr int32_t kPresenceCmdInitAnswer = 66560;
// String name, TDateTime time, Int32 L, L record bytes.
inline constexpr int32_t kPresenceCmdUpdate = 1026;
// String name, TDateTime time of the removed entry.
inline constexpr int32_t kPresenceCmdRemove = 1027;
// String name, Int32 count C, C Strings (group names).
inline constexpr int32_t kPresenceCmdGroupUpdate = 1028;

// The fixed text mixed into the presence key-query proof: a deployment key of keys.ini.
inline constexpr std::string_view kPresenceKeyQueryTextName = "PresenceKeyQueryText";
inline constexpr int kPresenceKeyQueryTextLength = 144;
std::string PresenceKeyQueryText();
// StringMd5(Key followed directly by the presence key-query text).
std::string PresenceKeyProof(std::string_view Key);
