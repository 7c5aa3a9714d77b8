/*
 * Text helpers that convert UTF-16 to UTF-8, read one value from INI text, mask password elements
 * in XML and compare codes. They work by scanning the text directly and keep no state. Results are
 * owned strings, so the views passed in need to live only for the call.
 */
#include "plugins/winmail/MailPluginText.h"

#include <cstdint>

namespace winmail {
namespace {

constexpr std::string_view kMask = "***";
constexpr std::string_view kMaskedElements[] = {"password", "newpassword"};

// The caller must pass a valid code point, as surrogates are not checked here. The lead byte
// carries the top bits and each further byte six more: 0x1F600 becomes F0 9F 98 80.
void AppendUtf8(std::string& Out, uint32_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | (C >> 6));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    Out += static_cast<char>(0xE0 | (C >> 12));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (C >> 18));
    Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}

// Strips control characters as well as spaces. The unsigned cast keeps UTF-8 bytes from 0x80 up
// from comparing as negative and being stripped.
std::string_view Trim(std::string_view S) {
  while (!S.empty() && static_cast<unsigned char>(S.front()) <= ' ') S.remove_prefix(1);
  while (!S.empty() && static_cast<unsigned char>(S.back()) <= ' ') S.remove_suffix(1);
  return S;
}

bool SameName(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char a = A[i], b = B[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

std::string Utf16ToUtf8(const char16_t* text) {
  std::string out;
  if (!text) return out;
  for (const char16_t* p = text; *p; ++p) {
    uint32_t c = *p;
    // Reading p[1] stays in bounds: at the last unit it is the terminating zero, which is no low
    // surrogate.
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(p[1]) - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::optional<std::string> IniValue(std::string_view Text, std::string_view Section, std::string_view Key) {
  if (Text.starts_with("\xEF\xBB\xBF")) Text.remove_prefix(3);
  bool inSection = false;
  while (!Text.empty()) {
    const size_t eol = Text.find('\n');
    std::string_view line = Trim(Text.substr(0, eol));
    Text.remove_prefix(eol == std::string_view::npos ? Text.size() : eol + 1);
    if (line.starts_with('[')) {
      const size_t close = line.find(']');
      // A header without its closing bracket also ends the current section.
      inSection = close != std::string_view::npos && SameName(Trim(line.substr(1, close - 1)), Section);
      continue;
    }
    const size_t eq = line.find('=');
    // The first match wins, and only the first '=' splits the line, so a value may contain more. A
    // key with nothing after '=' yields an empty string, not nullopt.
    if (inSection && eq != std::string_view::npos && SameName(Trim(line.substr(0, eq)), Key))
      return std::string(Trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

std::string MaskPasswords(std::string_view Xml) {
  std::string out;
  out.reserve(Xml.size());
  size_t at = 0;
  while (at < Xml.size()) {
    // The nearest opening tag of a masked element.
    size_t open = std::string_view::npos;
    std::string_view name;
    for (std::string_view element : kMaskedElements) {
      const std::string tag = "<" + std::string(element) + ">";
      const size_t p = Xml.find(tag, at);
      // npos is the largest size_t, so a tag that was not found never wins.
      if (p < open) {
        open = p;
        name = element;
      }
    }
    if (open == std::string_view::npos) {
      out.append(Xml.substr(at));
      break;
    }
    // The 2 counts the angle brackets: <password> is 8 + 2 = 10 characters.
    const size_t valueAt = open + name.size() + 2;
    out.append(Xml.substr(at, valueAt - at));
    out.append(kMask);
    const size_t close = Xml.find("</" + std::string(name) + ">", valueAt);
    // Resuming at the closing tag lets the next round copy it. Without one, the rest of the text
    // is dropped, so no part of the value gets out.
    at = close == std::string_view::npos ? Xml.size() : close;
  }
  // Line breaks become spaces, which keeps the result on one line.
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Differences are gathered over the full length, so the time taken does not depend on where the
// first one lies; unequal lengths return at once.
bool SameCode(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < A.size(); ++i) diff |= static_cast<unsigned char>(A[i] ^ B[i]);
  return diff == 0;
}

}  // namespace winmail
