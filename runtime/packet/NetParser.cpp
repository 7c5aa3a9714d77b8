/*
 * Turns numbers, texts, lists and router records into bytes at the stream's position and back. The
 * compound forms are built from the integer, byte and string calls, so each field's layout and
 * bounds check sits in one place. A read first compares the bytes left with what it needs, then
 * takes the value at the position and moves on; on a shortfall it returns an empty value and
 * clears the caller's flag. Fields carry no tags, so reads must follow the order of the writes
 * exactly. List reads share one count check that ties reserved memory to the bytes present.
 */
#include "runtime/packet/NetParser.h"

#include <algorithm>
#include <cstring>

namespace {

// Smallest wire size of one item: a string is at least its count, a router info record at
// least its four fields' fixed parts.
constexpr int64_t kMinStringBytes = 4;
// In the order written: Name's count, Time, IP's count and version's count, 20 bytes for a record
// whose texts are all empty. A change to the record's fields must be carried over here, since a
// value above the true minimum would make good counts look damaged.
constexpr int64_t kMinRouterInfoBytes = 4 + 8 + 4 + 4;

// Only ever writes false, so one flag can be passed through a whole series of reads and tested
// once at the end. The caller must set it to true before the first read.
void MarkDamaged(bool* intact) {
  if (intact) *intact = false;
}

// Unread bytes at the position; the caller has checked that they are there.
const unsigned char* Cursor(const TSharedMemory& stream) {
  return reinterpret_cast<const unsigned char*>(stream.Memory()) + stream.Position();
}

// Moves the position that Cursor is computed from, so a read takes its pointer or value first and
// skips afterwards.
void Skip(TSharedMemory& stream, int64_t count) { stream.SetPosition(stream.Position() + count); }

// Reads a count and decides how many items to read: all of them when the data can hold them,
// else as many as the data reaches (the count is damage then). No item is ever reserved for
// bytes that are not there.
struct TCountPlan {
  int64_t count = 0;
  bool plausible = true;
};

TCountPlan ReadCount(TSharedMemory& stream, int64_t minItemBytes, bool* intact) {
  TCountPlan plan;
  if (StreamRemaining(stream) < 4) {
    MarkDamaged(intact);
    return plan;
  }
  int32_t c = StreamReadInteger(stream, intact);
  if (c <= 0) return plan;
  plan.count = c;
  // Dividing the bytes left, rather than multiplying the count, gives the most items that could
  // fit. With 50 bytes left and 20-byte records, 50 / 20 = 2, so a count of 3 is implausible while
  // 2 passes.
  plan.plausible = c <= StreamRemaining(stream) / minItemBytes;
  if (!plan.plausible) MarkDamaged(intact);
  return plan;
}

// The next item may be read: within the count, and, for an impossible count, only while the
// data lasts (every item read then consumes at least its 4-byte count, so this ends).
bool MoreItems(const TSharedMemory& stream, const TCountPlan& plan, int64_t done) {
  if (done >= plan.count) return false;
  return plan.plausible || StreamRemaining(stream) >= kMinStringBytes;
}

}  // namespace

int64_t StreamRemaining(const TSharedMemory& stream) {
  // Signed arithmetic lets a position beyond the end show up as a negative number, which then
  // becomes 0 and fails the length checks of the readers.
  int64_t rest = stream.Size() - stream.Position();
  return rest > 0 ? rest : 0;
}

void StreamWriteString(TSharedMemory& stream, std::string_view text) {
  // Texts are far below 2 GiB; a larger one would not fit the wire form at all.
  int32_t n = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
  StreamWriteInteger(stream, n);
  if (n > 0) stream.Write(text.data(), static_cast<size_t>(n));
}

std::string StreamReadString(TSharedMemory& stream, bool* intact) {
  return std::string(StreamReadStringView(stream, intact));
}

std::string_view StreamReadStringView(TSharedMemory& stream, bool* intact) {
  if (StreamRemaining(stream) < 4) {
    MarkDamaged(intact);
    return {};
  }
  int32_t n = StreamReadInteger(stream, intact);
  if (n == 0) return {};
  // The negative test has to come before the cast to size_t below, where -1 would turn into a huge
  // length.
  if (n < 0 || n > StreamRemaining(stream)) {
    MarkDamaged(intact);
    return {};
  }
  std::string_view text(reinterpret_cast<const char*>(Cursor(stream)), static_cast<size_t>(n));
  Skip(stream, n);
  return text;
}

void StreamWriteInteger(TSharedMemory& stream, int32_t value) {
  unsigned char b[4];
  StoreInt32LE(b, value);
  stream.Write(b, sizeof b);
}

int32_t StreamReadInteger(TSharedMemory& stream, bool* intact) {
  if (StreamRemaining(stream) < 4) {
    MarkDamaged(intact);
    return 0;
  }
  // Assembled byte by byte, so neither the host's byte order nor the alignment of the position
  // matters: 02 01 00 00 reads as 258.
  int32_t v = LoadInt32LE(Cursor(stream));
  Skip(stream, 4);
  return v;
}

void StreamWriteByte(TSharedMemory& stream, uint8_t value) { stream.Write(&value, 1); }

uint8_t StreamReadByte(TSharedMemory& stream, bool* intact) {
  if (StreamRemaining(stream) < 1) {
    MarkDamaged(intact);
    return 0;
  }
  uint8_t v = *Cursor(stream);
  Skip(stream, 1);
  return v;
}

void StreamWriteBoolean(TSharedMemory& stream, bool value) { StreamWriteByte(stream, value ? 1 : 0); }

bool StreamReadBoolean(TSharedMemory& stream, bool* intact) { return StreamReadByte(stream, intact) != 0; }

void StreamWriteDateTime(TSharedMemory& stream, TDateTime value) {
  static_assert(sizeof(TDateTime) == 8, "a date-time is an 8-byte double on the wire");
  uint64_t bits;
  // Copies the bit pattern without converting the value; the shifts then fix the byte order on any
  // host. 1.0 has the bits 3FF0000000000000 and goes out as 00 00 00 00 00 00 F0 3F.
  std::memcpy(&bits, &value, 8);
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(bits >> (8 * i));
  stream.Write(b, sizeof b);
}

TDateTime StreamReadDateTime(TSharedMemory& stream, bool* intact) {
  if (StreamRemaining(stream) < 8) {
    MarkDamaged(intact);
    return 0;
  }
  const unsigned char* p = Cursor(stream);
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p[i]) << (8 * i);
  Skip(stream, 8);
  TDateTime v;
  std::memcpy(&v, &bits, 8);
  return v;
}

std::string_view CutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[cut] is the first byte dropped, and it exists because the text is longer than maxBytes.
  // For 61 C3 A9 with maxBytes 2, A9 is a continuation byte, so cut falls to 1; C3 starts a
  // character, so the loop stops and only 61 is kept.
  size_t cut = maxBytes;
  // Back off continuation bytes (10xxxxxx) so the cut falls before a character's first byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

void StreamWriteShortString(TSharedMemory& stream, std::string_view text) {
  std::string_view cut = CutUtf8(text, kMaxShortStringBytes);
  // The cut has already limited the size to 255, so the cast to one byte loses nothing.
  StreamWriteByte(stream, static_cast<uint8_t>(cut.size()));
  if (!cut.empty()) stream.Write(cut.data(), cut.size());
}

std::string StreamReadShortString(TSharedMemory& stream, bool* intact) {
  if (StreamRemaining(stream) < 1) {
    MarkDamaged(intact);
    return {};
  }
  uint8_t n = StreamReadByte(stream, intact);
  if (n == 0) return {};
  if (n > StreamRemaining(stream)) {
    MarkDamaged(intact);
    return {};
  }
  std::string text(reinterpret_cast<const char*>(Cursor(stream)), n);
  Skip(stream, n);
  return text;
}

void StreamWriteStringArray(TSharedMemory& stream, const TStringArray& items) {
  StreamWriteInteger(stream, static_cast<int32_t>(std::min<size_t>(items.size(), INT32_MAX)));
  for (const std::string& s : items) StreamWriteString(stream, s);
}

void StreamReadStringArray(TSharedMemory& stream, TStringArray& items, bool* intact) {
  // StreamReadStrings appends, so the old items must go first; they are gone even when the read
  // then finds no count.
  items.clear();
  StreamReadStrings(stream, items, intact);
}

TStringArray StreamReadStringArray(TSharedMemory& stream, bool* intact) {
  TStringArray items;
  StreamReadStrings(stream, items, intact);
  return items;
}

void StreamWriteStrings(TSharedMemory& stream, const std::vector<std::string>& list) {
  StreamWriteStringArray(stream, list);
}

void StreamReadStrings(TSharedMemory& stream, std::vector<std::string>& list, bool* intact) {
  TCountPlan plan = ReadCount(stream, kMinStringBytes, intact);
  // Memory is reserved only for a count that passed the check, at most one entry per 4 unread
  // bytes. An implausible count lets the list grow item by item instead.
  if (plan.plausible) list.reserve(list.size() + static_cast<size_t>(plan.count));
  // i counts the items of this call, not the list's size, since the list may already hold entries.
  // A plausible count always yields that many items: if an early text uses up the data, the later
  // ones are added as empty texts and the flag is cleared.
  for (int64_t i = 0; MoreItems(stream, plan, i); ++i) list.push_back(StreamReadString(stream, intact));
}

void StreamWriteStringSuperArray(TSharedMemory& stream, const TJson& value) {
  if (!value.is_array()) {
    // The zero count is still written, so a reader finds an empty list here and the next field
    // stays in its place.
    StreamWriteInteger(stream, 0);
    return;
  }
  StreamWriteInteger(stream, static_cast<int32_t>(std::min<size_t>(value.size(), INT32_MAX)));
  for (const TJson& item : value) StreamWriteString(stream, AsText(item));
}

// Stream2TRouterInfo reads the fields in this same order; a change to one must be made in the
// other.
void TRouterInfo2Stream(TSharedMemory& stream, const TRouterInfo& info) {
  StreamWriteString(stream, info.Name);
  StreamWriteDateTime(stream, info.Time);
  StreamWriteString(stream, info.IP);
  StreamWriteString(stream, info.version);
}

// A damaged field does not end the read: the later fields are still read from wherever the
// position then stands, so their contents mean little once the flag is false.
TRouterInfo Stream2TRouterInfo(TSharedMemory& stream, bool* intact) {
  TRouterInfo info;
  info.Name = StreamReadString(stream, intact);
  info.Time = StreamReadDateTime(stream, intact);
  info.IP = StreamReadString(stream, intact);
  info.version = StreamReadString(stream, intact);
  return info;
}

void StreamWriteRouterInfoArray(TSharedMemory& stream, const TRouterInfoArray& items) {
  StreamWriteInteger(stream, static_cast<int32_t>(std::min<size_t>(items.size(), INT32_MAX)));
  for (const TRouterInfo& info : items) TRouterInfo2Stream(stream, info);
}

TRouterInfoArray StreamReadRouterInfoArray(TSharedMemory& stream, bool* intact) {
  TRouterInfoArray items;
  TCountPlan plan = ReadCount(stream, kMinRouterInfoBytes, intact);
  if (plan.plausible) items.reserve(static_cast<size_t>(plan.count));
  for (int64_t i = 0; MoreItems(stream, plan, i); ++i) items.push_back(Stream2TRouterInfo(stream, intact));
  return items;
}

void superArrayToStrings(const TJson& value, std::vector<std::string>& list) {
  if (!value.is_array()) return;
  list.reserve(list.size() + value.size());
  for (const TJson& item : value) list.push_back(AsText(item));
}

// A null pointer leaves the list as it was, just as a value that is not an array does.
void superArrayToStrings(const TJson* value, std::vector<std::string>& list) {
  if (value) superArrayToStrings(*value, list);
}

TStringArray SuperArrayToStringArray(const TJson& value) {
  TStringArray items;
  superArrayToStrings(value, items);
  return items;
}

TStringArray SuperArrayToStringArray(const TJson* value) {
  TStringArray items;
  superArrayToStrings(value, items);
  return items;
}

TStringArray StringsToStringArray(const std::vector<std::string>& list) { return list; }

TJson StringsToSuperArray(const std::vector<std::string>& list) {
  // Starting from an explicit array makes an empty list come out as an empty JSON array.
  TJson array = TJson::array();
  for (const std::string& s : list) array.push_back(s);
  return array;
}
