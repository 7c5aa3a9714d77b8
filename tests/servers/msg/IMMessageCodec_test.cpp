// The message server's outside wire forms: the "MsgSvrSend" body, its users text and the
// embedded packet.
#include "servers/msg/IMMessageCodec.h"

#include <gtest/gtest.h>

#include "runtime/packet/NetParser.h"

namespace {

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
    TMsgSvrSendBody body = ReadMsgSvrSendBody(*m);
    EXPECT_EQ(body.Users, c.users) << c.name;
    EXPECT_EQ(body.Content, c.content) << c.name;
    EXPECT_EQ(body.SaveOnly, c.saveOnly) << c.name;
  }
}

TEST(MsgSvrSendBody, WritesWhatItReads) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  WriteMsgSvrSendBody(*m, "10001\n", "MSG 2\r\n{}\r\nhi", true);
  EXPECT_EQ(m->AsString(), Body("10001\n", "MSG 2\r\n{}\r\nhi", true)->AsString());
}

TEST(UserLines, EveryLineEndIsAcceptedAndEmptyLinesDropped) {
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
  EXPECT_EQ(JoinUserLines({"1", "2"}), "1\n2\n");
  EXPECT_EQ(SplitUserLines(JoinUserLines({"1", "2"})), (std::vector<std::string>{"1", "2"}));
}

TEST(EmbeddedPacket, TicketHeadsAreRemovedAndTheRestKept) {
  const std::string frame = "MSG 5\r\n{\"Ticket_ID\":\"{T}\",\"Text\":\"hi\",\"Ticket_Psw\":\"pw\"}\r\nhello";
  std::optional<TTextFrameView> parsed = ParseEmbeddedPacket(frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Cmd, "MSG");
  EXPECT_EQ(parsed->Body, "hello");
  EXPECT_EQ(ContentWithoutTicketHeads(*parsed), std::optional<std::string>("MSG 5\r\n{\"Text\":\"hi\"}\r\nhello"));

  // Without ticket heads the content is left as it came (its own spacing included).
  const std::string plain = "MSG 5\r\n{ \"Text\" : \"hi\" }\r\nhello";
  std::optional<TTextFrameView> same = ParseEmbeddedPacket(plain);
  ASSERT_TRUE(same);
  EXPECT_EQ(ContentWithoutTicketHeads(*same), std::nullopt);

  // Heads that are no JSON object: a frame all the same, with nothing to strip.
  std::optional<TTextFrameView> headless = ParseEmbeddedPacket("MSG 5\r\n[\"Ticket_ID\"]\r\nhello");
  ASSERT_TRUE(headless);
  EXPECT_FALSE(headless->Heads);
  EXPECT_EQ(ContentWithoutTicketHeads(*headless), std::nullopt);

  for (const char* bad : {"", "MSG 5\r\n{}\r\nhell", "MSG 5\r\n\r\nhello", "MSG x\r\n{}\r\n", "not a packet"})
    EXPECT_FALSE(ParseEmbeddedPacket(bad)) << bad;
}

}  // namespace
