// Neutral ping-pong client for the echo servers: N connections, each sends one message of S bytes,
// waits for all S bytes to come back (checked), and sends the next. Reports messages/s and MiB/s
// over the measured part of a run of T seconds.
//
//   bench_echo_client --port P [--host 127.0.0.1] [--conns N] [--size S] [--secs T]
//                     [--warmup W] [--threads K]
//   bench_echo_client --port P --idle N [--hold SECS] [--echo 0|1]   (opens N connections, one
//                     echo on each unless --echo 0, prints "READY", keeps them open and idle for
//                     SECS, then closes them)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <memory>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int conns = 100;
  size_t size = 4096;
  double secs = 5;
  double warmup = 1;
  int threads = 2;
  int idle = 0;
  double hold = 5;
  bool echo = true;
};

constexpr int kMaxEvents = 256;
constexpr int kConnectRetries = 50;

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  size_t sent = 0;
  size_t received = 0;
  bool wantWrite = false;
};

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "echo_client: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int Connect(const Options& o) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) Die("bad host");
  for (int attempt = 0;; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    }
    ::close(fd);
    if (attempt >= kConnectRetries) Die("connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One thread's share of the connections, driven by its own epoll.
class Worker {
 public:
  explicit Worker(const std::string& message) : message_(message), in_(message.size()) {}

  void Add(int fd) {
    conns_.push_back(Conn{fd});
  }

  void Setup() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) Die("epoll_create1");
    for (size_t i = 0; i < conns_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, conns_[i].fd, &ev) != 0) Die("epoll_ctl");
    }
  }

  // Runs until stop is set; with rounds > 0 each connection does that many echoes and stops.
  void Run(const std::atomic<bool>& stop, int rounds) {
    for (size_t i = 0; i < conns_.size(); ++i) Send(i);
    epoll_event events[kMaxEvents];
    int left = static_cast<int>(conns_.size());
    while (!stop.load(std::memory_order_relaxed) && (rounds == 0 || left > 0)) {
      int n = ::epoll_wait(ep_, events, kMaxEvents, 50);
      if (n < 0 && errno != EINTR) Die("epoll_wait");
      for (int k = 0; k < n; ++k) {
        size_t i = events[k].data.u64;
        if (events[k].events & EPOLLOUT) Send(i);
        if (events[k].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
          if (Receive(i)) {
            messages.fetch_add(1, std::memory_order_relaxed);
            if (rounds > 0 && ++done_[i] >= rounds) {
              --left;
              continue;
            }
            Send(i);
          }
        }
      }
    }
  }

  void PrepareRounds() { done_.assign(conns_.size(), 0); }

  void CloseAll() {
    for (Conn& c : conns_) ::close(c.fd);
    if (ep_ >= 0) ::close(ep_);
  }

  std::atomic<uint64_t> messages{0};

 private:
  void Send(size_t i) {
    Conn& c = conns_[i];
    if (c.sent == 0) c.received = 0;
    while (c.sent < message_.size()) {
      ssize_t r = ::send(c.fd, message_.data() + c.sent, message_.size() - c.sent, MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        Die("send");
      }
      c.sent += static_cast<size_t>(r);
    }
    bool want = c.sent < message_.size();
    if (want != c.wantWrite) {
      epoll_event ev{};
      ev.events = want ? (EPOLLIN | EPOLLOUT) : EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      c.wantWrite = want;
    }
  }

  // True when the whole echo of the current message is in.
  bool Receive(size_t i) {
    Conn& c = conns_[i];
    for (;;) {
      size_t room = message_.size() - c.received;
      if (room == 0) break;
      ssize_t r = ::recv(c.fd, in_.data(), room, 0);
      if (r == 0) {
        std::fprintf(stderr, "echo_client: server closed a connection\n");
        std::exit(1);
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        Die("recv");
      }
      if (std::memcmp(in_.data(), message_.data() + c.received, static_cast<size_t>(r)) != 0) {
        std::fprintf(stderr, "echo_client: echoed bytes differ\n");
        std::exit(1);
      }
      c.received += static_cast<size_t>(r);
    }
    if (c.received < message_.size() || c.sent < message_.size()) return false;
    c.sent = 0;
    return true;
  }

  const std::string& message_;
  std::vector<char> in_;
  std::vector<Conn> conns_;
  std::vector<int> done_;
  int ep_ = -1;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--host") o.host = v;
    else if (k == "--port") o.port = std::atoi(v);
    else if (k == "--conns") o.conns = std::atoi(v);
    else if (k == "--size") o.size = static_cast<size_t>(std::atol(v));
    else if (k == "--secs") o.secs = std::atof(v);
    else if (k == "--warmup") o.warmup = std::atof(v);
    else if (k == "--threads") o.threads = std::atoi(v);
    else if (k == "--idle") o.idle = std::atoi(v);
    else if (k == "--hold") o.hold = std::atof(v);
    else if (k == "--echo") o.echo = std::atoi(v) != 0;
    else {
      std::fprintf(stderr, "echo_client: unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  if (o.port <= 0 || o.size < 1 || o.threads < 1) {
    std::fprintf(stderr, "usage: echo_client --port P [--conns N] [--size S] [--secs T] [--threads K]\n");
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  std::string message(o.size, '\0');
  for (size_t i = 0; i < o.size; ++i) message[i] = static_cast<char>('A' + (i * 13) % 58);

  int total = o.idle > 0 ? o.idle : o.conns;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < o.threads; ++t) workers.push_back(std::make_unique<Worker>(message));
  for (int i = 0; i < total; ++i) workers[static_cast<size_t>(i % o.threads)]->Add(Connect(o));
  for (auto& w : workers) w->Setup();

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  if (o.idle > 0) {
    // One echo on every connection, so each has been read from and written to once; then idle.
    if (o.echo) {
      for (auto& w : workers) {
        w->PrepareRounds();
        threads.emplace_back([&w, &stop] { w->Run(stop, 1); });
      }
      for (auto& t : threads) t.join();
    }
    std::printf("READY %d\n", total);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
    for (auto& w : workers) w->CloseAll();
    return 0;
  }

  for (auto& w : workers) threads.emplace_back([&w, &stop] { w->Run(stop, 0); });
  auto count = [&] {
    uint64_t n = 0;
    for (auto& w : workers) n += w->messages.load();
    return n;
  };
  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  uint64_t start = count();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.secs));
  uint64_t end = count();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  stop.store(true);
  for (auto& t : threads) t.join();
  for (auto& w : workers) w->CloseAll();

  double msgs = static_cast<double>(end - start) / elapsed;
  double mib = msgs * static_cast<double>(o.size) / (1024.0 * 1024.0);
  // total_msgs counts the warm-up too: the server's CPU time divided by it is its cost per echo.
  std::printf("conns=%d size=%zu secs=%.2f msgs_per_s=%.0f mib_per_s=%.2f total_msgs=%llu\n", o.conns, o.size,
              elapsed, msgs, mib, static_cast<unsigned long long>(count()));
  return 0;
}
