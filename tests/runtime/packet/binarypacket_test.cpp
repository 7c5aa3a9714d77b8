// Binary packets: header rules, frames in memory, the command dispatcher.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/packet/IMRouterProtocol.h"
#include "runtime/packet/IMServerBinaryPacketIO.h"

namespace {

// The declared lengths are independent of the size of rest, which is how the cases below get
// frames that are too short, too long or impossible.
std::string Frame(int32_t cmd, int32_t head, int32_t content, std::string_view rest = {}) {
  std::string out(kBinaryFrameHeaderSize, '\0');
  EncodeBinaryFrameHeader({cmd, head, content}, out.data());
  out.append(rest);
  return out;
}

TSharedMemoryPtr StreamOf(std::string_view bytes) {
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  s->Assign(bytes);
  return s;
}

// Gives up one reference when it goes out of scope, and accepts nullptr because the static Release
// does. Hand on p and not the PacketRef itself: a copy would release the same reference a second
// time.
struct PacketRef {
  TIMBinaryPacket* p;
  explicit PacketRef(TIMBinaryPacket* packet) : p(packet) {}
  ~PacketRef() { TIMBinaryPacket::Release(p); }
  TIMBinaryPacket* operator->() const { return p; }
};

TEST(BinaryHeader, LittleEndianNumbers) {
  std::string bytes = Frame(1031, 0x0102, -1);
  // 1031 is 0x0407, so its low byte 07 comes first. The length -1 becomes four FF bytes and must
  // come back as -1, since the refusal of negative lengths depends on signed numbers.
  const unsigned char expected[12] = {0x07, 0x04, 0, 0, 0x02, 0x01, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(std::memcmp(bytes.data(), expected, 12), 0);
  TBinaryFrameHeader h = DecodeBinaryFrameHeader(bytes.data());
  EXPECT_EQ(h.Cmd, 1031);
  EXPECT_EQ(h.HeadLength, 0x0102);
  EXPECT_EQ(h.ContentLength, -1);
}

// The rules in their order: negative lengths; an untrusted peer with content or a head over 8096
// bytes; content without head; a frame past 32 bits; then an empty packet is complete.
TEST(BinaryHeader, ChecksInOrder) {
  using V = TBinaryHeaderVerdict;
  struct Case {
    int32_t head, content;
    bool trusty;
    V verdict;
  };
  // Two lengths of INT32_MAX show why the sum needs more than 32 bits: wrapped, they would add up
  // to -2, and the 12 header bytes would make that a harmless looking 10. At the border, a head of
  // INT32_MAX - 12 fills the count exactly and one byte more is refused.
  const std::vector<Case> cases = {
      {-1, 0, true, V::Refuse},
      {0, -1, true, V::Refuse},
      {INT32_MIN, 0, true, V::Refuse},
      {5, INT32_MIN, true, V::Refuse},
      {-1, -1, false, V::Refuse},
      // empty packets are complete whoever sends them
      {0, 0, false, V::Complete},
      {0, 0, true, V::Complete},
      // untrusted: head only, at most 8096 bytes (not 8192)
      {8096, 0, false, V::ReadHead},
      {8097, 0, false, V::Refuse},
      {8192, 0, false, V::Refuse},
      {1, 1, false, V::Refuse},
      {0, 1, false, V::Refuse},
      // trusted: any size, but no content without head
      {8097, 0, true, V::ReadHead},
      {1, 1000000, true, V::ReadHead},
      {0, 1, true, V::Refuse},
      // the whole frame must fit a 32-bit count; the sum is not allowed to wrap
      {INT32_MAX - kBinaryFrameHeaderSize, 0, true, V::ReadHead},
      {INT32_MAX - kBinaryFrameHeaderSize + 1, 0, true, V::Refuse},
      {INT32_MAX, INT32_MAX, true, V::Refuse},
      {1 << 30, 1 << 30, true, V::Refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckBinaryFrameHeader({2, c.head, c.content}, c.trusty), c.verdict)
        << c.head << "/" << c.content << " trusty=" << c.trusty;
  }
}

TEST(BinaryHeader, OwnerFrameLimit) {
  // The limit covers the whole frame, header included: 12 + 100 + 888 is exactly 1000 and passes,
  // while 889 gives 1001.
  EXPECT_EQ(CheckBinaryFrameHeader({1031, 100, 888}, true, 1000), TBinaryHeaderVerdict::ReadHead);
  EXPECT_EQ(CheckBinaryFrameHeader({1031, 100, 889}, true, 1000), TBinaryHeaderVerdict::Refuse);
  // A limit above 32 bits does not lift the 32-bit rule.
  EXPECT_EQ(CheckBinaryFrameHeader({1031, INT32_MAX, 0}, true, INT64_MAX), TBinaryHeaderVerdict::Refuse);
}

TEST(BinaryPacket, ReferenceCount) {
  auto* p = new TIMBinaryPacket();
  EXPECT_EQ(p->RefCount(), 1);
  EXPECT_EQ(p->AddRef(), p);
  EXPECT_EQ(p->RefCount(), 2);
  try {
    // With two references held, Destroy throws and leaves the packet intact, so the test goes on
    // using it.
    p->Destroy();
    ADD_FAILURE() << "destroyed while referenced";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "TIMBinaryPacket.BeforeDestruction Error: RefCnt<>0");
  }
  // Free gives up one reference and does not destroy outright: the count goes from 2 to 1, and
  // Realse then drops the last one. The packet must not be touched after that.
  p->Free();
  EXPECT_EQ(p->RefCount(), 1);
  p->Realse();
  TIMBinaryPacket::Release(nullptr);
  EXPECT_EQ(TIMBinaryPacket::AddRef(nullptr), nullptr);
}

TEST(BinaryPacket, WriteToStreamTakesTheLengthsFromHeadAndContent) {
  PacketRef p(new TIMBinaryPacket());
  p->SetCmd(1031);
  p->SetHeadLength(999);  // stale: the sizes win
  // The message is written straight into the packet's own head, so its length is known only from
  // the head's size; the test reads it back instead of fixing a number.
  TCMDRouterMessage2Stream(*p->Head(), {0, "a", 0, {"b"}, {}});
  TSharedMemory* content = new TSharedMemory();
  content->Write("MSG 0\r\n{}\r\n");
  p->SetContent(content);  // adopts the reference

  TSharedMemoryPtr out = TSharedMemoryPtr::New();
  out->Write("xy");  // written at the position
  p->WriteToStream(*out);
  const int64_t head = p->Head()->Size();
  EXPECT_EQ(p->HeadLength(), head);
  // Seven bytes for the command line with its CR LF and four for the empty heads line.
  EXPECT_EQ(p->ContentLength(), 11);
  ASSERT_EQ(out->Size(), 2 + 12 + head + 11);
  // The two bytes already in the stream stay in front, so the header is at offset 2 and the head
  // starts at 14.
  TBinaryFrameHeader h = DecodeBinaryFrameHeader(out->Memory() + 2);
  EXPECT_EQ(h.Cmd, 1031);
  EXPECT_EQ(h.HeadLength, head);
  EXPECT_EQ(h.ContentLength, 11);
  EXPECT_EQ(out->View().substr(2 + 12, head), p->Head()->View());
  EXPECT_EQ(out->View().substr(2 + 12 + head), "MSG 0\r\n{}\r\n");
}

TEST(BinaryPacket, FromStreamGivesAnEqualPacket) {
  PacketRef p(new TIMBinaryPacket());
  p->SetCmd(66561);
  TCMDBodyRegisterReply2Stream(*p->Head(), {"10001", "{G}", "1.2.3.4", "1", 3.5, 0, true});
  p->Content()->Write("payload");
  TSharedMemoryPtr frame = TSharedMemoryPtr::Adopt(p->ToFrame());

  PacketRef q(ReadBinaryPacketFromStream(*frame));
  ASSERT_NE(q.p, nullptr);
  EXPECT_EQ(q->RefCount(), 1);
  // A packet read from memory came over no connection, so it has no IO.
  EXPECT_EQ(q->IO(), nullptr);
  EXPECT_EQ(q->Cmd(), 66561);
  EXPECT_EQ(q->HeadLength(), p->HeadLength());
  EXPECT_EQ(q->ContentLength(), 7);
  EXPECT_EQ(q->Head()->View(), p->Head()->View());
  EXPECT_EQ(q->Content()->View(), "payload");
  // The head is left at its start, so the decoder in the next check can read it without seeking.
  EXPECT_EQ(q->Head()->Position(), 0);
  EXPECT_EQ(Stream2TCMDBodyRegisterReply(*q->Head()).IP, "1.2.3.4");

  // It reads from position 0 whatever the stream's position.
  frame->SetPosition(5);
  // Passing the pointer exercises the second overload; the other calls here pass a reference.
  PacketRef again(ReadBinaryPacketFromStream(frame.get()));
  EXPECT_NE(again.p, nullptr);

  frame->SetPosition(frame->Size());
  frame->Write("!", 1);
  // One extra byte is enough to refuse: the stream must hold exactly the header and the two
  // declared lengths.
  EXPECT_EQ(ReadBinaryPacketFromStream(*frame), nullptr);
}

TEST(BinaryPacket, FromStreamRefusesFramesThatDoNotMatch) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Eleven bytes are one short of a header. The next two cases declare 12 + 3 + 2 = 17 bytes but
  // hold 16 and 18.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"11 bytes", std::string(11, '\0')},
      {"one byte short", Frame(1, 3, 2, "abcd")},
      {"one byte long", Frame(1, 3, 2, "abcdef")},
      // -4 + 8 matches 16 bytes, but a length is negative
      {"negative head", Frame(1, -4, 8, "abcd")},
      {"negative content", Frame(1, 8, -4, "abcd")},
      // lengths whose sum does not fit 32 bits must not wrap around to the size
      {"huge lengths", Frame(1, INT32_MAX, INT32_MAX, "abcd")},
      {"huge head", Frame(1, INT32_MAX, 0, "abcd")},
      {"huge content", Frame(1, 4, INT32_MAX, "abcd")},
  };
  for (const Case& c : cases) {
    TSharedMemoryPtr s = StreamOf(c.bytes);
    EXPECT_EQ(ReadBinaryPacketFromStream(*s), nullptr) << c.name;
  }
  // The cast selects the pointer overload, which answers a null stream with nullptr.
  EXPECT_EQ(ReadBinaryPacketFromStream(static_cast<TSharedMemory*>(nullptr)), nullptr);
}

TEST(BinaryPacket, FromStreamOfAnEmptyPacket) {
  TSharedMemoryPtr s = StreamOf(Frame(2, 0, 0));
  PacketRef p(ReadBinaryPacketFromStream(*s));
  ASSERT_NE(p.p, nullptr);
  EXPECT_EQ(p->Cmd(), 2);
  // Head and content exist as objects of size zero, so a reader of an empty packet needs no null
  // check.
  EXPECT_EQ(p->Head()->Size(), 0);
  EXPECT_EQ(p->Content()->Size(), 0);
}

TEST(BinaryDispatcher, LatestRegistrationWinsAndUnknownIsIgnored) {
  TBinaryPacketDisptachor d;
  std::vector<std::string> calls;
  d.RegisterProcess(1031, [&](TIMBinaryPacketIO*, TIMBinaryPacket*) { calls.push_back("first"); });
  // Registering a command again replaces its handler, so "first" must never appear among the
  // calls.
  d.RegisterProcess(1031, [&](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
    calls.push_back("second " + std::to_string(p->Cmd()) + (s ? " sender" : " none"));
  });
  d.RegisterProcess(1, [&](TIMBinaryPacketIO*, TIMBinaryPacket*) { calls.push_back("keep-alive"); });

  PacketRef p(new TIMBinaryPacket());
  p->SetCmd(1031);
  // The sender is handed on as it is, even when null, which is why the handler records "none".
  d.PacketDispatch(nullptr, p.p);
  p->SetCmd(4242);
  d.PacketDispatch(nullptr, p.p);
  p->SetCmd(1);
  d.PacketDispatch(nullptr, p.p);
  // A null packet has no command to look up and must be ignored, leaving the list of calls as it
  // was.
  d.PacketDispatch(nullptr, nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"second 1031 none", "keep-alive"}));
  EXPECT_TRUE(d.HasHandler(1031));
  EXPECT_FALSE(d.HasHandler(4242));
}

}  // namespace
