// Text work of the mail plug-in stand-in: the caller's UTF-16 texts, the check code of its
// keys.ini and the log line that never shows a password.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace winmail {

// UTF-8 of a NUL-terminated UTF-16 text (null gives ""); unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const char16_t* text);
// The value of Key in [Section] of an ini text (names without regard to ASCII case, the value
// trimmed of blanks); nothing when the section or key is missing.
std::optional<std::string> IniValue(std::string_view Text, std::string_view Section, std::string_view Key);
// The XML with the values of every <password> and <newpassword> element replaced by "***" (an
// element left open is masked to the end) and line breaks as blanks, so it fits one log line.
std::string MaskPasswords(std::string_view Xml);
// Equal texts, compared in time that does not depend on where they differ.
bool SameCode(std::string_view A, std::string_view B);

}  // namespace winmail
