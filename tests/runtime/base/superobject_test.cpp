// The one JSON writer and the JSON shortcuts.
#include <gtest/gtest.h>

#include <fstream>

#include "runtime/base/SharedMemory.h"
#include "runtime/base/SuperObjectEx.h"
#include "tests/support/TestEnv.h"

namespace {

// Pins down how JSON is written, parsed and read through the shortcut functions. Writing gives
// compact ASCII by default, with slashes escaped and bad UTF-8 replaced, and that text must parse
// back to an equal value. Parsing reports failure as an empty optional, while the file and stream
// loaders turn the same failure into an empty object. The member readers convert between types and
// fall back to a default.
TEST(JsonToText, EscapesEverythingOutsidePrintableAscii) {
  struct Case {
    TJson value;
    const char* text;
  } cases[] = {
      {TJson("a/b"), R"("a\/b")"},
      {TJson("q\"b\\"), R"("q\"b\\")"},
      {TJson("\b\t\n\f\r"), R"("\b\t\n\f\r")"},
      {TJson(std::string("\x01\x1f\x7f", 3)), R"("\u0001\u001f\u007f")"},
      {TJson("中文"), R"("\u4e2d\u6587")"},
      {TJson("é"), R"("\u00e9")"},
      {TJson("😀"), R"("\ud83d\ude00")"},
      {TJson(std::string("a\0b", 3)), R"("a\u0000b")"},
      {TJson(-12), "-12"},
      {TJson(18446744073709551615ull), "18446744073709551615"},
      {TJson(1.5), "1.5"},
      {TJson(3.0), "3.0"},
      {TJson(true), "true"},
      {TJson(nullptr), "null"},
      {TJson::object(), "{}"},
      {TJson::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonToText(c.value), c.text);
}

TEST(JsonToText, InvalidUtf8IsReplacedNotThrown) {
  // Each byte that cannot be decoded becomes its own U+FFFD, so the two bytes of the cut sequence
  // give two replacements. The first literal is split because "\xffb" would be read as one longer
  // hex escape.
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},           // cut sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},           // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // UTF-16 surrogate
  };
  for (const auto& c : cases) {
    TJson v = c.in;
    EXPECT_EQ(JsonToText(v), c.out);
    // The same bytes are used as a member name, because keys must go through the same replacement
    // as values.
    EXPECT_EQ(JsonToText(TJson{{c.in, 1}}), std::string("{") + c.out + ":1}");
  }
  // The UTF-8 writer keeps the Chinese character as it is, but still replaces the bad byte (EF BF
  // BD is U+FFFD) and escapes the slash.
  EXPECT_EQ(JsonToTextUtf8(TJson("中\xff/")), "\"中\xEF\xBF\xBD\\/\"");
}

TEST(JsonToText, CompactInInsertionOrderAndParsesBack) {
  TJson o = EmptySuperObject();
  o["z"] = 1;
  o["a"] = TJson::array({"x", 2, TJson::object({{"k", nullptr}})});
  o["m"] = "用户/1";
  std::string text = JsonToText(o);
  EXPECT_EQ(text, R"({"z":1,"a":["x",2,{"k":null}],"m":"\u7528\u6237\/1"})");
  auto back = GetSuperObject(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, o);
  // Appending must keep what the string already holds, hence the leading "x".
  std::string appended = "x";
  AppendJsonText(appended, o);
  EXPECT_EQ(appended, "x" + text);
  EXPECT_EQ(JsonToTextIndented(TJson{{"a", TJson::array({1})}}), "{\n  \"a\": [\n    1\n  ]\n}");
}

// A bare number is accepted, since any JSON value may stand at the top level. Comments, single
// quotes, trailing commas and leftover text are refused, and the deep nesting must come back as a
// failure rather than exhaust the stack.
TEST(GetSuperObject, StrictParse) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", false},         {"{}", true},          {"[]", true},           {"{\"a\":1}", true},
      {"{\"a\":1", false}, {"{'a':1}", false},    {"{\"a\":1,}", false},  {"/*c*/{}", false},
      {"{} x", false},     {"\"\xff\"", false},   {"12", true},
      {std::string("{}\0junk", 7), false},  // a NUL byte does not end the text
      {std::string(100000, '['), false},  // deeper than any real document
  };
  // Only the first 20 characters go into the message, which keeps a failure on the 100000 brackets
  // readable.
  for (const auto& c : cases) EXPECT_EQ(GetSuperObject(c.text).has_value(), c.ok) << c.text.substr(0, 20);
  // This variant also demands that the top level is an object, so a valid array or string is
  // refused.
  EXPECT_TRUE(GetSuperObjectStrictObject("{}"));
  EXPECT_FALSE(GetSuperObjectStrictObject("[]"));
  EXPECT_FALSE(GetSuperObjectStrictObject("\"x\""));
}

TEST(AsText, TextMemberRules) {
  TJson o = {{"s", "abc"}, {"i", 42}, {"n", -7}, {"f", 2.5}, {"t", true}, {"b", false}, {"z", nullptr},
             {"o", {{"k", 1}}}};
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {{"s", "abc"}, {"i", "42"},   {"n", "-7"}, {"f", "2.5"},      {"t", "true"},
               {"b", "false"}, {"z", ""},   {"missing", ""}, {"o", "{\"k\":1}"}};
  for (const auto& c : cases) EXPECT_EQ(AsText(o, c.key), c.text) << c.key;
  EXPECT_EQ(AsText(TJson::array(), "s"), "");
  EXPECT_EQ(AsInteger(TJson{{"a", "12"}}, "a"), 12);
  EXPECT_EQ(AsInteger(TJson{{"a", "x"}}, "a", -1), -1);
  // The fraction is cut off, not rounded: 3.9 gives 3.
  EXPECT_EQ(AsInteger(TJson{{"a", 3.9}}, "a"), 3);
  EXPECT_TRUE(AsBoolean(TJson{{"a", "1"}}, "a"));
  // The text "false" is understood and beats the default of true, while "word" on the next line
  // means neither and leaves the default standing.
  EXPECT_FALSE(AsBoolean(TJson{{"a", "false"}}, "a", true));
  EXPECT_TRUE(AsBoolean(TJson{{"a", "word"}}, "a", true));
}

TEST(SuperObject, Shortcuts) {
  EXPECT_TRUE(IsSuperObject(EmptySuperObject()));
  EXPECT_FALSE(IsSuperObject(EmptySuperArray()));
  EXPECT_FALSE(IsSuperObject(static_cast<const TJson*>(nullptr)));
  EXPECT_FALSE(IsSuperObject(GetSuperObject("")));
  TJson dest = {1};
  CopySuperArray(TJson::array({2, 3}), dest);
  EXPECT_EQ(dest, TJson::array({1, 2, 3}));
  TJson arr = TJson::array({TJson{{"id", "a"}}, TJson{{"id", 5}}, TJson{{"id", "A"}}});
  // The number 5 is found by the text "5", because members are compared in their text form.
  EXPECT_EQ(FindObjStrKeyInSuperArray("id", "5", arr), 1);
  // The comparison respects case: "A" skips "a" at index 0 and matches at index 2.
  EXPECT_EQ(FindObjStrKeyInSuperArray("id", "A", arr), 2);
  EXPECT_EQ(FindObjStrKeyInSuperArray("id", "b", arr), -1);

  std::string dir = testenv::MakeTempDir("json");
  EXPECT_EQ(GetSuperObjectFromFile(dir + "/missing"), EmptySuperObject());
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the next line reads it.
  std::ofstream(dir + "/bad") << "{oops";
  EXPECT_EQ(GetSuperObjectFromFile(dir + "/bad"), EmptySuperObject());
  // The three leading bytes are a UTF-8 byte order mark, which the loader must skip before
  // parsing.
  std::ofstream(dir + "/good") << "\xEF\xBB\xBF{\"a\":1}";
  EXPECT_EQ(GetSuperObjectFromFile(dir + "/good"), (TJson{{"a", 1}}));
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  m->Write(std::string_view("[1]"));
  // Writing left the position at the end, yet the whole content is parsed.
  EXPECT_EQ(GetSuperObjectFromStream(*m), TJson::array({1}));
  m->Assign("nope");
  EXPECT_EQ(GetSuperObjectFromStream(*m), EmptySuperObject());
}

}  // namespace
