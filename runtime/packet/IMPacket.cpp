/*
 * Turns packets into text frames and back: a command line with the body's length, one line of JSON
 * heads, then the body bytes. An incoming text goes through SplitTextFrame, which cuts it with a
 * TStreamReader, then the heads parser, then ParseFrame, which fills a TIMPacket. A packet can
 * also keep its heads as checked text; the raw-head functions answer from that text, and MakeHeads
 * builds the object under a lock once somebody needs it. Kept text and built object exclude each
 * other through FHeadsPending, so a setter clears that flag before it changes the heads. Bodies
 * are counted memories that a packet can deflate before sending and inflate after reading.
 */
#include "runtime/packet/IMPacket.h"

#include <zlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/packet/IMServerPacketIO.h"
#include "runtime/base/SharedMemory.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";
// Room for the longest command line suffix: blank, sign, 20 digits, CR LF.
constexpr size_t kLengthFieldRoom = 32;

char* MemoryBytes(TSharedMemory* m) { return m->Memory(); }

std::string_view MemoryView(TSharedMemory* m) { return m->View(); }

// "<cmd> <n>\r\n" into out.
void AppendCommandLine(std::string& out, std::string_view cmd, int64_t n) {
  // The result code of to_chars is not looked at because it cannot fail here: an int64_t needs at
  // most 20 characters, sign included, and the buffer holds 32.
  char num[kLengthFieldRoom];
  auto r = std::to_chars(num, num + sizeof(num), n);
  out.append(cmd);
  out.push_back(' ');
  out.append(num, static_cast<size_t>(r.ptr - num));
  out.append(kCrLf);
}

}  // namespace


// ---------------------------------------------------------------------------------------
// TStreamReader

void TStreamReader::BeginStreamRead(TSharedMemory* stream) {
  // Only the plain pointer is kept, so the stream must outlive the read and must not be resized
  // during it. Reading starts at the stream's own position, clamped to 0..FSize: position 50 in a
  // stream of 10 bytes starts at 10 and finds nothing unread.
  FStream = stream;
  std::string_view v = stream ? MemoryView(stream) : std::string_view{};
  FData = v.data();
  FSize = static_cast<int64_t>(v.size());
  FStartPostion = stream ? stream->Position() : 0;
  if (FStartPostion < 0) FStartPostion = 0;
  if (FStartPostion > FSize) FStartPostion = FSize;
  FCurrentPostion = FStartPostion;
}

void TStreamReader::BeginStreamRead(std::string_view bytes) {
  FStream = nullptr;
  FData = bytes.data();
  FSize = static_cast<int64_t>(bytes.size());
  FStartPostion = 0;
  FCurrentPostion = 0;
}

std::string_view TStreamReader::UnreadView() const {
  if (FCurrentPostion >= FSize) return {};
  return std::string_view(FData + FCurrentPostion, static_cast<size_t>(FSize - FCurrentPostion));
}

// The view lacks the CR LF, but the position moves past it. Without a CR LF ahead the answer is
// empty and the position stays; an empty line also answers empty but moves on by 2, so a caller
// that must tell the two apart has to compare positions.
std::string_view TStreamReader::ReadLineView() {
  std::string_view rest = UnreadView();
  size_t at = rest.find(kCrLf);
  if (at == std::string_view::npos) return {};
  FCurrentPostion += static_cast<int64_t>(at + kCrLf.size());
  return rest.substr(0, at);
}

std::string TStreamReader::ReadAnsiLine() { return std::string(ReadLineView()); }

// Copies what is there when fewer than count bytes are left and answers the number copied. The
// test for count <= 0 has to come before the cast, since a negative count would turn into a huge
// size_t.
int64_t TStreamReader::ReadStream(void* dest, int64_t count) {
  std::string_view rest = UnreadView();
  if (count <= 0 || rest.empty()) return 0;
  size_t n = std::min(static_cast<size_t>(count), rest.size());
  std::memcpy(dest, rest.data(), n);
  FCurrentPostion += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

int64_t TStreamReader::ReadStream(TSharedMemory* dest, int64_t count) {
  std::string_view rest = UnreadView();
  if (!dest || count <= 0 || rest.empty()) return 0;
  size_t n = std::min(static_cast<size_t>(count), rest.size());
  dest->Write(rest.data(), n);
  FCurrentPostion += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

int64_t TStreamReader::GetUnReadDataLength() const {
  return FCurrentPostion >= FSize ? 0 : FSize - FCurrentPostion;
}

// Puts the stream back where BeginStreamRead found it (after clamping), so reading through this
// class leaves its position as it was. Views handed out earlier point into the bytes themselves,
// not into the reader.
void TStreamReader::EndStreamRead() {
  if (FStream) FStream->SetPosition(FStartPostion);
  FStream = nullptr;
  FData = nullptr;
  FSize = FStartPostion = FCurrentPostion = 0;
}

// ---------------------------------------------------------------------------------------
// Heads line parser

namespace {

// Text sink of the checking parser: strings are checked, not kept.
struct TNoText {
  // These mirror the std::string calls that ParseString and AppendUtf8 make, so that one parser
  // body serves both modes. A new kind of call on the text there needs its counterpart here, or
  // the checking parser no longer compiles.
  void assign(const char*, const char*) {}
  void append(const char*, const char*) {}
  void append(const char*, size_t) {}
  TNoText& operator+=(char) { return *this; }
  TNoText& operator+=(const char*) { return *this; }
};

// kBuild false: the same checks, nothing built and nothing allocated (numbers past 63 characters
// aside).
template <bool kBuild>
class THeadsParser {
  using TText = std::conditional_t<kBuild, std::string, TNoText>;

 public:
  explicit THeadsParser(std::string_view text) : p(text.data()), e(text.data() + text.size()) {}

  // Accepts one object with blanks around it and, at the very start, a UTF-8 byte order mark. The
  // final comparison with e refuses anything that follows: {"a":1} x fails although the object
  // itself is good.
  bool Parse(TJson& out) {
    if (e - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    SkipBlanks();
    if (p == e || *p != '{') return false;
    if (!ParseObject(out, 1)) return false;
    SkipBlanks();
    return p == e;
  }

 private:
  // Objects up to this size find duplicate keys by a linear search; larger ones by an index.
  static constexpr size_t kLinearKeySearch = 16;
  // Room made at once for the members of the heads object itself.
  static constexpr size_t kTopLevelMembers = 12;
  using TMembers = std::vector<std::pair<const std::string, TJson>>;

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  void SkipBlanks() {
    while (p < e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }

  // The caller has skipped the blanks; depth is that of the container the value stands in, so only
  // a nested object or array counts one more. Any character that opens no other kind goes to
  // ParseNumber, which refuses what is not a number.
  bool ParseValue(TJson& out, int depth) {
    if (p == e) return false;
    switch (*p) {
      case '{':
        return ParseObject(out, depth + 1);
      case '[':
        return ParseArray(out, depth + 1);
      case '"': {
        TText s;
        if (!ParseString(s)) return false;
        if constexpr (kBuild) out = std::move(s);
        return true;
      }
      case 't':
        return Literal("true", out, TJson(true));
      case 'f':
        return Literal("false", out, TJson(false));
      case 'n':
        return Literal("null", out, TJson(nullptr));
      default:
        return ParseNumber(out);
    }
  }

  // Looks at the word's own length only. For truex it takes true and leaves the x, which the
  // enclosing object or array then refuses because it expects a comma or its closing bracket.
  bool Literal(std::string_view word, TJson& out, TJson value) {
    if (static_cast<size_t>(e - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0)
      return false;
    p += word.size();
    if constexpr (kBuild) out = std::move(value);
    return true;
  }

  bool ParseObject(TJson& out, int depth) {
    // Objects and arrays call each other recursively, so this limit is what bounds the stack used
    // by deeply nested input.
    if (depth > kMaxHeadsDepth) return false;
    ++p;
    TMembers* members = nullptr;
    if constexpr (kBuild) {
      out = TJson::object();
      // Members are appended to the underlying vector directly, past the object's own key lookup.
      // Keeping the keys unique is therefore the job of AddMember.
      members = &out.get_ref<TJson::object_t&>();
      if (depth == 1) members->reserve(kTopLevelMembers);
    }
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
    SkipBlanks();
    if (p < e && *p == '}') {
      ++p;
      return true;
    }
    for (;;) {
      SkipBlanks();
      if (p == e || *p != '"') return false;
      TText key;
      if (!ParseString(key)) return false;
      SkipBlanks();
      if (p == e || *p != ':') return false;
      ++p;
      SkipBlanks();
      TJson value;
      if (!ParseValue(value, depth)) return false;
      if constexpr (kBuild) AddMember(*members, index, std::move(key), std::move(value));

      SkipBlanks();
      if (p == e) return false;
      // After a comma the loop demands another quoted name, so {"a":1,} is refused.
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == '}') {
        ++p;
        return true;
      }
      return false;
    }
  }

  // A repeated key keeps its first place and takes the last value.
  static void AddMember(TMembers& members, std::unique_ptr<std::unordered_map<std::string, size_t>>& index,
                        std::string key, TJson value) {
    // An index equal to the size means the key is new. The search is linear while at most 16
    // members exist; with 17 present the next key builds the index from all of them. Members are
    // not removed or moved while parsing, so the stored positions stay right.
    size_t at = members.size();
    if (members.size() <= kLinearKeySearch) {
      for (size_t i = 0; i < members.size(); ++i)
        if (members[i].first == key) {
          at = i;
          break;
        }
    } else {
      if (!index) {
        index = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t i = 0; i < members.size(); ++i) index->emplace(members[i].first, i);
      }
      auto it = index->find(key);
      if (it != index->end()) at = it->second;
    }
    if (at < members.size()) {
      members[at].second = std::move(value);
    } else {
      // The index takes its copy of the key first, because the next statement moves the key away.
      if (index) index->emplace(key, members.size());
      members.emplace_back(std::move(key), std::move(value));
    }
  }

  bool ParseArray(TJson& out, int depth) {
    if (depth > kMaxHeadsDepth) return false;
    ++p;
    TJson::array_t* items = nullptr;
    if constexpr (kBuild) {
      out = TJson::array();
      items = &out.get_ref<TJson::array_t&>();
    }
    SkipBlanks();
    if (p < e && *p == ']') {
      ++p;
      return true;
    }
    TJson none;
    for (;;) {
      SkipBlanks();
      TJson* item = &none;
      // The element is parsed in its final place. The pointer holds because nested values grow
      // their own containers, and this vector grows again only after the element is complete. When
      // checking, each element goes to the same scratch value, which stays null.
      if constexpr (kBuild) item = &items->emplace_back();
      if (!ParseValue(*item, depth)) return false;
      SkipBlanks();
      if (p == e) return false;
      if (*p == ',') {
        ++p;
        continue;
      }
      if (*p == ']') {
        ++p;
        return true;
      }
      return false;
    }
  }

  // On failure p stands somewhere inside the digits and v is partial; that does no harm because
  // each caller then gives up the whole parse.
  bool Hex4(uint32_t& v) {
    if (e - p < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p++;
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // Writes a code point in one to four bytes. For 0x20AC the third branch gives 0xE0 | 2, 0x80 | 2
  // and 0x80 | 0x2C, that is E2 82 AC. Surrogates must be combined or refused before the call, as
  // they are not tested here.
  template <typename TOut>
  static void AppendUtf8(TOut& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Length of the well-formed UTF-8 sequence at p, 0 when it is not one.
  size_t Utf8Length() const {
    // Past the end this yields 0x100, which lies outside the ranges tested below, so a sequence
    // cut off by the end of the text fails without a read beyond it.
    auto byte = [&](size_t i) -> unsigned {
      return p + i < e ? static_cast<unsigned char>(p[i]) : 0x100u;
    };
    auto cont = [&](size_t i, unsigned lo, unsigned hi) {
      unsigned b = byte(i);
      return b >= lo && b <= hi;
    };
    unsigned c = byte(0);
    // The narrower ranges for the second byte shut out what a plain count of continuation bytes
    // would let through: C0, C1, E0 80..9F and F0 80..8F are overlong forms, ED A0..BF are
    // surrogates, and F4 90 upwards lies beyond 0x10FFFF.
    if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
      return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3)
      return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  // Starts at the opening quote and ends past the closing one. The first loop handles the common
  // case, plain ASCII up to the quote, with a single assign; at the first escape, control
  // character or byte from 0x80 on, what was read so far is kept and the second loop goes on from
  // there.
  template <typename TOut>
  bool ParseString(TOut& out) {
    ++p;
    const char* start = p;
    while (p < e) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out.assign(start, p);
        ++p;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p;
    }
    out.assign(start, p);
    while (p < e) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p == e) return false;
        switch (*p++) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp = 0;
            if (!Hex4(cp)) return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t low = 0;
              if (e - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
              p += 2;
              if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              return false;
            }
            AppendUtf8(out, cp);
            break;
          }
          default:
            return false;
        }
        continue;
      }
      if (c < 0x80) {
        const char* run = p;
        while (p < e) {
          unsigned char d = static_cast<unsigned char>(*p);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++p;
        }
        out.append(run, p);
        continue;
      }
      size_t len = Utf8Length();
      if (len == 0) return false;
      out.append(p, len);
      p += len;
    }
    return false;
  }

  bool ParseNumber(TJson& out) {
    // ParseValue has made sure that one character is there, so the sign can be read without a
    // test. The scan follows the JSON grammar: for 01 it stops after the 0, and the container then
    // refuses the 1; a lone minus, 1. and 1e are refused here.
    const char* s = p;
    bool negative = false;
    if (*p == '-') {
      negative = true;
      ++p;
    }
    if (p == e) return false;
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < e && IsDigit(*p)) ++p;
    } else {
      return false;
    }
    bool isFloat = false;
    if (p < e && *p == '.') {
      ++p;
      if (p == e || !IsDigit(*p)) return false;
      while (p < e && IsDigit(*p)) ++p;
      isFloat = true;
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < e && (*p == '+' || *p == '-')) ++p;
      if (p == e || !IsDigit(*p)) return false;
      while (p < e && IsDigit(*p)) ++p;
      isFloat = true;
    }
    // Integers keep their exact value: negative ones as int64_t, others as uint64_t.
    // 18446744073709551615 still fits; one more makes from_chars report a range error, and the
    // token falls through to the double below.
    if (!isFloat) {
      if (negative) {
        int64_t v = 0;
        auto r = std::from_chars(s, p, v);
        if (r.ec == std::errc() && r.ptr == p) {
          if constexpr (kBuild) out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(s, p, v);
        if (r.ec == std::errc() && r.ptr == p) {
          if constexpr (kBuild) out = v;
          return true;
        }
      }
    }
    // Fractions, exponents and integers past 64 bits are doubles; an infinite one is refused.
    const size_t length = static_cast<size_t>(p - s);
    // strtod wants a terminated string, and the token lies in the middle of a longer text. Tokens
    // of up to 63 characters are copied to the stack, so the usual number needs no heap block.
    char shortToken[64];
    std::string longToken;
    const char* token = shortToken;
    if (length < sizeof shortToken) {
      std::memcpy(shortToken, s, length);
      shortToken[length] = '\0';
    } else {
      longToken.assign(s, p);
      token = longToken.c_str();
    }
    char* end = nullptr;
    double d = std::strtod(token, &end);
    // strtod must have used the whole token, and a value too large for a double, such as 1e999,
    // comes back infinite and fails the entire heads text.
    if (end != token + length || !std::isfinite(d)) return false;
    if constexpr (kBuild) out = d;
    return true;
  }

  const char* p;
  const char* e;
};

}  // namespace

std::optional<TJson> ParseHeadsText(std::string_view text) {
  TJson out;
  THeadsParser<true> parser(text);
  if (!parser.Parse(out)) return std::nullopt;
  return out;
}

// Runs the same template as ParseHeadsText, so both accept the same texts. SetHeadsText relies on
// this: what it keeps must still parse when MakeHeads gets to it.
bool CheckHeadsText(std::string_view text) {
  TJson none;
  THeadsParser<false> parser(text);
  return parser.Parse(none);
}

namespace {

// Walks a checked heads text without building anything.
class THeadsWalker {
 public:
  // Works on text that CheckHeadsText has accepted and only finds where members begin and end. It
  // is no check itself: {"a":1 without its closing brace walks through with the answer true. The
  // views it hands out point into the text.
  explicit THeadsWalker(std::string_view text) : p(text.data()), e(text.data() + text.size()) {}

  // Every member in written order; false when only the object can tell.
  template <typename F>
  bool Walk(F&& Fn) {
    if (e - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    SkipBlanks();
    if (p == e || *p != '{') return false;
    ++p;
    for (;;) {
      SkipBlanks();
      if (p == e || *p == '}') return true;
      if (*p == ',') {
        ++p;
        continue;
      }
      const char* keyStart = p + 1;
      bool escaped = false;
      if (!SkipString(escaped)) return false;
      // A name with escapes may equal the key once decoded: only the object can tell.
      if (escaped) return false;
      // p is past the closing quote, so p - 1 is that quote and the name comes without quotes. The
      // value passed on below is raw and keeps them: "abc" arrives as five characters.
      std::string_view name(keyStart, static_cast<size_t>(p - 1 - keyStart));
      SkipBlanks();
      if (p == e || *p != ':') return false;
      ++p;
      SkipBlanks();
      const char* valueStart = p;
      if (!SkipValue()) return false;
      Fn(name, std::string_view(valueStart, static_cast<size_t>(p - valueStart)));
    }
  }

  TRawHead Find(std::string_view key, std::string_view& value) {
    // When the answer is Unknown, value may already hold a match seen before the walk gave up, so
    // callers must go by the answer and not by value.
    TRawHead found = TRawHead::Absent;
    const bool known = Walk([&](std::string_view name, std::string_view raw) {
      if (name != key) return;
      value = raw;
      found = TRawHead::Found;  // a later repeat of the name wins, as in the object
    });
    return known ? found : TRawHead::Unknown;
  }

 private:
  void SkipBlanks() {
    while (p < e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  // At the opening quote; ends past the closing one.
  bool SkipString(bool& escaped) {
    ++p;
    while (p < e) {
      char c = *p++;
      if (c == '"') return true;
      if (c == '\\') {
        escaped = true;
        if (p == e) return false;
        ++p;
      }
    }
    return false;
  }
  // One value, nested ones included; ends right after it.
  bool SkipValue() {
    if (p == e) return false;
    if (*p == '"') {
      bool escaped = false;
      return SkipString(escaped);
    }
    if (*p != '{' && *p != '[') {
      while (p < e && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
      return true;
    }
    // One counter serves both kinds of bracket, which is enough because checked text has them
    // paired. Strings are skipped whole, so brackets inside them do not count: in [{"a":"]"}] the
    // depth goes 1, 2, 1, 0 and the value ends at the last bracket.
    int depth = 0;
    while (p < e) {
      char c = *p;
      if (c == '"') {
        bool escaped = false;
        if (!SkipString(escaped)) return false;
        continue;
      }
      ++p;
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return true;
    }
    return false;
  }

  const char* p;
  const char* e;
};

}  // namespace

bool RawHeadInteger(std::string_view value, int64_t& out) {
  // The whole value has to be the number. For 1.5 from_chars stores 1 and stops at the point, so
  // the answer is false although out has changed; a quoted number fails at its quote.
  if (value.empty()) return false;
  auto r = std::from_chars(value.data(), value.data() + value.size(), out);
  return r.ec == std::errc() && r.ptr == value.data() + value.size();
}

// Items receives views into value, without quotes and not decoded. Strings with a backslash, other
// element types and more than Max strings answer false, and Count may then be above 0 already.
// Nothing may follow the closing bracket; an empty array is true with Count 0.
bool RawHeadPlainStrings(std::string_view value, std::string_view* Items, size_t Max, size_t& Count) {
  Count = 0;
  size_t i = 0;
  auto blanks = [&] {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\n' || value[i] == '\r')) ++i;
  };
  if (value.empty() || value[0] != '[') return false;
  ++i;
  blanks();
  if (i < value.size() && value[i] == ']') return i + 1 == value.size();
  for (;;) {
    blanks();
    if (i >= value.size() || value[i] != '"') return false;
    // This may stop at an escaped quote, but then the item ends in the backslash before it and the
    // next test refuses it.
    size_t close = value.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    std::string_view item = value.substr(i + 1, close - i - 1);
    if (item.find('\\') != std::string_view::npos || Count == Max) return false;
    Items[Count++] = item;
    i = close + 1;
    blanks();
    if (i >= value.size()) return false;
    if (value[i] == ']') return i + 1 == value.size();
    if (value[i] != ',') return false;
    ++i;
  }
}

bool RawHeadPlainString(std::string_view value, std::string_view& text) {
  // The size test keeps a single quote character from serving as both the opening and the closing
  // one.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
  text = value.substr(1, value.size() - 2);
  return text.find('\\') == std::string_view::npos;
}

// Fn gets the members as they are met. When the answer is false, because a name holds an escape
// for example, it may already have run for earlier ones, so a caller must be ready to discard what
// it collected.
bool ForEachRawHead(std::string_view text, const std::function<void(std::string_view, std::string_view)>& Fn) {
  return THeadsWalker(text).Walk(Fn);
}

// Looks up several heads in one walk. A head that is not there leaves its view empty. After false
// the views may be partly filled and prove nothing about missing heads.
bool FindRawHeads(std::string_view text, std::span<const std::string_view> keys, std::span<std::string_view> values) {
  for (std::string_view& v : values) v = {};
  return THeadsWalker(text).Walk([&](std::string_view name, std::string_view raw) {
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
      if (name == keys[i]) values[i] = raw;  // a later repeat of the name wins, as in the object
  });
}

// ---------------------------------------------------------------------------------------
// TIMPacket

TIMPacket::TIMPacket(bool NewContent) {
  if (NewContent) FContent = new TSharedMemory();
}

TIMPacket::~TIMPacket() {
  FHeads.reset();
  FreeContent();
  SetIOHandler(nullptr, false);
}

TIMPacket* TIMPacket::AddRef() {
  FRefCnt.fetch_add(1, std::memory_order_acq_rel);
  return this;
}

void TIMPacket::Release() {
  if (FRefCnt.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Another holder may have taken a reference between the decrement and here.
  int32_t expected = 0;
  // Deletion needs the step from 0 to -1 to succeed, so one thread at most gets to the delete; if
  // the count has left 0 by then, this call leaves the packet alone.
  if (!FRefCnt.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) return;
  try {
    delete this;
  } catch (...) {
  }
}

void TIMPacket::MakeHeads() {
  std::lock_guard<std::mutex> guard(FHeadsLock);
  // Looked at again under the lock, because another thread may have built the heads while this one
  // waited.
  if (!FHeadsPending.load(std::memory_order_acquire)) return;
  // The text passed the same parser's checks when it was kept.
  std::optional<TJson> parsed = ParseHeadsText(FHeadsText);
  FHeads = std::make_unique<TJson>(parsed ? std::move(*parsed) : EmptySuperObject());
  // Stored last and with release order: a thread that reads false here also sees the finished
  // FHeads.
  FHeadsPending.store(false, std::memory_order_release);
}

// Creates an empty object when there are no heads, so the reference is usable at once, until the
// heads are next set or reset. The lock covers only the build from kept text; creating or changing
// heads is for one thread at a time.
TJson& TIMPacket::GetHeads() {
  if (FHeadsPending.load(std::memory_order_acquire)) MakeHeads();
  if (!FHeads) FHeads = std::make_unique<TJson>(EmptySuperObject());
  return *FHeads;
}

bool TIMPacket::SetHeads(std::string_view text) {
  // Cleared first, or a later GetHeads would build from the old kept text and replace what is set
  // here. Text that does not parse leaves the packet with no heads, not with its former ones.
  FHeadsPending.store(false, std::memory_order_release);
  std::optional<TJson> parsed = ParseHeadsText(text);
  if (!parsed) {
    FHeads.reset();
    return false;
  }
  FHeads = std::make_unique<TJson>(std::move(*parsed));
  return true;
}

void TIMPacket::SetHeadsObject(TJson heads) {
  FHeadsPending.store(false, std::memory_order_release);
  if (!heads.is_object()) {
    FHeads.reset();
    return;
  }
  FHeads = std::make_unique<TJson>(std::move(heads));
}

bool TIMPacket::SetHeadsText(std::string_view text) {
  FHeadsPending.store(false, std::memory_order_release);
  FHeads.reset();
  if (!CheckHeadsText(text)) return false;
  // The text must be complete before the flag goes up, since a reader that sees the flag goes
  // straight to FHeadsText.
  FHeadsText.assign(text);
  FHeadsPending.store(true, std::memory_order_release);
  return true;
}

TRawHead TIMPacket::FindRawHead(std::string_view key, std::string_view& value) const {
  // Once the object exists it may have been changed, and the text no longer speaks for it; the
  // caller then has to ask the object. A value found here points into FHeadsText and ends with it.
  if (!FHeadsPending.load(std::memory_order_acquire)) return TRawHead::Unknown;
  return THeadsWalker(FHeadsText).Find(key, value);
}

void TIMPacket::ResetForReuse(size_t MaxBodyRoom) {
  FHeadsPending.store(false, std::memory_order_release);
  FHeads.reset();
  FHeadsText.clear();
  FCmd.clear();
  FContentLength = 0;
  FFrom.clear();
  FIOTag.clear();
  FContentSink.reset();
  SetIOHandler(nullptr, false);
  // The body's memory is kept only when this packet is its sole holder and its room is within
  // MaxBodyRoom. Another holder may still be reading the bytes, so a shared body is let go instead
  // of being emptied.
  if (FContent && (FContent->RefCount() != 1 || FContent->Capacity() > MaxBodyRoom)) FreeContent();
  if (FContent) {
    FContent->SetSize(0);
    FContent->SetPosition(0);
    FContent->SetTag(0);
    if (!FContent->StrTag().empty()) FContent->SetStrTag(std::string());
  }
}

std::string TIMPacket::HeadsAsString() { return JsonToText(GetHeads()); }

TSharedMemory* TIMPacket::GetContent() {
  if (!FContent) FContent = new TSharedMemory();
  return FContent;
}

// Takes over the caller's reference without adding one; null just drops the body. Setting the same
// memory again must do nothing, because FreeContent would give up the very reference that is being
// kept.
void TIMPacket::SetContent(TSharedMemory* stream) {
  if (stream == FContent) return;
  FreeContent();
  FContent = stream;
}

void TIMPacket::FreeContent() {
  if (!FContent) return;
  TSharedMemory* c = FContent;
  FContent = nullptr;
  c->Free();
}

int64_t TIMPacket::GetContentSize() const { return FContent ? FContent->Size() : 0; }

TNetTransactionType TIMPacket::GetTransactionType() {
  if (FHeadsPending.load(std::memory_order_acquire)) MakeHeads();
  // Unlike GetHeads, asking for the type does not create heads on a packet that has none.
  if (!FHeads) return taNone;
  std::string v = AsText(*FHeads, kHeadTransactionType);
  if (v == "Request") return taRequest;
  if (v == "Response") return taResponse;
  return taNone;
}

void TIMPacket::SetTransactionType(TNetTransactionType type) {
  // A type other than request or response is written as an empty string, so the member stays in
  // the heads and reads back as taNone.
  const char* v = type == taRequest ? "Request" : type == taResponse ? "Response" : "";
  GetHeads()[std::string(kHeadTransactionType)] = v;
}

std::string TIMPacket::GetTransactionId() {
  if (FHeadsPending.load(std::memory_order_acquire)) MakeHeads();
  return FHeads ? AsText(*FHeads, kHeadTransactionId) : std::string();
}

void TIMPacket::SetTransactionID(std::string_view id) {
  GetHeads()[std::string(kHeadTransactionId)] = std::string(id);
}

void TIMPacket::SetIOHandler(TIMServerPacketIO* io, bool takeReference) {
  TIMServerPacketIO* old = FIOHandler;
  bool ownedOld = FOwnsIOHandlerRef;
  // The new reference is taken before the old one is released, so setting the same handler again
  // cannot drop its last reference in between. FOwnsIOHandlerRef remembers whether there is one to
  // release at all.
  if (io && takeReference) io->AddRef();
  FIOHandler = io;
  FOwnsIOHandlerRef = io && takeReference;
  if (old && ownedOld) old->Release();
}

void TIMPacket::CompressContent(int64_t MinSize) {
  if (!FContent) return;
  int64_t size = FContent->Size();
  if (size < MinSize || size <= 0) return;
  uLong srcLen = static_cast<uLong>(size);
  // With compressBound bytes of room compress2 cannot run out of space. It then writes the real
  // length into bound, to which the memory is cut below.
  uLongf bound = compressBound(srcLen);
  TSharedMemory* packed = new TSharedMemory();
  packed->SetSize(static_cast<int64_t>(bound));
  int rc = compress2(reinterpret_cast<Bytef*>(MemoryBytes(packed)), &bound,
                     reinterpret_cast<const Bytef*>(MemoryBytes(FContent)), srcLen,
                     Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) {
    packed->Free();
    return;  // the body simply stays plain
  }
  packed->SetSize(static_cast<int64_t>(bound));
  packed->SetPosition(0);
  // The packed bytes are a new memory, so others who hold the former body still see it plain. The
  // head is set only after the swap, so a failed compression leaves both body and heads unchanged.
  SetContent(packed);
  SetContentZipEncode(GetHeads());
}

bool TIMPacket::CompressCheckWhenRead(uint64_t MaxSize, std::string* error) {
  // Heads still text without the member (every packet but a "ZIP" one): nothing to build.
  std::string_view raw;
  if (FindRawHead(kHeadContentEncoding, raw) == TRawHead::Absent) return true;
  if (FHeadsPending.load(std::memory_order_acquire)) MakeHeads();
  if (!FHeads) return true;
  TJson* encoding = const_cast<TJson*>(FindMember(*FHeads, kHeadContentEncoding));
  if (!encoding || !encoding->is_string() || encoding->get_ref<const std::string&>() != kZipEncoding) return true;
  // An empty body has nothing to inflate; only the mark is cleared.
  if (!FContent || FContent->Size() <= 0) {
    *encoding = "";
    return true;
  }

  // Inflated straight into a memory of its own, whose bytes then become the body's: no second
  // copy of what may be many megabytes.
  TSharedMemoryPtr plain = TSharedMemoryPtr::New();
  // On failure the body and its encoding head stay as they were, so the packet still describes
  // itself correctly. On success the head is emptied, and a second call finds nothing to do.
  if (!ZInflateTo(MemoryView(FContent), *plain, MaxSize, error)) return false;
  FContent->SwapBytes(*plain);
  FContent->SetPosition(0);
  *encoding = "";
  return true;
}

// The length comes from the body itself, not from FContentLength, so the two parts of the frame
// agree. GetHeads supplies an object even when none was set, since SplitTextFrame refuses a frame
// whose heads line is empty.
void TIMPacket::WriteToStream(TSharedMemory* stream) {
  int64_t n = GetContentSize();
  std::string head;
  head.reserve(FCmd.size() + kLengthFieldRoom + 256);
  AppendCommandLine(head, FCmd, n);
  AppendJsonText(head, GetHeads());
  head.append(kCrLf);
  stream->Write(head);
  if (n > 0) stream->Write(MemoryBytes(FContent), static_cast<size_t>(n));
}

std::string TIMPacket::PacketToString() {
  // Only a packet without a body has this text form; one with a body answers an empty string,
  // which callers must not send as a frame.
  if (GetContentSize() > 0) return {};
  std::string s;
  AppendCommandLine(s, FCmd, 0);
  AppendJsonText(s, GetHeads());
  s.append(kCrLf);
  return s;
}

// ---------------------------------------------------------------------------------------
// Head routines

void SetContentEncode(TJson& heads, std::string_view encoding) {
  heads[std::string(kHeadContentEncoding)] = std::string(encoding);
}

void SetContentZipEncode(TJson& heads) { SetContentEncode(heads, kZipEncoding); }

// A null session, or one that is not an object, removes the member instead of storing it.
void SetSession(TJson& heads, const TJson* session) {
  if (session && session->is_object())
    heads[std::string(kHeadRequestSession)] = *session;
  else if (heads.is_object())
    heads.erase(std::string(kHeadRequestSession));
}

void SetSessionStrValue(TJson& heads, std::string_view name, std::string_view value) {
  TJson& session = heads[std::string(kHeadRequestSession)];
  // The lookup above adds a null member when there is none. That, or any other value that is not
  // an object, is replaced by an empty object before the name is set.
  if (!session.is_object()) session = EmptySuperObject();
  session[std::string(name)] = std::string(value);
}

std::string GetSessionStrValue(const TJson& heads, std::string_view name) {
  if (!heads.is_object()) return {};
  auto it = heads.find(std::string(kHeadRequestSession));
  if (it == heads.end() || !it->is_object()) return {};
  return AsText(*it, name);
}

void CopySession(const TJson& source, TJson& target) {
  if (!source.is_object()) return;
  auto it = source.find(std::string(kHeadRequestSession));
  // A source without a session leaves the target's own session in place, where SetSession with
  // null would remove it.
  if (it == source.end()) return;
  target[std::string(kHeadRequestSession)] = *it;
}

bool RemoveTicketHeads(TJson& heads) {
  if (!heads.is_object()) return false;
  constexpr std::string_view kTicketHeadPrefix = "Ticket_";
  bool removed = false;
  for (auto it = heads.begin(); it != heads.end();) {
    if (std::string_view(it.key()).starts_with(kTicketHeadPrefix)) {
      // erase answers the iterator after the removed member, so the loop steps forward itself only
      // when nothing was removed; otherwise it would skip a neighbour. The match is by exact case:
      // Ticket_A goes, ticket_A stays.
      it = heads.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  return removed;
}

// ---------------------------------------------------------------------------------------
// Frames

bool ParseFrameLength(std::string_view text, int32_t& length) {
  if (text.empty()) return false;
  // The digits are checked first because from_chars alone would accept a minus sign. 2147483647 is
  // the largest length taken; 2147483648 is refused, and length is left untouched.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  int32_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  length = v;
  return true;
}

// Cuts at the first blank only. A line without one gives an empty rest, and a line such as A B 5
// gives B 5; ParseFrameLength refuses both.
void SplitCommandLine(std::string_view line, std::string_view& cmd, std::string_view& rest) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    cmd = line;
    rest = {};
  } else {
    cmd = line.substr(0, blank);
    rest = line.substr(blank + 1);
  }
}

// For Ping 2, CR LF, {}, CR LF, ok the first line ends at position 8, the heads line at 12, and
// the 2 unread bytes match the length. Missing or surplus body bytes refuse the frame. The parts
// are views into text, and some may be set even when the answer is false.
bool SplitTextFrame(std::string_view text, TTextFrameText& frame) {
  TStreamReader reader;
  reader.BeginStreamRead(text);
  std::string_view line = reader.ReadLineView();
  std::string_view rest;
  SplitCommandLine(line, frame.Cmd, rest);
  int32_t length = 0;
  if (!ParseFrameLength(rest, length)) return false;

  frame.Heads = reader.ReadLineView();
  if (frame.Heads.empty()) return false;
  if (reader.GetUnReadDataLength() != length) return false;
  frame.Body = reader.UnreadView();
  return true;
}

bool ParseTextFrame(std::string_view text, TTextFrameView& frame) {
  TTextFrameText parts;
  if (!SplitTextFrame(text, parts)) return false;
  frame.Cmd = parts.Cmd;
  // Heads that do not parse leave this empty but do not fail the frame; the caller decides what
  // that means.
  frame.Heads = ParseHeadsText(parts.Heads);
  frame.Body = parts.Body;
  return true;
}

namespace {

TIMPacket* ParseFrame(std::string_view text) {
  TTextFrameView frame;
  if (!ParseTextFrame(text, frame)) return nullptr;
  // An empty body is made on first use.
  TIMPacketRef p(new TIMPacket(false));
  // A heads line that is not a JSON object leaves the packet without heads.
  if (frame.Heads) p->SetHeadsObject(std::move(*frame.Heads));
  p->SetCmd(std::string(frame.Cmd));
  // The cast loses nothing: SplitTextFrame has matched the body's size with a length that fits
  // int32_t.
  const auto length = static_cast<int32_t>(frame.Body.size());
  p->SetContentLength(length);
  if (length > 0) {
    TSharedMemory* body = p->GetContent();
    body->SetSize(length);
    std::memcpy(MemoryBytes(body), frame.Body.data(), frame.Body.size());
    body->SetPosition(0);
  }
  // Until here p owns the packet, so an exception on the way does not leak it; from now on the
  // caller holds the reference.
  return p.Detach();
}

}  // namespace

TIMPacket* StreamToIMPacket(TSharedMemory* stream) {
  if (!stream) return nullptr;
  return ParseFrame(MemoryView(stream));
}

TIMPacket* StringToIMPacket(std::string_view text) { return ParseFrame(text); }

// Makes the two lines before a body; the caller must send exactly length bytes after them. Null
// heads become {} because a reader refuses an empty heads line.
std::string GetCommandHeadsStr(std::string_view cmd, int64_t length, const TJson* heads) {
  std::string s;
  AppendCommandLine(s, cmd, length);
  if (heads)
    AppendJsonText(s, *heads);
  else
    s.append("{}");
  s.append(kCrLf);
  return s;
}

// Writes the heads straight as text, with no JSON object built. It appends to what out already
// holds and gives each value as a string. Names are not compared, and of a repeated one the parser
// keeps the last value.
void AppendCommandHeadsStr(std::string& out, std::string_view cmd, int64_t length,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> heads) {
  AppendCommandLine(out, cmd, length);
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : heads) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    AppendJsonString(out, value);
  }
  out.push_back('}');
  out.append(kCrLf);
}
