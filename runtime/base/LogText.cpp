/*
 * Outside text is walked one UTF-8 sequence at a time, and each is copied, doubled if it is a
 * backslash, or escaped. The decoder reports length 0 for malformed bytes, which the main loop
 * then escapes singly, so bad input never stops the walk. The size limit counts bytes of input, so
 * the escaped result can be longer than it.
 */
#include "runtime/base/LogText.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

constexpr std::string_view kCutMark = "...";

// Length of the well-formed UTF-8 sequence at Text[Pos] and its code point; 0 when the bytes
// there are not one (overlong forms and surrogates included).
size_t Utf8Sequence(std::string_view Text, size_t Pos, uint32_t& Code) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(Text[i]); };
  const unsigned char lead = byte(Pos);
  size_t len = 0;
  uint32_t min = 0;
  if (lead < 0x80) {
    Code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, min = 0x80, Code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, min = 0x800, Code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, Code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, which also keeps the loop below
  // inside the view.
  if (Pos + len > Text.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((byte(Pos + i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    Code = (Code << 6) | (byte(Pos + i) & 0x3F);
  }
  // The minimum for each length rejects overlong forms: C0 AF decodes to 0x2F, below 0x80.
  if (Code < min || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return 0;
  return len;
}

bool IsControl(uint32_t Code) {
  return Code < 0x20 || (Code >= 0x7F && Code <= 0x9F) || Code == 0x2028 || Code == 0x2029;
}

void AppendEscaped(std::string& Out, uint32_t Code, bool RawByte) {
  char buf[16];
  switch (Code) {
    case '\n':
      Out += "\\n";
      return;
    case '\r':
      Out += "\\r";
      return;
    case '\t':
      Out += "\\t";
      return;
    default:
      break;
  }
  if (RawByte || Code < 0x80)
    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(Code));
  else
    std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(Code));
  Out += buf;
}

}  // namespace

std::string LogText(std::string_view Text, size_t MaxBytes) {
  std::string out;
  out.reserve(std::min(Text.size(), MaxBytes) + kCutMark.size());
  size_t pos = 0;
  while (pos < Text.size()) {
    uint32_t code = 0;
    size_t len = Utf8Sequence(Text, pos, code);
    // A malformed byte is consumed alone and decoding resumes right after it, so C3 41 comes out
    // as \xC3 followed by A.
    const size_t taken = len == 0 ? 1 : len;
    // Checked before anything is appended, so no character is split: with a limit of 64, a
    // two-byte character at position 63 is left out whole.
    if (pos + taken > MaxBytes) break;
    if (len == 0)
      AppendEscaped(out, static_cast<unsigned char>(Text[pos]), true);
    else if (code == '\\')
      out += "\\\\";
    else if (IsControl(code))
      AppendEscaped(out, code, false);
    else
      out.append(Text.substr(pos, len));
    pos += taken;
  }
  if (pos < Text.size()) out += kCutMark;
  return out;
}

std::string LogQuoted(std::string_view Text, size_t MaxBytes) { return '"' + LogText(Text, MaxBytes) + '"'; }
