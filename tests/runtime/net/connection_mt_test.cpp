#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/net/SvrCompletionPortEngine.h"
#include "runtime/net/SvrNetAcceptor.h"
#include "runtime/net/SvrNetIoHandler.h"
#include "runtime/base/SysLog.h"
#include "runtime/base/SysQueue.h"
#include "tests/support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(30);

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kPatience) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A connected TCP pair on 127.0.0.1: the client end (blocking) and the server end.
struct TcpPair {
  int client = -1;
  int server = -1;
};

TcpPair MakeTcpPair(int clientRcvBuf = 0, int serverSndBuf = 0) {
  TcpPair p;
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::listen(l, 8), 0);
  EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
  p.client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (clientRcvBuf) ::setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, &clientRcvBuf, sizeof(clientRcvBuf));
  EXPECT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  p.server = ::accept(l, nullptr, nullptr);
  if (serverSndBuf) ::setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, &serverSndBuf, sizeof(serverSndBuf));
  ::close(l);
  return p;
}

// Reads until n bytes or EOF (or nothing for a long while).
std::string ReadUpTo(int fd, size_t n, const std::function<void(size_t)>& progress = nullptr) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) <= 0) break;
    ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
    if (progress) progress(out.size());
  }
  return out;
}

std::string ReadToEof(int fd) { return ReadUpTo(fd, SIZE_MAX); }

bool SendAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t r = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

TSharedMemory* MemOf(const std::string& bytes) {
  auto* m = new TSharedMemory();
  m->Write(bytes.data(), bytes.size());
  return m;
}

// Each test has its own engine, its own log folder and short watch rounds; every connection made
// through Adopt is closed and its test reference dropped at the end.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SysLog().SetBaseDir(testenv::MakeTempDir("connection-log") + "/");
    SysLog().SetConsoleEcho(false);
    NetIoWatchor().SetRoundInterval(kRound);
    engine = std::make_unique<TSvrCompletionPortEngine>(1);
  }
  void TearDown() override {
    std::vector<TSvrNetIoHandler*> all;
    {
      std::lock_guard<std::mutex> g(lock);
      all.swap(conns);
    }
    for (auto* io : all) io->Close();
    engine.reset();  // runs the close notifications still queued
    for (auto* io : all) io->Release();
    for (int fd : clientFds) ::close(fd);
  }

  // A connection on fd, configured by setup before it is opened; the test keeps one reference.
  TSvrNetIoHandler* Adopt(int fd, const std::function<void(TSvrNetIoHandler*)>& setup = nullptr) {
    auto* io = new TSvrNetIoHandler(engine.get(), fd, "Test");
    if (setup) setup(io);
    EXPECT_TRUE(io->Open());
    io->AddRef();
    std::lock_guard<std::mutex> g(lock);
    conns.push_back(io);
    return io;
  }
  int Client(int fd) {
    clientFds.push_back(fd);
    return fd;
  }
  static bool LogHas(const std::string& text) {
    SysLog().Flush();
    std::ifstream in(SysLog().TodayFileName());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find(text) != std::string::npos;
  }

  static constexpr uint32_t kRound = 50;
  std::unique_ptr<TSvrCompletionPortEngine> engine;
  std::mutex lock;
  std::vector<TSvrNetIoHandler*> conns;
  std::vector<int> clientFds;
};

}  // namespace

TEST_F(ConnectionTest, LateReaderGetsTheWholeMebibyteThenTheTag) {
  constexpr size_t kSize = 1 << 20;
  // Small socket buffers: most of the mebibyte has to wait in the send queue for the reader.
  TcpPair p = MakeTcpPair(16384, 16384);
  Client(p.client);
  std::atomic<int64_t> clientRead{0};
  std::atomic<int64_t> readAtTag{-1};
  std::atomic<int> tag{-1};
  std::atomic<int> tags{0};
  std::atomic<bool> tagOnWorker{false};
  TSvrNetIoHandler* io = Adopt(p.server, [&](TSvrNetIoHandler* c) {
    c->SetOnUserTag([&](TSvrNetIoHandler*, int32_t t) {
      readAtTag.store(clientRead.load());
      tagOnWorker.store(engine->IsWorkerThread());
      tags.fetch_add(1);
      tag.store(t);
    });
  });
  const std::string payload = Pattern(kSize);
  TSharedMemory* mem = MemOf(payload);
  io->WriteMem(mem);
  mem->Free();
  io->WriteUserTag(7);

  // The reader has not started: the socket is full and the rest waits in the queue.
  ASSERT_TRUE(WaitUntil([&] {
    int avail = 0;
    return ::ioctl(p.client, FIONREAD, &avail) == 0 && avail > 0;
  }));
  EXPECT_EQ(tag.load(), -1);
  EXPECT_GT(io->QueuedBytes(), 0);

  std::string got = ReadUpTo(p.client, kSize, [&](size_t n) { clientRead.store(static_cast<int64_t>(n)); });
  ASSERT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == payload);
  ASSERT_TRUE(WaitUntil([&] { return tag.load() == 7; }));
  EXPECT_EQ(tags.load(), 1);
  EXPECT_TRUE(tagOnWorker.load());
  // The tag fired only once the last byte was in the socket: at most the socket buffers' worth
  // can still have been unread by then.
  EXPECT_GE(readAtTag.load(), static_cast<int64_t>(kSize) - 512 * 1024);
}

TEST_F(ConnectionTest, UserTagOnAnEmptyQueueFiresAtOnceOnTheWorker) {
  TcpPair p = MakeTcpPair();
  Client(p.client);
  std::atomic<int> tag{-1};
  std::atomic<bool> onWorker{false};
  TSvrNetIoHandler* io = Adopt(p.server, [&](TSvrNetIoHandler* c) {
    c->SetOnUserTag([&](TSvrNetIoHandler*, int32_t t) {
      onWorker.store(engine->IsWorkerThread());
      tag.store(t);
    });
  });
  io->WriteUserTag(3);
  ASSERT_TRUE(WaitUntil([&] { return tag.load() == 3; }));
  EXPECT_TRUE(onWorker.load());
}

// Counts the send passes that handed bytes to the socket.
class TCountingConnection : public TSvrNetIoHandler {
 public:
  using TSvrNetIoHandler::TSvrNetIoHandler;
  void OnDataSend(uint32_t Count) override {
    passes.fetch_add(1);
    bytes.fetch_add(Count);
  }
  std::atomic<int> passes{0};
  std::atomic<uint64_t> bytes{0};
};

TEST_F(ConnectionTest, WritesTheWorkerMakesInOneRoundLeaveInOneSendPass) {
  TcpPair p = MakeTcpPair();
  Client(p.client);
  auto* io = new TCountingConnection(engine.get(), p.server, "Test");
  ASSERT_TRUE(io->Open());
  io->AddRef();
  {
    std::lock_guard<std::mutex> g(lock);
    conns.push_back(io);
  }
  constexpr int kWrites = 40;
  ASSERT_TRUE(engine->PostExecuteEvent([&] {
    for (int i = 0; i < kWrites; ++i) io->WriteStr("m" + std::to_string(i % 10));
  }));
  std::string expected;
  for (int i = 0; i < kWrites; ++i) expected += "m" + std::to_string(i % 10);
  EXPECT_EQ(ReadUpTo(p.client, expected.size()), expected);
  // The count is reported just after the send: the peer may have the bytes first.
  ASSERT_TRUE(WaitUntil([&] { return io->bytes.load() == expected.size(); }));
  EXPECT_EQ(io->passes.load(), 1);
  // Written from another thread: armed and sent by the worker as before.
  io->WriteStr("late");
  EXPECT_EQ(ReadUpTo(p.client, 4), "late");
  ASSERT_TRUE(WaitUntil([&] { return io->bytes.load() == expected.size() + 4; }));
  EXPECT_EQ(io->passes.load(), 2);
}

TEST_F(ConnectionTest, RequestAndAnswerRoundsMakeNoEpollChangeEach) {
  // The peer sends a line and waits for its answer, which the worker writes from the line's
  // callback: each round is one input edge and one send, and the registration is left as it is.
  TcpPair p = MakeTcpPair();
  Client(p.client);
  TSvrNetIoHandler* io = Adopt(p.server, [](TSvrNetIoHandler* c) {
    c->SetOnLine([](TSvrNetIoHandler* sender, const std::string& line) {
      sender->WriteLine("re:" + line);
      sender->ReadLine(64, false);
    });
  });
  io->ReadLine(64, false);
  ASSERT_TRUE(SendAll(p.client, "warm\r\n"));
  ASSERT_EQ(ReadUpTo(p.client, 9), "re:warm\r\n");
  const uint64_t changes = engine->ChangeCount();
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(SendAll(p.client, n + "\r\n"));
    ASSERT_EQ(ReadUpTo(p.client, n.size() + 5), "re:" + n + "\r\n");
  }
  // A few requests to report again are fine (a read that met a line just filling its room); one
  // per round is what this avoids.
  EXPECT_LT(engine->ChangeCount() - changes, 10u);
  // Written from another thread to the idle connection: still sent at once.
  io->WriteStr("late");
  EXPECT_EQ(ReadUpTo(p.client, 4), "late");
}

TEST_F(ConnectionTest, PeerWhoseLastBytesAndEndArriveTogetherIsSeenLeaving) {
  // The worker is held while the peer's last bytes and its end arrive, so that one event reports
  // both and one short read takes the bytes: the end must still be read.
  TcpPair p = MakeTcpPair();
  Client(p.client);
  std::atomic<int> closes{0};
  Adopt(p.server, [&](TSvrNetIoHandler* c) { c->SetOnClose([&](TSvrNetIoHandler*) { closes.fetch_add(1); }); });
  std::atomic<bool> held{false}, release{false};
  ASSERT_TRUE(engine->PostExecuteEvent([&] {
    held.store(true);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
  ASSERT_TRUE(SendAll(p.client, "last words"));
  ASSERT_EQ(::shutdown(p.client, SHUT_WR), 0);
  // Both are in the server's socket before the worker looks.
  ASSERT_TRUE(WaitUntil([&] {
    tcp_info info{};
    socklen_t len = sizeof(info);
    return ::getsockopt(p.client, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_FIN_WAIT2;
  }));
  release.store(true);
  ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
  EXPECT_TRUE(LogHas("closed by peer (recv returned 0)"));
}

// Counts the watch thread's idle releases.
class TIdleConnection : public TSvrNetIoHandler {
 public:
  using TSvrNetIoHandler::TSvrNetIoHandler;
  std::atomic<int> releases{0};

 protected:
  void ReleaseIdleMemory() override {
    releases.fetch_add(1);
    TSvrNetIoHandler::ReleaseIdleMemory();
  }
};

// Once per idle spell: again only after new traffic, and reading goes on as before.
TEST_F(ConnectionTest, IdleConnectionGivesBackItsCachesOncePerIdleSpell) {
  TcpPair p = MakeTcpPair();
  Client(p.client);
  auto* io = new TIdleConnection(engine.get(), p.server, "Test");
  std::mutex m;
  std::vector<std::string> lines;
  io->SetOnLine([&](TSvrNetIoHandler* s, const std::string& line) {
    {
      std::lock_guard<std::mutex> g(m);
      lines.push_back(line);
    }
    s->ReadLine(512, false);
  });
  ASSERT_TRUE(io->Open());
  io->AddRef();
  {
    std::lock_guard<std::mutex> g(lock);
    conns.push_back(io);
  }
  io->ReadLine(512, false);
  ASSERT_TRUE(SendAll(p.client, std::string(300, 'a') + "\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return io->releases.load() == 1; }));
  ASSERT_TRUE(SendAll(p.client, "b\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return io->releases.load() == 2; }));
  ASSERT_TRUE(SendAll(p.client, "c\r\n"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return lines.size() == 3;
  }));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(300, 'a'), "b", "c"}));
}

// What is written before Open (a greeting) is sent by Open itself, on the opening thread, before
// the socket is registered; the connection then reads and writes as any other.
TEST_F(ConnectionTest, WriteMadeBeforeOpenIsSentByOpenOnTheOpeningThread) {
  struct TSendThread : TSvrNetIoHandler {
    using TSvrNetIoHandler::TSvrNetIoHandler;
    void OnDataSend(uint32_t) override {
      std::lock_guard<std::mutex> g(lock);
      threads.push_back(std::this_thread::get_id());
    }
    std::mutex lock;
    std::vector<std::thread::id> threads;
  };
  TcpPair p = MakeTcpPair();
  Client(p.client);
  auto* io = new TSendThread(engine.get(), p.server, "Test");
  std::atomic<int> lines{0};
  io->SetOnLine([&](TSvrNetIoHandler*, const std::string& Line) {
    if (Line == "hi") lines.fetch_add(1);
  });
  io->WriteStr("early");
  ASSERT_TRUE(io->Open());
  {
    std::lock_guard<std::mutex> g(lock);
    io->AddRef();  // the test's reference: closed and released by TearDown
    conns.push_back(io);
  }
  {
    std::lock_guard<std::mutex> g(io->lock);
    EXPECT_EQ(io->threads, std::vector<std::thread::id>{std::this_thread::get_id()});
  }
  EXPECT_EQ(ReadUpTo(p.client, 5), "early");
  io->ReadLine(64, false);
  ASSERT_EQ(::send(p.client, "hi\r\n", 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(WaitUntil([&] { return lines.load() == 1; }));
  io->WriteStr("late");
  EXPECT_EQ(ReadUpTo(p.client, 4), "late");
}

TEST_F(ConnectionTest, CloseGracefulDeliversEverythingQueuedBeforeEof) {
  TcpPair p = MakeTcpPair(16384, 16384);
  Client(p.client);
  std::atomic<int> closes{0};
  TSvrNetIoHandler* io =
      Adopt(p.server, [&](TSvrNetIoHandler* c) { c->SetOnClose([&](TSvrNetIoHandler*) { closes.fetch_add(1); }); });
  const std::string big = Pattern(300 * 1024);
  io->WriteStr("first\r\n");
  TSharedMemory* mem = MemOf(big);
  io->WriteMem(mem);
  mem->Free();
  io->WriteLine("last");
  io->CloseGraceful();
  EXPECT_FALSE(io->IsClosed());  // the reader has not taken the bytes yet

  std::string got = ReadToEof(p.client);
  EXPECT_TRUE(got == "first\r\n" + big + "last\r\n") << got.size();
  ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
  EXPECT_TRUE(LogHas("DoSend Close"));

  // With nothing queued it closes at once.
  TcpPair q = MakeTcpPair();
  Client(q.client);
  TSvrNetIoHandler* idle =
      Adopt(q.server, [&](TSvrNetIoHandler* c) { c->SetOnClose([&](TSvrNetIoHandler*) { closes.fetch_add(1); }); });
  idle->CloseGraceful();
  EXPECT_TRUE(idle->IsClosed());
  EXPECT_EQ(ReadToEof(q.client), "");
  ASSERT_TRUE(WaitUntil([&] { return closes.load() == 2; }));
}

TEST_F(ConnectionTest, EveryKindOfItemArrivesInQueueOrder) {
  TcpPair p = MakeTcpPair();
  Client(p.client);
  TSvrNetIoHandler* io = Adopt(p.server);
  const std::string dir = testenv::MakeTempDir("connection-file");
  const std::string fileBytes = Pattern(100000);
  {
    std::ofstream f(dir + "/data.bin", std::ios::binary);
    f << fileBytes;
  }
  const std::string streamBytes = Pattern(10000);
  char* shared = GetSharedBuffer(64);
  for (int i = 0; i < 64; ++i) shared[i] = static_cast<char>('A' + i % 26);

  io->WriteStr("head|");
  io->WriteStream(std::make_unique<TNetBytesStream>(streamBytes));
  io->WriteSharedBuffer(shared, 20, 10);
  FreeSharedBuffer(shared);
  io->WriteFile(dir + "/data.bin", 5, 1000);
  TSharedMemory* a = MemOf("mem-a|");
  TSharedMemory* b = MemOf("mem-b");
  io->WriteMems({{a, 0}, {b, 3}});
  // Frames: small bodies copied behind their heads (sharing a block), a large one by reference.
  const std::string large = Pattern(TSvrNetIoHandler::kInlineBodyMax + 1);
  TSharedMemory* big = MemOf(large);
  io->WriteFrame("|f1|", a);
  io->WriteFrame("|f2|");
  io->WriteFrame("|f3|", big);
  io->WriteFrame("|f4|", b);
  a->Free();
  b->Free();
  big->Free();
  io->CloseGraceful();

  std::string expected = "head|" + streamBytes;
  for (int i = 10; i < 30; ++i) expected += static_cast<char>('A' + i % 26);
  expected += fileBytes.substr(5, 1000) + "mem-a|" + "mem";
  expected += "|f1|mem-a||f2||f3|" + large + "|f4|mem-b";
  EXPECT_TRUE(ReadToEof(p.client) == expected);
}

// The range of a descriptor the caller opened and sized goes out as it was, even when the name now
// holds another file, and the caller may close its descriptor at once.
TEST_F(ConnectionTest, FileDescriptorRangeIsSentFromTheFileThatWasOpened) {
  TcpPair p = MakeTcpPair(64 * 1024);
  Client(p.client);
  TSvrNetIoHandler* io = Adopt(p.server);
  const std::string dir = testenv::MakeTempDir("connection-fd");
  const std::string original = Pattern(3 << 20);
  ASSERT_TRUE(WriteFileAtomic(dir + "/f.bin", original));
  int fd = ::open((dir + "/f.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteFileAtomic(dir + "/f.bin", std::string(100, 'x')));  // the name is replaced
  io->WriteStr("len=" + std::to_string(original.size() - 7) + "|");
  io->WriteFileFd(fd, 7, static_cast<int64_t>(original.size()) - 7);
  io->WriteFileFd(fd, 0, 0);  // an empty range queues nothing
  ::close(fd);
  io->CloseGraceful();
  EXPECT_TRUE(ReadToEof(p.client) == "len=" + std::to_string(original.size() - 7) + "|" + original.substr(7));
}

TEST_F(ConnectionTest, FileThatCannotBeSentClosesTheConnection) {
  // A send item that cannot supply its bytes is logged and closes the connection; nothing hangs.
  TcpPair p = MakeTcpPair();
  Client(p.client);
  std::atomic<int> closes{0};
  TSvrNetIoHandler* io =
      Adopt(p.server, [&](TSvrNetIoHandler* c) { c->SetOnClose([&](TSvrNetIoHandler*) { closes.fetch_add(1); }); });
  io->WriteFile(testenv::MakeTempDir("connection-nofile") + "/missing.bin", 0, 100);
  ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
  EXPECT_EQ(ReadToEof(p.client), "");
  EXPECT_TRUE(LogHas("OnHandleEvent Exception: "));
}

TEST_F(ConnectionTest, LinesAreReadOneFilterAtATime) {
  TcpPair p = MakeTcpPair();
  Client(p.client);
  std::mutex m;
  std::vector<std::string> lines;
  TSvrNetIoHandler* io = Adopt(p.server, [&](TSvrNetIoHandler* c) {
    c->SetOnLine([&](TSvrNetIoHandler* sender, const std::string& line) {
      {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(line);
      }
      sender->ReadLine(64, false);
    });
  });
  io->ReadLine(64, false);
  ASSERT_TRUE(SendAll(p.client, "one\r\ntw"));
  ASSERT_TRUE(SendAll(p.client, "o\r\nthree\r\n"));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return lines.size() == 3;
  }));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(ConnectionTest, ConnectionsSharingOneEventTableEachGetTheirOwnEvents) {
  // One table serves both; the second then changes its close callback alone. The owner's state
  // lives as long as a connection uses the table, its free callback included.
  std::mutex m;
  std::vector<std::pair<TSvrNetIoHandler*, std::string>> lines;
  std::atomic<int> sharedCloses{0}, ownCloses{0}, freesWithState{0}, frees{0};
  auto state = std::make_shared<int>(7);
  std::weak_ptr<int> stateSeen = state;
  {
    auto table = std::make_shared<TNetIoEvents>();
    table->OwnerState = std::move(state);
    table->OnLine = [&](TSvrNetIoHandler* sender, const std::string& line) {
      std::lock_guard<std::mutex> g(m);
      lines.emplace_back(sender, line);
    };
    table->OnClose = [&](TSvrNetIoHandler*) { sharedCloses.fetch_add(1); };
    table->OnFree = [&](TSvrNetIoHandler*) {
      if (!stateSeen.expired()) freesWithState.fetch_add(1);
      frees.fetch_add(1);
    };
    TcpPair pa = MakeTcpPair(), pb = MakeTcpPair();
    Client(pa.client);
    Client(pb.client);
    auto* a = new TSvrNetIoHandler(engine.get(), pa.server, "Test");
    auto* b = new TSvrNetIoHandler(engine.get(), pb.server, "Test");
    a->SetEvents(table);
    b->SetEvents(table);
    b->SetOnClose([&](TSvrNetIoHandler*) { ownCloses.fetch_add(1); });
    table.reset();
    ASSERT_TRUE(a->Open());
    ASSERT_TRUE(b->Open());
    a->AddRef();  // the test's own; the creator's became the connection's
    b->AddRef();
    a->ReadLine(64, false);
    b->ReadLine(64, false);
    ASSERT_TRUE(SendAll(pa.client, "from a\r\n"));
    ASSERT_TRUE(SendAll(pb.client, "from b\r\n"));
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> g(m);
      return lines.size() == 2;
    }));
    {
      std::lock_guard<std::mutex> g(m);
      std::sort(lines.begin(), lines.end(), [](auto& x, auto& y) { return x.second < y.second; });
      EXPECT_EQ(lines, (std::vector<std::pair<TSvrNetIoHandler*, std::string>>{{a, "from a"}, {b, "from b"}}));
    }
    a->Close();
    b->Close();
    ASSERT_TRUE(WaitUntil([&] { return sharedCloses.load() + ownCloses.load() == 2; }));
    EXPECT_EQ(sharedCloses.load(), 1);
    EXPECT_EQ(ownCloses.load(), 1);
    EXPECT_FALSE(stateSeen.expired());
    a->Release();
    b->Release();
  }
  ASSERT_TRUE(WaitUntil([&] { return frees.load() == 2; }));
  EXPECT_EQ(freesWithState.load(), 2);
  EXPECT_TRUE(stateSeen.expired());
}

TEST_F(ConnectionTest, OverlongLineClosesTheConnection) {
  TcpPair p = MakeTcpPair();
  Client(p.client);
  std::atomic<int> closes{0};
  TSvrNetIoHandler* io =
      Adopt(p.server, [&](TSvrNetIoHandler* c) { c->SetOnClose([&](TSvrNetIoHandler*) { closes.fetch_add(1); }); });
  io->ReadLine(8, false);
  ASSERT_TRUE(SendAll(p.client, "this line is far too long\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
  EXPECT_EQ(ReadToEof(p.client), "");
}

TEST_F(ConnectionTest, ThrowingOwnerCallbackIsLoggedAndClosesTheConnection) {
  TcpPair p = MakeTcpPair();
  Client(p.client);
  std::atomic<int> closes{0};
  TSvrNetIoHandler* io = Adopt(p.server, [&](TSvrNetIoHandler* c) {
    c->SetOnLine([](TSvrNetIoHandler*, const std::string&) { throw std::runtime_error("handler broke"); });
    c->SetOnClose([&](TSvrNetIoHandler*) { closes.fetch_add(1); });
  });
  io->ReadLine(64, false);
  ASSERT_TRUE(SendAll(p.client, "hello\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
  EXPECT_EQ(ReadToEof(p.client), "");
  EXPECT_TRUE(LogHas("OnHandleEvent Exception: handler broke"));
}

TEST_F(ConnectionTest, FloodWithoutAFilterHaltsReadingUntilTheOwnerReads) {
  // A peer that floods while its owner is busy fills at most the input cap, then waits.
  constexpr size_t kSize = 1 << 20;
  TcpPair p = MakeTcpPair();
  Client(p.client);
  TSvrNetIoHandler* io = Adopt(p.server, [](TSvrNetIoHandler* c) { c->SetMaxUnhandledInput(64 * 1024); });
  const std::string payload = Pattern(kSize);
  std::thread sender([&] { SendAll(p.client, payload); });
  ASSERT_TRUE(WaitUntil([&] { return io->ReadHalted() && LogHas("Halting read."); }));

  TSharedMemory* stream = new TSharedMemory();
  std::atomic<bool> done{false};
  io->SetOnStream([&](TSvrNetIoHandler*, TSharedMemory*) { done.store(true); });
  io->ReadStream(stream, kSize);
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  sender.join();
  EXPECT_FALSE(io->ReadHalted());
  EXPECT_TRUE(stream->AsString() == payload);
  stream->Free();
}

TEST_F(ConnectionTest, TooMuchUnsentHaltsReadingUntilThePeerReads) {
  constexpr size_t kSize = 1 << 20;
  TcpPair p = MakeTcpPair(16384, 16384);
  Client(p.client);
  std::mutex m;
  std::string line;
  std::atomic<bool> gotLine{false};
  TSvrNetIoHandler* io = Adopt(p.server, [&](TSvrNetIoHandler* c) {
    c->SetMaxUnsentBytes(64 * 1024);
    c->SetOnLine([&](TSvrNetIoHandler*, const std::string& l) {
      std::lock_guard<std::mutex> g(m);
      line = l;
      gotLine.store(true);
    });
  });
  io->ReadLine(64, false);
  const std::string payload = Pattern(kSize);
  TSharedMemory* mem = MemOf(payload);
  io->WriteMem(mem);
  mem->Free();
  ASSERT_TRUE(SendAll(p.client, "hello\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return io->ReadHalted(); }));
  EXPECT_FALSE(gotLine.load());
  EXPECT_TRUE(ReadUpTo(p.client, kSize) == payload);
  ASSERT_TRUE(WaitUntil([&] { return gotLine.load(); }));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(line, "hello");
}

TEST_F(ConnectionTest, IdleValidatedConnectionTimesOut) {
  TcpPair a = MakeTcpPair(), b = MakeTcpPair(), c = MakeTcpPair();
  Client(a.client);
  Client(b.client);
  Client(c.client);
  std::atomic<int> closedA{0}, closedC{0};
  TSvrNetIoHandler* validated = Adopt(a.server, [&](TSvrNetIoHandler* io) {
    io->SetTimeOut(300);
    io->SetIsValidated(true);
    io->SetOnClose([&](TSvrNetIoHandler*) { closedA.fetch_add(1); });
  });
  TSvrNetIoHandler* notValidated = Adopt(b.server, [](TSvrNetIoHandler* io) { io->SetTimeOut(300); });
  Adopt(c.server, [&](TSvrNetIoHandler* io) {
    io->SetUnvalidatedTimeOut(300);
    io->SetOnClose([&](TSvrNetIoHandler*) { closedC.fetch_add(1); });
  });
  ASSERT_TRUE(WaitUntil([&] { return closedA.load() == 1 && closedC.load() == 1; }));
  EXPECT_TRUE(validated->IsClosed());
  EXPECT_EQ(ReadToEof(a.client), "");
  EXPECT_TRUE(LogHas("is TimeOut and  Will CLOSE."));
  EXPECT_TRUE(LogHas(",IsTimeOut,ElapsedMilliseconds:"));
  // Idle just as long, but never validated and without a limit of its own: left open.
  EXPECT_FALSE(notValidated->isClosing());
}

// The deadline counts from the accept: traffic does not move it, validation stops it.
TEST_F(ConnectionTest, ConnectionNotValidatedByItsDeadlineIsClosedWhateverItSends) {
  TcpPair a = MakeTcpPair(), b = MakeTcpPair();
  Client(a.client);
  Client(b.client);
  std::atomic<int> closedA{0};
  TSvrNetIoHandler* chatty = Adopt(a.server, [&](TSvrNetIoHandler* io) {
    io->SetValidateDeadline(400);
    io->SetOnClose([&](TSvrNetIoHandler*) { closedA.fetch_add(1); });
  });
  TSvrNetIoHandler* proven = Adopt(b.server, [](TSvrNetIoHandler* io) { io->SetValidateDeadline(400); });
  chatty->SetOnLine([](TSvrNetIoHandler* io, const std::string&) { io->ReadLine(64, false); });
  chatty->ReadLine(64, false);
  proven->SetIsValidated(true);
  const auto start = Clock::now();
  while (closedA.load() == 0 && Clock::now() - start < kPatience) {
    SendAll(a.client, "x\r\n");  // a byte every few ms: idle never
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(closedA.load(), 1);
  EXPECT_TRUE(LogHas(",not validated within 400 ms of accept"));
  EXPECT_FALSE(proven->isClosing());
}

TEST_F(ConnectionTest, WritesPastTheUnsentLimitCloseTheConnection) {
  constexpr int64_t kLimit = 256 * 1024;
  TcpPair p = MakeTcpPair(16384, 16384);
  Client(p.client);  // never reads
  std::atomic<int> closed{0};
  TSvrNetIoHandler* io = Adopt(p.server, [&](TSvrNetIoHandler* c) {
    c->SetCloseUnsentBytes(kLimit);
    c->SetOnClose([&](TSvrNetIoHandler*) { closed.fetch_add(1); });
  });
  TSharedMemory* mem = MemOf(Pattern(64 * 1024));
  for (int i = 0; i < 64 && !io->isClosing(); ++i) io->WriteMems({{mem, 0}});
  mem->Free();
  ASSERT_TRUE(WaitUntil([&] { return closed.load() == 1; }));
  EXPECT_TRUE(LogHas("bytes past the limit of 262144: closed"));
}

TEST_F(ConnectionTest, BufferReadOfNoBytesIsRefused) {
  TcpPair p = MakeTcpPair();
  Client(p.client);
  TSvrNetIoHandler* io = Adopt(p.server);
  char buf[8];
  EXPECT_THROW(io->ReadBuffer(buf, 0), std::invalid_argument);
  EXPECT_THROW(io->ReadBufferAny(buf, 0), std::invalid_argument);
  EXPECT_TRUE(LogHas("TSvrNetIoHandler.ReadBuffer Count=0"));
  // Reading still works: the refused calls installed nothing.
  std::atomic<uint32_t> got{0};
  io->SetOnBuffer([&](TSvrNetIoHandler*, char*, uint32_t n) { got.store(n); });
  io->ReadBuffer(buf, 3);
  ASSERT_TRUE(SendAll(p.client, "abc"));
  EXPECT_TRUE(WaitUntil([&] { return got.load() == 3; }));
}

TEST_F(ConnectionTest, KeepAliveFiresOnTheWatchThread) {
  TcpPair p = MakeTcpPair();
  Client(p.client);
  std::atomic<int> calls{0};
  std::atomic<bool> onWorker{false};
  Adopt(p.server, [&](TSvrNetIoHandler* io) {
    io->SetKeepAlive(true);
    io->SetKeepAliveTime(100);
    io->SetOnKeepAlive([&](TSvrNetIoHandler*) {
      if (engine->IsWorkerThread()) onWorker.store(true);
      calls.fetch_add(1);
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 2; }));
  EXPECT_FALSE(onWorker.load());
}

TEST_F(ConnectionTest, DescriptorIsClosedAtLeastOneSecondAfterThePeerLeft) {
  TcpPair p = MakeTcpPair();
  std::atomic<int> closes{0};
  std::atomic<int> socketAtClose{-2};
  std::atomic<bool> freed{false};
  TSvrNetIoHandler* io = Adopt(p.server, [&](TSvrNetIoHandler* c) {
    c->SetOnClose([&](TSvrNetIoHandler* s) {
      socketAtClose.store(s->Socket());
      closes.fetch_add(1);
    });
    c->SetOnFree([&](TSvrNetIoHandler*) { freed.store(true); });
  });
  auto start = Clock::now();
  ::close(p.client);
  ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
  EXPECT_EQ(socketAtClose.load(), p.server);  // shut down, not yet closed
  EXPECT_TRUE(LogHas("closed by peer (recv returned 0)."));
  ASSERT_TRUE(WaitUntil([&] { return io->Socket() == -1; }));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(TSvrNetIoWatchor::kCloseSocketDelayMs));
  // The watch thread dropped its reference; only the test's own is left.
  ASSERT_TRUE(WaitUntil([&] { return io->RefCount() == 1; }));
  EXPECT_TRUE(LogHas("Will Release in SvrNetIoWatchor.Check."));
  {
    std::lock_guard<std::mutex> g(lock);
    conns.clear();
  }
  io->Release();
  EXPECT_TRUE(freed.load());
}

// Descriptors are closed once their delay is over, not at the next round: with rounds far apart a
// server whose clients come and go would otherwise hold a round's worth of them more.
TEST_F(ConnectionTest, DescriptorIsClosedWhenItsDelayIsOverWithoutWaitingForARound) {
  constexpr auto kLongRound = std::chrono::seconds(10);
  NetIoWatchor().SetRoundInterval(static_cast<uint32_t>(std::chrono::milliseconds(kLongRound).count()));
  std::this_thread::sleep_for(std::chrono::milliseconds(4 * kRound));  // the short round in progress ends
  TcpPair p = MakeTcpPair();
  std::atomic<int> closes{0};
  TSvrNetIoHandler* io = Adopt(p.server, [&](TSvrNetIoHandler* c) {
    c->SetOnClose([&](TSvrNetIoHandler*) { closes.fetch_add(1); });
  });
  auto start = Clock::now();
  ::close(p.client);
  ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return io->Socket() == -1; }, std::chrono::milliseconds(kLongRound) / 2));
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(TSvrNetIoWatchor::kCloseSocketDelayMs));
  EXPECT_LT(took, kLongRound / 2);
  NetIoWatchor().SetRoundInterval(kRound);
}

// A connection that read on demand holds an emptied chunk; once the peer has gone the chunk is
// back in the pool while the connection object still lives on.
TEST_F(ConnectionTest, PeerCloseGivesTheEmptiedReceiveChunkBackBeforeTheConnectionIsFreed) {
  const uint32_t inUseBefore = ChunkPool().ChunkCount() - ChunkPool().FreeCount();
  TcpPair p = MakeTcpPair();
  std::mutex m;
  std::vector<std::string> lines;
  std::atomic<int> closes{0};
  TSvrNetIoHandler* io = Adopt(p.server, [&](TSvrNetIoHandler* c) {
    c->SetOnLine([&](TSvrNetIoHandler*, const std::string& line) {
      std::lock_guard<std::mutex> g(m);
      lines.push_back(line);
    });
    c->SetOnClose([&](TSvrNetIoHandler*) { closes.fetch_add(1); });
  });
  auto linesRead = [&](size_t n) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> g(m);
      return lines.size() == n;
    });
  };
  io->ReadLine(64, false);
  ASSERT_TRUE(SendAll(p.client, "one\r\ntwo\r\n"));
  ASSERT_TRUE(linesRead(1));
  // The second line waits in the chunk until the owner asks for it, on its own thread.
  io->ReadLine(64, false);
  ASSERT_TRUE(linesRead(2));
  EXPECT_EQ(ChunkPool().ChunkCount() - ChunkPool().FreeCount(), inUseBefore + 1);
  ::close(p.client);
  ASSERT_TRUE(WaitUntil([&] { return closes.load() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return ChunkPool().ChunkCount() - ChunkPool().FreeCount() == inUseBefore; },
                        std::chrono::seconds(5)));
  EXPECT_GE(io->RefCount(), 1);
}

TEST_F(ConnectionTest, CloseFromManyThreadsRunsTheClosingStepsOnce) {
  TcpPair p = MakeTcpPair();
  Client(p.client);
  std::atomic<int> closes{0};
  TSvrNetIoHandler* io =
      Adopt(p.server, [&](TSvrNetIoHandler* c) { c->SetOnClose([&](TSvrNetIoHandler*) { closes.fetch_add(1); }); });
  std::atomic<bool> go{false};
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i)
    closers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      io->Close();
    });
  go.store(true);
  for (auto& t : closers) t.join();
  ASSERT_TRUE(WaitUntil([&] { return closes.load() >= 1; }));
  // Later work on the worker has run, so a second notification would have shown by now.
  std::atomic<bool> barrier{false};
  engine->PostExecuteEvent([&] { barrier.store(true); });
  ASSERT_TRUE(WaitUntil([&] { return barrier.load(); }));
  EXPECT_EQ(closes.load(), 1);
}

TEST_F(ConnectionTest, RefusedWritesQueueNothing) {
  TcpPair p = MakeTcpPair();
  Client(p.client);
  TSvrNetIoHandler* io = Adopt(p.server);
  TSharedMemory* mem = MemOf("abc");
  EXPECT_THROW(io->WriteStream(mem), std::invalid_argument);
  EXPECT_EQ(io->QueuedBytes(), 0);
  io->Close();
  io->WriteMem(mem);
  io->WriteStr("after close");
  io->WriteStream(std::make_unique<TNetBytesStream>("zzz"));
  EXPECT_EQ(io->QueuedBytes(), 0);
  EXPECT_EQ(mem->RefCount(), 1);
  mem->Free();
}

TEST_F(ConnectionTest, FailedRegistrationClosesTheSocket) {
  // epoll refuses a regular file: the connection must not pretend to serve it.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* io = new TSvrNetIoHandler(engine.get(), fd, "Test");
  EXPECT_FALSE(io->Open());
  EXPECT_EQ(io->Socket(), -1);
  EXPECT_TRUE(io->IsClosed());
  EXPECT_TRUE(LogHas("[FATAL] Exception in TSvrNetIoHandler.Create for Socket " + std::to_string(fd)));
  io->Release();
}

TEST_F(ConnectionTest, TwoHundredClientsGetEveryReplyWrittenFromAWorkQueue) {
  constexpr int kClients = 200;
  constexpr int kMessages = 50;
  constexpr int kClientThreads = 8;

  struct Job {
    TSvrNetIoHandler* io;
    std::string line;
  };
  auto queue = std::make_unique<TSysQueue>(
      [](TSysQueue*, int64_t a, int64_t) {
        std::unique_ptr<Job> job(reinterpret_cast<Job*>(a));
        job->io->WriteLine("echo:" + job->line);
        job->io->Release();
      },
      [](TSysQueue*, int64_t a, int64_t) {
        std::unique_ptr<Job> job(reinterpret_cast<Job*>(a));
        job->io->Release();
      });
  TSysQueue* q = queue.get();

  TSvrNetAcceptor acceptor;
  ASSERT_TRUE(acceptor.Run("127.0.0.1", 0,
                           [&](void*, int s, TNetSocketType, const std::string&) {
                             Adopt(s, [q](TSvrNetIoHandler* io) {
                               io->SetOnLine([q](TSvrNetIoHandler* sender, const std::string& line) {
                                 sender->AddRef();
                                 q->PostQueueData(reinterpret_cast<int64_t>(new Job{sender, line}), 0);
                                 sender->ReadLine(256, false);
                               });
                             })->ReadLine(256, false);
                           },
                           "Stress"));

  std::vector<int> clients(kClients);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(acceptor.BoundPort()));
  for (int& c : clients) {
    c = Client(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }

  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::string> got(kClients);
      auto drain = [&](int i, bool wait) {
        char buf[4096];
        pollfd pfd{clients[i], POLLIN, 0};
        if (::poll(&pfd, 1, wait ? 30000 : 0) <= 0) return false;
        ssize_t r = ::recv(clients[i], buf, sizeof(buf), 0);
        if (r <= 0) return false;
        got[i].append(buf, static_cast<size_t>(r));
        return true;
      };
      // Keep sending while replies come back; pick replies up as we go.
      for (int m = 0; m < kMessages; ++m)
        for (int i = t; i < kClients; i += kClientThreads) {
          std::string line = "c";
          line.append(std::to_string(i)).append("-m").append(std::to_string(m)).append("\r\n");
          if (!SendAll(clients[i], line)) return;
          drain(i, false);
        }
      for (int i = t; i < kClients; i += kClientThreads) {
        std::string expected;
        for (int m = 0; m < kMessages; ++m) expected += "echo:c" + std::to_string(i) + "-m" + std::to_string(m) + "\r\n";
        while (got[i].size() < expected.size() && drain(i, true)) {
        }
        if (got[i] == expected) good.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients);
  acceptor.Stop();
  queue.reset();
}
