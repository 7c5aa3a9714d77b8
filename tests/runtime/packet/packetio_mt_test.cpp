// The text-packet connection over a socket pair: read steps, limits at their edges, checks,
// delivery and writing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/packet/IMPacket.h"
#include "runtime/packet/IMServerPacketDispatcher.h"
#include "runtime/packet/IMServerPacketDisptachor.h"
#include "runtime/packet/IMServerPacketIO.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "tests/support/TestEnv.h"

namespace {

// Upper bound for each timed wait. The waits end as soon as their event arrives, so the full 20
// seconds pass only when an expected event never comes.
constexpr auto kWaitLimit = std::chrono::seconds(20);

// A copy of what the handler saw, taken while the packet was still in its hands. Tests check this
// copy because the packet itself may since have been released or refilled by a later read.
struct TReceived {
  std::string cmd, heads, body, encoding, ioTag;
  TIMServerPacketIO* io = nullptr;
  int64_t sinkWritten = -1;  // -1: no sink
  bool sinkComplete = false;
  const TIMPacket* packet = nullptr;  // identity only
};

// compressBound gives the worst-case size for the buffer; compress then stores the real size in n,
// and the final resize cuts the unused tail off.
std::string Deflate(const std::string& plain) {
  uLongf n = compressBound(static_cast<uLong>(plain.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(plain.data()),
           static_cast<uLong>(plain.size()));
  out.resize(n);
  return out;
}

// The length on the command line counts the packed bytes, since those are what follows on the
// wire, not the size after inflation.
std::string ZipFrame(const std::string& cmd, const std::string& packed) {
  return cmd + " " + std::to_string(packed.size()) + "\r\n{\"Content-Encoding\":\"ZIP\"}\r\n" + packed;
}

// One connection on one end of a socket pair; the test speaks on the other end.
class TConn {
 public:
  // kManual opens the connection without starting a read, for tests that start one themselves or
  // only write.
  enum TStart { kChecked, kUnchecked, kManual };

  // Both handlers are installed here, before Open, so no packet or close can slip by unrecorded.
  // They capture this, which ties the object's lifetime to the close report awaited in the
  // destructor.
  explicit TConn(TSvrCompletionPortEngine* engine) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    FPeer = sv[1];
    FIO = new TIMServerPacketIO(engine, sv[0], "PacketIOTest");
    FIO->AddRef();  // ours, released in the destructor
    FIO->SetOnClose([this](TSvrNetIoHandler*) {
      std::lock_guard<std::mutex> l(FLock);
      FClosed = true;
      FCond.notify_all();
    });
    FIO->SetOnIMPacket([this](TIMServerPacketIO* sender, TIMPacket* p) {
      TReceived r;
      r.cmd = p->GetCmd();
      r.heads = p->HeadsAsString();
      r.body = p->HasContent() ? p->GetContent()->AsString() : "";
      r.encoding = AsText(p->GetHeads(), "Content-Encoding");
      r.ioTag = p->GetIOTag();
      r.io = static_cast<TIMServerPacketIO*>(p->GetIOHandler());
      // The sink's figures have to be read here: the packet may let go of its sink once the
      // handler returns.
      if (p->ContentSink()) {
        r.sinkWritten = p->ContentSink()->Written();
        r.sinkComplete = p->ContentSink()->Complete();
      }
      r.packet = p;
      {
        std::lock_guard<std::mutex> l(FLock);
        // The added reference keeps the packet from carrying a later one, so its contents stay as
        // they were read.
        if (FKeep) FKept.emplace_back(p->AddRef());
        FPackets.push_back(std::move(r));
        FCond.notify_all();
      }
      // The restart comes after the packet is recorded, which keeps FPackets in arrival order, and
      // after FLock is released, so a delivery or close set off by this read can take the lock.
      if (FAutoRestart) sender->ReadPacketCmdAndHeads();
    });
  }
  // The order matters. Kept packets go first because they hold their connection. The sender thread
  // is joined before FPeer is closed, as it still writes to that descriptor. The close report is
  // awaited before the lock and condition its handler uses are destroyed.
  ~TConn() {
    DropKept();
    if (FSender.joinable()) FSender.join();
    FIO->Close();
    WaitClosed();
    FIO->Release();
    ::close(FPeer);
  }

  TIMServerPacketIO* io() { return FIO; }
  void Open(TStart start = kChecked) {
    ASSERT_TRUE(FIO->Open());
    if (start == kChecked) FIO->ReadPacketCmdAndHeads();
    if (start == kUnchecked) FIO->ReadPacketWithOutCheck();
  }
  // This flag is read by the packet handler without the lock, so set it before Open.
  void SetAutoRestart(bool v) { FAutoRestart = v; }
  void SetKeepPackets(bool v) { FKeep = v; }
  // Returns a reference of its own, so the packet outlives a later DropKept. An index that was
  // never kept makes at() throw.
  TIMPacketRef KeptPacket(size_t i) {
    std::lock_guard<std::mutex> l(FLock);
    return FKept.at(i);
  }
  // The references are swapped out under the lock but released after it, when the local vector
  // goes out of scope, so no packet's cleanup runs while FLock is held.
  void DropKept() {
    std::vector<TIMPacketRef> kept;
    {
      std::lock_guard<std::mutex> l(FLock);
      kept.swap(FKept);
    }
  }

  // Sends from a thread of its own, so a large write cannot block the test.
  void Send(std::string bytes) {
    // Waiting for the previous sender keeps the bytes of successive calls in order. It is also
    // required by std::thread: assigning to one that is still joinable ends the program.
    if (FSender.joinable()) FSender.join();
    FSender = std::thread([this, bytes = std::move(bytes)] {
      size_t done = 0;
      while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; without it SIGPIPE would kill the test process,
        // and several tests expect the connection to close on them.
        ssize_t n = ::send(FPeer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;  // the connection went away
        done += static_cast<size_t>(n);
      }
    });
  }

  // Once everything sent so far is out, the test's end says goodbye.
  void CloseAfterSending() {
    // Shutting down before the sender is done would make its remaining writes fail. Only the write
    // side is shut, so the connection first reads everything sent and then meets the end of input.
    if (FSender.joinable()) FSender.join();
    ::shutdown(FPeer, SHUT_WR);
  }

  // A close also ends the wait, so a test whose connection was refused fails at once instead of
  // after the time limit. The count is therefore checked again: packets delivered before a close
  // still count, a close alone does not.
  bool WaitPackets(size_t n) {
    std::unique_lock<std::mutex> l(FLock);
    return FCond.wait_for(l, kWaitLimit, [&] { return FPackets.size() >= n || FClosed; }) &&
           FPackets.size() >= n;
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> l(FLock);
    return FCond.wait_for(l, kWaitLimit, [&] { return FClosed; });
  }
  // Returns a copy, so the caller can look through it while further packets are being delivered.
  std::vector<TReceived> Packets() {
    std::lock_guard<std::mutex> l(FLock);
    return FPackets;
  }
  bool Closed() {
    std::lock_guard<std::mutex> l(FLock);
    return FClosed;
  }
  // Reads exactly n bytes the connection wrote.
  std::string ReadPeer(size_t n) {
    std::string out(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::recv(FPeer, out.data() + done, n - done, 0);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    // On an early end or an error the string is cut to what really came, so a comparison fails on
    // a short result and never sees the zero padding.
    out.resize(done);
    return out;
  }

 private:
  TIMServerPacketIO* FIO;
  int FPeer = -1;
  std::thread FSender;
  // Guards FPackets, FKept and FClosed; FCond is notified while it is held.
  std::mutex FLock;
  std::condition_variable FCond;
  std::vector<TReceived> FPackets;
  std::vector<TIMPacketRef> FKept;
  bool FClosed = false;
  bool FAutoRestart = false;
  bool FKeep = false;
};

// TearDown runs after the test body, when each TConn local to it is already destroyed, so
// connections always go before the engine they run on.
class PacketIO : public ::testing::Test {
 protected:
  void TearDown() override { engine.Close(); }
  TSvrCompletionPortEngine engine{1};
};

// The fixed text is 8 characters and CR LF adds 2, so a length of 524288 gets 524278 filler
// characters. The argument must be at least 10, or the unsigned subtraction wraps around.
std::string HeadsLineOfLength(size_t withCrLf) {
  const size_t filler = withCrLf - 2 - std::string("{\"a\":\"\"}").size();
  return "{\"a\":\"" + std::string(filler, 'h') + "\"}\r\n";
}

}  // namespace

// The limit includes the line end: 510 characters plus CR LF make 512 and pass, while one
// character more makes 513 and closes the connection.
TEST_F(PacketIO, CommandLineLimitEdge) {
  {
    TConn c(&engine);
    c.Open();
    std::string line = std::string(508, 'C') + " 0";  // 510 characters, 512 with CR LF
    ASSERT_EQ(510u, line.size());
    c.Send(line + "\r\n{}\r\n");
    ASSERT_TRUE(c.WaitPackets(1));
    EXPECT_EQ(std::string(508, 'C'), c.Packets()[0].cmd);
  }
  {
    TConn c(&engine);
    c.Open();
    c.Send(std::string(509, 'C') + " 0\r\n{}\r\n");  // 511 characters
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(c.Packets().empty());
  }
}

// Here too CR LF counts towards the limit, so 524288 is the longest line accepted. The packet's
// heads come without the line end, which is why the expected size is len - 2.
TEST_F(PacketIO, HeadsLineLimitEdge) {
  for (size_t len : {size_t(524288), size_t(524289)}) {
    SCOPED_TRACE(len);
    TConn c(&engine);
    c.Open();
    c.Send("MSG 0\r\n" + HeadsLineOfLength(len));
    if (len == 524288) {
      ASSERT_TRUE(c.WaitPackets(1));
      EXPECT_EQ(len - 2, c.Packets()[0].heads.size());
    } else {
      EXPECT_TRUE(c.WaitClosed());
      EXPECT_TRUE(c.Packets().empty());
    }
  }
}

TEST_F(PacketIO, BodyLimitEdgeWithoutHeadsCheck) {
  {
    TConn c(&engine);
    c.Open();
    std::string body(524288, 'b');
    // A distinct first byte makes a body that was shifted or lost its start compare unequal; a run
    // of identical bytes would hide that.
    body[0] = 'B';
    c.Send("FILE 524288\r\n{}\r\n" + body);
    ASSERT_TRUE(c.WaitPackets(1));
    EXPECT_EQ(body, c.Packets()[0].body);
  }
  {
    TConn c(&engine);
    c.Open();
    c.Send("FILE 524289\r\n{}\r\n");  // closed before any body byte is sent
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(c.Packets().empty());
  }
}

TEST_F(PacketIO, MalformedInputCloses) {
  // The first six have a missing, non-numeric, negative or fractional length; the one with
  // -2147483648 sends no heads line, so it must be refused on the command line alone. The next
  // four have heads that are blank, not an object or cut short. The last is framed correctly and
  // fails only when its body is inflated.
  const std::vector<std::string> bad = {
      "MSG x\r\n{}\r\n",    "MSG\r\n{}\r\n",       "MSG -1\r\n{}\r\n",
      "MSG -7\r\n{}\r\n",   "MSG -2147483648\r\n", "MSG 3.0\r\n{}\r\nabc",
      "MSG 0\r\n\r\n",      "MSG 0\r\n[1]\r\n",    "MSG 0\r\n{\"a\":\r\n",
      "MSG 0\r\nnull\r\n",
      ZipFrame("MSG", "not a zlib stream"),
  };
  for (const std::string& input : bad) {
    SCOPED_TRACE(input);
    TConn c(&engine);
    c.Open();
    c.Send(input);
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(c.Packets().empty());
  }
}

TEST_F(PacketIO, ZipBodyArrivesInflatedWithEncodingEmptied) {
  TConn c(&engine);
  c.Open();
  std::string plain;
  for (int i = 0; i < 2000; ++i) plain += "text " + std::to_string(i) + "\n";
  c.Send(ZipFrame("GRPMSG", Deflate(plain)));
  ASSERT_TRUE(c.WaitPackets(1));
  TReceived r = c.Packets()[0];
  EXPECT_EQ(plain, r.body);
  EXPECT_EQ("", r.encoding);
  // The key stays in the heads with an empty value, so a reader of the packet does not take the
  // inflated body for a packed one.
  EXPECT_NE(std::string::npos, r.heads.find("\"Content-Encoding\":\"\""));
}

TEST_F(PacketIO, ZipBodyPastTheConnectionCapCloses) {
  TConn c(&engine);
  c.io()->SetDefaultMaxContentLength(1000);  // inflation cap 64000 bytes
  EXPECT_EQ(64000u, c.io()->MaxInflatedSize());
  c.Open();
  // A run of 64001 zero bytes packs to far less than 1000 bytes, so the length on the command line
  // is within the limit. Only the inflated size, one byte past the cap, can cause the close.
  c.Send(ZipFrame("MSG", Deflate(std::string(64001, '\0'))));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(c.Packets().empty());
}

TEST_F(PacketIO, EmptyBodyIsDeliveredAtOnce) {
  TConn c(&engine);
  c.Open();
  c.Send("HEART 0\r\n{}\r\n");
  ASSERT_TRUE(c.WaitPackets(1));
  TReceived r = c.Packets()[0];
  EXPECT_EQ("HEART", r.cmd);
  EXPECT_EQ("", r.body);
  EXPECT_EQ(c.io()->Guid(), r.ioTag);
  EXPECT_EQ(c.io(), r.io);
  // Auto restart is off, so nothing starts another read: the state stays at rsNone, and the
  // delivered packet no longer counts as the one being read.
  EXPECT_EQ(rsNone, c.io()->PacketReadState());
  EXPECT_EQ(nullptr, c.io()->ReadingPacket());
}

TEST_F(PacketIO, NextPacketWaitsForTheOwner) {
  TConn c(&engine);
  c.Open();
  // Both frames go out in one write with nothing between them; only the length 1 tells that the
  // body ends before the B. The second frame has to wait until the owner asks for it.
  c.Send("A 1\r\n{}\r\n1B 1\r\n{}\r\n2");
  ASSERT_TRUE(c.WaitPackets(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrong second read
  EXPECT_EQ(1u, c.Packets().size());
  c.io()->ReadPacketCmdAndHeads();
  ASSERT_TRUE(c.WaitPackets(2));
  EXPECT_EQ("B", c.Packets()[1].cmd);
  EXPECT_EQ("2", c.Packets()[1].body);
}

// A connection waiting for its next packet holds none until a command line arrives; a read its
// owner dropped stays dropped.
TEST_F(PacketIO, WaitingReadHoldsNoPacketUntilALineArrives) {
  TConn c(&engine);
  c.Open();
  // The state alone shows that a read is pending; a null ReadingPacket does not mean the
  // connection is idle.
  EXPECT_EQ(rsCommandLn, c.io()->PacketReadState());
  EXPECT_EQ(nullptr, c.io()->ReadingPacket());
  c.Send("A 0\r\n{}\r\n");
  ASSERT_TRUE(c.WaitPackets(1));
  EXPECT_EQ(c.io()->Guid(), c.Packets()[0].ioTag);
  c.io()->ReadPacketCmdAndHeads();
  EXPECT_EQ(nullptr, c.io()->ReadingPacket());
  // Cancels the pending read although there is no packet to free yet, so the bytes of B arrive
  // without being delivered.
  c.io()->FreeReadingPacket();
  c.Send("B 0\r\n{}\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrong delivery
  EXPECT_EQ(1u, c.Packets().size());
  EXPECT_EQ(nullptr, c.io()->ReadingPacket());
}

TEST_F(PacketIO, ManyPipelinedPacketsInOrder) {
  TConn c(&engine);
  c.SetAutoRestart(true);
  c.Open();
  std::string burst;
  constexpr int kCount = 20000;
  // Each packet carries its index in its heads, so a lost, repeated or reordered packet shows up
  // as a mismatch at a later index. As each read is restarted inside the handler, a reader that
  // nested one call per packet would go 20000 levels deep.
  for (int i = 0; i < kCount; ++i) burst += "P 0\r\n{\"n\":" + std::to_string(i) + "}\r\n";
  c.Send(burst);
  ASSERT_TRUE(c.WaitPackets(kCount));
  auto packets = c.Packets();
  for (int i = 0; i < kCount; i += 997) EXPECT_EQ("{\"n\":" + std::to_string(i) + "}", packets[i].heads);
}

TEST_F(PacketIO, UncheckedReadDeliversBody) {
  TConn c(&engine);
  bool commandChecked = false;
  c.io()->SetOnIMPacketCommandCheck([&](const std::string&, int32_t, int32_t&, bool&) { commandChecked = true; });
  c.Open(TConn::kUnchecked);
  c.Send("DATA 5\r\n{\"k\":\"v\"}\r\nhello");
  ASSERT_TRUE(c.WaitPackets(1));
  EXPECT_EQ("hello", c.Packets()[0].body);
  EXPECT_FALSE(commandChecked);
}

TEST_F(PacketIO, CommandCheckRefusesOrNarrowsTheHeads) {
  {
    TConn c(&engine);
    // The check gets the command and the announced length before the heads are dealt with. "NO 2"
    // has the right length but the wrong command, so pass becomes false and the connection closes.
    c.io()->SetOnIMPacketCommandCheck([](const std::string& cmd, int32_t len, int32_t&, bool& pass) {
      pass = cmd == "OK" && len == 2;
    });
    c.Open();
    c.Send("NO 2\r\n{}\r\nxx");
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(c.Packets().empty());
  }
  {
    TConn c(&engine);
    // Lowers the heads limit for this packet only through the reference parameter. The heads are
    // 13 characters, 15 with CR LF, and so exceed 12.
    c.io()->SetOnIMPacketCommandCheck([](const std::string&, int32_t, int32_t& maxHeads, bool&) { maxHeads = 12; });
    c.Open();
    c.Send("OK 0\r\n{\"ab\":\"cdef\"}\r\n");  // 15 bytes with CR LF
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(c.Packets().empty());
  }
}

TEST_F(PacketIO, HeadsCheckDecidesBeforeTheBody) {
  struct Case {
    const char* name;
    std::string frame;
    bool accept;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {"accepted", "PUT 3\r\n{\"ok\":1}\r\nabc", true, true},
      {"refused", "PUT 3\r\n{\"ok\":0}\r\n", false, false},
      // The owner's check passes, but the body is over the connection's limit all the same.
      {"accepted but too long", "PUT 524289\r\n{\"ok\":1}\r\n", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TConn c(&engine);
    TIMServerPacketIO* io = c.io();
    bool accept = k.accept;
    // With a heads check installed the connection stops after the heads and leaves the next step
    // to this callback: either start reading the body, or drop the packet and close. The two
    // expectations pin what the callback may rely on while it decides.
    io->SetOnIMPacketOnHeadsCheck([io, accept](TIMPacket* p) {
      EXPECT_EQ(rsHeadsValiding, io->PacketReadState());
      EXPECT_EQ(p, io->ReadingPacket());
      if (accept) {
        io->ReadPacketContent();
      } else {
        io->FreeReadingPacket();
        io->Close();
      }
    });
    c.Open();
    c.Send(k.frame);
    if (k.delivered) {
      ASSERT_TRUE(c.WaitPackets(1));
      EXPECT_EQ("abc", c.Packets()[0].body);
    } else {
      EXPECT_TRUE(c.WaitClosed());
      EXPECT_TRUE(c.Packets().empty());
    }
  }
}

// Misuse by the caller raises std::logic_error rather than closing the connection, and the exact
// texts are part of what is checked. The first call comes with no heads awaiting a decision; the
// second comes while a read is pending, even though no packet exists yet.
TEST_F(PacketIO, ProgrammingErrorsRaiseTheirTexts) {
  TConn c(&engine);
  c.Open(TConn::kManual);
  try {
    c.io()->ReadPacketContent();
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("TIMServerPacketIO.ReadPacketContent Packet State<>rsHeadsValiding", e.what());
  }
  c.io()->ReadPacketCmdAndHeads();
  try {
    c.io()->ReadPacketWithOutCheck();
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("TIMServerPacketIO.ReadPacket Packet is Reading", e.what());
  }
}

TEST_F(PacketIO, KeptPacketKeepsItsConnection) {
  TConn c(&engine);
  c.SetKeepPackets(true);
  c.Open();
  c.Send("MSG 0\r\n{}\r\n");
  ASSERT_TRUE(c.WaitPackets(1));
  TIMPacketRef p = c.KeptPacket(0);
  c.io()->Close();
  ASSERT_TRUE(c.WaitClosed());
  // The closed connection is still there for the packet's holder.
  EXPECT_EQ(c.io(), p->GetIOHandler());
  // The packet is held twice here, by FKept and by p, yet it accounts for a single reference on
  // the connection. That one is given back only when the last holder lets go, so the count falls
  // by exactly one.
  int32_t held = c.io()->RefCount();
  c.DropKept();
  p = TIMPacketRef();
  EXPECT_EQ(held - 1, c.io()->RefCount());
}

// A packet its handler did not keep carries a later one; a kept packet stays as it was read.
TEST_F(PacketIO, PacketsNobodyKeepsAreReusedAndKeptOnesStayIntact) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    TConn c(&engine);
    c.SetAutoRestart(true);
    c.SetKeepPackets(keep);
    c.Open();
    // The frames vary in size so that leftovers would show. When packets are reused, FOUR lands in
    // the packet that carried TWO and must not still show its "n", and THREE puts five bytes where
    // ONE had three.
    c.Send("ONE 3\r\n{\"n\":1}\r\nabcTWO 0\r\n{\"n\":2}\r\nTHREE 5\r\n{\"n\":3,\"x\":[]}\r\nfghij"
           "FOUR 1\r\n{}\r\nk");
    ASSERT_TRUE(c.WaitPackets(4));
    auto got = c.Packets();
    const std::vector<std::vector<std::string>> want = {
        {"ONE", "{\"n\":1}", "abc"}, {"TWO", "{\"n\":2}", ""}, {"THREE", "{\"n\":3,\"x\":[]}", "fghij"}, {"FOUR", "{}", "k"}};
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(want[i][0], got[i].cmd);
      EXPECT_EQ(want[i][1], got[i].heads);
      EXPECT_EQ(want[i][2], got[i].body);
      EXPECT_EQ(c.io()->Guid(), got[i].ioTag);
    }
    if (!keep) {
      // The next read starts inside the handler, so two packets take turns.
      EXPECT_EQ(got[0].packet, got[2].packet);
      EXPECT_EQ(got[1].packet, got[3].packet);
      continue;
    }
    // Checked after all four have been read, so a later read that wrote into a kept packet would
    // be noticed.
    for (size_t i = 0; i < want.size(); ++i) {
      TIMPacketRef p = c.KeptPacket(i);
      EXPECT_EQ(want[i][0], p->GetCmd());
      EXPECT_EQ(want[i][1], p->HeadsAsString());
      EXPECT_EQ(want[i][2], p->GetContent()->AsString());
      EXPECT_EQ(c.io(), p->GetIOHandler());
    }
  }
}

TEST_F(PacketIO, WritePacketSendsTheFrame) {
  TConn c(&engine);
  c.Open(TConn::kManual);
  TIMPacketRef p(new TIMPacket());
  p->SetCmd("MSG");
  p->GetHeads()["From"] = "10001";
  p->GetContent()->Write("abc", 3);
  // No length is set anywhere: the 3 on the command line comes from the content.
  c.io()->WritePacket(p.get());
  const std::string expected = "MSG 3\r\n{\"From\":\"10001\"}\r\nabc";
  EXPECT_EQ(expected, c.ReadPeer(expected.size()));
  // Once the frame has been sent, the connection holds no reference to the packet, and the
  // caller's is the only one left.
  EXPECT_EQ(1, p->RefCount());
}

// A sink that tells, when it is released, how far its body got.
class TWatchedSink : public TIMContentSink {
 public:
  TWatchedSink(int Fd, std::atomic<int64_t>* WrittenAtRelease, std::atomic<bool>* CompleteAtRelease)
      : TIMContentSink(Fd), FWritten(WrittenAtRelease), FComplete(CompleteAtRelease) {}
  // The base part is still alive while this destructor runs, so Complete and Written can be asked
  // one last time.
  ~TWatchedSink() override {
    FComplete->store(Complete());
    FWritten->store(Written());
  }

 private:
  // Not owned. Both targets must outlive the sink, so the test declares them outside the block
  // that holds the connection.
  std::atomic<int64_t>* FWritten;
  std::atomic<bool>* FComplete;
};

// The body of every "PUT" goes into a sink attached by the heads check; others are read as usual.
void SinkEveryBody(TConn& c, const std::function<int()>& OpenFd, std::atomic<int64_t>* Written = nullptr,
                   std::atomic<bool>* Complete = nullptr) {
  TIMServerPacketIO* io = c.io();
  io->SetOnIMPacketOnHeadsCheck([io, OpenFd, Written, Complete](TIMPacket* p) {
    // Once a heads check is installed the body is not read by itself, so other commands have to be
    // sent on their way here.
    if (p->GetCmd() != "PUT") return io->ReadPacketContent();
    int fd = OpenFd();
    // Written alone selects the watched sink, so Complete must be passed along with it.
    if (Written)
      io->ReadPacketContentTo(std::make_shared<TWatchedSink>(fd, Written, Complete));
    else
      io->ReadPacketContentTo(std::make_shared<TIMContentSink>(fd));
  });
}

// A sink body is written to its descriptor as it arrives, whatever the in-memory limit, and a
// "ZIP" body is left as it came; nothing of it is held in the packet.
TEST_F(PacketIO, SinkBodyGoesToItsDescriptor) {
  std::string big(3 * TIMServerPacketIO::kDefaultMaxContentLength + 7, '\0');
  // The product alone repeats every 256 bytes. Adding i / 4093 shifts the pattern as it goes on:
  // byte 0 is 0 but byte 4096 is 1, so a block written twice or in the wrong place is noticed.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4093);
  struct Case {
    const char* name;
    std::string heads;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"past the in-memory limit", "{}", big},
      {"zip written as it is", "{\"Content-Encoding\":\"ZIP\"}", "not a zlib stream"},
      {"empty", "{}", ""},
  };
  const std::string dir = testenv::MakeTempDir("packetio-sink");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = dir + "/" + k.name;
    TConn c(&engine);
    c.SetAutoRestart(true);
    SinkEveryBody(c, [file] { return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
    c.Open();
    // NEXT follows the body directly, so it is read correctly only if the sink took exactly the
    // announced number of bytes.
    c.Send("PUT " + std::to_string(k.body.size()) + "\r\n" + k.heads + "\r\n" + k.body + "NEXT 1\r\n{}\r\nx");
    ASSERT_TRUE(c.WaitPackets(2));
    TReceived r = c.Packets()[0];
    EXPECT_EQ("", r.body);
    EXPECT_EQ(static_cast<int64_t>(k.body.size()), r.sinkWritten);
    EXPECT_TRUE(r.sinkComplete);
    // The fallback text has seven characters, so in the empty case a file that was never created
    // is told apart from one that is rightly empty.
    const std::string stored = ReadFileBytes(file).value_or("missing");
    EXPECT_EQ(k.body.size(), stored.size());
    EXPECT_TRUE(stored == k.body) << "the stored bytes differ";
    // The next packet is read as usual.
    EXPECT_EQ("NEXT", c.Packets()[1].cmd);
  }
}

TEST_F(PacketIO, SinkWriteErrorClosesTheConnection) {
  TConn c(&engine);
  // On Linux each write to /dev/full fails with a "no space" error. The body is well within the
  // limits, so the failed write is what closes the connection.
  SinkEveryBody(c, [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); });
  c.Open();
  c.Send("PUT 100000\r\n{}\r\n" + std::string(100000, 'w'));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(c.Packets().empty());
}

// A body cut off midway is never delivered; its sink goes incomplete with the packet.
TEST_F(PacketIO, CutSinkBodyIsReleasedIncomplete) {
  // Both start at values the test does not expect, so it fails if the sink is never released.
  std::atomic<int64_t> written{-1};
  std::atomic<bool> complete{true};
  {
    TConn c(&engine);
    SinkEveryBody(c, [] { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }, &written, &complete);
    c.Open();
    c.Send("PUT 1000000\r\n{}\r\n" + std::string(600000, 'c'));
    c.CloseAfterSending();
    EXPECT_TRUE(c.WaitClosed());
    // Drops the half-read packet and with it the sink, whose destructor then stores the figures
    // checked after the block.
    c.io()->FreeReadingPacket();
    EXPECT_TRUE(c.Packets().empty());
  }
  EXPECT_EQ(600000, written.load());
  EXPECT_FALSE(complete.load());
}

TEST(PacketDisptachor, CallsTheHandlerOfTheCommand) {
  TIMServerPacketDisptachor d;
  std::vector<std::string> calls;
  d.RegisterProcess("LOGIN", [&](TIMServerPacketIO*, TIMPacket* p) { calls.push_back("LOGIN:" + p->GetCmd()); });
  d.RegisterProcess("MSG", [&](TIMServerPacketIO*, TIMPacket*) { calls.push_back("MSG"); });
  try {
    // A second handler for the same command is refused with an exception that names the command.
    d.RegisterProcess("MSG", [](TIMServerPacketIO*, TIMPacket*) {});
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("TIMServerPacketDisptachor RegisterProcess Error Cmd:MSG", e.what());
  }
  TIMPacketRef p(new TIMPacket());
  p->SetCmd("LOGIN");
  // The handlers here do not touch their connection, so a null one will do.
  EXPECT_TRUE(d.PacketDispatch(nullptr, p.get()));
  p->SetCmd("login");  // letter case counts
  EXPECT_FALSE(d.PacketDispatch(nullptr, p.get()));
  p->SetCmd("NOBODY");
  EXPECT_FALSE(d.PacketDispatch(nullptr, p.get()));
  EXPECT_EQ(std::vector<std::string>{"LOGIN:LOGIN"}, calls);
}

TEST(PacketDispatcher, JsonCommandOrTheDefaultAnswer) {
  TIMServerPacketDispatcher d;
  d.RegisterProcess("GetUser", [](const TJson& o) { return "user:" + AsText(o, "id"); });
  try {
    d.RegisterProcess("GetUser", [](const TJson&) { return std::string(); });
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ("TIMServerPacketDispatcher RegisterProcess Error Cmd:GetUser", e.what());
  }
  TJson known = {{"cmd", "GetUser"}, {"id", 7}};
  TJson unknown = {{"cmd", "Nobody"}};
  TJson noCmd = {{"id", 1}};
  TJson notObject = TJson::array();
  EXPECT_EQ("user:7", d.PacketDispatch(&known));
  // An unknown command, a missing "cmd", JSON that is not an object and a null pointer all get the
  // same default answer, with no exception.
  for (const TJson* o : std::vector<const TJson*>{&unknown, &noCmd, &notObject, nullptr})
    EXPECT_EQ("{\"result\":\"\"}", d.PacketDispatch(o));
}
