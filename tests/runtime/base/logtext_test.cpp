// Outside text in a log line: controls escaped so no line can be broken or forged, cut on a
// character boundary.
#include <gtest/gtest.h>

#include <string>

#include "runtime/base/LogText.h"

namespace {

// One row of the table: What names the case in a failure trace, Text goes in, and MaxBytes bounds
// the shown text without counting the dots added after a cut.
struct TCase {
  const char* What;
  std::string Text;
  size_t MaxBytes;
  std::string Shown;
};

TEST(LogText, EscapesControlsAndCutsOnACharacterBoundary) {
  // The text holding a NUL is built with its length of 13, since a plain literal would end there.
  // "ab群" at limit 4 keeps only "ab": the third character fills bytes 3 to 5 and would cross the
  // limit.
  const TCase cases[] = {
      {"plain text as it is", "12345 alice", 64, "12345 alice"},
      {"a forged second line", "x\n[20:00:00.000] tag:1  FORGED", 64, "x\\n[20:00:00.000] tag:1  FORGED"},
      {"CR, tab, NUL, ESC and DEL", std::string("a\rb\tc\0d\x1b[2Je\x7f", 13), 64, "a\\rb\\tc\\x00d\\x1B[2Je\\x7F"},
      {"a backslash is doubled", "a\\nb", 64, "a\\\\nb"},
      {"Chinese kept", "群成员", 64, "群成员"},
      {"C1 control NEL", "a\xC2\x85" "b", 64, "a\\u0085b"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", 64, "a\\u2028b\\u2029"},
      {"bytes that are not UTF-8", "a\xFF\xC0\xAF" "b", 64, "a\\xFF\\xC0\\xAFb"},
      {"a surrogate is not UTF-8", "\xED\xA0\x80", 64, "\\xED\\xA0\\x80"},
      {"cut past the limit", "abcdefgh", 5, "abcde..."},
      {"cut before a character that would cross it", "ab群", 4, "ab..."},
      {"exactly the limit is not cut", "abcd", 4, "abcd"},
      {"empty", "", 64, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string shown = LogText(c.Text, c.MaxBytes);
    EXPECT_EQ(shown, c.Shown);
    // This rule holds for every row. The byte must be unsigned, or the bytes of 群 would compare as
    // negative.
    for (unsigned char ch : shown) EXPECT_TRUE(ch >= 0x20 && ch != 0x7F);
  }
}

TEST(LogText, DefaultShowsSixtyFourBytes) {
  EXPECT_EQ(LogText(std::string(100, 'u')), std::string(kLoggedTextBytes, 'u') + "...");
}

}  // namespace
