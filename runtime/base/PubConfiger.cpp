// Settings in ini files.
#include "runtime/base/PubConfiger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "runtime/base/PubFun.h"
#include "runtime/base/SettingCache.h"

namespace {

// Both modes go to open() with O_CREAT, so the umask may narrow them for a new file.
constexpr mode_t kPublicMode = 0644;
constexpr mode_t kPrivateMode = 0600;
constexpr std::string_view kKeysSection = "Keys";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Takes the cause from errno, so nothing that may change errno can run between the failed call and
// this one.
[[noreturn]] void ThrowIo(const std::string& what, const std::string& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path);
}

// One ini file opened and locked (flock LOCK_EX) for a whole read-modify-write. Lines other than
// the one changed are written back as they were.
class TLockedIni {
 public:
  // The order matters: open, create when missing, fall back to reading, lock, set the mode, and
  // only then load, so that the lines are those the last lock holder left.
  TLockedIni(const std::string& path, bool privateFile) : FPath(path) {
    FFd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // _CreateEmptyFile does not truncate, so a file that another process creates in between keeps
    // its content, and the second open finds it.
    if (FFd < 0 && errno == ENOENT) {
      _CreateEmptyFile(path, privateFile ? kPrivateMode : kPublicMode);
      FFd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (FFd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      // A read-only file can still be read; only a write-back then fails.
      FFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      FReadOnly = true;
    }
    if (FFd < 0) ThrowIo("Cannot open", path);
    // A descriptor open for reading takes a shared lock, since it will not write: readers may
    // overlap, but each still waits for a writer to finish. A signal only restarts the wait.
    while (::flock(FFd, FReadOnly ? LOCK_SH : LOCK_EX) != 0) {
      if (errno != EINTR) {
        // close() may overwrite errno, which ThrowIo still has to report.
        int e = errno;
        ::close(FFd);
        errno = e;
        ThrowIo("Cannot lock", path);
      }
    }
    // Only when it differs: a chmod stamps the file as changed, which would defeat the caches of it.
    struct stat st {};
    // The mask drops the file type bits: a regular file with st_mode 0100644 gives 0644, which
    // differs from 0600 and is changed.
    if (privateFile && !FReadOnly && ::fstat(FFd, &st) == 0 && (st.st_mode & 07777) != kPrivateMode)
      ::fchmod(FFd, kPrivateMode);
    Load();
  }
  // Closing the only descriptor of this open file also releases the flock, so the lock lasts
  // exactly as long as the object.
  ~TLockedIni() { ::close(FFd); }
  // A copy would close the same descriptor twice and drop the lock early.
  TLockedIni(const TLockedIni&) = delete;
  TLockedIni& operator=(const TLockedIni&) = delete;

  // The value of the key, trimmed; nullopt when the key is not in the section.
  std::optional<std::string> Read(std::string_view section, std::string_view ident) const {
    int s = FindSection(section);
    if (s < 0) return std::nullopt;
    int k = FindKey(s, ident);
    if (k < 0) return std::nullopt;
    const std::string& line = FLines[static_cast<size_t>(k)];
    // Cuts at the first '=', which FindKey has ensured is there; "a=b=c" gives "b=c".
    return TrimText(std::string_view(line).substr(line.find('=') + 1));
  }

  // Changes only the lines in memory and marks them changed; nothing reaches the file before Save.
  void Write(std::string_view section, std::string_view ident, std::string_view value) {
    int s = FindSection(section);
    if (s < 0) {
      // A blank line sets the new section off, unless the file is empty or already ends in one.
      if (!FLines.empty() && !TrimText(FLines.back()).empty()) FLines.emplace_back();
      FLines.push_back("[" + std::string(section) + "]");
      FLines.push_back(std::string(ident) + "=" + std::string(value));
      FChanged = true;
      return;
    }
    int k = FindKey(s, ident);
    if (k >= 0) {
      std::string& line = FLines[static_cast<size_t>(k)];
      // The key keeps the spelling it has in the file, but blanks around '=' go: writing 80 over
      // "Port = 81" gives "Port=80".
      std::string newLine = TrimText(std::string_view(line).substr(0, line.find('='))) + "=" + std::string(value);
      // An equal line leaves FChanged alone, so Save does not touch the file and its time stamp
      // stays.
      if (newLine != line) {
        line = std::move(newLine);
        FChanged = true;
      }
      return;
    }
    // After the last non-blank line of the section.
    size_t end = SectionEnd(s);
    // With the header at 0, a key at 1, a blank at 2 and the next header at 3, end is 3 and at
    // becomes 2, so the blank still separates the sections.
    size_t at = end;
    while (at > static_cast<size_t>(s) + 1 && TrimText(FLines[at - 1]).empty()) --at;
    FLines.insert(FLines.begin() + static_cast<std::ptrdiff_t>(at), std::string(ident) + "=" + std::string(value));
    FChanged = true;
  }

  void Save() {
    if (!FChanged) return;
    // A file open for reading only fails here, and only when there is something to write; plain
    // reads never get this far.
    if (FReadOnly) {
      errno = EACCES;
      ThrowIo("Cannot save", FPath);
    }
    // One CRLF line found by Load is enough to write the whole file with CRLF. The last line gets
    // an ending too, even if it had none.
    const char* eol = FCrLf ? "\r\n" : "\n";
    std::string text;
    for (const auto& l : FLines) {
      text += l;
      text += eol;
    }
    // Rewritten in place: the flock belongs to this inode, so a rename would let a concurrent
    // writer lose its change.
    size_t off = 0;
    // Load has left the file position at the end, so the text is written at explicit offsets from
    // 0. A short write goes on from where it stopped.
    while (off < text.size()) {
      ssize_t w = ::pwrite(FFd, text.data() + off, text.size() - off, static_cast<off_t>(off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ThrowIo("Cannot save", FPath);
      }
      off += static_cast<size_t>(w);
    }
    // Cuts off the old tail when the text became shorter: 100 bytes written over 120 would leave
    // the last 20 behind.
    if (::ftruncate(FFd, static_cast<off_t>(text.size())) != 0) ThrowIo("Cannot save", FPath);
    FChanged = false;
    // Called after the truncation, when the file holds its final text, so that whoever reads it
    // again on this signal does not see a half-written state.
    NoteSettingFileWritten();
  }

 private:
  void Load() {
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t r = ::read(FFd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        ThrowIo("Cannot read", FPath);
      }
      if (r == 0) break;
      text.append(buf, static_cast<size_t>(r));
    }
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      // A last line without a newline runs to the end of the text. "a\nb" gives two lines and
      // "a\n" one, so a final newline adds no empty line that Save would write back.
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
        FCrLf = true;
      }
      FLines.push_back(std::move(line));
      start = nl + 1;
    }
  }

  // Hides a byte order mark on the first line from the comparison only; the line in FLines keeps
  // it, so it is written back.
  static std::string_view Content(const std::string& line, bool first) {
    std::string_view v(line);
    if (first && v.substr(0, kUtf8Bom.size()) == kUtf8Bom) v.remove_prefix(kUtf8Bom.size());
    return v;
  }

  // Blanks inside the brackets do not count: "[ Keys ]" gives "Keys". On false, name keeps its old
  // value.
  static bool SectionName(std::string_view line, std::string& name) {
    std::string t = TrimText(line);
    if (t.size() < 2 || t.front() != '[' || t.back() != ']') return false;
    name = TrimText(std::string_view(t).substr(1, t.size() - 2));
    return true;
  }

  // The first section of that name wins, ASCII case ignored; a later one of the same name is not
  // searched.
  int FindSection(std::string_view section) const {
    std::string name;
    for (size_t i = 0; i < FLines.size(); ++i)
      if (SectionName(Content(FLines[i], i == 0), name) && SameText(name, section)) return static_cast<int>(i);
    return -1;
  }

  size_t SectionEnd(int s) const {
    std::string name;
    size_t i = static_cast<size_t>(s) + 1;
    while (i < FLines.size() && !SectionName(FLines[i], name)) ++i;
    return i;
  }

  int FindKey(int s, std::string_view ident) const {
    size_t end = SectionEnd(s);
    for (size_t i = static_cast<size_t>(s) + 1; i < end; ++i) {
      std::string_view l(FLines[i]);
      std::string t = TrimText(l);
      // A commented-out key such as ";Port=80" counts as absent, so a getter writes its default as
      // a new line.
      if (t.empty() || t[0] == ';' || t[0] == '#') continue;
      size_t eq = l.find('=');
      if (eq == std::string_view::npos) continue;
      // Names match without regard to ASCII case or surrounding blanks, and the first match in the
      // section wins.
      if (SameText(TrimText(l.substr(0, eq)), TrimText(ident))) return static_cast<int>(i);
    }
    return -1;
  }

  std::string FPath;
  int FFd = -1;
  bool FReadOnly = false;
  // Set when Load meets a line that ends in CRLF.
  bool FCrLf = false;
  bool FChanged = false;
  // Lines without their endings, in file order; indexes from FindSection and FindKey hold only
  // until Write inserts a line.
  std::vector<std::string> FLines;
};

// Decimal, or hexadecimal with a "0x" (or "$") prefix; nullopt when not a 32-bit integer.
std::optional<int32_t> ParseInteger(std::string_view text) {
  std::string t = TrimText(text);
  std::string_view v(t);
  // Stays empty unless a prefix is followed by a digit: a bare "0x" falls through to the decimal
  // parser, which refuses the 'x'.
  std::string_view hex;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) hex = v.substr(2);
  else if (v.size() > 1 && v[0] == '$') hex = v.substr(1);
  if (!hex.empty()) {
    // HexStrToInt would wrap silently beyond eight digits.
    if (hex.size() > 8) return std::nullopt;
    try {
      // The 32 bits are taken as they are, so "0xFFFFFFFF" gives -1.
      return static_cast<int32_t>(HexStrToInt(hex));
    } catch (const EHexError&) {
      return std::nullopt;
    }
  }
  auto n = TextToInt64(v);
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*n);
}

std::optional<double> ParseFloat(std::string_view text) {
  std::string t = TrimText(text);
  if (t.empty()) return std::nullopt;
  double d = 0;
  const char* b = t.data();
  // from_chars accepts a leading '-' but not a '+'.
  if (*b == '+') ++b;
  auto r = std::from_chars(b, t.data() + t.size(), d);
  // The whole text must be used up, so "1.5x" is refused; from_chars also reads "inf" and "nan",
  // which isfinite keeps out.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::string FloatText(double d) {
  // ParseFloat would refuse "inf" or "nan" on the next read, so a number is stored instead.
  if (!std::isfinite(d)) return "0";
  char buf[32];
  // Gives the shortest text that reads back as the same double, at most 24 characters, so the
  // buffer suffices: 0.1 is stored as "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, static_cast<size_t>(r.ptr - buf));
}

// A value stays on one line of the file.
std::string OneLine(std::string_view val) {
  // Trimming comes first, so outer line breaks vanish and inner ones become blanks: "a\r\nb" ends
  // with two blanks between the letters. A break left in would start a new line in the file.
  std::string t = TrimText(val);
  for (char& c : t)
    if (c == '\r' || c == '\n') c = ' ';
  return t;
}

std::string StoredText(std::string_view val, bool encrypt, std::string_view key) {
  std::string t = OneLine(val);
  // The cipher returns hex text, which is then Base64 encoded without line breaks to fit an ini
  // line. Five characters make one 16-byte block, 32 hex digits and 44 Base64 characters.
  if (encrypt) t = Base64Encode(AesEncrytString(t, key), false);
  return t;
}

// Guards gKeysFile, which SetKeysFile may change while other threads ask for keys.
std::mutex gKeysFileLock;
std::string gKeysFile;

// The alphabet must hold 1 to 256 characters, as one byte picks each; length 0 gives an empty
// text.
std::string RandomAlphabet(size_t length, std::string_view alphabet) {
  // Bytes at or above the largest multiple of the alphabet size are drawn again (no bias).
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  std::string key;
  key.reserve(length);
  unsigned char buf[64];
  while (key.size() < length) {
    RandomBytes(buf, sizeof buf);
    for (unsigned char b : buf) {
      // For 62 characters the limit is 248 = 4 * 62, so bytes 248 to 255 are dropped; for 16 it is
      // 256 and none are.
      if (b >= limit) continue;
      key += alphabet[b % alphabet.size()];
      if (key.size() == length) break;
    }
  }
  return key;
}

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// 8-4-4-4-12 random upper-case hex digits (unlike GetGUIDStr, no fixed version digits).
std::string RandomBareGuid() {
  std::string hex = RandomAlphabet(32, kHexDigits);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20);
}

// BracedGuid and HexAndGuid have a fixed size and ignore length. A negative length would turn into
// a huge size, which SysKey rules out beforehand.
std::string RandomKey(int length, TKeyChars chars) {
  const auto n = static_cast<size_t>(length);
  switch (chars) {
    case TKeyChars::Hex:
      return RandomAlphabet(n, kHexDigits);
    case TKeyChars::Digits:
      return RandomAlphabet(n, "0123456789");
    case TKeyChars::BracedGuid:
      return '{' + RandomBareGuid() + '}';
    // A length of 50 takes two GUID texts, 72 characters, and cuts them to 50.
    case TKeyChars::GuidRun: {
      std::string key;
      while (key.size() < n) key += RandomBareGuid();
      key.resize(n);
      return key;
    }
    case TKeyChars::HexAndGuid:
      return RandomAlphabet(32, kHexDigits) + RandomBareGuid();
    case TKeyChars::Alnum:
      break;
  }
  return RandomAlphabet(n, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
}

}  // namespace

void _CreateEmptyFile(const std::string& fileName, mode_t mode) {
  std::string dir = ExtractFilePath(fileName);
  if (!dir.empty() && !ForceDirectories(dir)) ThrowIo("Cannot create folder", dir);
  // Without O_TRUNC an existing file keeps its content, and mode then has no effect on it.
  int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EACCES && ::access(fileName.c_str(), R_OK) == 0) return;  // exists, read-only
    ThrowIo("Cannot create", fileName);
  }
  ::close(fd);
  NoteSettingFileWritten();
}

std::string TPubConfiger::GetConfigFile() const {
  if (!FConfigFile.empty()) return FConfigFile;
  return ExeDir() + "config.ini";
}

// A value that is present but not a 32-bit integer gives def and stays in the file as it is,
// unlike in GetFloat and GetBoolean.
int32_t TPubConfiger::GetInteger(std::string_view section, std::string_view ident, int32_t def) {
  TLockedIni ini(GetConfigFile(), FPrivate);
  auto v = ini.Read(section, ident);
  if (!v) {
    ini.Write(section, ident, std::to_string(def));
    ini.Save();
    return def;
  }
  return ParseInteger(*v).value_or(def);
}

std::string TPubConfiger::GetString(std::string_view section, std::string_view ident, std::string_view def,
                                    bool encrypt, std::string_view key) {
  // Cipher work (which reads keys.ini) happens outside this file's lock.
  const std::string storedDef = StoredText(def, encrypt, key);
  std::optional<std::string> v;
  {
    TLockedIni ini(GetConfigFile(), FPrivate);
    v = ini.Read(section, ident);
    // An empty value counts as missing. When def is empty too, Write finds the same "ident=" line
    // and the file is not rewritten.
    if (!v || v->empty()) {
      ini.Write(section, ident, storedDef);
      ini.Save();
      return std::string(def);
    }
  }
  if (!encrypt) return *v;
  // The lock is released by now, so reading keys.ini for the cipher does not hold up others who
  // use this file.
  return AesDecryptString(Base64Decode(*v), key);
}

double TPubConfiger::GetFloat(std::string_view section, std::string_view ident, double def) {
  TLockedIni ini(GetConfigFile(), FPrivate);
  auto v = ini.Read(section, ident);
  double result = v ? ParseFloat(*v).value_or(def) : def;
  // Holds for a missing or unreadable value and for one equal to def. That last case only tidies
  // the text: "1.50" with def 1.5 becomes "1.5", and "1.5" is left alone.
  if (result == def) {
    ini.Write(section, ident, FloatText(def));
    ini.Save();
  }
  return result;
}

bool TPubConfiger::GetBoolean(std::string_view section, std::string_view ident, bool def) {
  TLockedIni ini(GetConfigFile(), FPrivate);
  auto v = ini.Read(section, ident);
  std::optional<int32_t> n = v ? ParseInteger(*v) : std::nullopt;
  // Any integer but 0 is true. A word such as "true" does not parse, so it gives def and is
  // replaced by "1" or "0" below.
  bool result = n ? *n != 0 : def;
  if (result == def) {
    ini.Write(section, ident, def ? "1" : "0");
    ini.Save();
  }
  return result;
}

TDateTime TPubConfiger::GetDateTime(std::string_view section, std::string_view ident, TDateTime def) {
  TLockedIni ini(GetConfigFile(), FPrivate);
  auto v = ini.Read(section, ident);
  TDateTime result = def;
  // Set back to def so that a failed parse cannot leave part of a value in result.
  if (v && !TextToDateTime(TrimText(*v), result)) result = def;
  if (result == def) {
    ini.Write(section, ident, DateTimeToText(def));
    ini.Save();
  }
  return result;
}

void TPubConfiger::SetInteger(std::string_view section, std::string_view ident, int32_t val) {
  TLockedIni ini(GetConfigFile(), FPrivate);
  ini.Write(section, ident, std::to_string(val));
  ini.Save();
}

void TPubConfiger::SetString(std::string_view section, std::string_view ident, std::string_view val,
                             bool encrypt, std::string_view key) {
  // As in GetString, the cipher work is finished before the file is locked.
  std::string stored = StoredText(val, encrypt, key);
  TLockedIni ini(GetConfigFile(), FPrivate);
  ini.Write(section, ident, stored);
  ini.Save();
}

void TPubConfiger::SetFloat(std::string_view section, std::string_view ident, double val) {
  TLockedIni ini(GetConfigFile(), FPrivate);
  ini.Write(section, ident, FloatText(val));
  ini.Save();
}

void TPubConfiger::Setboolean(std::string_view section, std::string_view ident, bool val) {
  TLockedIni ini(GetConfigFile(), FPrivate);
  ini.Write(section, ident, val ? "1" : "0");
  ini.Save();
}

void TPubConfiger::SetDateTime(std::string_view section, std::string_view ident, TDateTime val) {
  TLockedIni ini(GetConfigFile(), FPrivate);
  ini.Write(section, ident, DateTimeToText(val));
  ini.Save();
}

// make() runs while the file is locked, so it must not use the same file through another
// TPubConfiger: a second flock on it, even from this thread, would wait forever.
std::string TPubConfiger::GetOrCreate(std::string_view section, std::string_view ident,
                                      const std::function<std::string()>& make) {
  TLockedIni ini(GetConfigFile(), FPrivate);
  auto v = ini.Read(section, ident);
  if (v && !v->empty()) return *v;
  // Brought to the stored form first, so that this caller gets the same text as later readers.
  std::string made = OneLine(make());
  ini.Write(section, ident, made);
  ini.Save();
  return made;
}

TPubConfiger& SysPubConfig() {
  // Never destroyed, so code that runs during exit can still use it.
  static TPubConfiger* config = new TPubConfiger();
  return *config;
}

void SetKeysFile(std::string path) {
  std::lock_guard<std::mutex> lock(gKeysFileLock);
  gKeysFile = std::move(path);
}

std::string KeysFile() {
  {
    std::lock_guard<std::mutex> lock(gKeysFileLock);
    // The copy is made under the lock; ExeDir is called after it is released.
    if (!gKeysFile.empty()) return gKeysFile;
  }
  return ExeDir() + "keys.ini";
}

std::string SysKey(std::string_view name, int length, TKeyChars chars) {
  if (length < 1) throw std::invalid_argument("SysKey: length must be positive");
  // Keys are asked for on every login: keys.ini is read again only when it has changed, and looked
  // at no more than once a period.
  static auto* cache = new TStampedValues<std::string>(kKeysCheckPeriod);
  const std::string path = KeysFile();
  // The path is part of the lookup, so after SetKeysFile the values of the former file are not
  // returned for the new one.
  return cache->Get(path, std::string(name), [&] {
    TPubConfiger keys(path);
    // Must come before GetOrCreate, which opens the file and thereby creates it with, or brings it
    // to, mode 0600.
    keys.SetPrivateFile(true);
    // length and chars matter only when the key is generated; a key already in the file is
    // returned whatever its length.
    return keys.GetOrCreate(kKeysSection, name, [&] { return RandomKey(length, chars); });
  });
}
