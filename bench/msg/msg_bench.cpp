// The message server behind an in-process main router on loopback.
//
//   bench_msg [messages] [window] [pending]
// acknowledged: a sending device sends "MsgSvrSend" requests for 10 users (bodies of one agent),
//   at most `window` without their "MsgAck"; the agent reads every delivery. Figure: requests
//   acknowledged per second.
// confirmed: the same, and the agent answers each delivery with one "MsgConfirm" per user; the
//   run ends when every request is acknowledged and every message confirmed (nothing pending).
// sweep: `pending` messages wait for confirmation (default 100,000); the time one tick of the
//   work queue takes with none of them timed out, and with all of them timed out (handed to the
//   save queue; the store does nothing).
// Peers are plain blocking sockets that speak the binary protocol, so the figures are the servers'.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/router/BenchRouterPeer.h"
#include "core/router/IMDoMainRouter.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/SysLog.h"
#include "runtime/packet/NetParser.h"
#include "servers/msg/IMMessageServer.h"

namespace {

using namespace benchrouter;

constexpr const char* kSenderName = "BenchMsgSender";
constexpr const char* kAgentName = "BenchMsgAgent";
constexpr const char* kMessageServer = "SystemMessageServer";
constexpr int kUsers = 10;
constexpr int kFirstUser = 20001;
// A user nobody carries: the router drops its deliveries.
constexpr const char* kNobody = "30001";
constexpr int kIdDigits = 13;
constexpr int kBatchFrames = 64;
constexpr int kSweepRounds = 21;

// Processor time of the whole process (router, message server and peers) and of this thread.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string Placeholder() { return std::string(kIdDigits, '#'); }

void PutId(char* at, int64_t id) {
  for (int i = kIdDigits - 1; i >= 0; --i, id /= 10) at[i] = static_cast<char>('0' + id % 10);
}

std::string TextFrame(const std::string& cmd, const std::string& heads, const std::string& body = {}) {
  return cmd + " " + std::to_string(body.size()) + "\r\n" + heads + "\r\n" + body;
}

std::string RouterMessage(const std::string& from, const TStringArray& to, const std::string& content) {
  TCMDRouterMessage msg{kRouterSysFlagNormal, from, kRouterMessageTextPacket, to, {}};
  return Frame(kRouterCmdMessage, Record([&](TSharedMemory& s) { TCMDRouterMessage2Stream(s, msg); }), content);
}

// A frame with places for an id; every place is filled with the same id.
struct TTemplate {
  std::string bytes;
  std::vector<size_t> idAt;
  void Fill(char* frame, int64_t id) const {
    for (size_t at : idAt) PutId(frame + at, id);
  }
};

TTemplate MakeTemplate(std::string bytes) {
  TTemplate t;
  for (size_t at = bytes.find(Placeholder()); at != std::string::npos; at = bytes.find(Placeholder(), at + kIdDigits))
    t.idAt.push_back(at);
  t.bytes = std::move(bytes);
  return t;
}

// "MsgSvrSend" (a "Request") whose embedded packet carries the id as its body.
TTemplate SendTemplate(const std::string& users) {
  const std::string embedded = TextFrame("MSG", "{\"Kind\":\"bench\"}", Placeholder());
  TSharedMemoryPtr body = TSharedMemoryPtr::New();
  StreamWriteString(*body, users);
  StreamWriteString(*body, embedded);
  StreamWriteBoolean(*body, false);
  const std::string heads = "{\"_MSGID\":\"" + Placeholder() +
                            "\",\"_MSGSND\":\"20001\",\"Transaction-Type\":\"Request\",\"Transaction-Id\":\"1\"}";
  return MakeTemplate(RouterMessage(kSenderName, {kMessageServer}, TextFrame("MsgSvrSend", heads, body->AsString())));
}

// The ten confirmations of one message, one per user, each from that user.
TTemplate ConfirmTemplate() {
  std::string all;
  for (int u = 0; u < kUsers; ++u) {
    const std::string user = std::to_string(kFirstUser + u);
    all += RouterMessage(user, {kMessageServer},
                         TextFrame("MsgConfirm", "{\"USR\":\"" + user + "\",\"_MSGID\":\"" + Placeholder() + "\"}"));
  }
  return MakeTemplate(all);
}

// Sends `count` requests with ids from `first`, at most `window` without their "MsgAck".
void Pump(Peer& sender, const TTemplate& t, int64_t first, int64_t count, int64_t window,
          const std::atomic<int64_t>& acked) {
  std::string batch;
  int64_t sent = 0;
  while (sent < count) {
    const int64_t seen = acked.load(std::memory_order_acquire);
    const int64_t room = window - (sent - seen);
    if (room <= 0) {
      // Asleep until an answer comes, so the sender takes no processor time from the servers.
      acked.wait(seen, std::memory_order_acquire);
      continue;
    }
    const int64_t n = std::min<int64_t>({room, count - sent, kBatchFrames});
    batch.clear();
    for (int64_t i = 0; i < n; ++i) {
      const size_t at = batch.size();
      batch += t.bytes;
      t.Fill(batch.data() + at, first + sent + i);
    }
    sender.Send(batch);
    sent += n;
  }
}

struct TRig {
  std::unique_ptr<TIMDomainRouter> router;
  std::unique_ptr<TImMessageServer> server;
  std::unique_ptr<Peer> sender;
  int port = 0;

  explicit TRig(TMessageServerOptions options) {
    router = std::make_unique<TIMDomainRouter>();
    router->SetBindIP("127.0.0.1");
    router->SetBindPort(0);
    if (!router->Run("BenchRouter")) std::abort();
    port = router->BindPort();
    options.OfflineStore = {[](const std::string&) {}, [](const std::string&) {}};
    server = std::make_unique<TImMessageServer>("127.0.0.1", port, nullptr, std::move(options));
    WaitSecondsUntil([&] { return server->DeviceRouter()->IsReady(); }, 10000);
    if (!server->DeviceRouter()->IsReady()) std::abort();
    sender = std::make_unique<Peer>(port);
    sender->Login(kRouterClientDevice, kSenderName);
  }
  // Requests from `first` on, all acknowledged when it returns; the acknowledgements are drained.
  void SendAll(const TTemplate& t, int64_t first, int64_t count, int64_t window) {
    std::atomic<int64_t> acked{0};
    std::thread reader([&] {
      sender->Drain(count, [&](const char*, size_t) {
        acked.fetch_add(1, std::memory_order_release);
        acked.notify_one();
      });
    });
    Pump(*sender, t, first, count, window, acked);
    reader.join();
  }
};

struct TThroughput {
  double perSecond = 0;
  double cpuUsPerRequest = 0;  // all threads of the process
  double workUsPerRequest = 0;  // the message server's work-queue thread
};

// Requests per second, to 10 users on one agent; with confirm the agent confirms every delivery.
TThroughput Throughput(int64_t count, int64_t window, bool confirm) {
  TMessageServerOptions options;
  options.TickIntervalMs = 3600000;  // no sweep inside the measured run
  TRig rig(options);
  Peer agent(rig.port);
  agent.Login(kRouterClientAgent, kAgentName);
  std::string users;
  for (int u = 0; u < kUsers; ++u) {
    agent.RegisterBody(std::to_string(kFirstUser + u));
    users += std::to_string(kFirstUser + u) + "\n";
  }
  const TTemplate send = SendTemplate(users);
  const TTemplate confirms = ConfirmTemplate();
  double workStart = 0, workEnd = 0;
  rig.server->RunInWorkQueue([&] { workStart = ThreadCpuMs(); });
  const int64_t start = NowNs();
  const double cpuStart = ProcessCpuSeconds();
  std::thread deliveries([&] {
    std::string out = confirms.bytes;
    agent.Drain(count, [&](const char* payload, size_t size) {
      if (!confirm) return;
      const std::string_view id(payload + size - kIdDigits, kIdDigits);
      for (size_t at : confirms.idAt) std::memcpy(out.data() + at, id.data(), kIdDigits);
      agent.Send(out);
    });
  });
  rig.SendAll(send, 0, count, window);
  deliveries.join();
  if (confirm) WaitSecondsUntil([&] { return rig.server->PendingBytes() == 0; }, 600000);
  const int64_t elapsed = NowNs() - start;
  const double cpu = ProcessCpuSeconds() - cpuStart;
  rig.server->RunInWorkQueue([&] { workEnd = ThreadCpuMs(); });
  return {static_cast<double>(count) * 1e9 / static_cast<double>(elapsed), cpu * 1e6 / static_cast<double>(count),
          (workEnd - workStart) * 1e3 / static_cast<double>(count)};
}

struct TSweep {
  double medianMs = 0;  // wall time
  double maxMs = 0;
  double cpuMs = 0;  // the work-queue thread's processor time, median
};

// Work-queue round trips: a tick, then an empty job, less the empty job's own round trip; and
// the work-queue thread's processor time between a job before the tick and one after it.
TSweep TimeTicks(TImMessageServer& server, int rounds) {
  std::vector<double> ms, cpu;
  for (int r = 0; r < rounds; ++r) {
    double c0 = 0, c1 = 0;
    int64_t t0 = NowNs();
    server.RunInWorkQueue([&] { c0 = ThreadCpuMs(); });
    const int64_t empty = NowNs() - t0;
    t0 = NowNs();
    server.PostTick();
    server.RunInWorkQueue([&] { c1 = ThreadCpuMs(); });
    ms.push_back(static_cast<double>(NowNs() - t0 - empty) / 1e6);
    cpu.push_back(c1 - c0);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {ms[ms.size() / 2], ms.back(), cpu[cpu.size() / 2]};
}

TSweep Sweep(int64_t pending, bool timedOut) {
  TMessageServerOptions options;
  options.TickIntervalMs = 3600000;
  if (timedOut) options.ConfirmTimeOutMs = 0;
  TRig rig(options);
  rig.SendAll(SendTemplate(std::string(kNobody) + "\n"), 0, pending, 4096);
  size_t held = 0;
  rig.server->RunInWorkQueue([&] { held = rig.server->PendingItems(); });
  if (held != static_cast<size_t>(pending)) std::abort();
  if (!timedOut) return TimeTicks(*rig.server, kSweepRounds);
  TSweep one = TimeTicks(*rig.server, 1);
  rig.server->RunInWorkQueue([&] { held = rig.server->PendingItems(); });
  if (held != 0) std::abort();
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t count = argc > 1 ? std::atoll(argv[1]) : 200000;
  const int64_t window = argc > 2 ? std::atoll(argv[2]) : 1024;
  const int64_t pending = argc > 3 ? std::atoll(argv[3]) : 100000;
  SysLog().SetConsoleEcho(false);
  char dir[] = "/tmp/bench_msg_XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  SysLog().SetBaseDir(dir);
  SetKeysFile(std::string(dir) + "/keys.ini");

  TThroughput acked = Throughput(count, window, false);
  std::printf("acknowledged %lld MsgSvrSend to %d users, window %lld: %.0f/s (processor time each: %.1f us all "
              "threads, %.1f us work queue)\n",
              static_cast<long long>(count), kUsers, static_cast<long long>(window), acked.perSecond,
              acked.cpuUsPerRequest, acked.workUsPerRequest);
  TThroughput confirmed = Throughput(count, window, true);
  std::printf("confirmed    %lld MsgSvrSend to %d users, window %lld, %d MsgConfirm each: %.0f/s (processor time "
              "each: %.1f us all threads, %.1f us work queue)\n",
              static_cast<long long>(count), kUsers, static_cast<long long>(window), kUsers, confirmed.perSecond,
              confirmed.cpuUsPerRequest, confirmed.workUsPerRequest);
  TSweep walk = Sweep(pending, false);
  std::printf("sweep        %lld pending, none timed out: median %.3f ms, max %.3f ms, %.3f ms processor time (%d ticks)\n",
              static_cast<long long>(pending), walk.medianMs, walk.maxMs, walk.cpuMs, kSweepRounds);
  TSweep all = Sweep(pending, true);
  std::printf("sweep        %lld pending, all timed out (to the save queue): %.3f ms, %.3f ms processor time\n",
              static_cast<long long>(pending), all.medianMs, all.cpuMs);
  std::fflush(stdout);
  // The process ends here; the servers' clean-up is covered by the tests.
  std::_Exit(0);
}
