// Binary field codec and the server-to-server records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/packet/IMRouterProtocol.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/packet/NetParser.h"

namespace {

// A stream holding exactly the given bytes, positioned at 0.
TSharedMemoryPtr StreamOf(std::string_view bytes) {
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  // Assign replaces the content, and the position is then set explicitly so that reading starts at
  // the first byte.
  s->Assign(bytes);
  s->SetPosition(0);
  return s;
}

// Takes integers so that values such as 0xFE need no cast at the call. Zero bytes are kept, which
// a plain string literal would not allow.
std::string Bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// What one writer puts on the wire.
template <typename F>
std::string Written(F write) {
  // Each writer gets a fresh stream, so the text returned holds that writer's bytes and nothing
  // else.
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  write(*s);
  return s->AsString();
}

TEST(BinaryFields, WireBytes) {
  struct Case {
    const char* name;
    std::function<void(TSharedMemory&)> write;
    std::string expected;
  };
  double oneAndHalf = 1.5;
  std::string doubleBytes(8, '\0');
  std::memcpy(doubleBytes.data(), &oneAndHalf, 8);  // x86-64 is little-endian
  // Numbers go low byte first, so 0x01020304 becomes 4, 3, 2, 1 and -2 becomes FE FF FF FF. A
  // string has a 4-byte count in front, a short string a 1-byte count. The array {"a", ""} is the
  // count 2, then 1 and "a", then 0. A JSON value that is not an array is written as a count of 0.
  const std::vector<Case> cases = {
      {"int32", [](TSharedMemory& s) { StreamWriteInteger(s, 0x01020304); }, Bytes({4, 3, 2, 1})},
      {"negative int32", [](TSharedMemory& s) { StreamWriteInteger(s, -2); }, Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
      {"byte", [](TSharedMemory& s) { StreamWriteByte(s, 0xAB); }, Bytes({0xAB})},
      {"true", [](TSharedMemory& s) { StreamWriteBoolean(s, true); }, Bytes({1})},
      {"false", [](TSharedMemory& s) { StreamWriteBoolean(s, false); }, Bytes({0})},
      {"date-time", [](TSharedMemory& s) { StreamWriteDateTime(s, 1.5); }, doubleBytes},
      {"empty string", [](TSharedMemory& s) { StreamWriteString(s, ""); }, Bytes({0, 0, 0, 0})},
      {"string", [](TSharedMemory& s) { StreamWriteString(s, "ab"); }, Bytes({2, 0, 0, 0}) + "ab"},
      // Byte count, not character count.
      {"chinese string", [](TSharedMemory& s) { StreamWriteString(s, "中文"); }, Bytes({6, 0, 0, 0}) + "中文"},
      {"short string", [](TSharedMemory& s) { StreamWriteShortString(s, "abc"); }, Bytes({3}) + "abc"},
      {"empty short string", [](TSharedMemory& s) { StreamWriteShortString(s, ""); }, Bytes({0})},
      {"string array", [](TSharedMemory& s) { StreamWriteStringArray(s, {"a", ""}); },
       Bytes({2, 0, 0, 0, 1, 0, 0, 0}) + "a" + Bytes({0, 0, 0, 0})},
      {"super array of an object", [](TSharedMemory& s) { StreamWriteStringSuperArray(s, TJson::object({{"a", 1}})); },
       Bytes({0, 0, 0, 0})},
      {"super array of null", [](TSharedMemory& s) { StreamWriteStringSuperArray(s, TJson()); }, Bytes({0, 0, 0, 0})},
  };
  for (const Case& c : cases) EXPECT_EQ(Written(c.write), c.expected) << c.name;
}

TEST(BinaryFields, SuperArrayItemsAreWrittenAsText) {
  TJson array = TJson::parse(R"(["a", 5, true, null])");
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  StreamWriteStringSuperArray(*s, array);
  // Writing moved the position to the end, so it must go back before anything can be read.
  s->SetPosition(0);
  // Strings go out without quotes, other values as their JSON text, and null as an empty text.
  EXPECT_EQ(StreamReadStringArray(*s), (TStringArray{"a", "5", "true", ""}));
}

TEST(BinaryFields, AnyNonZeroByteReadsTrue) {
  // 0x80 has its lowest bit clear, so a reader that looked at that bit alone would fail here.
  TSharedMemoryPtr s = StreamOf(Bytes({0, 1, 0x80}));
  EXPECT_FALSE(StreamReadBoolean(*s));
  EXPECT_TRUE(StreamReadBoolean(*s));
  EXPECT_TRUE(StreamReadBoolean(*s));
}

// Short input: 0 / false / empty, and the position moves only as the rules say.
TEST(BinaryFields, ShortInput) {
  struct Case {
    const char* name;
    std::string bytes;
    // Runs one reader and tells whether it gave the empty value of its type.
    std::function<bool(TSharedMemory&, bool*)> readsEmpty;
    // How far the position may have moved after the failed read.
    int64_t consumed;
  };
  auto str = [](TSharedMemory& s, bool* ok) { return StreamReadString(s, ok).empty(); };
  auto sstr = [](TSharedMemory& s, bool* ok) { return StreamReadShortString(s, ok).empty(); };
  // A fixed-size field that does not fit moves nothing. A string whose count was read but whose
  // bytes are missing leaves the position just behind the count: 4 for a string, 1 for a short
  // string. The count bytes FF FF FF FF are -1, and FF FF FF 7F are 2147483647, where adding the
  // count to the position must not overflow.
  const std::vector<Case> cases = {
      {"int32 of 3 bytes", "abc", [](TSharedMemory& s, bool* ok) { return StreamReadInteger(s, ok) == 0; }, 0},
      {"byte of nothing", "", [](TSharedMemory& s, bool* ok) { return StreamReadByte(s, ok) == 0; }, 0},
      {"boolean of nothing", "", [](TSharedMemory& s, bool* ok) { return !StreamReadBoolean(s, ok); }, 0},
      {"date-time of 7 bytes", "1234567", [](TSharedMemory& s, bool* ok) { return StreamReadDateTime(s, ok) == 0; }, 0},
      {"string of 3 bytes", Bytes({1, 0, 0}), str, 0},
      {"string count past the end", Bytes({5, 0, 0, 0}) + "abcd", str, 4},
      {"string count negative", Bytes({0xFF, 0xFF, 0xFF, 0xFF}) + "abcd", str, 4},
      {"string count huge", Bytes({0xFF, 0xFF, 0xFF, 0x7F}) + "abcd", str, 4},
      {"short string of nothing", "", sstr, 0},
      {"short string past the end", Bytes({5}) + "abcd", sstr, 1},
      {"string array of 3 bytes", "abc", [](TSharedMemory& s, bool* ok) { return StreamReadStringArray(s, ok).empty(); }, 0},
      {"router infos of 3 bytes", "abc", [](TSharedMemory& s, bool* ok) { return StreamReadRouterInfoArray(s, ok).empty(); }, 0},
  };
  for (const Case& c : cases) {
    TSharedMemoryPtr s = StreamOf(c.bytes);
    // Starts true because the readers only ever clear it.
    bool intact = true;
    EXPECT_TRUE(c.readsEmpty(*s, &intact)) << c.name;
    EXPECT_EQ(s->Position(), c.consumed) << c.name;
    EXPECT_FALSE(intact) << c.name;
  }
}

TEST(BinaryFields, PositionPastTheEndReadsEmpty) {
  TSharedMemoryPtr s = StreamOf(Bytes({1, 0, 0, 0, 'x'}));
  // The stream has 5 bytes, so size minus position is -95; a reader that took this as an unsigned
  // amount would see plenty of data.
  s->SetPosition(100);
  EXPECT_EQ(StreamReadInteger(*s), 0);
  EXPECT_EQ(StreamReadString(*s), "");
  EXPECT_TRUE(StreamReadStringArray(*s).empty());
  EXPECT_EQ(s->Position(), 100);
}

TEST(BinaryFields, WholeFieldsLeaveIntactUntouched) {
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  StreamWriteInteger(*s, 7);
  StreamWriteString(*s, "");
  StreamWriteStringArray(*s, {});
  s->SetPosition(0);
  // One flag serves several reads in a row. It tells an empty text that was really written from
  // one that is empty because bytes were missing.
  bool intact = true;
  EXPECT_EQ(StreamReadInteger(*s, &intact), 7);
  EXPECT_EQ(StreamReadString(*s, &intact), "");
  EXPECT_TRUE(StreamReadStringArray(*s, &intact).empty());
  EXPECT_TRUE(intact);
  EXPECT_EQ(s->Position(), s->Size());
}

TEST(BinaryFields, TruncatedStringArrayEndsWithEmptyTexts) {
  // Count 3, one whole item, then a second whose bytes are missing, then nothing.
  TSharedMemoryPtr s = StreamOf(Bytes({3, 0, 0, 0, 1, 0, 0, 0}) + "a" + Bytes({9, 0, 0, 0}) + "xy" +
                                std::string(6, 'z'));
  // The first item ends at position 9. The second count, 9, takes the reader to 13, where only 8
  // bytes are left, so the item comes back empty.
  bool intact = true;
  TStringArray items = StreamReadStringArray(*s, &intact);
  // The broken second item does not end the loop. The third is read from where the second stopped,
  // so the array keeps the promised length while the flag reports the damage.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], "a");
  EXPECT_EQ(items[1], "");
  EXPECT_FALSE(intact);
}

// A count that promises more items than the bytes hold reserves nothing for them and stops at
// the end of the data.
TEST(BinaryFields, ImpossibleCountsStopAtTheEndOfTheData) {
  // Two complete items of 5 bytes each, shared by the count in front of them below.
  std::string tail = Bytes({1, 0, 0, 0}) + "a" + Bytes({1, 0, 0, 0}) + "b";
  {
    // The count claims 2147483647 items, but only the two that are there come back.
    TSharedMemoryPtr s = StreamOf(Bytes({0xFF, 0xFF, 0xFF, 0x7F}) + tail);
    bool intact = true;
    EXPECT_EQ(StreamReadStringArray(*s, &intact), (TStringArray{"a", "b"}));
    EXPECT_FALSE(intact);
    EXPECT_EQ(s->Position(), s->Size());
  }
  {
    // Many 4-byte empty texts: the count is plausible and read exactly.
    TSharedMemoryPtr s = StreamOf(Bytes({3, 0, 0, 0}) + std::string(12, '\0'));
    // The 12 zero bytes are three counts of 0, so the three promised items are all present and the
    // flag stays true.
    bool intact = true;
    EXPECT_EQ(StreamReadStringArray(*s, &intact).size(), 3u);
    EXPECT_TRUE(intact);
  }
  {
    TRouterInfo info{"n", 2.0, "ip", "v"};
    TSharedMemoryPtr s = TSharedMemoryPtr::New();
    // Promises fifty million records with one behind it; the reader must not size its result by
    // this number.
    StreamWriteInteger(*s, 50000000);
    TRouterInfo2Stream(*s, info);
    s->SetPosition(0);
    bool intact = true;
    TRouterInfoArray items = StreamReadRouterInfoArray(*s, &intact);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], info);
    EXPECT_FALSE(intact);
  }
}

TEST(BinaryFields, ReadStringsAppends) {
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  // The same bytes are read below by both forms, so a string list and a string array share one
  // wire form.
  StreamWriteStrings(*s, {"b", "c"});
  s->SetPosition(0);
  // Starts with an entry to show that the reader adds behind what is there.
  std::vector<std::string> list{"a"};
  StreamReadStrings(*s, list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
  // The array form replaces.
  s->SetPosition(0);
  TStringArray items{"x"};
  StreamReadStringArray(*s, items);
  EXPECT_EQ(items, (TStringArray{"b", "c"}));
}

TEST(BinaryFields, LongShortStringsAreCutOnACharacterBoundary) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string a254(254, 'a');
  // The limit is 255 bytes because the count is a single byte. 254 letters and a 3-byte character
  // make 257, so the whole character is dropped and 254 bytes remain. 253 letters and the 2-byte
  // "é" make exactly 255, so only the "z" behind them is lost.
  const std::vector<Case> cases = {
      {std::string(255, 'x'), std::string(255, 'x')},
      {std::string(300, 'x'), std::string(255, 'x')},
      // The 3-byte character would straddle byte 255: it goes whole.
      {a254 + "中", a254},
      {a254 + "é", a254},  // 2 bytes at 255..256
      {std::string(253, 'a') + "é" + "z", std::string(253, 'a') + "é"},
      {a254 + "\xF0\x9F\x98\x80", a254},  // 4-byte character
  };
  for (const Case& c : cases) {
    TSharedMemoryPtr s = TSharedMemoryPtr::New();
    StreamWriteShortString(*s, c.text);
    // A marker behind the text: if the count and the bytes written disagreed, it would not read
    // back as 42.
    StreamWriteInteger(*s, 42);
    // The cast is needed where char is signed, since a count of 255 would otherwise compare as -1.
    EXPECT_EQ(static_cast<uint8_t>(s->Memory()[0]), c.expected.size());
    s->SetPosition(0);
    EXPECT_EQ(StreamReadShortString(*s), c.expected);
    // The reader stays in step with what follows.
    EXPECT_EQ(StreamReadInteger(*s), 42);
    EXPECT_EQ(s->Position(), s->Size());
  }
}

TEST(BinaryFields, JsonArrayHelpers) {
  std::vector<std::string> list{"x"};
  // Neither an object nor a null pointer is an array, so both leave the list as it was.
  superArrayToStrings(TJson::object(), list);
  superArrayToStrings(static_cast<const TJson*>(nullptr), list);
  EXPECT_EQ(list, (std::vector<std::string>{"x"}));
  // Items are added behind the existing entry, and the number becomes its text.
  superArrayToStrings(TJson::parse(R"(["a", 1])"), list);
  EXPECT_EQ(list, (std::vector<std::string>{"x", "a", "1"}));

  EXPECT_TRUE(SuperArrayToStringArray(TJson("text")).empty());
  EXPECT_EQ(SuperArrayToStringArray(TJson::parse(R"(["p", false])")), (TStringArray{"p", "false"}));
  EXPECT_EQ(StringsToStringArray({"q"}), (TStringArray{"q"}));
  // JsonToText escapes characters outside ASCII, here with lower-case hex digits.
  EXPECT_EQ(JsonToText(StringsToSuperArray({"a", "中"})), "[\"a\",\"\\u4e2d\"]");
  EXPECT_EQ(JsonToText(StringsToSuperArray({})), "[]");
}

// ---- records ----

template <typename Rec, typename W, typename R>
void ExpectRoundTrip(const Rec& rec, W write, R read) {
  // Checks one record between two integers: the first shows that writer and reader work from the
  // current position, the last that the reader consumed exactly what the writer produced.
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  StreamWriteInteger(*s, 0x5A5A);  // records are written at the position, after what is there
  write(*s, rec);
  StreamWriteInteger(*s, 77);
  // Skips the 4 bytes of the leading integer.
  s->SetPosition(4);
  bool intact = true;
  EXPECT_EQ(read(*s, &intact), rec);
  EXPECT_TRUE(intact);
  EXPECT_EQ(StreamReadInteger(*s), 77);
  EXPECT_EQ(s->Position(), s->Size());
}

// Each record type is sent through its own writer and reader. Names outside ASCII, a negative
// number and fractional date-times are among the values.
TEST(BinaryRecords, RoundTrips) {
  ExpectRoundTrip(TCMDS2SKeyQuery{"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}"}, CMDS2SKeyQuery2Stream, Stream2CMDS2SKeyQuery);
  ExpectRoundTrip(TCMDS2SKeyQueryReply{"0123456789ABCDEF0123456789ABCDEF", "Device", "SystemLoginServer",
                                       R"(["g1","组"])"},
                  CMDS2SKeyQueryReply2Stream, Stream2CMDS2SKeyQueryReply);
  ExpectRoundTrip(TCMDS2SLoginResult{true, "SystemDataServer", 46000.25}, CMDS2SLoginResult2Stream,
                  Stream2CMDS2SLoginResult);
  // A default record has to come back equal as well, so empty fields must still be written and not
  // left out.
  ExpectRoundTrip(TCMDS2SLoginResult{}, CMDS2SLoginResult2Stream, Stream2CMDS2SLoginResult);
  ExpectRoundTrip(TCMDRouterMessage{2, "10001", kRouterMessageBinaryFrame, {"10002", "10003@d"}, {"GRP1"}},
                  TCMDRouterMessage2Stream, Stream2TCMDRouterMessage);
  ExpectRoundTrip(TCMDRouterMessage{}, TCMDRouterMessage2Stream, Stream2TCMDRouterMessage);
  ExpectRoundTrip(TCMDRouterInit{{{"10001", 46000.5, "127.0.0.1", "3.1"}, {"张三", 0, "", ""}}, {"a", "b"}},
                  TCMDRouterInit2Stream, Stream2TCMDRouterInit);
  ExpectRoundTrip(TCMDRouterInit{}, TCMDRouterInit2Stream, Stream2TCMDRouterInit);
  ExpectRoundTrip(TCMDBodyRegister{"10001", "{GUID}", "10.0.0.1", "1.0"}, TCMDBodyRegister2Stream,
                  Stream2TCMDBodyRegister);
  ExpectRoundTrip(TCMDBodyRegister{"10001", "", "", ""}, TCMDBodyRegister2Stream, Stream2TCMDBodyRegister);
  ExpectRoundTrip(TCMDBodyRegisterReply{"10001", "{GUID}", "10.0.0.1", "1.0", 46001.75, -3, true},
                  TCMDBodyRegisterReply2Stream, Stream2TCMDBodyRegisterReply);
  ExpectRoundTrip(TCMDBodyForceOffLine{"10001", "192.168.1.9"}, TCMDBodyForceOffLine2Stream,
                  Stream2TCMDBodyForceOffLine);
  ExpectRoundTrip(TCMDGroupRegister{"SystemPresenceGroup"}, TCMDGroupRegister2Stream, Stream2TCMDGroupRegister);
  ExpectRoundTrip(TRouterInfo{"n", 1.25, "::1", "9"}, TRouterInfo2Stream, Stream2TRouterInfo);
}

TEST(BinaryRecords, ExactWireFormOfARouterMessage) {
  // A round trip cannot notice when writer and reader change together, so this pins the bytes: the
  // integer 1, the text "ab", the integer 0, then the two arrays, 22 bytes in all.
  std::string wire = Written([](TSharedMemory& s) { TCMDRouterMessage2Stream(s, {1, "ab", 0, {}, {}}); });
  EXPECT_EQ(wire, Bytes({1, 0, 0, 0, 2, 0, 0, 0}) + "ab" + Bytes({0, 0, 0, 0}) +
                      // no bodies and no groups: two zero counts
                      Bytes({0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(BinaryRecords, ExactWireFormOfABodyRegisterReply) {
  std::string wire = Written([](TSharedMemory& s) {
    TCMDBodyRegisterReply2Stream(s, {"n", "", "", "", 0.0, 5, true});
  });
  // The 12 zero bytes are the counts of three empty texts and the next 8 the date-time 0.0. The
  // integer 5 and one byte for true follow.
  EXPECT_EQ(wire, Bytes({1, 0, 0, 0}) + "n" + std::string(12, '\0') + std::string(8, '\0') +
                      Bytes({5, 0, 0, 0, 1}));
}

TEST(BinaryRecords, KeyQueryReplyEndingAfterClientNameHasNoGroups) {
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  StreamWriteString(*s, "TICKET");
  StreamWriteString(*s, "Agent");
  StreamWriteString(*s, "SystemIMServer");
  s->SetPosition(0);
  bool intact = true;
  // Only three of the four fields are present. The last one reads as empty and clears the flag,
  // yet the first three keep their values, so a false flag does not make the whole record
  // worthless.
  TCMDS2SKeyQueryReply r = Stream2CMDS2SKeyQueryReply(*s, &intact);
  EXPECT_EQ(r.KeyTicket, "TICKET");
  EXPECT_EQ(r.ClientType, "Agent");
  EXPECT_EQ(r.ClientName, "SystemIMServer");
  EXPECT_EQ(r.Groups, "");
  EXPECT_FALSE(intact);
}

// Every prefix of a record reads without failing, and only the whole record reads intact.
TEST(BinaryRecords, EveryPrefixReadsWithoutFailing) {
  TSharedMemoryPtr whole = TSharedMemoryPtr::New();
  // The texts take 9, 10, 12 and 7 bytes, then come 8 for the date-time, 4 for the integer and 1
  // for the boolean: 51 bytes, so the loop tries 52 lengths from 0 to 51.
  TCMDBodyRegisterReply2Stream(*whole, {"10001", "{GUID}", "10.0.0.1", "1.0", 46001.75, 9, true});
  const std::string bytes = whole->AsString();
  for (size_t n = 0; n <= bytes.size(); ++n) {
    TSharedMemoryPtr s = StreamOf(std::string_view(bytes).substr(0, n));
    bool intact = true;
    Stream2TCMDBodyRegisterReply(*s, &intact);
    // A later field that fits must not set the flag again. With 45 bytes, 7 are left at the
    // date-time, which fails and moves nothing; the integer and the boolean then read from those 7
    // bytes without trouble, and the flag must still be false.
    EXPECT_EQ(intact, n == bytes.size()) << n;
    // However the cut falls, the reader may not move past the end of the data.
    EXPECT_LE(s->Position(), s->Size());
  }
}

}  // namespace
