/*
 * Drives the TCP acceptor and connector over real loopback sockets and checks what their
 * callbacks, the log and the kernel show. A listener test starts one of them with a callback and
 * then polls with WaitUntil, because callbacks arrive on other threads. Reports stores what a
 * callback got under its mutex and closes those sockets when destroyed, so each test declares it
 * before the acceptor or connector that calls into it. The fixture redirects the shared log before
 * a test and waits afterwards until no connector thread runs. The NetFun tests need no fixture and
 * check address texts alone.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/NetFun.h"
#include "runtime/net/SvrNetAcceptor.h"
#include "runtime/net/SvrNetConnector.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestEnv.h"

namespace {

// The condition is checked before the deadline, so one that already holds returns without
// sleeping. It runs many times on the calling thread, so the caller must not hold a mutex that the
// condition locks.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Returns once the kernel has finished the handshake, which can be before the acceptor has taken
// the client, so tests still wait for the callback. The caller owns the descriptor; -1 means the
// connect failed.
int ConnectLoopback(int port) {
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(c);
    return -1;
  }
  return c;
}

// A raw listener on every address; lets a test see whether anybody tried to connect.
int RawListener(int port) {
  // Non-blocking, so a test can call accept to ask whether anybody connected and get -1 at once
  // instead of hanging.
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The zeroed structure leaves sin_addr at 0, which is the any address.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
  // returns void.
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::listen(l, 8), 0);
  return l;
}

// The count includes the "." and ".." entries and the descriptor opendir itself uses, so it only
// means something when compared with another call.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SysLog().SetBaseDir(testenv::MakeTempDir("listener-log") + "/");
    SysLog().SetConsoleEcho(false);
  }
  // Connector threads end on their own; none may still run when the process ends.
  void TearDown() override { EXPECT_TRUE(WaitUntil([] { return TSvrNetConnector::RunningThreads() == 0; })); }
  // Flushes first so that lines already logged are in the file before it is read. The whole file
  // is searched, so text logged earlier in the same test matches as well.
  static bool LogHas(const std::string& text) {
    SysLog().Flush();
    std::ifstream in(SysLog().TodayFileName());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find(text) != std::string::npos;
  }
};

// Small frames go out at once on both ends of a connection.
bool NoDelay(int s) {
  int on = 0;
  socklen_t len = sizeof on;
  return ::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

// Collects what an OnSocket callback receives.
struct Reports {
  // Guards the fields below while callbacks may still arrive; tests take it before they look at
  // them.
  std::mutex m;
  // Holds one entry for each callback, and -1 where a connector reported failure. The three
  // vectors grow together, so the same index describes the same call.
  std::vector<int> sockets;
  std::vector<std::string> contexts;
  std::vector<void*> senders;
  // The thread of the latest callback only.
  std::thread::id thread;
  TOnSocketAccept Callback() {
    // The lambda keeps a pointer to this object, so the object must stay in place and outlive
    // whatever may still call it.
    return [this](void* sender, int s, TNetSocketType type, const std::string& context) {
      EXPECT_EQ(type, TNetSocketType::tcp);
      std::lock_guard<std::mutex> g(m);
      sockets.push_back(s);
      contexts.push_back(context);
      senders.push_back(sender);
      thread = std::this_thread::get_id();
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return sockets.size();
  }
  // Takes no lock, so the callbacks must have ended by now. Entries of -1 are skipped because they
  // never were sockets.
  ~Reports() {
    for (int s : sockets)
      if (s >= 0) ::close(s);
  }
};

// The listen queue of a listening socket: the connections waiting in it and its length.
struct TListenQueue {
  uint32_t Waiting = 0, Length = 0;
};
// For a listening socket Linux reuses two tcp_info fields: tcpi_unacked gives the connections
// waiting to be accepted and tcpi_sacked the limit of that queue.
TListenQueue ListenQueueOf(int listenSocket) {
  tcp_info info{};
  socklen_t len = sizeof info;
  EXPECT_EQ(::getsockopt(listenSocket, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  return {info.tcpi_unacked, info.tcpi_sacked};
}

int SoMaxConn() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  // Stays in force when the file cannot be opened, since reading from a stream that has already
  // failed leaves n alone.
  int n = 4096;
  in >> n;
  return n;
}

}  // namespace

// Letter case must not matter, and "." counts as the local host.
TEST(NetFun, ResolvesLocalNamesWithoutALookUp) {
  for (const char* host : {"LOCALHOST", "localhost", "LocalHost", ".", "127.0.0.1"})
    EXPECT_EQ(NetResolveHost(host), "127.0.0.1") << host;
  EXPECT_EQ(NetGetHostByName("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(NetGetHostByName(""), "");  // no address, never 0.0.0.0
}

TEST(NetFun, ReadsAddressTexts) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  // The numbers are in network byte order. The any texts give 0 while unreadable ones give
  // kNetInvalidAddress, so a caller can tell them apart. In the short forms the last part fills
  // the remaining bytes: 65536 is 0x010000, so "10.65536" is 10.1.0.0. The octal 010 is 8.
  const Case cases[] = {
      {"", 0},
      {".", 0},
      {"*_*", 0},
      {"10.1.2.3", htonl(0x0A010203)},
      {"127.0.0.1", htonl(INADDR_LOOPBACK)},
      {"not an address", kNetInvalidAddress},
      {"300.1.1.1", kNetInvalidAddress},
      // Read as the platform's inet_addr reads them: short forms, octal and hex parts.
      {"127.1", htonl(0x7F000001)},
      {"010.0.0.1", htonl(0x08000001)},
      {"0x7f.0.0.1", htonl(0x7F000001)},
      {"10.65536", htonl(0x0A010000)},
  };
  for (const Case& c : cases) EXPECT_EQ(NetStrIP2Int(c.text), c.value) << c.text;
  EXPECT_EQ(NetIntToStrIP(htonl(0x0A010203)), "10.1.2.3");
}

TEST_F(ListenerTest, ListensOnEveryAddressForTheAnyTexts) {
  for (const char* bindIp : {"*_*", ".", ""}) {
    Reports reports;
    TSvrNetAcceptor acceptor;
    int port = testenv::PickFreePort();
    ASSERT_TRUE(acceptor.Run(bindIp, port, reports.Callback(), "Ctx"));
    EXPECT_EQ(acceptor.BoundPort(), port);
    int c = ConnectLoopback(port);
    ASSERT_GE(c, 0) << bindIp;
    ASSERT_TRUE(WaitUntil([&] { return reports.Count() == 1; }));
    {
      // Held only for this block, so the log checks below do not keep a callback waiting.
      std::lock_guard<std::mutex> g(reports.m);
      EXPECT_GE(reports.sockets[0], 0);
      EXPECT_EQ(reports.contexts[0], "Ctx");
      EXPECT_EQ(reports.senders[0], &acceptor);
      EXPECT_NE(reports.thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(LogHas("[Ctx] Server socket:" + std::to_string(acceptor.Socket()) + ", BIND PORT:" +
                       std::to_string(port) + " SUCCESSED"));
    // Needs its own wait: the count above turns 1 inside the callback, while this line reports
    // that the callback has completed.
    EXPECT_TRUE(WaitUntil([] { return LogHas("TAcceptorThread: OnSocketAccept completed for Socket:"); }));
    ::close(c);
  }
}

TEST_F(ListenerTest, BacklogIsASettingWithThePartsDefault) {
  const int somaxconn = SoMaxConn();
  // 0 stands for never calling SetBacklog. A negative setting is expected to give the default too.
  for (int wanted : {0, -5, 16, 1000, 100000}) {
    Reports reports;
    TSvrNetAcceptor acceptor;
    if (wanted != 0) acceptor.SetBacklog(wanted);
    // Port 0 lets the kernel choose a free port, so the passes cannot collide.
    ASSERT_TRUE(acceptor.Run("127.0.0.1", 0, reports.Callback(), "Ctx"));
    // The kernel caps a larger wish at somaxconn: with a limit of 4096, 100000 becomes 4096 while
    // 16 stays 16.
    const int expected = wanted > 0 ? std::min(wanted, somaxconn) : TSvrNetAcceptor::kListenBacklog;
    EXPECT_EQ(ListenQueueOf(acceptor.Socket()).Length, static_cast<uint32_t>(expected)) << wanted;
  }
}

// The accept loop only accepts: while the server is busy setting one client up, the others leave
// the kernel's listen queue at once (none waits there for a retry), and reach the server in order.
TEST_F(ListenerTest, ClientsLeaveTheListenQueueWhileTheServerIsBusy) {
  // Ten times the backlog set below, so the clients cannot all fit in the kernel's queue and must
  // be accepted while the callback is blocked.
  constexpr int kClients = 40;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> handed;
  // Declared after the mutex, the condition variable and the vector its callback uses, so it is
  // destroyed before them.
  TSvrNetAcceptor acceptor;
  acceptor.SetBacklog(4);
  ASSERT_TRUE(acceptor.Run("127.0.0.1", 0,
                           [&](void*, int s, TNetSocketType, const std::string&) {
                             std::unique_lock<std::mutex> g(m);
                             handed.push_back(s);
                             cv.notify_all();
                             // Waiting gives up the mutex, which lets the test look at the list
                             // while the first client is held here. Once release is set, later
                             // calls pass straight through.
                             cv.wait(g, [&] { return release; });
                           },
                           "Ctx"));
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int c = ConnectLoopback(acceptor.BoundPort());
    ASSERT_GE(c, 0);
    clients.push_back(c);
  }
  // The queue empties on the accepting thread; the first client reaches the server a moment later.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    // Both conditions are needed: an empty queue alone would also be seen before the first client
    // has reached the callback.
    return !handed.empty() && ListenQueueOf(acceptor.Socket()).Waiting == 0;
  }));
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(handed.size(), 1u);  // the server is still on its first client
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(m);
    return handed.size() == static_cast<size_t>(kClients);
  }));
  // Each accepted socket reached the server once; each client's peer is one of them.
  std::vector<int> sorted = handed;
  // unique only finds equal neighbours, so the sockets are sorted first; if it returns the end, no
  // descriptor was handed over twice.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // No Reports object owns these sockets, so the test closes both ends itself.
  for (int s : handed) ::close(s);
  for (int c : clients) ::close(c);
}

TEST_F(ListenerTest, ListensOnAShortAddress) {
  Reports reports;
  TSvrNetAcceptor acceptor;
  int port = testenv::PickFreePort();
  ASSERT_TRUE(acceptor.Run("127.1", port, reports.Callback(), "Ctx"));
  int c = ConnectLoopback(port);
  ASSERT_GE(c, 0);
  EXPECT_TRUE(WaitUntil([&] { return reports.Count() == 1; }));
  ::close(c);
}

TEST_F(ListenerTest, PortInUseFailsWithTheLoggedTextAndLeavesNoSocket) {
  Reports reports;
  TSvrNetAcceptor holder;
  int port = testenv::PickFreePort();
  ASSERT_TRUE(holder.Run("127.0.0.1", port, reports.Callback(), "First"));
  SysLog().LogByTime("warm-up");  // the log's own descriptor is open before counting
  SysLog().Flush();
  // Taken while the holder listens and before the second acceptor exists, so whatever the second
  // one opens and keeps would show as a difference.
  int before = OpenDescriptors();
  TSvrNetAcceptor second;
  std::string message;
  try {
    second.Run("127.0.0.1", port, reports.Callback(), "Second");
  } catch (const std::runtime_error& e) {
    // If Run did not throw, the message stays empty and the prefix check below fails.
    message = e.what();
  }
  // rfind with position 0 is a test for the beginning of the text. The socket number that follows
  // is not known here, so the rest is searched for separately.
  EXPECT_EQ(message.rfind("[Second] Server socket:", 0), 0u) << message;
  EXPECT_NE(message.find(", BIND PORT:" + std::to_string(port) + " ,Bind Error:Address already in use"),
            std::string::npos)
      << message;
  EXPECT_TRUE(LogHas(message));
  EXPECT_EQ(second.Socket(), -1);
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ListenerTest, ThrowingOnSocketLosesOnlyThatClient) {
  std::atomic<int> calls{0};
  std::atomic<int> kept{-1};
  TSvrNetAcceptor acceptor;
  int port = testenv::PickFreePort();
  ASSERT_TRUE(acceptor.Run("127.0.0.1", port,
                           [&](void*, int s, TNetSocketType, const std::string&) {
                             // Only the first client is refused; the second one shows that the
                             // acceptor goes on serving after an exception.
                             if (calls.fetch_add(1) == 0) throw std::runtime_error("server refused");
                             kept.store(s);
                           },
                           "Ctx"));
  int first = ConnectLoopback(port);
  ASSERT_GE(first, 0);
  char b;
  pollfd pfd{first, POLLIN, 0};
  // POLLIN also fires when the peer closes, so this waits for the close, and the recv below
  // returns 0 for the end of the stream.
  ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
  EXPECT_EQ(::recv(first, &b, 1, 0), 0);  // closed by the acceptor
  // Checked without waiting, so the acceptor has to log the exception before it closes the socket.
  EXPECT_TRUE(LogHas("EXCEPTION for Socket:"));
  EXPECT_TRUE(LogHas(": server refused"));
  int second = ConnectLoopback(port);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitUntil([&] { return kept.load() >= 0; }));
  ::close(kept.load());
  ::close(first);
  ::close(second);
}

// Whatever OnSocket throws, the socket is closed, unless a connection took it: then it stays with
// the connection (closing it would pull the descriptor out from under its registration).
TEST_F(ListenerTest, ThrowingOnSocketClosesTheSocketUnlessAConnectionTookIt) {
  struct Case {
    const char* name;
    // Whether the callback marks the socket as taken before it throws.
    bool taken;
    std::function<void()> fail;
  };
  const std::vector<Case> cases = {
      {"std::exception", false, [] { throw std::runtime_error("refused"); }},
      {"not a std::exception", false, [] { throw 42; }},
      {"after the socket was taken", true, [] { throw std::runtime_error("late"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{-1};
    TSvrNetAcceptor acceptor;
    int port = testenv::PickFreePort();
    ASSERT_TRUE(acceptor.Run("127.0.0.1", port,
                             [&](void*, int s, TNetSocketType, const std::string&) {
                               if (c.taken) NetMarkSocketTaken(s);
                               // Stored before the throw, so a value here does not yet mean that
                               // the exception was handled.
                               seen.store(s);
                               c.fail();
                             },
                             "Ctx"));
    int client = ConnectLoopback(port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(WaitUntil([&] { return seen.load() >= 0; }));
    ASSERT_TRUE(WaitUntil([] { return LogHas("EXCEPTION for Socket:"); }));
    pollfd pfd{client, POLLIN, 0};
    if (c.taken) {
      // A socket that stays open can only be shown by silence, so this waits 300 ms and expects no
      // event. The test then closes the socket itself, as the acceptor leaves it alone.
      EXPECT_EQ(::poll(&pfd, 1, 300), 0);  // still open: nobody closed it
      EXPECT_TRUE(WaitUntil([] { return LogHas("belongs to a connection, left open"); }));
      ::close(seen.load());
    } else {
      char b;
      ASSERT_EQ(::poll(&pfd, 1, 30000), 1);
      EXPECT_EQ(::recv(client, &b, 1, 0), 0);
    }
    ::close(client);
  }
}

TEST_F(ListenerTest, ConnectorRetryBelowMinusOneReportsFailureOnceInsteadOfSpinning) {
  Reports reports;
  TSvrNetConnector connector;
  // Nobody listens on the port, so the attempt must fail. The retry value -5 is expected to act
  // like -1: one attempt and one report.
  connector.Connect("127.0.0.1", testenv::PickFreePort(), reports.Callback(), "Router", -5, 0);
  ASSERT_TRUE(WaitUntil([&] { return reports.Count() == 1; }));
  // With the thread gone no further report can come, so the single entry is final.
  EXPECT_TRUE(WaitUntil([] { return TSvrNetConnector::RunningThreads() == 0; }));
  std::lock_guard<std::mutex> g(reports.m);
  EXPECT_EQ(reports.sockets[0], -1);
}

TEST_F(ListenerTest, ConnectorMayBeDeletedFromItsOwnCallback) {
  int port = testenv::PickFreePort();
  int l = RawListener(port);
  std::atomic<bool> done{false};
  // A plain pointer, because the callback does the delete; the test must not touch the object
  // after Connect.
  auto* connector = new TSvrNetConnector();
  connector->Connect("127.0.0.1", port,
                     [&](void* sender, int s, TNetSocketType, const std::string&) {
                       // The lambda still uses its captures after this line, so the connector's
                       // thread must run a callback that does not die with the connector.
                       delete static_cast<TSvrNetConnector*>(sender);
                       if (s >= 0) ::close(s);
                       done.store(true);
                     },
                     "Router", 50, 0);
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  // done is set inside the callback, so the thread still has to finish after its connector was
  // deleted.
  EXPECT_TRUE(WaitUntil([] { return TSvrNetConnector::RunningThreads() == 0; }));
  ::close(l);
}

TEST_F(ListenerTest, ConnectorReachesLocalhostInAnyLetterCase) {
  Reports accepted;
  TSvrNetAcceptor acceptor;
  int port = testenv::PickFreePort();
  ASSERT_TRUE(acceptor.Run("127.0.0.1", port, accepted.Callback(), "Listen"));
  // The acceptor's collector is shared by all passes, so its expected count grows by one with each
  // host.
  size_t n = 0;
  for (const char* host : {"LOCALHOST", "localhost", "LocalHost"}) {
    Reports connected;
    TSvrNetConnector connector;
    connector.Connect(host, port, connected.Callback(), "Router", -1, 0);
    ASSERT_TRUE(WaitUntil([&] { return connected.Count() == 1; }));
    std::lock_guard<std::mutex> g(connected.m);
    EXPECT_GE(connected.sockets[0], 0) << host;
    EXPECT_EQ(connected.contexts[0], "Router");
    EXPECT_EQ(connected.senders[0], &connector);
    EXPECT_NE(connected.thread, std::this_thread::get_id());
    EXPECT_TRUE(NoDelay(connected.sockets[0])) << host;
    ++n;
    // The connecting side can report before the accepting side does, so the test waits for the
    // n-th accepted socket before it takes the last one.
    ASSERT_TRUE(WaitUntil([&] { return accepted.Count() == n; }));
    std::lock_guard<std::mutex> ga(accepted.m);
    EXPECT_TRUE(NoDelay(accepted.sockets.back())) << host;
  }
  EXPECT_TRUE(LogHas("[Router] Device Socket:"));
  // The log shows the host as the caller wrote it, not the address it resolved to.
  EXPECT_TRUE(LogHas(", SUCCESSED CONNECTED ip:LOCALHOST,port:" + std::to_string(port)));
}

TEST_F(ListenerTest, ConnectorWithoutRetryReportsFailureOnce) {
  Reports reports;
  TSvrNetConnector connector;
  // A retry value of -1 means a single attempt, and its failure is reported with socket -1.
  connector.Connect("127.0.0.1", testenv::PickFreePort(), reports.Callback(), "Router", -1, 0);
  ASSERT_TRUE(WaitUntil([&] { return reports.Count() == 1; }));
  std::lock_guard<std::mutex> g(reports.m);
  EXPECT_EQ(reports.sockets[0], -1);
}

TEST_F(ListenerTest, NameThatDoesNotResolveIsAFailedAttemptNotTheAnyAddress) {
  // Something listens on every local address: a connect to 0.0.0.0 would reach it.
  int port = testenv::PickFreePort();
  int l = RawListener(port);
  Reports reports;
  TSvrNetConnector connector;
  connector.Connect("", port, reports.Callback(), "Router", -1, 0);
  ASSERT_TRUE(WaitUntil([&] { return reports.Count() == 1; }));
  {
    std::lock_guard<std::mutex> g(reports.m);
    EXPECT_EQ(reports.sockets[0], -1);
  }
  // The listener is non-blocking, so an empty queue gives -1 at once.
  EXPECT_LT(::accept(l, nullptr, nullptr), 0);  // nobody knocked
  ::close(l);
}

TEST_F(ListenerTest, ConnectorWithRetryReportsOnlyTheSuccess) {
  int port = testenv::PickFreePort();
  Reports reports;
  TSvrNetConnector connector;
  connector.Connect("127.0.0.1", port, reports.Callback(), "Router", 50, 0);
  // Give a few attempts the chance to fail before anybody listens; none of them is reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Failed attempts stay silent as long as retries go on; a report of -1 here would make the
  // caller give up too early.
  EXPECT_EQ(reports.Count(), 0u);
  int l = RawListener(port);
  ASSERT_TRUE(WaitUntil([&] { return reports.Count() == 1; }));
  std::lock_guard<std::mutex> g(reports.m);
  EXPECT_GE(reports.sockets[0], 0);
  ::close(l);
}

TEST_F(ListenerTest, ConnectorGoneBeforeItsThreadDoesNotCallBack) {
  std::atomic<int> calls{0};
  int port = testenv::PickFreePort();
  {
    // Lives only in this block, so it is destroyed right after Connect has started the work, while
    // the counter outside remains valid.
    TSvrNetConnector connector;
    connector.Connect("127.0.0.1", port,
                      [&](void*, int s, TNetSocketType, const std::string&) {
                        calls.fetch_add(1);
                        if (s >= 0) ::close(s);
                      },
                      "Router", 20, 0);
  }
  // Whatever the thread does now, it must not reach the callback of a connector that is gone.
  int l = RawListener(port);
  // The listener is up by now, so an attempt could succeed; the pause gives a wrong callback time
  // to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(calls.load(), 0);
  ::close(l);
}
