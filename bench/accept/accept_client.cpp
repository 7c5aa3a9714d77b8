// Opens N connections to 127.0.0.1:PORT as fast as it can and times until every one is served:
// with --greeting when the server's first bytes arrive (the domain main server speaks first),
// otherwise when one byte sent on the new connection comes back (an echo server). Loopback only;
// bounded by --limit seconds. Prints one line of key=value figures.
//
//   bench_accept_client --port P --conns N [--greeting] [--limit S]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// State of one connection, found by its index in the vector, which is also what epoll hands back.
// Fd is -1 when no socket is open, either because none could be made or because it was closed
// after a failure. Both times are seconds since the common start, not since this connection's own
// connect call.
struct TConn {
  int Fd = -1;
  bool Connected = false;
  bool Served = false;
  double ConnectedAt = 0, ServedAt = 0;
};

double Since(Clock::time_point Start) { return std::chrono::duration<double>(Clock::now() - Start).count(); }

// Takes a copy, so sorting leaves the caller's order alone. The index is rounded down: with 1000
// values, 0.5 gives 499 and 1.0 gives 999, the largest.
double Quantile(std::vector<double> V, double Q) {
  if (V.empty()) return 0;
  std::sort(V.begin(), V.end());
  return V[std::min(V.size() - 1, static_cast<size_t>(Q * static_cast<double>(V.size() - 1)))];
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, conns = 1000;
  bool greeting = false;
  double limit = 30;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--conns" && i + 1 < argc) conns = std::atoi(argv[++i]);
    else if (a == "--limit" && i + 1 < argc) limit = std::atof(argv[++i]);
    else if (a == "--greeting") greeting = true;
  }
  if (port <= 0 || conns <= 0) {
    std::fprintf(stderr, "usage: bench_accept_client --port P --conns N [--greeting] [--limit S]\n");
    return 2;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Each connection holds a descriptor until the end, so a low soft limit would make socket() fail
  // partway through a large run.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<TConn> c(static_cast<size_t>(conns));
  int failed = 0;
  auto start = Clock::now();
  for (int i = 0; i < conns; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++failed;
      continue;
    }
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A non-blocking connect normally reports EINPROGRESS; its real outcome is read in the epoll
    // loop.
    if (r != 0 && errno != EINPROGRESS) {
      ::close(fd);
      ++failed;
      continue;
    }
    c[static_cast<size_t>(i)].Fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  // Covers only issuing the calls; many handshakes may still be pending.
  const double connectCalls = Since(start);
  int served = 0, connected = 0;
  std::vector<epoll_event> events(1024);
  // A connection is counted once, as served or as failed, so the sum reaches conns when none is
  // pending. The 50 ms wait lets the limit be checked even when nothing happens.
  while (served + failed < conns && Since(start) < limit) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int k = 0; k < n; ++k) {
      TConn& t = c[events[k].data.u32];
      if (t.Fd < 0 || t.Served) continue;
      if (!t.Connected && (events[k].events & (EPOLLOUT | EPOLLIN))) {
        // Writability only says that the connect attempt ended; SO_ERROR says whether it
        // succeeded.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(t.Fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          ::close(t.Fd);
          t.Fd = -1;
          ++failed;
          continue;
        }
        t.Connected = true;
        t.ConnectedAt = Since(start);
        ++connected;
        if (!greeting) (void)!::send(t.Fd, "x", 1, MSG_NOSIGNAL);
        epoll_event ev{};
        // Epoll is level-triggered here, so keeping EPOLLOUT would wake the loop constantly for
        // idle, writable sockets.
        ev.events = EPOLLIN;
        ev.data.u32 = events[k].data.u32;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, t.Fd, &ev);
      }
      // Not an else: a greeting that arrived with the connect is read in the same pass.
      if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        char buf[4096];
        ssize_t got = ::recv(t.Fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          // The first bytes settle it. The socket leaves epoll but stays open, so the server keeps
          // carrying the full load.
          t.Served = true;
          t.ServedAt = Since(start);
          ++served;
          ::epoll_ctl(ep, EPOLL_CTL_DEL, t.Fd, nullptr);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(t.Fd);
          // The peer closed or reset before sending anything; EAGAIN and EINTR instead leave the
          // connection waiting.
          t.Fd = -1;
          ++failed;
        }
      }
    }
  }
  std::vector<double> connectTimes, serveTimes;
  for (const TConn& t : c) {
    if (t.Connected) connectTimes.push_back(t.ConnectedAt);
    if (t.Served) serveTimes.push_back(t.ServedAt);
  }
  // all_served_s is -1 unless every connection was served. The percentiles cover served ones only,
  // so with 998 of 1000 they ignore the missing two.
  std::printf("conns=%d connected=%d served=%d failed=%d connect_calls_s=%.3f all_connected_s=%.3f all_served_s=%.3f "
              "served_p50_s=%.3f served_p99_s=%.3f\n",
              conns, connected, served, failed, connectCalls, connectTimes.empty() ? 0 : Quantile(connectTimes, 1.0),
              served == conns ? Quantile(serveTimes, 1.0) : -1.0, Quantile(serveTimes, 0.5), Quantile(serveTimes, 0.99));
  for (TConn& t : c)
    if (t.Fd >= 0) ::close(t.Fd);
  ::close(ep);
  return served == conns ? 0 : 1;
}
