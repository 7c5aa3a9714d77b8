// Router messages through one in-process main router on loopback.
//
//   bench_router [messages] [window]
// one-to-one: a sending device floods router messages of 100 bytes to a receiving device, with at
//   most `window` messages in flight (then once more with one in flight, for the unloaded latency);
// fan-out: one message addressed to 100 bodies spread over 10 agents (one copy per agent).
// Prints delivered messages per second and p50/p99 latency. Peers are plain blocking sockets that
// speak the binary protocol, so the figures are the router's, not a client library's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/router/IMDoMainRouter.h"
#include "core/frame/IMRouterConst.h"
#include "runtime/packet/IMRouterProtocol.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"

namespace {

constexpr size_t kPayloadSize = 100;
constexpr size_t kRecvBufferSize = 1 << 20;
constexpr int kBatchFrames = 64;
constexpr int kFanAgents = 10;
constexpr int kFullWindowPauseUs = 50;
constexpr int kFanBodiesPerAgent = 10;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <typename F>
std::string Record(F&& write) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  write(*m);
  return m->AsString();
}

std::string Frame(int32_t cmd, const std::string& head, const std::string& content = {}) {
  std::string out(kBinaryFrameHeaderSize, '\0');
  EncodeBinaryFrameHeader({cmd, static_cast<int32_t>(head.size()), static_cast<int32_t>(content.size())}, out.data());
  return out + head + content;
}

class Peer {
 public:
  explicit Peer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Peer() { ::close(fd_); }

  void Send(const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k <= 0) std::abort();
      p += k;
      n -= static_cast<size_t>(k);
    }
  }
  void Send(const std::string& s) { Send(s.data(), s.size()); }

  // Next whole frame (cmd, head, content), skipping keep-alive answers.
  bool Read(int32_t& cmd, std::string& head, std::string& content) {
    for (;;) {
      char h[kBinaryFrameHeaderSize];
      if (!Exact(h, sizeof h)) return false;
      TBinaryFrameHeader fh = DecodeBinaryFrameHeader(h);
      head.resize(static_cast<size_t>(fh.HeadLength));
      content.resize(static_cast<size_t>(fh.ContentLength));
      if (!Exact(head.data(), head.size()) || !Exact(content.data(), content.size())) return false;
      cmd = fh.Cmd;
      if (cmd != kRouterCmdKeepAliveAnswer) return true;
    }
  }

  void Login(std::string_view type, const std::string& name) {
    int32_t cmd;
    std::string head, content;
    if (!Read(cmd, head, content) || cmd != kRouterCmdKeyQuery) std::abort();
    TSharedMemoryPtr m = TSharedMemoryPtr::New();
    m->Write(head);
    m->SetPosition(0);
    std::string key = Stream2CMDS2SKeyQuery(*m).Key;
    TCMDS2SKeyQueryReply r{RouterKeyProof(key), std::string(type), name, ""};
    Send(Frame(kRouterCmdKeyQueryReply, Record([&](TSharedMemory& s) { CMDS2SKeyQueryReply2Stream(s, r); })));
    if (!Read(cmd, head, content) || cmd != kRouterCmdLoginResult) std::abort();
  }

  void RegisterBody(const std::string& name) {
    TCMDBodyRegister r{name, "{bench}", "127.0.0.1", "1.0"};
    Send(Frame(kRouterCmdBodyRegister, Record([&](TSharedMemory& s) { TCMDBodyRegister2Stream(s, r); })));
    int32_t cmd;
    std::string head, content;
    if (!Read(cmd, head, content) || cmd != kRouterCmdBodyRegisterReply) std::abort();
  }

  // Reads router messages in large chunks; calls onPayload(payload pointer) per message.
  template <typename F>
  void Drain(int64_t count, F&& onPayload) {
    std::vector<char> buf(kRecvBufferSize);
    size_t have = 0;
    int64_t seen = 0;
    while (seen < count) {
      ssize_t k = ::recv(fd_, buf.data() + have, buf.size() - have, 0);
      if (k <= 0) std::abort();
      have += static_cast<size_t>(k);
      size_t pos = 0;
      while (have - pos >= kBinaryFrameHeaderSize) {
        TBinaryFrameHeader fh = DecodeBinaryFrameHeader(buf.data() + pos);
        size_t whole = kBinaryFrameHeaderSize + static_cast<size_t>(fh.HeadLength) + static_cast<size_t>(fh.ContentLength);
        if (have - pos < whole) break;
        if (fh.Cmd == kRouterCmdMessage) {
          onPayload(buf.data() + pos + kBinaryFrameHeaderSize + fh.HeadLength);
          ++seen;
        }
        pos += whole;
      }
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
  }

 private:
  bool Exact(char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::recv(fd_, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  int fd_ = -1;
};

// The frame of one router message with a time stamp in the first 8 payload bytes.
struct Template {
  std::string bytes;
  size_t stampAt = 0;
};

Template MakeTemplate(const std::string& from, const TStringArray& bodys) {
  TCMDRouterMessage msg{kRouterSysFlagNormal, from, kRouterMessageTextPacket, bodys, {}};
  std::string head = Record([&](TSharedMemory& s) { TCMDRouterMessage2Stream(s, msg); });
  Template t;
  t.bytes = Frame(kRouterCmdMessage, head, std::string(kPayloadSize, 'x'));
  t.stampAt = kBinaryFrameHeaderSize + head.size();
  return t;
}

struct Result {
  double perSecond = 0;
  double p50us = 0, p99us = 0;
};

Result Summarise(int64_t delivered, int64_t elapsedNs, std::vector<int64_t>& lat) {
  Result r;
  r.perSecond = static_cast<double>(delivered) * 1e9 / static_cast<double>(elapsedNs);
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    r.p50us = lat[lat.size() / 2] / 1000.0;
    r.p99us = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1000.0;
  }
  return r;
}

// Sends `count` messages from `sender`, keeping at most `window` undelivered (per receiver).
void Pump(Peer& sender, const Template& t, int64_t count, int64_t window, const std::atomic<int64_t>& delivered,
          int64_t copies) {
  std::string batch;
  batch.reserve(t.bytes.size() * kBatchFrames);
  int64_t sent = 0;
  while (sent < count) {
    int64_t room = window - (sent - delivered.load(std::memory_order_acquire) / copies);
    if (room <= 0) {
      // Sleep rather than spin: a spinning sender would take the router's own CPU time.
      std::this_thread::sleep_for(std::chrono::microseconds(kFullWindowPauseUs));
      continue;
    }
    int64_t n = std::min<int64_t>({room, count - sent, kBatchFrames});
    batch.clear();
    for (int64_t i = 0; i < n; ++i) {
      size_t at = batch.size();
      batch += t.bytes;
      int64_t now = NowNs();
      std::memcpy(batch.data() + at + t.stampAt, &now, sizeof now);
    }
    sender.Send(batch);
    sent += n;
  }
}

Result OneToOne(int port, int64_t count, int64_t window, const std::string& tag) {
  Peer recv(port), send(port);
  recv.Login(kRouterClientDevice, "BenchRecv" + tag);
  send.Login(kRouterClientDevice, "BenchSend" + tag);
  Template t = MakeTemplate("BenchSend" + tag, {"BenchRecv" + tag});
  std::vector<int64_t> lat;
  lat.reserve(static_cast<size_t>(count));
  std::atomic<int64_t> delivered{0};
  int64_t start = NowNs();
  std::thread reader([&] {
    recv.Drain(count, [&](const char* payload) {
      int64_t stamp;
      std::memcpy(&stamp, payload, sizeof stamp);
      lat.push_back(NowNs() - stamp);
      delivered.fetch_add(1, std::memory_order_release);
    });
  });
  Pump(send, t, count, window, delivered, 1);
  reader.join();
  return Summarise(count, NowNs() - start, lat);
}

Result FanOut(int port, int64_t count, int64_t window, int64_t& deliveries) {
  std::vector<std::unique_ptr<Peer>> agents;
  TStringArray bodys;
  for (int a = 0; a < kFanAgents; ++a) {
    agents.push_back(std::make_unique<Peer>(port));
    agents.back()->Login(kRouterClientAgent, "BenchAgent" + std::to_string(a));
    for (int b = 0; b < kFanBodiesPerAgent; ++b) {
      std::string name = std::to_string(900000 + a * 100 + b);
      agents.back()->RegisterBody(name);
      bodys.push_back(name);
    }
  }
  Peer send(port);
  send.Login(kRouterClientDevice, "BenchFanSender");
  Template t = MakeTemplate("BenchFanSender", bodys);
  std::vector<std::vector<int64_t>> lat(kFanAgents);
  std::atomic<int64_t> delivered{0};
  int64_t start = NowNs();
  std::vector<std::thread> readers;
  for (int a = 0; a < kFanAgents; ++a) {
    lat[a].reserve(static_cast<size_t>(count));
    readers.emplace_back([&, a] {
      agents[a]->Drain(count, [&](const char* payload) {
        int64_t stamp;
        std::memcpy(&stamp, payload, sizeof stamp);
        lat[a].push_back(NowNs() - stamp);
        delivered.fetch_add(1, std::memory_order_release);
      });
    });
  }
  Pump(send, t, count, window, delivered, kFanAgents);
  for (auto& r : readers) r.join();
  int64_t elapsed = NowNs() - start;
  std::vector<int64_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  deliveries = static_cast<int64_t>(all.size());
  return Summarise(count, elapsed, all);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t count = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int64_t window = argc > 2 ? std::atoll(argv[2]) : 4096;
  SysLog().SetConsoleEcho(false);
  char dir[] = "/tmp/bench_router_XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  SetKeysFile(std::string(dir) + "/keys.ini");

  auto router = std::make_unique<TIMDomainRouter>();
  router->SetBindIP("127.0.0.1");
  router->SetBindPort(0);
  if (!router->Run("BenchRouter")) return 1;
  const int port = router->BindPort();

  Result flood = OneToOne(port, count, window, "F");
  std::printf("one-to-one  %lld msgs, window %lld: %.0f msgs/s delivered, latency p50 %.1f us, p99 %.1f us\n",
              static_cast<long long>(count), static_cast<long long>(window), flood.perSecond, flood.p50us,
              flood.p99us);
  const int64_t pingCount = std::min<int64_t>(count, 20000);
  Result ping = OneToOne(port, pingCount, 1, "P");
  std::printf("one-to-one  %lld msgs, window 1: %.0f msgs/s delivered, latency p50 %.1f us, p99 %.1f us\n",
              static_cast<long long>(pingCount), ping.perSecond, ping.p50us, ping.p99us);
  const int64_t fanCount = std::max<int64_t>(1, count / 10);
  int64_t deliveries = 0;
  Result fan = FanOut(port, fanCount, std::max<int64_t>(1, window / 10), deliveries);
  std::printf(
      "fan-out     %lld msgs to 100 bodies on 10 agents: %.0f msgs/s (%.0f copies/s delivered), latency p50 %.1f us, "
      "p99 %.1f us\n",
      static_cast<long long>(fanCount), fan.perSecond, fan.perSecond * kFanAgents, fan.p50us, fan.p99us);
  std::fflush(stdout);
  // The process ends here; the router's clean-up is covered by the tests.
  std::_Exit(0);
}
