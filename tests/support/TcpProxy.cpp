/*
 * Relays bytes between loopback clients and one target port. An accept thread pairs each client
 * with its own connection to the target, and one relay thread per pair copies both ways. The loops
 * poll FStop and FCut, while FLock guards the socket and thread lists. Relay threads close the
 * pairs they serve; Cut only shuts them down, which wakes those threads.
 */
#include "tests/support/TcpProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <stdexcept>

#include "tests/support/TestEnv.h"

namespace testenv {

namespace {

constexpr int kPollMs = 100;
// Long enough for the server to act on what it was sent before the cut.
constexpr auto kAnswerLostDelay = std::chrono::milliseconds(300);

// Loops over short sends. MSG_NOSIGNAL turns a write to a closed peer into an error return, where
// SIGPIPE would end the test process.
bool SendAll(int Fd, const char* Data, size_t Size) {
  while (Size > 0) {
    ssize_t n = ::send(Fd, Data, Size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Data += n;
    Size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TTcpProxy::TTcpProxy(int TargetPort) : FTargetPort(TargetPort) {
  FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(FListener, 128) != 0 || ::getsockname(FListener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("TTcpProxy: cannot listen");
  FPort = ntohs(a.sin_port);
  FAcceptor = std::thread([this] { AcceptLoop(); });
}

// The acceptor is joined first, so FRelays can no longer grow. The threads are then joined without
// FLock, because each relay takes that lock on its way out and would otherwise deadlock.
TTcpProxy::~TTcpProxy() {
  FStop = true;
  Cut();
  if (FAcceptor.joinable()) FAcceptor.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard<std::mutex> g(FLock);
    relays.swap(FRelays);
  }
  for (auto& t : relays) t.join();
  ::close(FListener);
}

void TTcpProxy::Cut() {
  FCut = true;
  std::lock_guard<std::mutex> g(FLock);
  // Shut down, not closed: the relay threads close their own descriptors.
  for (int fd : FSockets) ::shutdown(fd, SHUT_RDWR);
}

void TTcpProxy::Restore() { FCut = false; }

void TTcpProxy::CutAfterClientSends(std::string Needle) {
  std::lock_guard<std::mutex> g(FLock);
  FNeedle = std::move(Needle);
}

bool TTcpProxy::Armed(std::string_view Sent) {
  std::lock_guard<std::mutex> g(FLock);
  // An empty needle means disarmed; without this test, find would match it in everything. Clearing
  // it below makes the cut fire once.
  if (FNeedle.empty() || Sent.find(FNeedle) == std::string_view::npos) return false;
  FNeedle.clear();
  return true;
}

void TTcpProxy::AcceptLoop() {
  while (!FStop) {
    pollfd p{FListener, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (FCut) {
      ::close(client);
      continue;
    }
    int server = ConnectLoopback(FTargetPort);
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard<std::mutex> g(FLock);
    FSockets.push_back(client);
    FSockets.push_back(server);
    FRelays.emplace_back([this, client, server] { Relay(client, server); });
  }
}

void TTcpProxy::Relay(int Client, int Server) {
  char buf[65536];
  pollfd p[2] = {{Client, POLLIN, 0}, {Server, POLLIN, 0}};
  while (!FStop && !FCut) {
    if (::poll(p, 2, kPollMs) <= 0) continue;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      // Bytes from p[0], the client, go to p[1], the server, and the reverse. End of stream (0) or
      // an error on either side ends the pair.
      open = n > 0 && SendAll(p[1 - i].fd, buf, static_cast<size_t>(n));
      if (open && i == 0 && Armed(std::string_view(buf, static_cast<size_t>(n)))) {
        // Nothing is relayed back meanwhile: this thread is the only reader of the server.
        std::this_thread::sleep_for(kAnswerLostDelay);
        Cut();
        open = false;
      }
    }
    if (!open) break;
  }
  std::lock_guard<std::mutex> g(FLock);
  // Erased and closed under one hold of FLock, so Cut cannot shut down a number the kernel has
  // already given to another socket.
  for (int fd : {Client, Server}) {
    FSockets.erase(std::remove(FSockets.begin(), FSockets.end(), fd), FSockets.end());
    ::close(fd);
  }
}

}  // namespace testenv
