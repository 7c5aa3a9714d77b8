// Load client for the relay benchmark. Every run is bounded and talks to loopback only.
//
//   bench_relay_client stream --relay PORT --proof TEXT --pairs N --bytes B [--threads K] [--pid PID]
//   bench_relay_client stream --socat PORT --sink PORT --pairs N --bytes B [--threads K] [--pid PID]
//   bench_relay_client udp --relay PORT [--size S] [--secs T] [--pid PID]
//
// stream: N pairs of connections through our relay (the waiting side proves itself with
//   "serverbind", the other "connect"s to it) or through socat (which connects every client to the
//   sink this client listens on); each pair then carries B bytes one way, checked byte for byte.
//   Prints the aggregate rate, and with --pid the relay's resident memory before and at its peak
//   (for socat: the sum over the listening process and its children).
// udp: forward datagrams of S bytes to a sink on loopback for T seconds, as fast as one thread
//   sends them; prints the datagrams the sink got per second (after a short warm-up).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/PubFun.h"

namespace {

using Clock = std::chrono::steady_clock;

// The parsed command line, filled and checked by Parse and only read afterwards. A port of 0 means
// not given, and a pid of 0 turns memory sampling off. bytes is per pair, 1 GiB by default.
struct Options {
  std::string mode;
  int relay = 0;
  int socat = 0;
  int sink = 0;
  std::string proof;
  int pairs = 1;
  uint64_t bytes = 1ull << 30;
  int threads = 1;
  int pid = 0;
  size_t size = 64;
  double secs = 5;
};

// The payload repeats every 1 MiB, so the byte at stream position p must equal pattern[p %
// kPatternSize]. Both ends can then work from a running count alone.
constexpr size_t kPatternSize = 1 << 20;
constexpr size_t kIoChunk = 256 * 1024;
constexpr int kSampleMs = 20;
// Left out of the measured window, which is why Parse asks for a longer run than this.
constexpr double kUdpWarmupSecs = 0.5;
constexpr unsigned kUdpBatch = 64;
// A stream run that takes longer than this has failed.
constexpr int kStreamLimitSecs = 600;

// Ends the whole process, also when called from a worker thread, so callers need no error path
// after it.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "relay_client: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Retries every 20 ms for about a second, which gives a relay that was just started time to
// listen.
int ConnectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  for (int attempt = 0; ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++attempt) {
    if (attempt > 50) Die("connect");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Without Nagle's delay the short handshake lines leave at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// For blocking sockets: send may take only part of the text, so the loop goes on from where it
// stopped. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
// kill the client.
void SendAll(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) Die("send");
    at += static_cast<size_t>(n);
  }
}

// Reads one byte at a time so that nothing behind the CRLF is taken from the socket. The line is
// returned without its CRLF; a closed connection or an error before it ends the run.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1) {
    line.push_back(c);
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return line.substr(0, line.size() - 2);
  }
  Die("relay closed during the handshake");
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Resident memory of pid (and, with children, of every process whose parent it is), KiB.
long RssKib(int pid, bool children) {
  // Gives 0 when the process is gone or its status has no VmRSS line, so a child that exits during
  // the scan adds nothing.
  const auto rss = [](const std::string& dir) {
    std::ifstream in(dir + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
      if (key == "VmRSS:") {
        in >> value;
        return value;
      }
      in.ignore(4096, '\n');
    }
    return 0L;
  };
  long total = rss("/proc/" + std::to_string(pid));
  if (!children) return total;
  DIR* d = ::opendir("/proc");
  if (!d) return total;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last one. From "42 (a b) S 7" the rest is " S 7", which gives
    // parent 7. Only direct children match.
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
      total += rss(std::string("/proc/") + e->d_name);
  }
  ::closedir(d);
  return total;
}

// Samples the memory of a process while a run goes on.
class TMemorySampler {
 public:
  // The baseline is taken here, before the sampling thread starts, so it reflects the moment of
  // construction. Without a pid no thread runs and both figures stay 0.
  TMemorySampler(int pid, bool children) : FPid(pid), FChildren(children) {
    if (pid <= 0) return;
    FBefore = RssKib(pid, children);
    FThread = std::thread([this] {
      while (!FStop.load()) {
        // This thread is the only writer of FPeak, so a separate load and store lose no update. A
        // peak shorter than the 20 ms between samples can be missed.
        FPeak = std::max(FPeak.load(), RssKib(FPid, FChildren));
        std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
      }
    });
  }
  ~TMemorySampler() { Stop(); }
  // May be called twice: after the first join the thread is no longer joinable. The destructor
  // relies on this, and it also covers returns that come before an explicit Stop.
  void Stop() {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
  }
  long Before() const { return FBefore; }
  long Peak() const { return FPeak.load(); }

 private:
  int FPid;
  bool FChildren;
  long FBefore = 0;
  std::atomic<long> FPeak{0};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Both ends of one relayed stream. During a run a pair belongs to a single thread, so the counters
// need no lock; they also give each end's place in the pattern.
struct Pair {
  int sender = -1;
  int receiver = -1;
  uint64_t sent = 0;
  uint64_t received = 0;
};

// Pairs are made one after another. The waiting side gets a challenge line and answers with the
// MD5 of challenge and proof; the relay accepts by repeating the challenge, which then serves as
// the ticket the sending side presents.
std::vector<Pair> PairThroughRelay(const Options& o) {
  std::vector<Pair> pairs(static_cast<size_t>(o.pairs));
  for (Pair& p : pairs) {
    p.receiver = ConnectTo(o.relay);
    SendAll(p.receiver, "{\"cmd\":\"serverbind\"}\r\n");
    const std::string challenge = ReadLine(p.receiver);
    SendAll(p.receiver, "{\"cmd\":\"serverbindlogin\",\"logincode\":\"" + StringMd5(challenge + o.proof) + "\"}\r\n");
    if (ReadLine(p.receiver) != challenge) Die("no ticket");
    p.sender = ConnectTo(o.relay);
    SendAll(p.sender, "{\"cmd\":\"connect\",\"ticket\":\"" + challenge + "\"}\r\n");
    char ack = 1;
    // Waiting for this zero byte means the two sides are joined before the timed run begins, and
    // keeps the byte out of the stream.
    if (::recv(p.sender, &ack, 1, MSG_WAITALL) != 1 || ack != 0) Die("no pairing byte");
  }
  return pairs;
}

// The sink listens before the first client connects, because socat opens its own connection to it
// for each client. Connecting and accepting in turn matches each sender with its receiver.
std::vector<Pair> PairThroughSocat(const Options& o) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(o.sink);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1024) != 0) Die("sink");
  std::vector<Pair> pairs(static_cast<size_t>(o.pairs));
  for (Pair& p : pairs) {
    p.sender = ConnectTo(o.socat);
    p.receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (p.receiver < 0) Die("accept");
  }
  ::close(listener);
  return pairs;
}

// Drives its pairs until every receiver has its bytes; false when bytes differ.
bool RunPairs(std::vector<Pair*> mine, uint64_t bytes, const std::string& pattern) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < mine.size(); ++i) {
    SetNonBlocking(mine[i]->sender);
    SetNonBlocking(mine[i]->receiver);
    // The tag holds pair and direction: pair 3 gets 6 for its sender and 7 for its receiver. Later
    // 7 / 2 gives 3 again, and the odd remainder marks the receiver.
    epoll_event out{EPOLLOUT, {.u64 = i * 2}};
    epoll_event in{EPOLLIN, {.u64 = i * 2 + 1}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, mine[i]->sender, &out);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, mine[i]->receiver, &in);
  }
  std::vector<char> buf(kIoChunk);
  size_t done = 0;
  epoll_event events[256];
  const auto deadline = Clock::now() + std::chrono::seconds(kStreamLimitSecs);
  while (done < mine.size()) {
    if (Clock::now() > deadline) return false;
    // The one-second timeout brings a stalled run back to the deadline check above. An interrupted
    // wait returns -1, which skips the event loop and waits again.
    int n = ::epoll_wait(ep, events, 256, 1000);
    for (int k = 0; k < n; ++k) {
      Pair& p = *mine[events[k].data.u64 / 2];
      if (events[k].data.u64 % 2 == 0) {
        while (p.sent < bytes) {
          const size_t at = p.sent % kPatternSize;
          // A send stops at the stream's end, at the pattern's end or at the chunk size, whichever
          // is nearest. With 1000000 bytes sent and plenty left, the pattern has 48576 bytes
          // before it wraps, so that is the length.
          const size_t len = std::min<uint64_t>({bytes - p.sent, kPatternSize - at, kIoChunk});
          ssize_t r = ::send(p.sender, pattern.data() + at, len, MSG_NOSIGNAL);
          if (r < 0) {
            // The socket's buffer is full for now. The epoll set is level-triggered, so it reports
            // the sender again once there is room.
            if (errno == EAGAIN || errno == EINTR) break;
            Die("stream send");
          }
          p.sent += static_cast<uint64_t>(r);
        }
        // A finished sender would stay writable and wake the loop endlessly, so it leaves the set.
        // Its socket stays open, as a close here would reach the receiver as an end of stream.
        if (p.sent == bytes) ::epoll_ctl(ep, EPOLL_CTL_DEL, p.sender, nullptr);
      } else {
        for (;;) {
          ssize_t r = ::recv(p.receiver, buf.data(), buf.size(), 0);
          // This client closes its sockets only after all threads have joined, so an end of stream
          // here means the other side dropped the connection.
          if (r == 0) Die("relay closed a stream");
          if (r < 0) {
            if (errno == EAGAIN || errno == EINTR) break;
            Die("stream recv");
          }
          // One read can cross the pattern's end and is then compared in pieces. At position
          // 1048000 a read of 1000 bytes is checked as 576 bytes up to the end and 424 from the
          // start.
          for (size_t off = 0; off < static_cast<size_t>(r);) {
            const size_t at = (p.received + off) % kPatternSize;
            const size_t len = std::min<size_t>(static_cast<size_t>(r) - off, kPatternSize - at);
            if (std::memcmp(buf.data() + off, pattern.data() + at, len) != 0) return false;
            off += len;
          }
          p.received += static_cast<uint64_t>(r);
        }
        // Taking the receiver out of the set means its pair is counted as done just once.
        if (p.received >= bytes) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, p.receiver, nullptr);
          ++done;
        }
      }
    }
  }
  ::close(ep);
  return true;
}

int RunStream(const Options& o) {
  std::string pattern(kPatternSize, '\0');
  // The fixed seed gives the same bytes on every run. Varied bytes make lost or shifted data show
  // up as a mismatch, which a constant fill would hide.
  std::mt19937_64 gen(11);
  for (char& c : pattern) c = static_cast<char>(gen());
  std::vector<Pair> pairs = o.socat ? PairThroughSocat(o) : PairThroughRelay(o);
  // Created after pairing, so the "before" figure already includes the idle connections. Socat's
  // memory is summed over its children as well.
  TMemorySampler memory(o.pid, o.socat != 0);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<bool> intact{true};
  for (int t = 0; t < o.threads; ++t) {
    std::vector<Pair*> mine;
    // Pairs are dealt out in turn: 5 pairs on 2 threads give 0, 2, 4 and 1, 3. A thread without
    // pairs finishes at once. The pointers hold because the vector doesn't grow any more.
    for (size_t i = static_cast<size_t>(t); i < pairs.size(); i += static_cast<size_t>(o.threads)) mine.push_back(&pairs[i]);
    // The list is copied into the thread, since the local one ends with this loop pass.
    threads.emplace_back([&, mine] {
      if (!RunPairs(mine, o.bytes, pattern)) intact.store(false);
    });
  }
  for (auto& t : threads) t.join();
  // Taken after the last join, so the rate is that of the slowest thread's finish.
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  memory.Stop();
  for (Pair& p : pairs) {
    ::close(p.sender);
    ::close(p.receiver);
  }
  if (!intact.load()) {
    std::fprintf(stderr, "relay_client: relayed bytes differ or the run timed out\n");
    return 1;
  }
  // Computed as a double, so many large pairs can't overflow an integer. Four pairs of 1 GiB in 2
  // seconds print as 2048 MiB per second.
  const double total = static_cast<double>(o.bytes) * o.pairs;
  std::printf("pairs=%d bytes_each=%llu secs=%.3f mib_per_s=%.1f rss_before_kib=%ld rss_peak_kib=%ld\n", o.pairs,
              static_cast<unsigned long long>(o.bytes), secs, total / secs / 1048576.0, memory.Before(), memory.Peak());
  return 0;
}

// Port 0 lets the kernel choose a free one; LocalPort reads it back.
int UdpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("udp bind");
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int RunUdp(const Options& o) {
  const int sink = UdpSocket();
  const int sender = UdpSocket();
  // Room for bursts while the receiving loop is busy. Forcing the size takes CAP_NET_ADMIN;
  // without it the call fails and the run goes on with the default buffer.
  const int size = 16 * 1024 * 1024;
  ::setsockopt(sink, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  const int sinkPort = LocalPort(sink);
  // At least 22 bytes, so the header fields written below fit even when a smaller size was asked
  // for.
  std::string d(std::max<size_t>(o.size, 22), 'u');
  d[0] = d[1] = static_cast<char>(0xFF);
  d[2] = 0;
  d[3] = 1;
  const uint32_t ip = htonl(INADDR_LOOPBACK);
  std::memcpy(d.data() + 4, &ip, 4);
  // The port goes in low byte first, unlike the address above: 40000 is 0x9C40 and is stored as
  // 0x40, 0x9C.
  d[12] = static_cast<char>(sinkPort & 0xFF);
  d[13] = static_cast<char>(sinkPort >> 8);

  TMemorySampler memory(o.pid, false);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  // All 64 messages of a batch share one buffer and one address, as they are identical. The thread
  // uses locals of this function, so it must be joined before any return.
  std::thread flood([&] {
    sockaddr_in to = Loopback(o.relay);
    iovec iov{d.data(), d.size()};
    mmsghdr batch[kUdpBatch]{};
    for (mmsghdr& m : batch) {
      m.msg_hdr.msg_name = &to;
      m.msg_hdr.msg_namelen = sizeof to;
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
    }
    while (!stop.load(std::memory_order_relaxed)) {
      int n = ::sendmmsg(sender, batch, kUdpBatch, 0);
      if (n > 0) sent.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
  });
  // Each slot holds 2048 bytes, more than the 1400 Parse allows, so a datagram of the sent size
  // isn't cut.
  std::vector<char> bufs(kUdpBatch * 2048);
  mmsghdr in[kUdpBatch]{};
  iovec iovs[kUdpBatch];
  for (unsigned i = 0; i < kUdpBatch; ++i) {
    iovs[i] = iovec{bufs.data() + i * 2048, 2048};
    in[i].msg_hdr.msg_iov = &iovs[i];
    in[i].msg_hdr.msg_iovlen = 1;
  }
  // Without a receive timeout a relay that forwards nothing would block the loop past its end
  // time.
  timeval tick{0, 100000};
  ::setsockopt(sink, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  const auto start = Clock::now();
  const auto warm = start + std::chrono::duration<double>(kUdpWarmupSecs);
  const auto end = start + std::chrono::duration<double>(o.secs);
  uint64_t counted = 0;
  uint64_t sentAtWarm = 0;
  bool checked = false;
  bool warmed = false;
  while (Clock::now() < end) {
    int n = ::recvmmsg(sink, in, kUdpBatch, 0, nullptr);
    if (n <= 0) continue;
    if (!checked) {
      // The sender's address is where the destination was.
      const uint32_t want = htonl(INADDR_LOOPBACK);
      if (in[0].msg_len != d.size() || std::memcmp(bufs.data() + 4, &want, 4) != 0) {
        std::fprintf(stderr, "relay_client: forwarded datagram not rewritten as expected\n");
        stop.store(true);
        flood.join();
        return 1;
      }
      checked = true;
    }
    // Both counts restart at the same moment, so the sent and forwarded rates cover the same
    // window. The batch just received is the first one counted.
    if (!warmed && Clock::now() >= warm) {
      warmed = true;
      sentAtWarm = sent.load();
      counted = 0;
    }
    counted += static_cast<uint64_t>(n);
  }
  stop.store(true);
  flood.join();
  memory.Stop();
  // A run of 5 seconds is divided by 4.5, the time after the warm-up.
  const double window = o.secs - kUdpWarmupSecs;
  std::printf("size=%zu secs=%.1f sent_per_s=%.0f forwarded_per_s=%.0f rss_before_kib=%ld rss_peak_kib=%ld\n",
              d.size(), window, static_cast<double>(sent.load() - sentAtWarm) / window,
              static_cast<double>(counted) / window, memory.Before(), memory.Peak());
  // A run in which no datagram arrived still prints its line, but exits with 1.
  return checked ? 0 : 1;
}

// Wrong usage exits with 2, which keeps it apart from the 1 of a failed run.
Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::fprintf(stderr, "usage: see the head of relay_client.cpp\n");
    std::exit(2);
  }
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    // Text that isn't a number becomes 0, which the checks below refuse for the ports and counts a
    // mode needs.
    if (k == "--relay") o.relay = std::atoi(v);
    else if (k == "--socat") o.socat = std::atoi(v);
    else if (k == "--sink") o.sink = std::atoi(v);
    else if (k == "--proof") o.proof = v;
    else if (k == "--pairs") o.pairs = std::atoi(v);
    else if (k == "--bytes") o.bytes = std::strtoull(v, nullptr, 10);
    else if (k == "--threads") o.threads = std::atoi(v);
    else if (k == "--pid") o.pid = std::atoi(v);
    else if (k == "--size") o.size = static_cast<size_t>(std::atol(v));
    else if (k == "--secs") o.secs = std::atof(v);
    else {
      std::fprintf(stderr, "relay_client: unknown option %s\n", k.c_str());
      std::exit(2);
    }
  }
  // A stream run needs either a relay port with its proof or a socat port with its sink. If both
  // are complete, RunStream takes socat.
  const bool streamOk = o.mode == "stream" && o.pairs > 0 && o.bytes > 0 && o.threads > 0 &&
                        ((o.relay > 0 && !o.proof.empty()) || (o.socat > 0 && o.sink > 0));
  // The lower bound on secs keeps the measured window above zero. A negative size turns into a
  // huge size_t and fails the upper bound.
  const bool udpOk = o.mode == "udp" && o.relay > 0 && o.secs > kUdpWarmupSecs && o.size <= 1400;
  if (!streamOk && !udpOk) {
    std::fprintf(stderr, "relay_client: bad arguments (see the head of relay_client.cpp)\n");
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  return o.mode == "udp" ? RunUdp(o) : RunStream(o);
}
