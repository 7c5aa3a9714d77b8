// The message server's outside wire forms: the "MsgSvrSend" body, its users text, the embedded
// packet and the "MsgAck" answer.
#include "servers/msg/IMMessageCodec.h"

#include <gtest/gtest.h>

#include "runtime/packet/NetParser.h"

namespace {

// Checks the codec in both directions: bodies are built field by field and read back, user lists
// are split and joined, embedded packets are taken out of their content, and acknowledgements are
// compared with text from the general JSON writer. Body puts the fields in wire order without
// calling WriteMsgSvrSendBody, so the write test has something to compare against. Without
// SaveOnly the body ends before that byte, and the reading cases use this to append a byte of
// their own or to cut the body short.
TSharedMemoryPtr Body(std::string_view Users, std::string_view Content, std::optional<bool> SaveOnly) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  StreamWriteString(*m, Users);
  StreamWriteString(*m, Content);
  if (SaveOnly) StreamWriteBoolean(*m, *SaveOnly);
  return m;
}

TEST(MsgSvrSendBody, ReadsThreeFieldsAndMissingOnesAsEmpty) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string users, content;
    bool saveOnly;
  };
  // A text is a four-byte count followed by its bytes. Cutting the body to 5 bytes therefore keeps
  // the count and the "1" of the users and loses even the count of the content. The count of 16
  // with nothing behind it must give empty fields; its length is passed explicitly because the
  // literal contains zero bytes.
  const Case cases[] = {
      {"all three", Body("1\n2", "MSG 0\r\n{}\r\n", true)->AsString(), "1\n2", "MSG 0\r\n{}\r\n", true},
      {"any non-zero byte is true", Body("1", "c", std::nullopt)->AsString() + "\x07", "1", "c", true},
      {"saveOnly left out", Body("1", "c", std::nullopt)->AsString(), "1", "c", false},
      {"content left out", Body("1", "", std::nullopt)->AsString().substr(0, 5), "1", "", false},
      {"count past the end", std::string("\x10\x00\x00\x00", 4), "", "", false},
      {"empty body", "", "", "", false},
  };
  for (const Case& c : cases) {
    TSharedMemoryPtr m = TSharedMemoryPtr::New();
    m->Assign(c.bytes);
    m->SetPosition(m->Size());  // read from the start wherever the position stands
    // The stream and the plain bytes go through separate overloads, which must agree on every
    // case.
    for (const TMsgSvrSendBody& body : {ReadMsgSvrSendBody(*m), ReadMsgSvrSendBody(std::string_view(c.bytes))}) {
      EXPECT_EQ(body.Users, c.users) << c.name;
      EXPECT_EQ(body.Content, c.content) << c.name;
      EXPECT_EQ(body.SaveOnly, c.saveOnly) << c.name;
    }
  }
}

TEST(MsgSvrSendBody, WritesWhatItReads) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  WriteMsgSvrSendBody(*m, "10001\n", "MSG 2\r\n{}\r\nhi", true);
  EXPECT_EQ(m->AsString(), Body("10001\n", "MSG 2\r\n{}\r\nhi", true)->AsString());
}

TEST(UserLines, EveryLineEndIsAcceptedAndEmptyLinesDropped) {
  // CR LF counts as one line end and LF CR as two, but the extra empty line is dropped, so both
  // give the same users.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"10001\n10002", {"10001", "10002"}},
      {"10001\r\n10002\r\n", {"10001", "10002"}},
      {"10001\r10002\r", {"10001", "10002"}},
      {"\n\r\n10001\n\n\r\r\n10002\n\n", {"10001", "10002"}},
      {"10001\n\r10002", {"10001", "10002"}},  // LF then CR: two line ends
      {"\r\n\n", {}},
      {"", {}},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(SplitUserLines(text), lines) << text;
  // The last user gets a line end as well, which splitting accepts without making an empty entry.
  EXPECT_EQ(JoinUserLines({"1", "2"}), "1\n2\n");
}

// What recipients get: the content as it came, unless ticket heads are to be stripped; nothing
// when the content is no whole frame.
TEST(EmbeddedPacket, TicketHeadsAreRemovedAndTheRestKept) {
  struct Case {
    const char* name;
    std::string content;
    // An empty optional means the content was refused, which differs from delivering an empty
    // text.
    std::optional<std::string> delivered;  // nullopt: not a frame
  };
  const Case cases[] = {
      {"ticket heads", "MSG 5\r\n{\"Ticket_ID\":\"{T}\",\"Text\":\"hi\",\"Ticket_Psw\":\"pw\"}\r\nhello",
       "MSG 5\r\n{\"Text\":\"hi\"}\r\nhello"},
      {"a ticket head under an escaped name", "MSG 1\r\n{\"\\u0054icket_ID\":\"{T}\",\"n\":1}\r\nx",
       "MSG 1\r\n{\"n\":1}\r\nx"},
      {"an escaped name that is none", "MSG 1\r\n{ \"\\u0054ext\" : 1 }\r\nx", "MSG 1\r\n{ \"\\u0054ext\" : 1 }\r\nx"},
      {"no ticket head: its own spacing kept", "MSG 5\r\n{ \"Text\" : \"hi\" }\r\nhello",
       "MSG 5\r\n{ \"Text\" : \"hi\" }\r\nhello"},
      {"heads that are no object", "MSG 5\r\n[\"Ticket_ID\"]\r\nhello", "MSG 5\r\n[\"Ticket_ID\"]\r\nhello"},
      {"empty", "", std::nullopt},
      {"body a byte short", "MSG 5\r\n{}\r\nhell", std::nullopt},
      {"no heads line", "MSG 5\r\n\r\nhello", std::nullopt},
      {"length not a number", "MSG x\r\n{}\r\n", std::nullopt},
      {"no frame at all", "not a packet", std::nullopt},
  };
  for (const Case& c : cases) {
    // Declared outside the call and before the view, because a string_view owns nothing and the
    // returned one may need this buffer while it is compared.
    std::string rewritten;
    std::optional<std::string_view> got = EmbeddedContent(c.content, rewritten);
    EXPECT_EQ(got.has_value(), c.delivered.has_value()) << c.name;
    if (got && c.delivered) {
      EXPECT_EQ(*got, *c.delivered) << c.name;
    }
  }
}

// The answer's heads are the very bytes the writer gives for the object the request asks for.
TEST(MsgAck, WritesWhatTheWriterWritesForTheHeadsObject) {
  // The slash and the number show whether the session is written exactly as the JSON writer does
  // it.
  const TJson session{{"s", "a/b"}, {"n", 1}};
  struct Case {
    const char* name;
    // A null pointer leaves out the session head altogether.
    const TJson* session;
    std::string id;
    std::optional<TJson> transactionId;
  };
  const Case cases[] = {
      {"session and text id", &session, "m-1", TJson("T/1")},
      {"no session, no id", nullptr, "m-2", std::nullopt},
      {"number id", nullptr, "\xe4\xb8\xad", TJson(42)},
  };
  for (const Case& c : cases) {
    // Members are added in the order the answer must have, since the comparison is on text and
    // another order would fail.
    TJson heads = TJson::object();
    if (c.session) heads["Request-Session"] = *c.session;
    heads["_MSGID"] = c.id;
    heads["Transaction-Type"] = "Response";
    // A request without a transaction id still gets the head, with an empty text.
    heads["Transaction-Id"] = c.transactionId ? *c.transactionId : TJson("");
    const std::string expected = "MsgAck 0\r\n" + JsonToText(heads) + "\r\n";
    std::string out;
    AppendMsgAckFrame(out, c.session, c.id, c.transactionId ? &*c.transactionId : nullptr);
    EXPECT_EQ(out, expected) << c.name;
    // Only text ids, or none, fit the overload that takes a string: 42 passed that way would come
    // out in quotes and no longer match.
    if (!c.transactionId || c.transactionId->is_string()) {
      // The function appends, so the first answer has to be cleared before the second is compared.
      out.clear();
      AppendMsgAckFrame(out, c.session, c.id, c.transactionId ? AsText(*c.transactionId) : std::string());
      EXPECT_EQ(out, expected) << c.name;
    }
  }
}

}  // namespace
