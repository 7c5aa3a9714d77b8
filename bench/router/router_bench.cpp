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

#include "bench/router/BenchRouterPeer.h"
#include "core/router/IMDoMainRouter.h"
#include "core/frame/IMRouterConst.h"
#include "runtime/packet/IMRouterProtocol.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"

namespace {

using namespace benchrouter;

constexpr size_t kPayloadSize = 100;
constexpr int kBatchFrames = 64;
constexpr int kFanAgents = 10;
constexpr int kFullWindowPauseUs = 50;
constexpr int kFanBodiesPerAgent = 10;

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
    recv.Drain(count, [&](const char* payload, size_t) {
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
      agents[a]->Drain(count, [&](const char* payload, size_t) {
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
