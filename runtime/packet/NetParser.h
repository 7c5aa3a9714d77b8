// Typed fields of the binary server-to-server protocol, read and written on a memory stream.
// Numbers are little-endian, fields are back to back without tags or alignment.
//
// Readers never throw: a field that is not (wholly) there reads as 0, false or the empty text,
// as described at each reader. Every reader takes an optional `intact` flag that is set to
// false when the field was short or damaged (it is never set back to true), so a caller can
// tell a damaged record from a genuine empty one.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/SharedMemory.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/TimeUtilsEx.h"

using TStringArray = std::vector<std::string>;

// A little-endian 32-bit integer at p (the byte order of every binary frame and record).
inline int32_t LoadInt32LE(const unsigned char* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(v);
}
inline void StoreInt32LE(unsigned char* p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// One router peer or body as the router reports it.
struct TRouterInfo {
  std::string Name;
  TDateTime Time = 0;  // when it registered
  std::string IP;
  std::string version;
  bool operator==(const TRouterInfo&) const = default;
};
using TRouterInfoArray = std::vector<TRouterInfo>;

// A short string carries its length in one byte.
inline constexpr size_t kMaxShortStringBytes = 255;

// Bytes still unread (0 when the position lies at or past the end).
int64_t StreamRemaining(const TSharedMemory& stream);

// String: Int32 byte count N, then N bytes of UTF-8.
void StreamWriteString(TSharedMemory& stream, std::string_view text);
// Fewer than 4 bytes left: "" and nothing consumed. Else the count is consumed; a count <= 0 or
// larger than what is left gives "" (the bytes stay unread); else the bytes are consumed.
std::string StreamReadString(TSharedMemory& stream, bool* intact = nullptr);
// The same without the copy: a view into the stream's bytes, valid until the stream changes.
std::string_view StreamReadStringView(TSharedMemory& stream, bool* intact = nullptr);

void StreamWriteInteger(TSharedMemory& stream, int32_t value);
int32_t StreamReadInteger(TSharedMemory& stream, bool* intact = nullptr);

void StreamWriteByte(TSharedMemory& stream, uint8_t value);
uint8_t StreamReadByte(TSharedMemory& stream, bool* intact = nullptr);

// 1 for true, 0 for false; any non-zero byte reads as true.
void StreamWriteBoolean(TSharedMemory& stream, bool value);
bool StreamReadBoolean(TSharedMemory& stream, bool* intact = nullptr);

// 8-byte IEEE-754 double.
void StreamWriteDateTime(TSharedMemory& stream, TDateTime value);
TDateTime StreamReadDateTime(TSharedMemory& stream, bool* intact = nullptr);

// One length byte, then the bytes. A longer text is cut at 255 bytes on a UTF-8 character
// boundary, so the length byte always matches what follows.
void StreamWriteShortString(TSharedMemory& stream, std::string_view text);
// Nothing left: "". Else the length byte is consumed, and the bytes only when they are all there.
std::string StreamReadShortString(TSharedMemory& stream, bool* intact = nullptr);
// The longest prefix of at most maxBytes bytes that does not split a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t maxBytes);

// String array: Int32 count C, then C strings.
void StreamWriteStringArray(TSharedMemory& stream, const TStringArray& items);
// Replaces items. Fewer than 4 bytes left or C <= 0: empty. A count that the remaining bytes
// cannot hold (each item takes at least 4) is damage: reading stops at the end of the data.
void StreamReadStringArray(TSharedMemory& stream, TStringArray& items, bool* intact = nullptr);
TStringArray StreamReadStringArray(TSharedMemory& stream, bool* intact = nullptr);
// The same wire form from / appended to a list of texts.
void StreamWriteStrings(TSharedMemory& stream, const std::vector<std::string>& list);
void StreamReadStrings(TSharedMemory& stream, std::vector<std::string>& list, bool* intact = nullptr);
// The count is the array's length when value is a JSON array, else 0; each item as its text.
void StreamWriteStringSuperArray(TSharedMemory& stream, const TJson& value);

// TRouterInfo: Name, Time, IP, version.
void TRouterInfo2Stream(TSharedMemory& stream, const TRouterInfo& info);
TRouterInfo Stream2TRouterInfo(TSharedMemory& stream, bool* intact = nullptr);
// Int32 count C, then C records; C < 1 gives an empty array; an impossible count stops at the
// end of the data, as for string arrays.
void StreamWriteRouterInfoArray(TSharedMemory& stream, const TRouterInfoArray& items);
TRouterInfoArray StreamReadRouterInfoArray(TSharedMemory& stream, bool* intact = nullptr);

// JSON array <-> lists of texts. A missing value or one that is not an array counts as empty.
void superArrayToStrings(const TJson& value, std::vector<std::string>& list);
void superArrayToStrings(const TJson* value, std::vector<std::string>& list);
TStringArray SuperArrayToStringArray(const TJson& value);
TStringArray SuperArrayToStringArray(const TJson* value);
TStringArray StringsToStringArray(const std::vector<std::string>& list);
TJson StringsToSuperArray(const std::vector<std::string>& list);
