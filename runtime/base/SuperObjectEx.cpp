// JSON shortcuts and the one JSON writer.
#include "runtime/base/SuperObjectEx.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"

namespace {

// Deeper documents are refused at parse time, so the recursive writer and nlohmann's recursive
// copies stay far from the stack limit whatever a peer sends.
constexpr int kMaxJsonDepth = 512;
constexpr char kHexLower[] = "0123456789abcdef";
constexpr int kIndentStep = 2;
constexpr size_t kInitialTextCapacity = 256;  // a typical heads line fits without regrowth

enum class TStyle { Escaped, Utf8 };

void AppendU(std::string& out, uint32_t u) {
  char buf[6] = {'\\', 'u', kHexLower[(u >> 12) & 15], kHexLower[(u >> 8) & 15], kHexLower[(u >> 4) & 15],
                 kHexLower[u & 15]};
  out.append(buf, 6);
}

// Decodes one UTF-8 sequence at p[0..n); gives the code point and its length, or length 0 when
// the sequence is invalid.
inline size_t DecodeUtf8(const unsigned char* p, size_t n, uint32_t& cp) {
  // Needs n of at least 1. Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those
  // above 0xF4 would pass U+10FFFF, so they fall through to the invalid case with the stray
  // continuation bytes.
  unsigned char c = p[0];
  size_t len;
  if (c >= 0xC2 && c <= 0xDF) {
    cp = c & 0x1F;
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    cp = c & 0x0F;
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    cp = c & 0x07;
    len = 4;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (size_t j = 1; j < len; ++j) {
    if ((p[j] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC. On a later
    // failure cp holds a partial value, so callers must go by the length.
    cp = (cp << 6) | (p[j] & 0x3F);
  }
  // Refuses characters written longer than needed, such as E0 80 80, and the surrogate range,
  // which isn't valid in UTF-8.
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

// Bytes copied as they are: printable ASCII except quote, backslash and slash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x7F; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '/';
  return t;
}();

// True when one of the eight bytes of w may need more than a copy (a control, quote, backslash,
// slash, DEL or non-ASCII byte); false positives only cost the byte-wise scan.
inline bool MayNeedEscape(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // The high bit of a byte comes out set when that byte was zero. XOR with a repeated character
  // turns each match into zero, so the same test finds quotes, backslashes and slashes.
  const auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // A byte below 0x20 borrows and ends with its high bit set: 0x1F - 0x20 gives 0xFF. Masking with
  // ~w drops bytes that had the bit already; the next line catches those, along with 0x7F, which
  // becomes 0x80 when 1 is added.
  const uint64_t below20 = (w - kOnes * 0x20) & ~w;
  const uint64_t from7F = (w + kOnes) | w;
  return ((below20 | from7F) & kHigh) != 0 || hasZero(w ^ (kOnes * '"')) != 0 ||
         hasZero(w ^ (kOnes * '\\')) != 0 || hasZero(w ^ (kOnes * '/')) != 0;
}

void AppendString(std::string& out, std::string_view s, TStyle style) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out += '"';
  // run is the start of the bytes not yet copied and i the scan position. For a/b the scan stops
  // at 1, copies "a", writes the escaped slash and sets run to 2; the "b" goes out after the loop.
  size_t run = 0, i = 0;
  while (i < n) {
    // Plain runs are copied whole: skip them eight bytes at a time, then byte-wise to the stop.
    for (uint64_t w; i + sizeof w <= n; i += sizeof w) {
      // memcpy allows a load from an unaligned address. Byte order doesn't matter, because the
      // test only says whether the word holds such a byte; the byte-wise scan finds where.
      std::memcpy(&w, p + i, sizeof w);
      if (MayNeedEscape(w)) break;
    }
    while (i < n && kPlain[p[i]]) ++i;
    if (i == n) break;
    unsigned char c = p[i];
    if (i > run) out.append(s.data() + run, i - run);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        // The remaining control characters and DEL land here.
        default: AppendU(out, c); break;
      }
      ++i;
    } else {
      uint32_t cp = 0;
      size_t len = DecodeUtf8(p + i, n - i, cp);
      if (len == 0) {
        // Just one byte is skipped, so decoding can pick up again at the next one. Each bad byte
        // gives one U+FFFD, as raw UTF-8 here or as an escape further down, and the output stays
        // valid whatever the input.
        cp = 0xFFFD;
        len = 1;
        if (style == TStyle::Utf8) out += "\xEF\xBF\xBD";
      } else if (style == TStyle::Utf8) {
        out.append(s.data() + i, len);
      }
      if (style == TStyle::Escaped) {
        if (cp >= 0x10000) {
          // JSON escapes hold 16 bits, so larger code points become a surrogate pair. U+1F600
          // leaves 0xF600, whose top part 0x3D gives 0xD83D and whose low ten bits 0x200 give
          // 0xDE00.
          uint32_t v = cp - 0x10000;
          AppendU(out, 0xD800 + (v >> 10));
          AppendU(out, 0xDC00 + (v & 0x3FF));
        } else {
          AppendU(out, cp);
        }
      }
      i += len;
    }
    run = i;
  }
  if (n > run) out.append(s.data() + run, n - run);
  out += '"';
}

void AppendFloat(std::string& out, double d, bool jsonForm) {
  if (!std::isfinite(d)) {
    // JSON has no form for infinity or NaN, so they become null; plain text gets 0 instead.
    out += jsonForm ? "null" : "0";
    return;
  }
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, and
  // doesn't depend on the locale. 32 bytes are enough for any double.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  out += t;
  // Keep a float a float when read back.
  if (jsonForm && t.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <class T>
void AppendInt(std::string& out, T v) {
  // The longest 64-bit values take 20 characters, sign included.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void AppendIndent(std::string& out, int indent, int depth) {
  // A negative indent means compact output, with no line breaks at all.
  if (indent < 0) return;
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// Calls itself for each child with depth + 1, while the closing bracket is indented at the
// container's own depth. Recursion is as deep as the value, which the parse-time limit bounds only
// for values that came from GetSuperObject.
void Write(std::string& out, const TJson& v, TStyle style, int indent, int depth) {
  switch (v.type()) {
    case TJson::value_t::object: {
      // Handled apart so that indented output shows {} on one line.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendIndent(out, indent, depth + 1);
        AppendString(out, it.key(), style);
        out += indent >= 0 ? ": " : ":";
        Write(out, it.value(), style, indent, depth + 1);
      }
      AppendIndent(out, indent, depth);
      out += '}';
      return;
    }
    case TJson::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        AppendIndent(out, indent, depth + 1);
        Write(out, item, style, indent, depth + 1);
      }
      AppendIndent(out, indent, depth);
      out += ']';
      return;
    }
    case TJson::value_t::string:
      AppendString(out, v.get_ref<const std::string&>(), style);
      return;
    case TJson::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case TJson::value_t::number_integer:
      AppendInt(out, v.get<int64_t>());
      return;
    case TJson::value_t::number_unsigned:
      AppendInt(out, v.get<uint64_t>());
      return;
    case TJson::value_t::number_float:
      AppendFloat(out, v.get<double>(), true);
      return;
    case TJson::value_t::null:
    case TJson::value_t::binary:
    case TJson::value_t::discarded:
    default:
      // Binary and discarded values have no JSON text, so they are written as null too.
      out += "null";
      return;
  }
}

// Depth of brackets outside strings; stops early past the limit.
bool DepthWithinLimit(std::string_view text) {
  // Only counts nesting; whether brackets match is left to the parser. 512 open levels pass and
  // the 513th is refused.
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is skipped, so an escaped quote doesn't end the string and
      // brackets inside it aren't counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string JsonToText(const TJson& value) {
  std::string out;
  out.reserve(kInitialTextCapacity);
  Write(out, value, TStyle::Escaped, -1, 0);
  return out;
}

// Adds to what out already holds, so a larger text can be built in one buffer.
void AppendJsonText(std::string& out, const TJson& value) { Write(out, value, TStyle::Escaped, -1, 0); }

void AppendJsonString(std::string& out, std::string_view text) { AppendString(out, text, TStyle::Escaped); }

std::string JsonToTextIndented(const TJson& value) {
  std::string out;
  Write(out, value, TStyle::Escaped, kIndentStep, 0);
  return out;
}

std::string JsonToTextUtf8(const TJson& value) {
  std::string out;
  Write(out, value, TStyle::Utf8, -1, 0);
  return out;
}

// Strings come back without quotes or escapes, null gives an empty text, and objects and arrays
// give their compact JSON.
std::string AsText(const TJson& value) {
  switch (value.type()) {
    case TJson::value_t::string: return value.get_ref<const std::string&>();
    case TJson::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case TJson::value_t::number_integer: return std::to_string(value.get<int64_t>());
    case TJson::value_t::number_unsigned: return std::to_string(value.get<uint64_t>());
    case TJson::value_t::number_float: {
      std::string out;
      AppendFloat(out, value.get<double>(), false);
      return out;
    }
    case TJson::value_t::object:
    case TJson::value_t::array: return JsonToText(value);
    default: return {};
  }
}

// The result points into obj and is valid only until its members change. A value that isn't an
// object gives nullptr, so callers needn't check the type first.
const TJson* FindMember(const TJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // The members are a vector in insertion order: a scan without a temporary key string.
  for (const auto& member : obj.get_ref<const TJson::object_t&>())
    if (member.first == key) return &member.second;
  return nullptr;
}

std::string AsText(const TJson& obj, std::string_view key) {
  // A missing key and a null member both give an empty text here; use FindMember to tell them
  // apart.
  const TJson* m = FindMember(obj, key);
  return m ? AsText(*m) : std::string();
}

int64_t AsInteger(const TJson& obj, std::string_view key, int64_t def) {
  const TJson* m = FindMember(obj, key);
  if (!m) return def;
  switch (m->type()) {
    case TJson::value_t::number_integer: return m->get<int64_t>();
    case TJson::value_t::number_unsigned: {
      uint64_t u = m->get<uint64_t>();
      // Values above INT64_MAX would turn negative in the cast, so the default is given.
      return u > static_cast<uint64_t>(INT64_MAX) ? def : static_cast<int64_t>(u);
    }
    case TJson::value_t::number_float: {
      double d = m->get<double>();
      // Converting a double outside the int64 range is undefined. The bound of 9.2e18 lies a
      // little below 2^63, about 9.223e18. Fractions are cut toward zero, so -2.7 gives -2.
      if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return def;
      return static_cast<int64_t>(d);
    }
    case TJson::value_t::boolean: return m->get<bool>() ? 1 : 0;
    case TJson::value_t::string: return TextToInt64(TrimText(m->get_ref<const std::string&>())).value_or(def);
    default: return def;
  }
}

bool AsBoolean(const TJson& obj, std::string_view key, bool def) {
  const TJson* m = FindMember(obj, key);
  if (!m) return def;
  if (m->is_boolean()) return m->get<bool>();
  if (m->is_string()) {
    const std::string& s = m->get_ref<const std::string&>();
    if (SameText(s, "true")) return true;
    if (SameText(s, "false")) return false;
  }
  if (m->is_number() || m->is_string()) {
    // Passed as the default, it marks a text that isn't a number: "yes" ends up at def, while "2"
    // gives true and "0" false. Numbers go through AsInteger too, so 0.5 is cut to 0 and gives
    // false.
    constexpr int64_t kNotANumber = INT64_MIN;
    int64_t v = AsInteger(obj, key, kNotANumber);
    if (v != kNotANumber) return v != 0;
  }
  return def;
}

TJson EmptySuperObject() { return TJson::object(); }
TJson EmptySuperArray() { return TJson::array(); }
bool IsSuperObject(const TJson& value) { return value.is_object(); }
bool IsSuperObject(const TJson* value) { return value && value->is_object(); }
bool IsSuperObject(const std::optional<TJson>& value) { return value && value->is_object(); }

std::optional<TJson> GetSuperObject(std::string_view text) {
  // A NUL byte would end the text for a C reader: "{}\0junk" must not pass as "{}".
  if (text.empty() || text.find('\0') != std::string_view::npos || !DepthWithinLimit(text)) return std::nullopt;
  // The last argument turns exceptions off: a syntax error yields a discarded value, which becomes
  // nullopt below.
  TJson v = TJson::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::optional<TJson> GetSuperObjectStrictObject(std::string_view text) {
  auto v = GetSuperObject(text);
  // GetSuperObject also accepts arrays and bare values such as 5; those are refused here.
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

TJson GetSuperObjectFromFile(const std::string& fileName) {
  auto bytes = ReadFileBytes(fileName);
  // An unreadable file and invalid text both give an empty object, so the caller can't tell them
  // from a file holding {}. A valid file with an array at the top comes back as that array.
  if (!bytes) return EmptySuperObject();
  std::string_view text(*bytes);
  // Drops a UTF-8 byte order mark. The view points into bytes, which must stay alive until parsing
  // is done.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto v = GetSuperObject(text);
  return v ? std::move(*v) : EmptySuperObject();
}

TJson GetSuperObjectFromStream(const TSharedMemory& stream) {
  // Parses the whole content whatever the stream's position, and leaves the position where it was.
  auto v = GetSuperObject(stream.View());
  return v ? std::move(*v) : EmptySuperObject();
}

void CopySuperArray(const TJson& source, TJson& dest) {
  if (!source.is_array()) return;
  // A null destination becomes an array, even when the source is empty; a destination of another
  // type is left untouched. Existing items stay and the new ones go after them.
  if (dest.is_null()) dest = TJson::array();
  if (!dest.is_array()) return;
  for (const auto& item : source) dest.push_back(item);
}

int FindObjStrKeyInSuperArray(std::string_view key, std::string_view value, const TJson& array) {
  if (!array.is_array()) return -1;
  int index = 0;
  for (const auto& item : array) {
    const TJson* m = FindMember(item, key);
    // Compares as text, so the number 2 matches "2". A missing key never matches, not even an
    // empty value, but a null member does match an empty one.
    if (m && AsText(*m) == value) return index;
    // Items that aren't objects are counted as well, so the result is a true array index: in
    // [{"id":1},7,{"id":2}] the id "2" is found at 2.
    ++index;
  }
  return -1;
}
