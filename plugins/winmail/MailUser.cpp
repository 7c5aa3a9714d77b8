// Stand-in for winmail_plugin.dll: MailUser accepts a call only when its check code equals
// MailPluginCheckCode of the keys.ini in the plug-in's own folder, and appends one line per call
// to MailUser.log there (mode 0600): the outcome and the XML with its passwords masked.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "common/WinMailPlugin.h"
#include "plugins/winmail/MailPluginText.h"

namespace {

constexpr const char* kKeysFile = "keys.ini";
constexpr const char* kLogFile = "MailUser.log";
constexpr const char* kKeysSection = "Keys";
constexpr const char* kCheckCodeKey = "MailPluginCheckCode";
// keys.ini is a short settings file: anything longer is not one.
constexpr size_t kMaxKeysFileSize = 1 << 20;

std::string OwnFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || !info.dli_fname) return "./";
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

std::string ReadSmallFile(const std::string& Path) {
  std::string text;
  const int fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < kMaxKeysFileSize;)
    text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

void AppendLine(const std::string& Path, const std::string& Line) {
  const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  (void)!::write(fd, Line.data(), Line.size());
  ::close(fd);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t MailUser(const char16_t* code, const char16_t* xml) {
  try {
    const std::string folder = OwnFolder();
    const std::optional<std::string> expected =
        winmail::IniValue(ReadSmallFile(folder + kKeysFile), kKeysSection, kCheckCodeKey);
    const bool accepted = expected && !expected->empty() && winmail::SameCode(winmail::Utf16ToUtf8(code), *expected);
    AppendLine(folder + kLogFile,
               std::string(accepted ? "accepted " : "refused ") + winmail::MaskPasswords(winmail::Utf16ToUtf8(xml)) + "\n");
    return accepted ? 0 : -1;
  } catch (...) {
    return -1;
  }
}

// The deliverables bind the export through this type.
[[maybe_unused]] static constexpr TMailUser kMailUserType = &MailUser;
