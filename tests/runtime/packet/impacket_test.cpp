/*
 * Checks the text packet format: a command line with the body length, a line of JSON heads, then
 * the raw body. Most tests build a TIMPacket, write it out, and compare the exact bytes or read
 * them back with StringToIMPacket or StreamToIMPacket; others cover body compression, the routines
 * on heads, reference counts, the line reader and the heads parser. Heads can be held as checked
 * text or as a JSON object. Several tests make sure that both forms behave alike and that the text
 * is no longer consulted once GetHeads has made the object.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/packet/IMPacket.h"
#include "runtime/base/SharedMemory.h"

namespace {

// Null and empty memory both give an empty string. The length is passed on explicitly, so NUL
// bytes in a body survive, and reading from Memory() does not depend on the stream's position.
std::string MemText(TSharedMemory* m) {
  if (!m || m->Size() <= 0) return {};
  return std::string(static_cast<const char*>(m->Memory()), static_cast<size_t>(m->Size()));
}

// HasContent is asked first because GetContent creates a body where there is none, and looking at
// a packet must not change it.
std::string BodyText(TIMPacket* p) { return p->HasContent() ? MemText(p->GetContent()) : ""; }

// The new memory is not freed here, since its reference passes to the packet. Empty bytes still
// give the packet a body object, only one of size zero.
void SetBody(TIMPacket* p, const std::string& bytes) {
  TSharedMemory* m = new TSharedMemory();
  if (!bytes.empty()) m->Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  p->SetContent(m);
}

std::string Frame(TIMPacket* p) {
  TSharedMemory* m = new TSharedMemory();
  p->WriteToStream(m);
  std::string s = MemText(m);
  m->Free();
  return s;
}

// compressBound gives an upper limit for the compressed size, so compress cannot run out of room.
// It takes that room in n and leaves the real length there, to which the string is then cut.
std::string Deflate(const std::string& plain) {
  uLongf n = compressBound(static_cast<uLong>(plain.size()));
  std::string out(n, '\0');
  EXPECT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(out.data()), &n,
                           reinterpret_cast<const Bytef*>(plain.data()),
                           static_cast<uLong>(plain.size())));
  out.resize(n);
  return out;
}

}  // namespace

TEST(IMPacketFrame, WritesCommandLineHeadsLineAndBody) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd("MSG");
  p->GetHeads()["From"] = "10001";
  SetBody(p.get(), "abc");
  // The 3 counts the bytes of the body alone, without the heads line or its CR LF.
  EXPECT_EQ("MSG 3\r\n{\"From\":\"10001\"}\r\nabc", Frame(p.get()));
  EXPECT_EQ("", p->PacketToString());  // a packet with a body has no text form
}

TEST(IMPacketFrame, PacketWithoutHeadsOrBodyWritesEmptyObject) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd("MSG");
  EXPECT_EQ("MSG 0\r\n{}\r\n", Frame(p.get()));
  EXPECT_EQ("MSG 0\r\n{}\r\n", p->PacketToString());
  // A null heads pointer gives the same bytes as a packet whose heads were never set.
  EXPECT_EQ("MSG 0\r\n{}\r\n", GetCommandHeadsStr("MSG", 0, nullptr));
}

TEST(IMPacketFrame, HeadsLineUsesTheEscapingWriter) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd("MSG");
  p->GetHeads()["Name"] = "\xC3\xA9/x";  // é
  EXPECT_EQ("MSG 0\r\n{\"Name\":\"\\u00e9\\/x\"}\r\n", Frame(p.get()));
  TJson h = TJson::object();
  h["a"] = 1;
  EXPECT_EQ("FILE 123456\r\n{\"a\":1}\r\n", GetCommandHeadsStr("FILE", 123456, &h));
}

TEST(IMPacketFrame, WrittenFrameParsesBack) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd("LOGIN");
  p->GetHeads()["User"] = "u";
  p->GetHeads()["Nested"] = {{"x", 1}};
  // The body holds a NUL, a CR LF and a byte that is not valid UTF-8. It comes back whole only if
  // it is taken by its count and not searched for an end.
  std::string body("\0\r\n\xff", 4);
  SetBody(p.get(), body);
  TSharedMemory* m = new TSharedMemory();
  p->WriteToStream(m);
  TIMPacketRef q(StreamToIMPacket(m));
  // The test lets go of the stream before it looks at q, so the parsed packet must not rely on the
  // test's reference to it.
  m->Free();
  ASSERT_TRUE(q);
  EXPECT_EQ("LOGIN", q->GetCmd());
  EXPECT_EQ(p->GetHeads(), q->GetHeads());
  EXPECT_EQ(4, q->GetContentLength());
  EXPECT_EQ(body, BodyText(q.get()));
}

TEST(IMPacketFrame, ParsesWellFormedFrames) {
  struct Case {
    std::string text, cmd, heads, body;
  };
  // In the third case the body is itself a CR LF, which the length 2 claims as content. In the
  // fourth, leading zeros are accepted and 007 means seven bytes.
  const std::vector<Case> cases = {
      {"MSG 3\r\n{\"From\":\"a\"}\r\nabc", "MSG", "{\"From\":\"a\"}", "abc"},
      {"HEART 0\r\n{}\r\n", "HEART", "{}", ""},
      {"MSG 2\r\n{}\r\n\r\n", "MSG", "{}", "\r\n"},
      {"MSG 007\r\n{}\r\n1234567", "MSG", "{}", "1234567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TIMPacketRef p(StringToIMPacket(c.text));
    ASSERT_TRUE(p);
    EXPECT_EQ(c.cmd, p->GetCmd());
    EXPECT_EQ(c.heads, p->HeadsAsString());
    EXPECT_EQ(c.body, BodyText(p.get()));
  }
}

TEST(IMPacketFrame, MalformedFramesGiveNoPacket) {
  // The length must be plain digits within 32 bits and must match the remaining bytes exactly, in
  // both directions. There is no partial result: anything else gives nullptr.
  const std::vector<std::string> bad = {
      "",
      "MSG 3\r\n{}\r\nab",                  // body one byte short
      "MSG 3\r\n{}\r\nabcd",                // body one byte long
      "MSG 0\r\n{}",                        // heads line without CR LF
      "MSG 3",                              // command line without CR LF
      "MSG\r\n{}\r\n",                      // no length
      "MSG x\r\n{}\r\n",                    // length not a number
      "MSG -1\r\n{}\r\n",                   // negative lengths
      "MSG -3\r\n{}\r\nabc",
      "MSG -2147483648\r\n{}\r\n",
      "MSG +3\r\n{}\r\nabc",                // signs and blanks are not digits
      "MSG  3\r\n{}\r\nabc",
      "MSG 3 \r\n{}\r\nabc",
      "MSG 2147483648\r\n{}\r\n",           // past 32 bits
      "MSG 99999999999999999999\r\n{}\r\n",
      "MSG 0\r\n\r\n",                      // empty heads line
      "MSG 0\r\n{}\n",                      // a lone LF does not end a line
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    TIMPacket* p = StringToIMPacket(text);
    EXPECT_EQ(nullptr, p);
    // Reached only when the check above has failed; it keeps such a failure from also being
    // reported as a leak.
    if (p) p->Release();
  }
}

// The command line alone fixes where the body lies, so unusable heads do not cost the packet:
// command and body are kept and only HeadsIsValid turns false. An empty heads line is different
// and gives no packet at all.
TEST(IMPacketFrame, HeadsThatAreNotAnObjectGiveAPacketWithoutHeads) {
  const std::vector<std::string> heads = {"[1,2]", "\"text\"", "null", "{\"a\":1", "{} x"};
  for (const std::string& h : heads) {
    SCOPED_TRACE(h);
    TIMPacketRef p(StringToIMPacket("MSG 3\r\n" + h + "\r\nabc"));
    ASSERT_TRUE(p);
    EXPECT_EQ("MSG", p->GetCmd());
    EXPECT_FALSE(p->HeadsIsValid());
    EXPECT_EQ("abc", BodyText(p.get()));
  }
}

TEST(IMPacketCompression, MinSizeIsTheSmallestCompressedBody) {
  // The two sizes lie on either side of the limit: 4095 bytes stay as they are, and 4096 bytes,
  // the limit itself, are compressed.
  for (size_t size : {size_t(4095), size_t(4096)}) {
    SCOPED_TRACE(size);
    TIMPacketRef p(new TIMPacket());
    std::string body(size, 'x');
    SetBody(p.get(), body);
    p->CompressContent(4096);
    if (size < 4096) {
      EXPECT_FALSE(p->GetHeads().contains("Content-Encoding"));
      EXPECT_EQ(body, BodyText(p.get()));
    } else {
      EXPECT_EQ("ZIP", AsText(p->GetHeads(), "Content-Encoding"));
      EXPECT_LT(p->GetContentSize(), 4096);
      ASSERT_TRUE(p->CompressCheckWhenRead());
      EXPECT_EQ("", AsText(p->GetHeads(), "Content-Encoding"));
      // After inflating, the head stays in place with an empty value. Code that wants to know
      // whether a body is compressed must look at the value and not at the presence of the head.
      EXPECT_TRUE(p->GetHeads().contains("Content-Encoding"));
      EXPECT_EQ(body, BodyText(p.get()));
    }
  }
}

TEST(IMPacketCompression, CompressedFrameInflatesAfterParsing) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd("GRPMSG");
  std::string body;
  // The lines add up to 8890 bytes (70 + 720 + 8100 for numbers of one, two and three digits),
  // which is well over the 4096 needed for compression.
  for (int i = 0; i < 1000; ++i) body += "line " + std::to_string(i) + "\n";
  SetBody(p.get(), body);
  p->CompressContent(4096);
  TIMPacketRef q(StringToIMPacket(Frame(p.get())));
  ASSERT_TRUE(q);
  EXPECT_EQ("ZIP", AsText(q->GetHeads(), "Content-Encoding"));
  TSharedMemory* before = q->GetContent();
  ASSERT_TRUE(q->CompressCheckWhenRead());
  // A pointer to the body taken before inflating stays good, because the plain bytes replace the
  // packed ones in the same object.
  EXPECT_EQ(before, q->GetContent());  // inflated in place
  EXPECT_EQ(body, BodyText(q.get()));
}

TEST(IMPacketCompression, OnlyExactZipIsInflated) {
  // The comparison is exact, down to letter case and a trailing blank. With any other value the
  // call returns true, which here means that there was nothing to do, and neither the body nor the
  // head is touched.
  for (const char* enc : {"zip", "gzip", "", "ZIP "}) {
    TIMPacketRef p(new TIMPacket());
    SetBody(p.get(), "not compressed");
    SetContentEncode(p->GetHeads(), enc);
    EXPECT_TRUE(p->CompressCheckWhenRead());
    EXPECT_EQ(enc, AsText(p->GetHeads(), "Content-Encoding"));
    EXPECT_EQ("not compressed", BodyText(p.get()));
  }
}

TEST(IMPacketCompression, BadOrOversizedZipBodiesFail) {
  const std::string plain(100000, 'a');
  const std::string packed = Deflate(plain);
  struct Case {
    const char* name;
    std::string body;
    uint64_t cap;
    bool ok;
  };
  // The cap applies to the inflated size: the 100000 bytes pass with a cap of 100000 and fail with
  // 99999, however small the packed body is. A truncated stream counts as a failure and not as a
  // shorter body.
  const std::vector<Case> cases = {
      {"not zlib", "hello world", kDefaultMaxInflateSize, false},
      {"truncated", packed.substr(0, packed.size() / 2), kDefaultMaxInflateSize, false},
      {"one byte past the cap", packed, plain.size() - 1, false},
      {"exactly at the cap", packed, plain.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIMPacketRef p(new TIMPacket());
    SetBody(p.get(), c.body);
    SetContentZipEncode(p->GetHeads());
    std::string error;
    EXPECT_EQ(c.ok, p->CompressCheckWhenRead(c.cap, &error));
    if (c.ok) {
      EXPECT_EQ(plain, BodyText(p.get()));
    } else {
      // A failure must come with a text saying why, so a caller can report it.
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(IMPacketCompression, HeadsKeptAsTextInflateAlike) {
  const std::string plain(100000, 'p');
  TIMPacketRef zipped(new TIMPacket());
  ASSERT_TRUE(zipped->SetHeadsText("{\"Content-Encoding\":\"ZIP\",\"k\":\"v\"}"));
  SetBody(zipped.get(), Deflate(plain));
  TSharedMemory* body = zipped->GetContent();
  ASSERT_TRUE(zipped->CompressCheckWhenRead(1 << 20));
  EXPECT_EQ(body, zipped->GetContent());  // the same body object, now the plain content
  EXPECT_EQ(plain, BodyText(zipped.get()));
  // The object has been made from the text by now. Content-Encoding was emptied where it stood,
  // still ahead of k, and the other member is unchanged.
  EXPECT_EQ("{\"Content-Encoding\":\"\",\"k\":\"v\"}", JsonToText(zipped->GetHeads()));
  // Without the member nothing is built: the heads stay text.
  TIMPacketRef plainPacket(new TIMPacket());
  ASSERT_TRUE(plainPacket->SetHeadsText("{\"k\":\"ZIP\"}"));
  SetBody(plainPacket.get(), "abc");
  ASSERT_TRUE(plainPacket->CompressCheckWhenRead(1 << 20));
  std::string_view v;
  // FindRawHead gives Found only while the heads are still text, so this proves that the check
  // made no object. The value ZIP under another name does not count as a mark.
  EXPECT_EQ(TRawHead::Found, plainPacket->FindRawHead("k", v));
  EXPECT_EQ("abc", BodyText(plainPacket.get()));
}

TEST(IMPacketCompression, ZipMarkWithoutBodyJustClearsTheHead) {
  TIMPacketRef p(new TIMPacket());
  SetContentZipEncode(p->GetHeads());
  // With no body there is nothing to inflate, and that is a success, not an error.
  EXPECT_TRUE(p->CompressCheckWhenRead());
  EXPECT_EQ("", AsText(p->GetHeads(), "Content-Encoding"));
}

TEST(IMPacketHeads, TransactionTypeMatchesWithLetterCase) {
  struct Case {
    TJson value;
    TNetTransactionType type;
  };
  // Only the exact spellings count, and a value that is no string, such as the number 1, gives
  // taNone like any unknown word.
  const std::vector<Case> cases = {
      {"Request", taRequest}, {"Response", taResponse}, {"request", taNone},
      {"RESPONSE", taNone},   {"", taNone},             {1, taNone},
  };
  for (const Case& c : cases) {
    TIMPacketRef p(new TIMPacket());
    p->GetHeads()["Transaction-Type"] = c.value;
    EXPECT_EQ(c.type, p->GetTransactionType()) << c.value.dump();
  }
  TIMPacketRef p(new TIMPacket());
  EXPECT_EQ(taNone, p->GetTransactionType());
  p->SetTransactionType(taResponse);
  EXPECT_EQ("Response", AsText(p->GetHeads(), "Transaction-Type"));
  p->SetTransactionType(taNone);
  // taNone is stored as an empty text, which reads back as no transaction type.
  EXPECT_EQ("", p->GetHeads()["Transaction-Type"]);
  p->SetTransactionID("T-1");
  EXPECT_EQ("T-1", p->GetTransactionId());
}

TEST(IMPacketHeads, SessionRoutines) {
  TJson request = TJson::object();
  TJson reply = TJson::object();
  reply["Request-Session"] = {{"keep", "me"}};

  // A request without a session must not wipe the one that the reply already has.
  CopySession(request, reply);  // no session in the request: reply unchanged
  EXPECT_EQ("me", GetSessionStrValue(reply, "keep"));

  SetSessionStrValue(request, "id", "42");
  SetSessionStrValue(request, "n", "x");
  EXPECT_EQ("42", GetSessionStrValue(request, "id"));
  EXPECT_EQ("", GetSessionStrValue(request, "missing"));
  CopySession(request, reply);
  EXPECT_EQ(request["Request-Session"], reply["Request-Session"]);
  // CopySession replaces the whole session and does not merge: "keep" was only in the reply's old
  // session and is gone.
  EXPECT_EQ("", GetSessionStrValue(reply, "keep"));

  // A null session removes the member altogether, after which lookups give an empty string just as
  // they do for a missing name.
  SetSession(reply, nullptr);
  EXPECT_FALSE(reply.contains("Request-Session"));
  EXPECT_EQ("", GetSessionStrValue(reply, "id"));
  TJson session = {{"a", "b"}};
  SetSession(reply, &session);
  EXPECT_EQ("b", GetSessionStrValue(reply, "a"));

  TJson numeric = TJson::object();
  numeric["Request-Session"] = {{"n", 7}};
  // Numbers in a session are returned as text, so callers need not know how the other side wrote
  // them.
  EXPECT_EQ("7", GetSessionStrValue(numeric, "n"));
}

TEST(IMPacketHeads, SetHeadsTakesOnlyObjects) {
  TIMPacketRef p(new TIMPacket());
  EXPECT_FALSE(p->HeadsIsValid());
  EXPECT_TRUE(p->SetHeads("{\"a\":\"b\"}"));
  EXPECT_EQ("b", AsText(p->GetHeads(), "a"));
  for (const char* bad : {"", "[]", "1", "{", "{}{}"}) {
    EXPECT_FALSE(p->SetHeads(bad)) << bad;
    // The first bad text follows a successful SetHeads, so a refusal also drops the heads that
    // were there before; the old object does not stay behind.
    EXPECT_FALSE(p->HeadsIsValid()) << bad;
  }
}

TEST(IMPacketHeads, RawHeadsAreReadFromTheTextUntilTheObjectIsMade) {
  TIMPacketRef p(new TIMPacket());
  // The text is made to mislead a simple search: blanks around names and colons, Flag once more
  // inside a nested object, and a string holding a brace, an escaped quote and a comma.
  ASSERT_TRUE(p->SetHeadsText(
      " { \"Flag\" : 0 , \"Bodys\":[\"1\", \"2\"],\"o\":{\"Flag\":9,\"s\":\"}\\\",\"},\"Flag\":-3,"
      "\"e\":\"\",\"n\":null,\"a\":[{\"x\":[1,{}]}]} "));
  struct Case {
    const char* key;
    TRawHead found;
    const char* value;
  };
  // Values come back exactly as written, quotes included, so an empty string is the two characters
  // "" and differs from an absent name. The name s occurs only inside o and is therefore Absent.
  const Case cases[] = {
      {"Flag", TRawHead::Found, "-3"},  // the last of a repeated name, never a nested one
      {"Bodys", TRawHead::Found, "[\"1\", \"2\"]"},
      {"o", TRawHead::Found, "{\"Flag\":9,\"s\":\"}\\\",\"}"},
      {"e", TRawHead::Found, "\"\""},
      {"n", TRawHead::Found, "null"},
      {"a", TRawHead::Found, "[{\"x\":[1,{}]}]"},
      {"s", TRawHead::Absent, ""},
      {"flag", TRawHead::Absent, ""},
  };
  for (const Case& c : cases) {
    std::string_view v;
    EXPECT_EQ(c.found, p->FindRawHead(c.key, v)) << c.key;
    if (c.found == TRawHead::Found) {
      EXPECT_EQ(c.value, v) << c.key;
    }
  }
  // Once the object is made (it may change), the text no longer speaks for it.
  EXPECT_EQ(-3, AsInteger(p->GetHeads(), "Flag"));
  std::string_view v;
  EXPECT_EQ(TRawHead::Unknown, p->FindRawHead("Flag", v));
  // A name written with escapes may be any name: only the object can tell.
  ASSERT_TRUE(p->SetHeadsText("{\"a\":1,\"Fl\\u0061g\":2}"));
  EXPECT_EQ(TRawHead::Unknown, p->FindRawHead("a", v));
  EXPECT_EQ(2, AsInteger(p->GetHeads(), "Flag"));
  // Heads built through GetHeads never had a text, so there is nothing raw to search.
  TIMPacketRef made(new TIMPacket());
  made->GetHeads()["Flag"] = 1;
  EXPECT_EQ(TRawHead::Unknown, made->FindRawHead("Flag", v));
}

TEST(IMPacketHeads, RawHeadValues) {
  // Only a plain integer that fits in 64 bits is accepted. 9223372036854775807 is the largest; one
  // more is refused rather than clipped, as are 1.0 and 1e2, although their values are whole
  // numbers.
  const std::pair<const char*, std::optional<int64_t>> integers[] = {
      {"0", 0}, {"-7", -7}, {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt}, {"1e2", std::nullopt}, {"\"1\"", std::nullopt}, {"true", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [text, want] : integers) {
    int64_t v = 0;
    EXPECT_EQ(want.has_value(), RawHeadInteger(text, v)) << text;
    if (want) {
      EXPECT_EQ(*want, v) << text;
    }
  }
  struct Case {
    const char* text;
    size_t max;
    bool plain;
    std::vector<std::string> items;
  };
  // The items are views and not new strings, so text containing an escape cannot be handed out
  // decoded and the list is refused. The caller then has to go through the JSON object.
  const Case cases[] = {
      {"[]", 0, true, {}},
      {"[ ]", 2, true, {}},
      {"[\"a\"]", 1, true, {"a"}},
      {"[ \"a\" , \"\xC3\xA9/\" ]", 2, true, {"a", "\xC3\xA9/"}},
      {"[\"a\",\"b\"]", 1, false, {}},   // more than Max
      {"[\"a\\\"b\"]", 1, false, {}},  // an escape
      {"[1]", 1, false, {}},
      {"[\"a\",1]", 2, false, {}},
      {"\"a\"", 1, false, {}},
      {"{}", 1, false, {}},
      {"null", 1, false, {}},
  };
  for (const Case& c : cases) {
    // Room for two items, so no case may have a max above 2.
    std::string_view items[2];
    // A start value that no case expects, so a count left unset by the function cannot pass by
    // chance.
    size_t count = 99;
    ASSERT_EQ(c.plain, RawHeadPlainStrings(c.text, items, c.max, count)) << c.text;
    if (!c.plain) continue;
    ASSERT_EQ(c.items.size(), count) << c.text;
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(c.items[i], items[i]) << c.text;
  }
}

TEST(IMPacketFrame, DirectlyWrittenHeadsEqualTheJsonWriters) {
  // AppendCommandHeadsStr writes heads without building a JSON object, so it has to repeat the
  // general writer's escaping byte for byte. The values cover quotes, control characters, a NUL,
  // DEL, characters of three and four bytes, broken UTF-8, and a long plain run with one character
  // to escape at its end.
  const std::vector<std::string> froms = {
      "10001", "", "a/b", "\"q\" \\ back", "tab\tnl\ncr\r", std::string("nul\0x", 5), "\x7F del",
      "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80 emoji", "bad \xC3 utf8 \xFF", "10001@3",
      std::string(300, 'x') + "/",
  };
  for (const std::string& from : froms) {
    for (int64_t length : {int64_t{0}, int64_t{20}, int64_t{4194304}}) {
      TJson heads = EmptySuperObject();
      heads["From"] = from;
      std::string direct;
      AppendCommandHeadsStr(direct, "MSG", length, {{"From", from}});
      EXPECT_EQ(GetCommandHeadsStr("MSG", length, &heads), direct) << from;
    }
  }
  TJson two = EmptySuperObject();
  two["nm"] = "\xE7\x8E\x8B/1";
  // The name itself contains a slash, so names have to pass through the same escaping as values.
  two["a/b"] = "";
  std::string direct;
  AppendCommandHeadsStr(direct, "PNF", 7, {{"nm", "\xE7\x8E\x8B/1"}, {"a/b", ""}});
  EXPECT_EQ(GetCommandHeadsStr("PNF", 7, &two), direct);
}

TEST(IMPacketLife, ResetForReuseKeepsOnlyWhatNobodyElseHolds) {
  TIMPacketRef p(new TIMPacket(true));
  p->SetCmd("MSG");
  ASSERT_TRUE(p->SetHeadsText("{\"a\":1}"));
  p->SetFrom("x");
  p->SetIOTag("{tag}");
  p->GetContent()->Write("body", 4);
  TSharedMemory* body = p->GetContent();
  p->ResetForReuse(4096);
  EXPECT_EQ("", p->GetCmd());
  EXPECT_FALSE(p->HeadsIsValid());
  EXPECT_EQ("", p->GetFrom());
  EXPECT_EQ("", p->GetIOTag());
  ASSERT_TRUE(p->HasContent());
  EXPECT_EQ(body, p->GetContent());  // the same memory, emptied
  EXPECT_EQ(0, body->Size());
  // A body somebody keeps stays as it is with them; so does one past the room kept.
  body->Write("kept", 4);
  // The second holder makes the difference: emptying the memory for reuse would destroy the text
  // under it, so the packet must let go of the body instead.
  TSharedMemoryPtr held = TSharedMemoryPtr::Share(body);
  p->ResetForReuse(4096);
  EXPECT_FALSE(p->HasContent());
  EXPECT_EQ("kept", MemText(held.get()));
  // GetContent has made a new body here, as the packet had none. Its 8192 bytes exceed the 4096
  // that may be kept, so the next reset drops it although nobody else holds it.
  p->GetContent()->SetSize(8192);
  p->ResetForReuse(4096);
  EXPECT_FALSE(p->HasContent());
}

TEST(IMPacketLife, ReferencesKeepTheBodyAlive) {
  TIMPacket* p = new TIMPacket(true);
  // The body now has two holders, the packet and the test.
  TSharedMemory* body = p->GetContent()->AddRef();
  p->AddRef();
  p->Release();
  EXPECT_EQ(1, p->RefCount());
  p->Release();  // the last reference destroys the packet and drops its body reference
  // The body is ours alone now: writing and freeing it must be clean under the sanitizers.
  body->Write("x", 1);
  EXPECT_EQ(1, body->Size());
  body->Free();
}

TEST(StreamReader, LinesAndRuns) {
  // With the tail added there are 2006 bytes. The first line takes 1023 and its CR LF two, leaving
  // 981; the second takes 975 and two more, leaving the four bytes of "tail".
  std::string data(2000, 'a');
  data[1023] = '\r';  // a CR LF pair across the 1024-byte mark
  data[1024] = '\n';
  data[1500] = '\n';  // a lone LF is not a line end
  data += "\r\ntail";
  TSharedMemory* m = new TSharedMemory();
  m->Write(data.data(), static_cast<int64_t>(data.size()));
  m->SetPosition(0);

  TStreamReader r;
  r.BeginStreamRead(m);
  EXPECT_EQ(std::string(1023, 'a'), r.ReadAnsiLine());
  EXPECT_EQ(static_cast<int64_t>(data.size()) - 1025, r.GetUnReadDataLength());
  std::string second = r.ReadAnsiLine();
  // The line runs straight across the lone LF at 1500 and ends only at the CR LF after byte 2000.
  EXPECT_EQ(2000u - 1025u, second.size());
  EXPECT_EQ("", r.ReadAnsiLine());  // no CR LF left: empty, position kept
  EXPECT_EQ(4, r.GetUnReadDataLength());
  char buf[16] = {};
  // ReadStream returns what was really there, 4 of the 16 bytes asked for, and then 0 at the end.
  EXPECT_EQ(4, r.ReadStream(buf, sizeof(buf)));
  EXPECT_EQ("tail", std::string(buf, 4));
  EXPECT_EQ(0, r.ReadStream(buf, sizeof(buf)));
  // Moves the stream somewhere else first, so the next check shows that EndStreamRead restores the
  // remembered start.
  m->SetPosition(77);
  r.EndStreamRead();
  EXPECT_EQ(0, m->Position());  // back where reading began
  m->Free();
}

TEST(HeadsParser, AgreesWithTheGeneralStrictParse) {
  // The two parsers are compared with each other, so a new text needs no expected result; it only
  // has to be one on which both must agree. The numbers include the limits of 64-bit integers and
  // the first values past them.
  const std::vector<std::string> texts = {
      "{}",
      " \t\r\n{ \"a\" : 1 } \n",
      "\xEF\xBB\xBF{\"bom\":1}",
      "{\"a\":1,\"b\":2,\"a\":3}",  // a repeated key keeps its place, takes the last value
      "{\"n\":[0,-0,7,-7,1.5,-2.5e-3,1E2,18446744073709551615,18446744073709551616,"
      "-9223372036854775808,-9223372036854775809,1e-400]}",
      "{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u00E9\\ud83d\\ude00 \xC3\xA9 \xF0\x9F\x98\x80\"}",
      "{\"t\":true,\"f\":false,\"z\":null,\"o\":{\"p\":[{},[]]}}",
      // refused by both
      "", "[]", "1", "\"x\"", "null", "{", "{}}", "{} {}", "{\"a\"}", "{\"a\":}", "{,}",
      "{\"a\":1,}", "{\"a\":[1,]}", "{'a':1}", "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}",
      "{\"a\":-}", "{\"a\":1e}", "{\"a\":+1}", "{\"a\":1e400}", "{\"a\":tru}", "{\"a\":True}",
      "{\"a\":\"\x01\"}", "{\"a\":\"\\x\"}", "{\"a\":\"\\u12\"}", "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\\udc00\"}", "{\"a\":\"\\ud800\\u0041\"}", "{\"a\":\"\xC0\xAF\"}",
      "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xF4\x90\x80\x80\"}", "{\"a\":\"\xE2\x82\"}",
      "{\"a\":\"unterminated}",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    std::optional<TJson> fast = ParseHeadsText(t);
    std::optional<TJson> strict = GetSuperObjectStrictObject(t);
    ASSERT_EQ(strict.has_value(), fast.has_value());
    // Heads kept as text are checked alike and give the same object when first asked for.
    TIMPacketRef kept(new TIMPacket());
    ASSERT_EQ(fast.has_value(), kept->SetHeadsText(t));
    EXPECT_EQ(fast.has_value(), kept->HeadsIsValid());
    if (fast) {
      EXPECT_EQ(*strict, *fast);
      // Comparing the written text as well holds both parsers to the same order of members and the
      // same form of numbers.
      EXPECT_EQ(JsonToText(*strict), JsonToText(*fast));
      EXPECT_EQ(JsonToText(*fast), JsonToText(kept->GetHeads()));
    }
  }
  // A fixed result, since the loop above would not notice if both parsers treated a repeated key
  // wrongly in the same way.
  EXPECT_EQ("{\"a\":3,\"b\":2}", JsonToText(*ParseHeadsText("{\"a\":1,\"b\":2,\"a\":3}")));
}

TEST(HeadsParser, NestingLimitAndNulBytes) {
  // The object itself counts as one level and each bracket as another, so nested(3) is {"a":[[]]}.
  auto nested = [](int depth) {
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(ParseHeadsText(nested(kMaxHeadsDepth)));
  EXPECT_FALSE(ParseHeadsText(nested(kMaxHeadsDepth + 1)));
  TIMPacketRef p(new TIMPacket());
  EXPECT_TRUE(p->SetHeadsText(nested(kMaxHeadsDepth)));
  EXPECT_FALSE(p->SetHeadsText(nested(kMaxHeadsDepth + 1)));
  // The NUL is in the middle of the four bytes. Code that stopped there would see a valid {} and
  // accept the line, so the check must use the length of the string.
  EXPECT_FALSE(p->SetHeadsText(std::string("{}\0{", 4)));
  // A NUL byte is no end of text for a heads line.
  EXPECT_FALSE(ParseHeadsText(std::string("{}\0{", 4)));
  // A raw NUL inside a string value is refused like any other unescaped control character.
  EXPECT_FALSE(ParseHeadsText(std::string("{\"a\":\"\0\"}", 9)));
}

TEST(HeadsParser, ManyMembersAndARepeatedKey) {
  // A heads line at its size limit full of distinct short keys (and one repeated at the end).
  std::string t = "{";
  // Ends as the number of distinct names, because the k0 appended after the loop does not raise
  // it.
  int n = 0;
  while (t.size() < 520000) t += "\"k" + std::to_string(n++) + "\":0,";
  t += "\"k0\":1}";
  std::optional<TJson> h = ParseHeadsText(t);
  ASSERT_TRUE(h);
  EXPECT_EQ(static_cast<size_t>(n), h->size());
  EXPECT_EQ(1, (*h)["k0"]);
  // The repeated k0 takes the later value 1 but keeps its first place, even with tens of thousands
  // of members in between.
  EXPECT_EQ("k0", h->begin().key());
}
