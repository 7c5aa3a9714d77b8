// The binary-packet connection over a socket pair, with the engine's worker delivering packets.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/packet/IMServerBinaryPacketIO.h"

namespace {

// Generous: only a broken connection ever waits this long.
constexpr auto kWait = std::chrono::seconds(10);

// Both lengths go into the header exactly as given and are not compared with rest, so a test can
// declare a negative or huge length and send only a few bytes after it.
std::string Frame(int32_t cmd, int32_t head, int32_t content, std::string_view rest = {}) {
  std::string out(kBinaryFrameHeaderSize, '\0');
  EncodeBinaryFrameHeader({cmd, head, content}, out.data());
  out.append(rest);
  return out;
}

// Copies taken inside the handler, so a test can look at them after the callback has returned
// without holding the packet itself.
struct Delivered {
  int32_t cmd;
  std::string head, content;
  bool fromThisIO;
};

// The test thread plays the peer on a raw socket while the engine's worker runs the callbacks. The
// callbacks write FPackets and FClosed under FLock and signal FChanged; the Wait methods sleep on
// that signal, so no test has to guess how long a delivery takes.
class BinaryIO : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FPeer = fds[1];
    FIO = new TIMBinaryPacketIO(&FEngine, fds[0], false, "BinaryTest");
    FIO->SetOnIMBinaryPacket([this](TIMBinaryPacketIO* sender, TIMBinaryPacket* p) { OnPacket(sender, p); });
    // A close also wakes WaitPackets, so a connection that dies early fails its test at once and
    // not after kWait.
    FIO->SetOnClose([this](TSvrNetIoHandler*) {
      std::lock_guard<std::mutex> lock(FLock);
      FClosed = true;
      FChanged.notify_all();
    });
    ASSERT_TRUE(FIO->Open());
    // The connection's own reference goes with its close; the test keeps one of its own.
    FIO->AddRef();
  }

  // The order matters: the close callback uses FLock and FChanged of this object, so its arrival
  // is awaited before the test gives up its reference and the engine is closed. After a test that
  // already saw the close, the wait returns immediately.
  void TearDown() override {
    FIO->Close();
    WaitClosed();
    FIO->Release();
    FEngine.Close();
    if (FPeer >= 0) ::close(FPeer);
  }

  // The throw comes before the lock and the push, so a failing handler leaves no record.
  // ReadPacket is called with FLock held, and FLock is not recursive, so this relies on ReadPacket
  // returning before the same thread enters OnPacket for the next packet.
  virtual void OnPacket(TIMBinaryPacketIO* sender, TIMBinaryPacket* p) {
    if (FThrowInHandler) throw std::runtime_error("handler failed");
    std::lock_guard<std::mutex> lock(FLock);
    FPackets.push_back({p->Cmd(), p->Head()->AsString(), p->Content()->AsString(), sender == FIO && p->IO() == FIO});
    if (FReadOnInHandler) sender->ReadPacket();
    FChanged.notify_all();
  }

  // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
  // a closed connection into an error return where SIGPIPE would end the whole test program.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(FPeer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  bool WaitPackets(size_t count) {
    std::unique_lock<std::mutex> lock(FLock);
    // The wait ends on enough packets or on a close. The count is tested again, still under the
    // lock, because a close with too few packets must give false.
    return FChanged.wait_for(lock, kWait, [&] { return FPackets.size() >= count || FClosed; }) &&
           FPackets.size() >= count;
  }

  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, kWait, [&] { return FClosed; });
  }

  // What the peer reads until it has `count` bytes.
  std::string ReceiveAtPeer(size_t count) {
    std::string out;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + kWait;
    // MSG_DONTWAIT with a short sleep keeps the deadline in force when nothing arrives. The result
    // can be shorter than count after a timeout, or longer if the last read brought more, so the
    // caller checks its size.
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::recv(FPeer, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0)
        out.append(buf, static_cast<size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
  }

  std::vector<Delivered> Packets() {
    std::lock_guard<std::mutex> lock(FLock);
    return {FPackets.begin(), FPackets.end()};
  }

  // Declared first, so it is destroyed after FLock and FChanged; TearDown therefore closes it
  // explicitly while they still exist.
  TSvrCompletionPortEngine FEngine{1};
  TIMBinaryPacketIO* FIO = nullptr;
  int FPeer = -1;
  // Both switches are set without the lock, so a test has to set them before its first ReadPacket,
  // while no packet can be on its way to the handler.
  bool FReadOnInHandler = false;
  bool FThrowInHandler = false;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<Delivered> FPackets;
  bool FClosed = false;
};

TEST_F(BinaryIO, EmptyPacketFromAnUntrustedPeer) {
  FIO->ReadPacket();
  Send(Frame(2, 0, 0));
  ASSERT_TRUE(WaitPackets(1));
  Delivered d = Packets()[0];
  EXPECT_EQ(d.cmd, 2);
  EXPECT_EQ(d.head, "");
  EXPECT_EQ(d.content, "");
  EXPECT_TRUE(d.fromThisIO);
  // The state is already back at rsNone once the packet has been delivered, which is what permits
  // another ReadPacket from inside the handler.
  EXPECT_EQ(FIO->PacketReadState(), TIMBinaryPacketReadState::rsNone);
}

TEST_F(BinaryIO, UntrustedHeadOfTheLimitIsRead) {
  FIO->ReadPacket();
  std::string head(kUntrustedMaxHeadLength, 'h');
  Send(Frame(130, kUntrustedMaxHeadLength, 0, head));
  ASSERT_TRUE(WaitPackets(1));
  EXPECT_EQ(Packets()[0].head, head);
}

TEST_F(BinaryIO, TrustedHeadAndLargeContent) {
  FIO->SetTrusty();
  FIO->ReadPacket();
  std::string head = "HEAD";
  // Larger than what is reserved at once: read as it arrives.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // Since 31 is odd, any 256 consecutive bytes are all different, so a piece that is lost or
  // shifted shows up unless the shift is a multiple of 256.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  std::thread sender([&] { Send(Frame(1031, 4, static_cast<int32_t>(content.size()), head + content)); });
  ASSERT_TRUE(WaitPackets(1));
  sender.join();
  Delivered d = Packets()[0];
  EXPECT_EQ(d.cmd, 1031);
  EXPECT_EQ(d.head, head);
  // EXPECT_TRUE on the comparison keeps a mismatch from printing three megabytes.
  EXPECT_TRUE(d.content == content);
}

TEST_F(BinaryIO, FrameArrivingByteByByte) {
  FIO->SetTrusty();
  FIO->ReadPacket();
  std::string frame = Frame(1031, 3, 2, "abcde");
  // The 17 bytes are 12 of header, 3 of head and 2 of content, so reading may have to stop and
  // resume at any point within each part.
  for (char c : frame) Send(std::string_view(&c, 1));
  ASSERT_TRUE(WaitPackets(1));
  EXPECT_EQ(Packets()[0].head, "abc");
  EXPECT_EQ(Packets()[0].content, "de");
}

TEST_F(BinaryIO, TwoPacketsInOneSegmentWaitForTheNextReadPacket) {
  FIO->SetTrusty();
  FIO->ReadPacket();
  Send(Frame(1, 1, 0, "a") + Frame(1031, 1, 1, "bc"));
  ASSERT_TRUE(WaitPackets(1));
  // The second stays unread until the owner asks for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A slow worker can only make this check pass, never fail; it catches a second packet delivered
  // unasked within the 50 milliseconds.
  EXPECT_EQ(Packets().size(), 1u);
  FIO->ReadPacket();
  ASSERT_TRUE(WaitPackets(2));
  EXPECT_EQ(Packets()[1].cmd, 1031);
  EXPECT_EQ(Packets()[1].head, "b");
  EXPECT_EQ(Packets()[1].content, "c");
}

TEST_F(BinaryIO, OwnerReadingAgainInItsHandlerGetsEveryPacket) {
  FReadOnInHandler = true;
  FIO->ReadPacket();
  std::string stream;
  // The peer has no trust here, which is enough because each frame carries a one-byte head and no
  // content.
  for (int i = 0; i < 200; ++i) stream += Frame(i, 1, 0, std::string(1, static_cast<char>('a' + i % 26)));
  Send(stream);
  ASSERT_TRUE(WaitPackets(200));
  std::vector<Delivered> got = Packets();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i].cmd, i);
}

TEST_F(BinaryIO, ReadPacketWhileReadingThrows) {
  FIO->ReadPacket();
  // The peer sends nothing in this test, so the state stays at rsCommand and the second call is
  // certain to find a read in progress.
  EXPECT_EQ(FIO->PacketReadState(), TIMBinaryPacketReadState::rsCommand);
  try {
    FIO->ReadPacket();
    ADD_FAILURE() << "second ReadPacket accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "TIMBinaryPacketIO.ReadPacket FPacketReadState<>rsNone");
  }
}

TEST_F(BinaryIO, TrustIsNeverCleared) {
  EXPECT_FALSE(FIO->Trusty());
  FIO->SetTrusty();
  EXPECT_TRUE(FIO->Trusty());
}

TEST_F(BinaryIO, HandlerThatThrowsClosesTheConnection) {
  FThrowInHandler = true;
  FIO->ReadPacket();
  Send(Frame(1, 0, 0));
  EXPECT_TRUE(WaitClosed());
}

// Bad headers close the connection without delivering anything.
struct BadHeaderCase {
  const char* name;
  bool trusty;
  std::string bytes;
};
// GoogleTest finds this overload by the argument's type and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const BadHeaderCase& c, std::ostream* os) { *os << c.name; }

class BinaryIOBadHeader : public BinaryIO, public ::testing::WithParamInterface<BadHeaderCase> {};

TEST_P(BinaryIOBadHeader, ClosesWithoutAPacket) {
  if (GetParam().trusty) FIO->SetTrusty();
  FIO->ReadPacket();
  Send(GetParam().bytes);
  EXPECT_TRUE(WaitClosed());
  EXPECT_TRUE(Packets().empty());
  // The connection can still be asked after its close because the fixture holds a reference until
  // TearDown.
  EXPECT_TRUE(FIO->isClosing());
}

// The last case declares INT32_MAX - 11 bytes of head; with the 12 header bytes that is one more
// than INT32_MAX. The case names become part of the test names, so they may contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryIOBadHeader,
    ::testing::Values(BadHeaderCase{"untrusted_head_8097", false, Frame(130, 8097, 0, std::string(8097, 'x'))},
                      BadHeaderCase{"untrusted_content", false, Frame(130, 4, 1, "abcde")},
                      BadHeaderCase{"untrusted_content_without_head", false, Frame(130, 0, 1, "a")},
                      BadHeaderCase{"negative_head", true, Frame(1031, -1, 0)},
                      BadHeaderCase{"negative_content", true, Frame(1031, 4, INT32_MIN, "abcd")},
                      BadHeaderCase{"content_without_head", true, Frame(1031, 0, 5, "abcde")},
                      BadHeaderCase{"sum_past_32_bits", true, Frame(1031, INT32_MAX, INT32_MAX, "ab")},
                      BadHeaderCase{"head_past_32_bits", true, Frame(1031, INT32_MAX - 11, 0, "ab")}),
    [](const ::testing::TestParamInfo<BadHeaderCase>& info) { return std::string(info.param.name); });

TEST_F(BinaryIO, OwnerFrameLimitCloses) {
  FIO->SetTrusty();
  FIO->SetMaxFrameSize(1000);
  FIO->ReadPacket();
  // 12 + 100 + 889 is 1001, one byte over the limit. The peer is trusted, so the content alone is
  // no reason to refuse.
  Send(Frame(1031, 100, 889, std::string(989, 'x')));
  EXPECT_TRUE(WaitClosed());
  EXPECT_TRUE(Packets().empty());
}

TEST_F(BinaryIO, WritePacketFromManyThreadsKeepsFramesWhole) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto* p = new TIMBinaryPacket();
        // The command carries the thread and the sequence number: 2007 is packet 7 of thread 2.
        // This holds while kPerThread stays at or below 1000.
        p->SetCmd(t * 1000 + i);
        p->Head()->Write(std::string(10 + i, static_cast<char>('a' + t)));
        p->Content()->Write(std::string(1000 * t + i, static_cast<char>('A' + t)));
        FIO->WritePacket(p);
        // The caller's reference goes right after WritePacket, so whatever is still to be sent
        // must not depend on it.
        p->Free();
      }
    });
  }
  size_t expected = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) expected += 12 + (10 + i) + (1000 * t + i);
  // Reading starts before the writers are joined, so the socket is drained while they work. The
  // total is 314200 bytes: 2400 of headers, 6900 of heads and 304900 of contents.
  std::string wire = ReceiveAtPeer(expected);
  for (auto& w : writers) w.join();
  ASSERT_EQ(wire.size(), expected);

  std::vector<int> nextOfThread(kThreads, 0);
  size_t at = 0;
  while (at < wire.size()) {
    TBinaryFrameHeader h = DecodeBinaryFrameHeader(wire.data() + at);
    int t = h.Cmd / 1000, i = h.Cmd % 1000;
    // Stops the test before a garbled command can index past the end of nextOfThread.
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, nextOfThread[t]++);  // each thread's packets in its order
    ASSERT_EQ(h.HeadLength, 10 + i);
    ASSERT_EQ(h.ContentLength, 1000 * t + i);
    TSharedMemoryPtr one = TSharedMemoryPtr::New();
    // ReadBinaryPacketFromStream wants a stream that holds exactly one frame, so each frame is cut
    // out of the wire bytes first.
    one->Assign(std::string_view(wire).substr(at, 12 + h.HeadLength + h.ContentLength));
    TIMBinaryPacket* p = ReadBinaryPacketFromStream(*one);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Head()->View(), std::string(10 + i, static_cast<char>('a' + t)));
    EXPECT_EQ(p->Content()->View(), std::string(1000 * t + i, static_cast<char>('A' + t)));
    p->Free();
    at += 12 + h.HeadLength + h.ContentLength;
  }
}

}  // namespace
