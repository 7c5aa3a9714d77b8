// Helper routines shared by both deliverables: time, text, file, digest, hash and cipher.
// All routines are reentrant; texts are UTF-8 in std::string.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class TSharedMemory;

// Thrown by HexStrToInt and everything built on it; message "Error: not a Hex String".
class EHexError : public std::runtime_error {
 public:
  EHexError() : std::runtime_error("Error: not a Hex String") {}
};

// The number of processors; usable both as a value (SystemProcessorsCount * 2) and as a call
// (SystemProcessorsCount()); safe to read during static initialisation.
struct TProcessorsCount {
  operator int() const;
  int operator()() const { return *this; }
};
inline constexpr TProcessorsCount SystemProcessorsCount{};
int InitSystemProcessorsCount();

// ---- time and waiting ----
using TConditionFunction = std::function<bool()>;
// Polls Condition every 32 ms until it yields true or TimeOutMs (-1: no limit) has passed;
// the time-out is tested first, so 0 returns at once.
void WaitSecondsUntil(const TConditionFunction& condition, int32_t timeOutMs);
// Milliseconds of the monotonic clock, truncated to 32 bits (wraps after ~49.7 days).
uint32_t GetTickCount();
uint32_t WindowsTickCount();
// GetTickCount() - start in unsigned 32-bit arithmetic (right across the wrap).
uint32_t TickCountBetweenNow(uint32_t start);

// ---- texts and lists ----
// Fills buf from the kernel's cryptographic source (getrandom); throws std::runtime_error if refused.
void RandomBytes(void* buf, size_t len);
// Bytes random bytes as lower-case hexadecimal (a name no one can guess or reuse).
std::string RandomHex(size_t Bytes);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" from the kernel's cryptographic source.
std::string GetGUIDStr();
// Text before the first Delimiter (case-sensitive); the whole Input when not found. With Delete the
// fetched text and the delimiter are removed from Input (Input emptied when not found).
std::string StrFetch(std::string& input, std::string_view delimiter, bool del = true,
                     bool unused = false);
// Hex digits left to right, no overflow check; empty gives 0; anything else throws EHexError.
uint32_t HexStrToInt(std::string_view text);
// One byte per pair of hex digits; a trailing odd digit is ignored. Throws EHexError.
std::string HexStrToByteStr(std::string_view text);
// Bytes as hex, two digits per byte.
std::string BytesToHex(const void* data, size_t size, bool upperCase = true);
// Delimited-text split: the first character of Delimiter, blanks and control characters separate
// items; double-quoted runs stay together ("" inside is one quote).
std::vector<std::string> StringToStrings(std::string_view delimiter, std::string_view text);
// Sorted without regard to ASCII case, duplicates (ignoring case) dropped.
void DistinctStringlist(std::vector<std::string>& list);
// Deletes every item equal to Text (case-sensitive).
void RemoveStringsItem(std::vector<std::string>& list, std::string_view text);
// Value + 1, wrapping to Min past Max.
void IncIntCircel(int32_t& value, int32_t min, int32_t max);
inline void DebugOut(std::string_view) {}
// Blanks and control characters removed from both ends.
std::string TrimText(std::string_view text);
// ASCII case-insensitive equality.
bool SameText(std::string_view a, std::string_view b);
// A user id as requests must name it: decimal digits only, no sign, blank or leading zero, and
// within 31 bits.
bool IsCanonicalUserId(std::string_view text);
// Decimal 32/64-bit integer of the whole text; nullopt otherwise.
std::optional<int64_t> TextToInt64(std::string_view text);

// ---- digests and hashing (32 upper-case hex digits) ----
std::string StringMd5(std::string_view text);
std::string BufferMd5(const void* buffer, size_t size);
// MD5 of the whole stream; its position is kept.
std::string StreamMd5(const TSharedMemory& stream, int64_t unused = 0);
// Empty text when the file cannot be read.
std::string SmallFileMd5(const std::string& fileName);
// The whole content of an open file, read from offset 0 to its end (the descriptor's position is
// not used); empty text on a read error.
std::string FileDescriptorMd5(int fd);
// Bob Jenkins' lookup3 hashlittle.
uint32_t HashLittle(const void* key, size_t length, uint32_t initval);
// lookup3 over the UTF-16LE code units of text (initval 0): the hash StdHashCode reduces to a
// bucket. Texts of up to kStackHashText bytes (connection ids, user ids, router names) are hashed
// without allocating, since table lookups must stay allocation-free.
constexpr size_t kStackHashText = 128;
uint32_t StdHashValue(std::string_view text);
// The bucket of a StdHashValue: its magnitude as a signed value modulo n; 0 when n < 1.
inline int32_t StdHashBucket(uint32_t hash, int32_t n) {
  if (n < 1) return 0;
  const auto h = static_cast<int32_t>(hash);
  const int64_t magnitude = h < 0 ? -static_cast<int64_t>(h) : static_cast<int64_t>(h);
  return static_cast<int32_t>(magnitude % n);
}
// StdHashBucket(StdHashValue(text), n): |hash| mod n; 0 when n < 1.
int32_t StdHashCode(std::string_view text, int32_t n);
// UTF-8 -> UTF-16 code units (invalid sequences become U+FFFD).
std::u16string Utf8ToUtf16(std::string_view text);

// ---- password cipher: AES-128-CBC, PKCS#7, upper-case hex ----
// Key: UTF-8 bytes cut or zero-filled to 16. The IV is the deployment key "PasswordCipherIV"
// (32 hex digits) of keys.ini.
std::string AesEncrytString(std::string_view text, std::string_view key);
// Throws EHexError for non-hex text and std::runtime_error for a bad length or padding.
std::string AesDecryptString(std::string_view hexText, std::string_view key);
// The same with an explicit IV of 32 hex digits.
std::string AesEncryptWithIV(std::string_view text, std::string_view key, std::string_view ivHex);
std::string AesDecryptWithIV(std::string_view hexText, std::string_view key, std::string_view ivHex);
// Name of the IV key in keys.ini.
inline constexpr std::string_view kPasswordCipherIVKey = "PasswordCipherIV";

// ---- Base64 (standard alphabet, padding) ----
// With lineBreaks: 76-character lines separated by CR LF.
std::string Base64Encode(std::string_view data, bool lineBreaks = true);
// Ignores CR, LF, blanks and tabs; throws std::invalid_argument on any other non-alphabet text.
std::string Base64Decode(std::string_view text);
std::optional<std::string> TryBase64Decode(std::string_view text);

// ---- files and folders ----
// Append false: create/replace with a UTF-8 BOM then Text. Append true: Text added at the end
// (file created when missing, no BOM). Never throws; false on failure.
bool WriteStringToFile(const std::string& fileName, std::string_view text, bool append = false);
// Whole file, a leading UTF-8 BOM skipped; empty when missing or unreadable.
std::string ReadStringFromFile(const std::string& fileName);
// Whole file as bytes; nullopt when it cannot be read.
std::optional<std::string> ReadFileBytes(const std::string& fileName);
std::string ExtractFileNameWithOutExt(std::string_view fileName);
// Folder part up to and including the last '/'; empty when there is none.
std::string ExtractFilePath(std::string_view fileName);
// -1 when the file cannot be examined.
int64_t GetFileSizeByFileName(const std::string& fileName);
int64_t GetFolderSize(const std::string& dir);
void ForceDeleteDirectory(const std::string& dir, bool unused = false);
// Opens an existing file for reading under a shared flock (writers using flock are kept out).
bool LockFileDenyWrite(const std::string& fileName, int64_t& handle);
void UnLockFileDenyWrite(int64_t handle);
void AdjustDirNameWithSepChar(std::string& dir);
// Creates the folder with all missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& dir);
// Folder of the running executable with a trailing '/'. Code linked into a shared library
// (libTolvex) gets the folder of the library file instead.
std::string ExeDir();
// Full path of the running executable (/proc/self/exe), whatever module asks.
std::string ExePath();
// Writes to a temporary file in the same folder, fsyncs and renames it over fileName
// (missing folders are created). False on any failure; the old file is then untouched.
// The file keeps the mode of the one it replaces (0644 when new) unless forcedMode is given.
bool WriteFileAtomic(const std::string& fileName, std::string_view bytes, unsigned forcedMode = 0);
// The same for a file that must not exist yet: false with errno EEXIST when it does (it is left
// as it is).
bool WriteNewFileAtomic(const std::string& fileName, std::string_view bytes, unsigned forcedMode = 0);
// Renames from to to unless to exists (then false, errno EEXIST).
bool RenameNoReplace(const std::string& from, const std::string& to);
// ExeDir() + "data/": the folder of every data file (friend groups, uploads, caches, ...). Inside
// libTolvex this is the library's folder, which is the program's (both are deployed together).
std::string DataDir();
// base + relative when relative is a plain relative path (no empty, ".", ".." components, no
// backslash or NUL, not absolute) and the resolved result lies inside base; nullopt otherwise.
std::optional<std::string> SafeJoinPath(std::string_view base, std::string_view relative);
