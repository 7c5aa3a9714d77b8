// Settings in ini files: config.ini next to the executable, and other files of that format.
// Every call opens, reads (and when needed rewrites) the file under an exclusive flock, so
// operators' edits are seen at once and concurrent write-backs are not lost.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "runtime/base/TimeUtilsEx.h"

class TPubConfiger {
 public:
  TPubConfiger() = default;
  explicit TPubConfiger(std::string configFile) : FConfigFile(std::move(configFile)) {}

  // FConfigFile when set, else ExeDir() + "config.ini".
  std::string GetConfigFile() const;
  std::string ConfigFile() const { return GetConfigFile(); }
  void SetConfigFile(std::string file) { FConfigFile = std::move(file); }
  // Files holding secrets (db.ini, keys.ini) are created and kept with mode 0600.
  void SetPrivateFile(bool on) { FPrivate = on; }

  // A missing key (or for GetString an empty value) is written back with Def. I/O failures throw
  // std::system_error. With encrypt, a stored value that cannot be deciphered throws.
  int32_t GetInteger(std::string_view section, std::string_view ident, int32_t def);
  std::string GetString(std::string_view section, std::string_view ident, std::string_view def,
                        bool encrypt = false, std::string_view key = {});
  double GetFloat(std::string_view section, std::string_view ident, double def);
  bool GetBoolean(std::string_view section, std::string_view ident, bool def);
  TDateTime GetDateTime(std::string_view section, std::string_view ident, TDateTime def);

  void SetInteger(std::string_view section, std::string_view ident, int32_t val);
  // val is trimmed of blanks and control characters; line breaks inside become blanks.
  void SetString(std::string_view section, std::string_view ident, std::string_view val,
                 bool encrypt = false, std::string_view key = {});
  void SetFloat(std::string_view section, std::string_view ident, double val);
  void Setboolean(std::string_view section, std::string_view ident, bool val);
  void SetBoolean(std::string_view section, std::string_view ident, bool val) {
    Setboolean(section, ident, val);
  }
  void SetDateTime(std::string_view section, std::string_view ident, TDateTime val);

  // Reads the key; when it is missing or empty, stores make() in the same locked step and
  // returns it (so two callers never store two different values).
  std::string GetOrCreate(std::string_view section, std::string_view ident,
                          const std::function<std::string()>& make);

 private:
  std::string FConfigFile;
  bool FPrivate = false;
};

// Creates the folder of fileName with all missing parents, then the file when missing.
// Throws std::system_error on failure.
void _CreateEmptyFile(const std::string& fileName, mode_t mode = 0644);

// The reader of config.ini next to the executable.
TPubConfiger& SysPubConfig();

// Form of generated keys (every character drawn from the kernel's random source):
//   Alnum, Hex, Digits: `length` characters of that alphabet;
//   BracedGuid: "{8-4-4-4-12}" upper-case hex (38 characters);
//   GuidRun: bare 36-character GUID texts run together, cut to `length`;
//   HexAndGuid: 32 hex digits followed by one bare GUID text (68 characters).
enum class TKeyChars { Alnum, Hex, Digits, BracedGuid, GuidRun, HexAndGuid };
// A deployment key from keys.ini (section "Keys"): a missing key is generated from getrandom with
// `length` characters, written back, and the file kept at mode 0600.
// An edit of keys.ini from outside the process is seen within kKeysCheckPeriod.
std::string SysKey(std::string_view name, int length, TKeyChars chars = TKeyChars::Alnum);
inline constexpr std::chrono::milliseconds kKeysCheckPeriod{250};
// Points keys.ini elsewhere (tests); empty restores ExeDir() + "keys.ini".
void SetKeysFile(std::string path);
std::string KeysFile();
