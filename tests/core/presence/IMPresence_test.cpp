/*
 * Fixes the byte form of a presence record by writing it, reading it back and damaging it. A
 * record is a zero byte, the fields each led by a tag from 1 to 5, and the end tag FF; texts have
 * a one-byte length, which limits them to 255 bytes. The reader fills in only the fields it meets
 * and stops right behind the end tag, so records can follow one another in a stream.
 */
#include "core/presence/IMPresence.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

std::string DoubleBytes(double v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);  // little-endian host, as on the wire
  return out;
}

TEST(IMPresence, RecordIsTheTwentyThreeBytesOfTheWireForm) {
  TIMPresence p{"u1", 1, "", "ok", 45000.5};
  // The length is given because the literal holds zero bytes and would otherwise end at the first.
  // It counts 1 for the start, 4 for the name, 2 for the state, 2 for the empty text, 4 for "ok"
  // and 1 for the time's tag; 8 bytes of time and the end tag make 23.
  std::string expected("\x00\x01\x02u1\x02\x01\x03\x00\x04\x02ok\x05", 14);
  expected += DoubleBytes(45000.5);
  expected += '\xFF';
  std::string bytes = IMPresenceToBytes(p);
  ASSERT_EQ(bytes.size(), 23u);
  EXPECT_EQ(bytes, expected);

  TIMPresence back;
  ASSERT_TRUE(BytesToIMPresence(bytes, back));
  EXPECT_EQ(back, p);
}

TEST(IMPresence, LongTextsAreCutOnACharacterBoundary) {
  std::string mood;
  for (int i = 0; i < 100; ++i) mood += "\xE4\xB8\xAD";  // 300 bytes of a 3-byte character
  TIMPresence p{"u", 2, "busy", mood, 1};
  TIMPresence back;
  ASSERT_TRUE(BytesToIMPresence(IMPresenceToBytes(p), back));
  // 255 bytes are 85 whole characters of 3 bytes, so no character is split.
  EXPECT_EQ(back.Feeling.size(), 255u);
  EXPECT_EQ(back.Feeling, mood.substr(0, 255));
  EXPECT_EQ(back.StateEx, "busy");
}

TEST(IMPresence, RecordsThatAreRefused) {
  const std::string good = IMPresenceToBytes({"u1", 1, "", "ok", 45000.5});
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"single format byte", std::string(1, '\0')},
      {"first byte not 0", "\x01" + good.substr(1)},
      {"no end tag", good.substr(0, good.size() - 1)},
      {"time cut short", good.substr(0, 17)},
      {"name cut short", std::string("\x00\x01\x05u1\xFF", 6)},
  };
  // The cut at 17 bytes leaves three of the eight bytes of the time; the short name claims five
  // bytes where three are left.
  for (const Case& c : cases) {
    TIMPresence p;
    EXPECT_FALSE(BytesToIMPresence(c.bytes, p)) << c.what;
  }
}

TEST(IMPresence, UnknownTagsAreSkippedAndMissingFieldsKeepTheirValues) {
  // Tag 9 carries nothing; only Name and StateStd appear.
  std::string bytes("\x00\x09\x01\x02u2\x09\x02\x07\xFF", 10);
  TIMPresence p{"old", 0, "kept", "kept too", 12.5};
  ASSERT_TRUE(BytesToIMPresence(bytes, p));
  EXPECT_EQ(p.Name, "u2");
  EXPECT_EQ(p.StateStd, 7);
  EXPECT_EQ(p.StateEx, "kept");
  EXPECT_EQ(p.Feeling, "kept too");
  EXPECT_EQ(p.Time, 12.5);
}

TEST(IMPresence, ReadingStopsAtTheEndTag) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  IMPresenceToStream(*m, {"a", 1, "", "", 1});
  // The end of the first record, which the first read must reach exactly, or the second would
  // start in the wrong place.
  const int64_t first = m->Size();
  IMPresenceToStream(*m, {"b", 2, "", "", 2});
  m->SetPosition(0);
  TIMPresence p;
  ASSERT_TRUE(StreamToIMPresence(*m, p));
  EXPECT_EQ(m->Position(), first);
  ASSERT_TRUE(StreamToIMPresence(*m, p));
  EXPECT_EQ(p.Name, "b");
}

}  // namespace
