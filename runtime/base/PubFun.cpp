// Helper routines shared by both deliverables.
#include "runtime/base/PubFun.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/SharedMemory.h"

namespace fs = std::filesystem;

namespace {

// A wait can overrun its timeout by about this much, plus the time the condition takes.
constexpr int32_t kWaitPollMs = 32;
constexpr size_t kBase64LineLength = 76;
constexpr size_t kAesBlock = 16;
constexpr size_t kAesKeyLength = 16;
// Size of a buffer on the stack, 64 KiB.
constexpr size_t kFileReadChunk = 1 << 16;

// Reads the kernel's cryptographic source; throws if the kernel refuses it.
void FillRandom(void* buf, size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  // getrandom may return fewer bytes than asked for, or be interrupted, so it is called until the
  // buffer is full.
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("getrandom failed: ") + std::strerror(errno));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

// Gives -1 for a character that is not a hex digit, which HexStrToInt turns into an exception.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Takes an unsigned byte: as a signed char, the bytes of UTF-8 letters would be negative and count
// as blank. NUL counts as blank as well.
bool IsBlankOrControl(unsigned char c) { return c <= ' '; }

// ASCII only and independent of the locale, so bytes of UTF-8 sequences pass unchanged.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Orders by unsigned bytes after lowering ASCII letters; when one text begins the other, the
// shorter comes first, so "ab" sorts before "ABC".
int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char x = AsciiLower(a[i]), y = AsciiLower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Fetched once for the process: EVP_md5() and EVP_aes_128_cbc() make every call look the
// algorithm up in the provider store again, which costs more than hashing a short text.
const EVP_MD* Md5Algorithm() {
  // Initialised once even when threads race for it, and kept for the life of the process. If the
  // fetch fails, the classic accessor takes over.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return fetched ? fetched : EVP_md5();
}

const EVP_CIPHER* Aes128CbcAlgorithm() {
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return fetched ? fetched : EVP_aes_128_cbc();
}

// The result is 32 upper-case hex digits.
std::string Md5Hex(const void* data, size_t size) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data, size, md, &len, Md5Algorithm(), nullptr) != 1)
    throw std::runtime_error("MD5 failed");
  return BytesToHex(md, len, true);
}

// Folder of the module (program or shared library) that holds this code, found once at load.
std::string ComputeModuleDir() {
  std::string path;
  Dl_info info{};
  link_map* lm = nullptr;
  // A null name gives the handle of the main program, whose link map is compared below with that
  // of the module holding this function.
  void* self = dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
  link_map* mainMap = nullptr;
  if (self) {
    dlinfo(self, RTLD_DI_LINKMAP, &mainMap);
    // Only gives back the reference; the main program stays loaded, so mainMap remains valid.
    dlclose(self);
  }
  // Succeeds only when this code sits in a shared library with a known path. In the program itself
  // lm equals mainMap, and the path comes from ExePath instead.
  if (dladdr1(reinterpret_cast<void*>(&ComputeModuleDir), &info, reinterpret_cast<void**>(&lm),
              RTLD_DL_LINKMAP) != 0 &&
      lm != nullptr && lm != mainMap && lm->l_name && lm->l_name[0] != '\0') {
    std::error_code ec;
    // Symbolic links are resolved, so the folder is that of the real library file, not of a link
    // to it.
    fs::path p = fs::weakly_canonical(fs::absolute(lm->l_name, ec), ec);
    if (!ec) path = p.string();
  }
  if (path.empty()) path = ExePath();
  std::string dir = ExtractFilePath(path);
  // Reached when no path could be found; callers append file names directly, so the result must
  // end in a slash.
  if (dir.empty()) dir = "./";
  return dir;
}

const std::string& ModuleDir() {
  static const std::string dir = ComputeModuleDir();
  return dir;
}

// Resolved while the module loads, before the working folder can change.
[[maybe_unused]] const std::string& gModuleDirAtLoad = ModuleDir();

}  // namespace

// ---------------------------------------------------------------- processors

int InitSystemProcessorsCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; 1 keeps the count usable as a divisor or a number of threads.
  return n > 0 ? static_cast<int>(n) : 1;
}

TProcessorsCount::operator int() const {
  // Counted at the first use only; processors that go on or off line later are not noticed.
  static const int count = InitSystemProcessorsCount();
  return count;
}

// ---------------------------------------------------------------- time

void WaitSecondsUntil(const TConditionFunction& condition, int32_t timeOutMs) {
  // The timeout is in milliseconds and -1 waits without limit. No result tells a timeout from
  // success, so a caller who needs to know must test the condition again.
  uint32_t start = GetTickCount();
  for (;;) {
    // Checked before the condition: a timeout of 0, or any negative one but -1, returns without
    // calling it.
    if (timeOutMs != -1 && TickCountBetweenNow(start) >= static_cast<uint32_t>(std::max(timeOutMs, 0)))
      return;
    // An empty condition is never met, so the call then just sleeps until the timeout.
    if (condition && condition()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitPollMs));
  }
}

uint32_t GetTickCount() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Keeps the low 32 bits, so the count starts again at 0 after about 49.7 days; compare two
  // counts through TickCountBetweenNow.
  return static_cast<uint32_t>(ms);
}

uint32_t WindowsTickCount() { return GetTickCount(); }

// Unsigned subtraction stays right across one wrap: from 0xFFFFFFF0 to 0x10 gives 32.
uint32_t TickCountBetweenNow(uint32_t start) { return GetTickCount() - start; }

// ---------------------------------------------------------------- texts

void RandomBytes(void* buf, size_t len) { FillRandom(buf, len); }

// Gives two lower-case digits per byte, so 16 gives 32 characters.
std::string RandomHex(size_t Bytes) {
  std::string raw(Bytes, '\0');
  FillRandom(raw.data(), raw.size());
  return BytesToHex(raw.data(), raw.size(), false);
}

std::string GetGUIDStr() {
  unsigned char b[16];
  FillRandom(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The 32 digits are cut at 8, 12, 16 and 20; with four dashes and two braces that makes 38
  // characters.
  std::string hex = BytesToHex(b, sizeof b, true);
  std::string out;
  out.reserve(38);
  out += '{';
  out.append(hex, 0, 8);
  out += '-';
  out.append(hex, 8, 4);
  out += '-';
  out.append(hex, 12, 4);
  out += '-';
  out.append(hex, 16, 4);
  out += '-';
  out.append(hex, 20, 12);
  out += '}';
  return out;
}

std::string StrFetch(std::string& input, std::string_view delimiter, bool del, bool) {
  // An empty delimiter would match at 0 and never shorten the input, so it is treated as not
  // found.
  size_t pos = delimiter.empty() ? std::string::npos : input.find(delimiter);
  // Without a delimiter the rest is the last piece, and clearing input lets a loop over it end.
  if (pos == std::string::npos) {
    std::string result = input;
    if (del) input.clear();
    return result;
  }
  std::string result = input.substr(0, pos);
  // The delimiter goes along with the piece: "a,b" returns "a" and leaves "b".
  if (del) input.erase(0, pos + delimiter.size());
  return result;
}

// An empty text gives 0, and beyond eight digits the upper ones are lost, so callers limit the
// length themselves.
uint32_t HexStrToInt(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) throw EHexError();
    value = value * 16u + static_cast<uint32_t>(d);
  }
  return value;
}

std::string HexStrToByteStr(std::string_view text) {
  std::string out;
  // Each byte takes two digits; an odd last digit is neither converted nor checked.
  out.resize(text.size() / 2);
  for (size_t k = 0; k < out.size(); ++k)
    out[k] = static_cast<char>(HexStrToInt(text.substr(2 * k, 2)));
  return out;
}

std::string BytesToHex(const void* data, size_t size, bool upperCase) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = upperCase ? kUpper : kLower;
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 0x0F];
  }
  return out;
}

// Splits at the delimiter and also at blanks, with quotes to protect both: a b,"c,d" gives a, b
// and c,d. A NUL outside quotes ends the list.
std::vector<std::string> StringToStrings(std::string_view delimiter, std::string_view text) {
  std::vector<std::string> items;
  // Only the first character of the delimiter counts, and an empty one means a comma.
  const char delim = delimiter.empty() ? ',' : delimiter[0];
  constexpr char quote = '"';
  size_t i = 0, n = text.size();
  auto skipBlanks = [&] {
    while (i < n && text[i] != '\0' && IsBlankOrControl(static_cast<unsigned char>(text[i]))) ++i;
  };
  skipBlanks();
  while (i < n && text[i] != '\0') {
    std::string item;
    if (text[i] == quote) {
      ++i;
      while (i < n) {
        if (text[i] == quote) {
          // A doubled quote inside quotes stands for one: "a""b" gives a"b. Without a closing
          // quote the item runs to the end of the text.
          if (i + 1 < n && text[i + 1] == quote) {
            item += quote;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
      // Text glued to the closing quote belongs to the same item.
      while (i < n && !IsBlankOrControl(static_cast<unsigned char>(text[i])) && text[i] != delim)
        item += text[i++];
    } else {
      // The item is empty when a delimiter stands right here, so "a,,b" gives a, an empty item and
      // b.
      size_t s = i;
      while (i < n && !IsBlankOrControl(static_cast<unsigned char>(text[i])) && text[i] != delim) ++i;
      item.assign(text.substr(s, i - s));
    }
    items.push_back(std::move(item));
    skipBlanks();
    if (i < n && text[i] == delim) {
      // A delimiter at the very end announces one more, empty item, which the loop would not
      // reach: "a," gives a and an empty item.
      if (i + 1 >= n || text[i + 1] == '\0') items.emplace_back();
      do {
        ++i;
      } while (i < n && text[i] != '\0' && IsBlankOrControl(static_cast<unsigned char>(text[i])));
    }
  }
  return items;
}

void DistinctStringlist(std::vector<std::string>& list) {
  // unique only compares neighbours, hence the sort. Being stable, it keeps the spelling that came
  // first: b, A, a becomes A, b. The original order of the list is lost.
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return CompareNoCase(a, b) < 0; });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const std::string& a, const std::string& b) { return CompareNoCase(a, b) == 0; }),
             list.end());
}

void RemoveStringsItem(std::vector<std::string>& list, std::string_view text) {
  // Compares exactly, case included, and drops every match. text must not point into the list,
  // whose strings are moved during the removal.
  list.erase(std::remove(list.begin(), list.end(), text), list.end());
}

void IncIntCircel(int32_t& value, int32_t min, int32_t max) {
  // Tested before adding, so value cannot overflow even when max is INT32_MAX. For 1 to 3 the
  // sequence is 1, 2, 3, 1. A value below min is just counted up.
  if (value >= max) {
    value = min;
    return;
  }
  value = value + 1;
}

std::string TrimText(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsBlankOrControl(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && IsBlankOrControl(static_cast<unsigned char>(text[e - 1]))) --e;
  // For a text of blanks only, b has reached e and the result is empty.
  return std::string(text.substr(b, e - b));
}

bool SameText(std::string_view a, std::string_view b) { return CompareNoCase(a, b) == 0; }

std::optional<int64_t> TextToInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '-' || text[0] == '+') {
    neg = text[0] == '-';
    i = 1;
  }
  // A sign alone is not a number.
  if (i >= text.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying whether v * 10 + digit would exceed 2^63, the largest magnitude
    // allowed here, since only the negative range reaches it.
    if (v > (static_cast<uint64_t>(INT64_MAX) + 1 - static_cast<uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // 2^63 itself passed the loop, but is valid only with a minus sign: "9223372036854775808" is
  // refused and "-9223372036854775808" accepted.
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // Negated while unsigned, because negating INT64_MIN as a signed value would overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// ---------------------------------------------------------------- digests and hashing

std::string StringMd5(std::string_view text) { return Md5Hex(text.data(), text.size()); }

std::string BufferMd5(const void* buffer, size_t size) {
  // An empty buffer may come with a null pointer; the digest function is given a valid one
  // instead.
  return Md5Hex(size ? buffer : "", size);
}

// The second parameter is ignored: the whole view is hashed.
std::string StreamMd5(const TSharedMemory& stream, int64_t) {
  std::string_view v = stream.View();
  return Md5Hex(v.data(), v.size());
}

std::string SmallFileMd5(const std::string& fileName) {
  auto bytes = ReadFileBytes(fileName);
  // An empty result means the file could not be read; an empty file still has a digest of 32
  // digits.
  if (!bytes) return {};
  return Md5Hex(bytes->data(), bytes->size());
}

// Hashes from offset 0 with pread, so the caller's file position does not move and does not
// matter. The descriptor stays open and belongs to the caller.
std::string FileDescriptorMd5(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), Md5Algorithm(), nullptr) != 1) throw std::runtime_error("MD5 failed");
  std::vector<char> block(256 * 1024);
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd, block.data(), block.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    // A read error gives an empty text, whereas a failure of the digest itself throws.
    if (n < 0) return {};
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(n)) != 1) throw std::runtime_error("MD5 failed");
    offset += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) throw std::runtime_error("MD5 failed");
  return BytesToHex(md, len, true);
}

namespace {
// k must lie between 1 and 31: a shift by 32 is undefined.
inline uint32_t Rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }
// The mixing step of the public lookup3 hash. The rotation counts and their order decide every
// hash value, so a change here or in Final moves all entries placed by them.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= Rot(c, 4);  c += b;
  b -= a; b ^= Rot(a, 6);  a += c;
  c -= b; c ^= Rot(b, 8);  b += a;
  a -= c; a ^= Rot(c, 16); c += b;
  b -= a; b ^= Rot(a, 19); a += c;
  c -= b; c ^= Rot(b, 4);  b += a;
}
inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= Rot(b, 14);
  a ^= c; a -= Rot(c, 11);
  b ^= a; b -= Rot(a, 25);
  c ^= b; c -= Rot(b, 16);
  a ^= c; a -= Rot(c, 4);
  b ^= a; b -= Rot(a, 14);
  c ^= b; c -= Rot(b, 24);
}
// Assembled byte by byte, so k needs no alignment and the result is the same on any byte order.
inline uint32_t Le32(const unsigned char* k) {
  return static_cast<uint32_t>(k[0]) | (static_cast<uint32_t>(k[1]) << 8) |
         (static_cast<uint32_t>(k[2]) << 16) | (static_cast<uint32_t>(k[3]) << 24);
}
}  // namespace

uint32_t HashLittle(const void* key, size_t length, uint32_t initval) {
  const auto* k = static_cast<const unsigned char*>(key);
  uint32_t a, b, c;
  // The length goes into the start value, so keys that differ only in trailing zero bytes start
  // out differently.
  a = b = c = 0xdeadbeefu + static_cast<uint32_t>(length) + initval;
  // Strictly greater: a last block of exactly 12 bytes is left to the switch, so that it passes
  // through Final and not Mix.
  while (length > 12) {
    a += Le32(k);
    b += Le32(k + 4);
    c += Le32(k + 8);
    Mix(a, b, c);
    length -= 12;
    k += 12;
  }
  // Each case adds its byte and falls to the next lower one: with 5 bytes left, k[4] goes into b
  // and k[3] to k[0] fill a.
  switch (length) {
    case 12: c += static_cast<uint32_t>(k[11]) << 24; [[fallthrough]];
    case 11: c += static_cast<uint32_t>(k[10]) << 16; [[fallthrough]];
    case 10: c += static_cast<uint32_t>(k[9]) << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += static_cast<uint32_t>(k[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<uint32_t>(k[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<uint32_t>(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += static_cast<uint32_t>(k[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<uint32_t>(k[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<uint32_t>(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    // Only an empty key gets here, as the loop leaves at least one byte of any other; it returns
    // the start value without Final.
    case 0: return c;
  }
  Final(a, b, c);
  return c;
}

namespace {

// Calls put(unit) for each UTF-16 code unit of s; an invalid sequence gives U+FFFD per byte.
template <class TPut>
void ForEachUtf16Unit(std::string_view s, TPut&& put) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) {
      put(static_cast<char16_t>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F; len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F; len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07; len = 4;
    } else {
      // A stray continuation byte, or a lead byte that can begin no valid sequence: 0xC0 and 0xC1
      // would be overlong, and those from 0xF5 on lie beyond U+10FFFF.
      put(char16_t{0xFFFD});
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text is invalid; the test also keeps the loop below
    // inside s.
    bool ok = i + len <= n;
    for (size_t j = 1; ok && j < len; ++j) {
      unsigned char cc = static_cast<unsigned char>(s[i + j]);
      if ((cc & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses values that a shorter form could encode, surrogates, and values above U+10FFFF.
    // Two-byte sequences need no test, since a lead of at least 0xC2 rules out overlong ones.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    // Only the lead byte is skipped, so the bytes after it are examined afresh: E2 82 at the end
    // of a text gives two U+FFFD.
    if (!ok) {
      put(char16_t{0xFFFD});
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D
      // and lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
    i += len;
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough in every case: one to three bytes give at most one unit, and four bytes give two.
  out.reserve(s.size());
  ForEachUtf16Unit(s, [&](char16_t u) { out.push_back(u); });
  return out;
}

uint32_t StdHashValue(std::string_view text) {
  // The units are hashed as they lie in memory, so another byte order would give other values.
  static_assert(std::endian::native == std::endian::little, "code units are hashed as UTF-16LE");
  // Longer texts take the heap. All three ways through this function must hash the same UTF-16
  // bytes, or equal texts would depend on the path for their value.
  if (text.size() > kStackHashText) {
    const std::u16string units = Utf8ToUtf16(text);
    return HashLittle(units.data(), units.size() * 2, 0);
  }
  // A UTF-8 byte gives at most one UTF-16 unit, so a short text's units fit on the stack.
  // An ASCII character is the unit {c, 0}: widen four characters per 64-bit store, so the hash's
  // 32-bit loads are served from whole stores (no store-forwarding stalls).
  uint64_t wide[kStackHashText / 4];
  // Gathers the bits of all bytes, so that one test at the end tells whether any was outside
  // ASCII.
  uint32_t high = 0;
  size_t w = 0, i = 0;
  const auto widen = [](uint64_t x) {
    // Puts a zero byte after each character: "abcd", loaded as 0x64636261, becomes
    // 0x0064006300620061.
    return (x & 0xFFu) | ((x & 0xFF00u) << 8) | ((x & 0xFF0000u) << 16) | ((x & 0xFF000000u) << 24);
  };
  for (; i + 4 <= text.size(); i += 4, ++w) {
    uint32_t four;
    // memcpy allows any alignment of the text and compiles to one load.
    std::memcpy(&four, text.data() + i, 4);
    high |= four;
    wide[w] = widen(four);
  }
  if (i < text.size()) {
    uint32_t four = 0;  // built in a register: a byte-wise copy would stall the word load
    for (size_t j = i; j < text.size(); ++j)
      four |= static_cast<uint32_t>(static_cast<unsigned char>(text[j])) << (8 * (j - i));
    // The bytes past the end are zero in four, and the hash below reads only text.size() * 2
    // bytes, so they never count.
    high |= four;
    wide[w] = widen(four);
  }
  // A top bit in any byte means that plain widening was wrong; the text is then converted properly
  // and hashed from units.
  if (!(high & 0x80808080u)) return HashLittle(wide, text.size() * 2, 0);
  alignas(8) char16_t units[kStackHashText];
  size_t count = 0;
  ForEachUtf16Unit(text, [&](char16_t u) { units[count++] = u; });
  return HashLittle(units, count * 2, 0);
}

// Same hash as StdHashValue, reduced to a bucket for n.
int32_t StdHashCode(std::string_view text, int32_t n) { return StdHashBucket(StdHashValue(text), n); }

// ---------------------------------------------------------------- cipher

namespace {

// Lets unique_ptr release the context on every path out of AesRun, exceptions included.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::string AesKeyBytes(std::string_view key) {
  // AES-128 takes exactly 16 bytes: a longer key is cut, a shorter one filled up with zero bytes.
  // Text enciphered earlier depends on this rule.
  std::string k(key.substr(0, std::min(key.size(), kAesKeyLength)));
  k.resize(kAesKeyLength, '\0');
  return k;
}

std::string AesIvBytes(std::string_view ivHex) {
  std::string iv = HexStrToByteStr(ivHex);
  if (iv.size() != kAesBlock) throw std::runtime_error("AES IV must be 32 hex digits");
  return iv;
}

// One routine for both directions, AES-128 in CBC mode with OpenSSL's default padding; input and
// output are raw bytes, and hex is left to the callers.
std::string AesRun(bool encrypt, std::string_view in, std::string_view key, std::string_view ivHex) {
  std::string k = AesKeyBytes(key);
  std::string iv = AesIvBytes(ivHex);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  if (EVP_CipherInit_ex(ctx.get(), Aes128CbcAlgorithm(), nullptr,
                        reinterpret_cast<const unsigned char*>(k.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1)
    throw std::runtime_error("AES init failed");
  // Padding adds 1 to 16 bytes, so one more block always suffices: 5 bytes become 16, and 16
  // become 32.
  std::string out(in.size() + kAesBlock, '\0');
  int len1 = 0, len2 = 0;
  // OpenSSL takes the length as an int, so it is checked before the cast below.
  if (in.size() > static_cast<size_t>(INT_MAX - kAesBlock)) throw std::runtime_error("AES input too long");
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len1,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    throw std::runtime_error("AES failed");
  // Writes behind the len1 bytes already there. When deciphering, it checks and removes the
  // padding, which usually fails for a wrong key.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len1, &len2) != 1)
    throw std::runtime_error(encrypt ? "AES failed" : "AES decrypt failed: invalid padding");
  out.resize(static_cast<size_t>(len1 + len2));
  return out;
}

}  // namespace

std::string AesEncryptWithIV(std::string_view text, std::string_view key, std::string_view ivHex) {
  std::string c = AesRun(true, text, key, ivHex);
  return BytesToHex(c.data(), c.size(), true);
}

std::string AesDecryptWithIV(std::string_view hexText, std::string_view key, std::string_view ivHex) {
  std::string bytes = HexStrToByteStr(hexText);
  // Even an empty text enciphers to one whole block, so empty input is as invalid as a broken
  // block.
  if (bytes.empty() || bytes.size() % kAesBlock != 0)
    throw std::runtime_error("AES decrypt failed: length is not a multiple of the block");
  return AesRun(false, bytes, key, ivHex);
}

std::string AesEncrytString(std::string_view text, std::string_view key) {
  // The IV is a deployment key that SysKey creates on first use. It has to stay the same for
  // stored values to remain readable. The call may lock keys.ini, so the caller must not hold that
  // lock.
  return AesEncryptWithIV(text, key, SysKey(kPasswordCipherIVKey, 32, TKeyChars::Hex));
}

std::string AesDecryptString(std::string_view hexText, std::string_view key) {
  // Check the text before touching keys.ini, so a bad value reports "not a Hex String".
  HexStrToByteStr(hexText);
  // Must use the same key name and form as AesEncrytString, since either of them may be the first
  // to create the IV.
  return AesDecryptWithIV(hexText, key, SysKey(kPasswordCipherIVKey, 32, TKeyChars::Hex));
}

// ---------------------------------------------------------------- Base64

namespace {
// The position of a character is its 6-bit value; the decoder builds its table from this same
// text.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string Base64Encode(std::string_view data, bool lineBreaks) {
  std::string out;
  // Each started group of three bytes takes four characters: 32 bytes make 11 groups and 44
  // characters.
  size_t plain = (data.size() + 2) / 3 * 4;
  out.reserve(plain + (lineBreaks ? plain / kBase64LineLength * 2 : 0));
  size_t col = 0;
  auto put = [&](char c) {
    // The break comes before the next character and not after the 76th, so 57 bytes, exactly 76
    // characters, end without one.
    if (lineBreaks && col == kBase64LineLength) {
      out += "\r\n";
      col = 0;
    }
    out += c;
    ++col;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0, n = data.size();
  for (; i + 3 <= n; i += 3) {
    // Three bytes make one 24-bit number, read as four 6-bit values: "Man" gives "TWFu".
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    put(kB64[v >> 18]);
    put(kB64[(v >> 12) & 63]);
    put(kB64[(v >> 6) & 63]);
    put(kB64[v & 63]);
  }
  // One byte fills two characters, the second padded with zero bits: "M" gives "TQ==".
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    put(kB64[v >> 18]);
    put(kB64[(v >> 12) & 63]);
    put('=');
    put('=');
  } else if (n - i == 2) {
    // Two bytes fill three characters: "Ma" gives "TWE=".
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    put(kB64[v >> 18]);
    put(kB64[(v >> 12) & 63]);
    put(kB64[(v >> 6) & 63]);
    put('=');
  }
  return out;
}

std::optional<std::string> TryBase64Decode(std::string_view text) {
  // Built once, at the first call; -1 marks a byte that is not in the alphabet.
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0, pads = 0, count = 0;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Line breaks and blanks are skipped anywhere and not counted, so text encoded with line
    // breaks can be read back.
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      ++pads;
      ++count;
      continue;
    }
    int v = table[c];
    if (v < 0 || pads > 0) return std::nullopt;  // data after padding is malformed
    // Bits already written out are shifted off the top in time; only the lowest bits of acc still
    // matter.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++count;
    // For "TQ==" the second character brings 12 bits: the upper 8 give "M" and 4 padding bits
    // remain unused.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Padding is required, so "TQ" is refused. An empty text passes and gives an empty result.
  if (count % 4 != 0 || pads > 2) return std::nullopt;
  return out;
}

std::string Base64Decode(std::string_view text) {
  auto r = TryBase64Decode(text);
  if (!r) throw std::invalid_argument("Error: not a Base64 String");
  return std::move(*r);
}

// ---------------------------------------------------------------- files

namespace {

// write may take only part of the bytes, so it is repeated with the rest; on false, some of them
// may already be in the file.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool WriteStringToFile(const std::string& fileName, std::string_view text, bool append) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  int fd = ::open(fileName.c_str(), flags, 0644);
  if (fd < 0) return false;
  bool ok = true;
  // Appended text goes in as it is: a byte order mark in the middle of a file would be stray data.
  // A file that append creates has none either.
  if (append) {
    ok = WriteAll(fd, text.data(), text.size());
  } else {
    // Mark and text are joined first, so that they normally reach the file in a single write.
    std::string all;
    all.reserve(text.size() + 3);
    all += "\xEF\xBB\xBF";
    all += text;
    ok = WriteAll(fd, all.data(), all.size());
  }
  // Some file systems report a failed write only on close, so that counts as a failure as well.
  if (::close(fd) != 0) ok = false;
  return ok;
}

std::optional<std::string> ReadFileBytes(const std::string& fileName) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // A folder can be opened for reading, but it has no bytes to return.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // The size is only a hint for the reservation: files under /proc report 0, and a file may grow
  // meanwhile, so the loop reads to the end.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[kFileReadChunk];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

std::string ReadStringFromFile(const std::string& fileName) {
  auto bytes = ReadFileBytes(fileName);
  // A file that cannot be read looks like an empty one here; ReadFileBytes tells them apart.
  if (!bytes) return {};
  // Drops the mark that WriteStringToFile puts in front. On a shorter text compare uses what there
  // is, and so finds no match.
  if (bytes->compare(0, 3, "\xEF\xBB\xBF") == 0) bytes->erase(0, 3);
  return std::move(*bytes);
}

// The slash stays, so a name can be appended directly: "a/b.txt" gives "a/", and "b.txt" an empty
// text.
std::string ExtractFilePath(std::string_view fileName) {
  size_t pos = fileName.rfind('/');
  if (pos == std::string_view::npos) return {};
  return std::string(fileName.substr(0, pos + 1));
}

// Only the last extension goes, and dots in folder names do not count: "x.d/a.tar.gz" gives
// "a.tar". A name like ".profile" gives an empty text.
std::string ExtractFileNameWithOutExt(std::string_view fileName) {
  size_t slash = fileName.rfind('/');
  std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

int64_t GetFileSizeByFileName(const std::string& fileName) {
  struct stat st {};
  // Follows symbolic links, so the size is that of the target; -1 tells a failure from an empty
  // file.
  if (::stat(fileName.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t GetFolderSize(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  int64_t total = 0;
  // Links to folders are not followed, so a loop of links cannot trap the walk. An error in the
  // walk itself ends it, with the total so far as the result.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // A code of its own: a file that vanishes during the walk is left out and does not stop the
    // loop through ec.
    std::error_code e2;
    if (it->is_regular_file(e2)) {
      auto sz = it->file_size(e2);
      if (!e2) total += static_cast<int64_t>(sz);
    }
  }
  return total;
}

void ForceDeleteDirectory(const std::string& dir, bool) {
  std::error_code ec;
  // Anything but a folder is left alone, and errors are dropped; a caller who needs certainty has
  // to look afterwards. The second parameter has no effect.
  if (fs::is_directory(dir, ec)) fs::remove_all(dir, ec);
}

// The shared flock is advisory: it holds back those who ask for an exclusive one, as TLockedIni
// does, but not a plain write. The lock lasts until the handle goes to UnLockFileDenyWrite.
bool LockFileDenyWrite(const std::string& fileName, int64_t& handle) {
  handle = 0;
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes the call fail at once when another holds the file exclusively.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // Handle 0 means "none", so the descriptor is stored plus one.
  handle = static_cast<int64_t>(fd) + 1;
  return true;
}

void UnLockFileDenyWrite(int64_t handle) {
  // A handle from a failed lock is 0 and is ignored, so callers need not test it first.
  if (handle <= 0) return;
  ::close(static_cast<int>(handle - 1));
}

void AdjustDirNameWithSepChar(std::string& dir) {
  // An empty text stays empty, because a slash alone would mean the root folder.
  if (!dir.empty() && dir.back() != '/') dir += '/';
}

bool ForceDirectories(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Asks for the folder itself, since create_directories also returns false when it was already
  // there.
  return fs::is_directory(dir, ec);
}

std::string ExePath() {
  static const std::string path = [] {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the text is built from the length it returns.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    return std::string(buf, static_cast<size_t>(n));
  }();
  return path;
}

// When this code runs in a shared library, this is the folder of the library, not of the program
// that loaded it. It ends in a slash.
std::string ExeDir() { return ModuleDir(); }

std::string DataDir() { return ExeDir() + "data/"; }

bool IsCanonicalUserId(std::string_view text) {
  // Refuses "0" and leading zeros, so each number has a single spelling; ten digits at most also
  // keep v far from overflow.
  if (text.empty() || text.size() > 10 || text.front() == '0') return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // The upper bound is that of a positive 32-bit integer: "2147483647" passes and "2147483648"
  // does not.
  return v <= 0x7FFFFFFF;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only an unsupported flag or system call leads to the fallback; any other error, an existing
  // target included, is final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

namespace {

// Writes bytes to a temporary file beside fileName, fsyncs it and moves it into place (replacing
// an existing file or not), then fsyncs the folder.
bool WriteFileDurably(const std::string& fileName, std::string_view bytes, unsigned forcedMode, bool replace) {
  std::string dir = ExtractFilePath(fileName);
  // A path that ends in a slash has no file name and is refused.
  std::string name = fileName.substr(dir.size());
  if (name.empty()) return false;
  if (!dir.empty() && !ForceDirectories(dir)) return false;
  // The temporary file must lie in the same folder, as rename cannot cross file systems.
  std::string tmpl = dir + "." + name + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // Keep the mode of the file being replaced; a new file gets the usual 0644.
  struct stat st {};
  mode_t mode = forcedMode != 0                          ? static_cast<mode_t>(forcedMode)
                : (::stat(fileName.c_str(), &st) == 0) ? (st.st_mode & 07777)
                                                       : 0644;
  // fchmod is not narrowed by the umask. The fsync has to come before the rename, or a crash could
  // leave the final name on a file whose bytes never reached the disk.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = replace ? ::rename(tmpl.c_str(), fileName.c_str()) == 0 : RenameNoReplace(tmpl, fileName);
  if (!ok) {
    // unlink may change errno, from which the caller can learn why the write failed.
    const int error = errno;
    ::unlink(tmpl.c_str());
    errno = error;
    return false;
  }
  // The new name is an entry of the folder, so the folder is synced as well. A failure here is not
  // reported, because the file is already in place.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

// A forcedMode of 0 keeps the mode of the file being replaced, or 0644 for a new one.
bool WriteFileAtomic(const std::string& fileName, std::string_view bytes, unsigned forcedMode) {
  return WriteFileDurably(fileName, bytes, forcedMode, true);
}

// Returns false when the name is already taken and leaves that file as it is.
bool WriteNewFileAtomic(const std::string& fileName, std::string_view bytes, unsigned forcedMode) {
  return WriteFileDurably(fileName, bytes, forcedMode, false);
}

std::optional<std::string> SafeJoinPath(std::string_view base, std::string_view relative) {
  if (base.empty() || relative.empty() || relative.front() == '/') return std::nullopt;
  if (base.find('\0') != std::string_view::npos) return std::nullopt;
  size_t start = 0;
  // Runs up to and including the end, so "a/" yields an empty last part and is refused, as is
  // "a//b".
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find('\\') != std::string_view::npos || part.find('\0') != std::string_view::npos)
      return std::nullopt;
    start = end + 1;
  }
  std::string joined(base);
  AdjustDirNameWithSepChar(joined);
  joined += relative;
  // Prove it: symbolic links inside base must not lead out of it.
  std::error_code ec;
  // The weak form accepts a tail that does not exist yet, so paths of files still to be created
  // can be checked too.
  fs::path canonBase = fs::weakly_canonical(fs::absolute(std::string(base), ec), ec);
  if (ec) return std::nullopt;
  fs::path canonJoined = fs::weakly_canonical(fs::absolute(joined, ec), ec);
  if (ec) return std::nullopt;
  std::string b = canonBase.string(), j = canonJoined.string();
  // With the slash, base "/srv/a" does not match "/srv/ab/x".
  if (!b.empty() && b.back() != '/') b += '/';
  // The result must lie below base; base itself is refused too.
  if (j.size() <= b.size() || j.compare(0, b.size(), b) != 0) return std::nullopt;
  // Returns the path as joined, with symbolic links inside base left unresolved.
  return joined;
}
