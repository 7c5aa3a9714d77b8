// The mail plug-in stand-in's text work on any bytes: the masked log line shows no password value
// and no line break; the UTF-16 reading and the keys.ini lookup take whatever they are given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/winmail/MailPluginText.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
// Every <password> and <newpassword> element of Text holds "***" up to its end tag or the end.
bool Masked(std::string_view Text) {
  for (std::string_view element : {"password", "newpassword"}) {
    const std::string open = "<" + std::string(element) + ">";
    for (size_t at = Text.find(open); at != std::string_view::npos; at = Text.find(open, at + 1)) {
      std::string_view value = Text.substr(at + open.size());
      if (!value.starts_with("***")) return false;
      value.remove_prefix(3);
      if (!value.empty() && !value.starts_with("</" + std::string(element) + ">")) return false;
    }
  }
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string masked = winmail::MaskPasswords(bytes);
  Check(masked.find('\n') == std::string::npos && masked.find('\r') == std::string::npos);
  Check(Masked(masked));
  Check(winmail::MaskPasswords(masked) == masked);

  std::vector<char16_t> units(size / 2 + 1, 0);
  std::memcpy(units.data(), data, size / 2 * 2);
  (void)winmail::Utf16ToUtf8(units.data());

  if (std::optional<std::string> v = winmail::IniValue(bytes, "Keys", "MailPluginCheckCode"))
    Check(v->find('\n') == std::string::npos);
  Check(winmail::SameCode(bytes, bytes));
  return 0;
}
