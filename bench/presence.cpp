// Presence updates per second from one agent into the presence server, and "States-Response"
// answers per second for 100 names.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/packet/IMPacket.h"
#include "core/presence/IMPresence.h"
#include "core/presence/IMPresenceAgent.h"
#include "core/presence/IMPresenceServer.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/net/SvrCompletionPortEngine.h"
#include "runtime/base/SysLog.h"

namespace {

// Each batch walks the users twice: with 20000 updates over 10000 users, i % kUsers sends name 0
// at i = 0 and again at i = 10000.
constexpr int kUsers = 10000;
constexpr int kBatch = 20000;

// The port is read while the probe is still running, and the probe is stopped before returning so
// that the real server can bind the same number. The callback closes a socket that happens to
// connect meanwhile.
int FreePort() {
  // Let the kernel pick by binding a throw-away server on port 0.
  TSvrNetAcceptor probe;
  probe.Run("127.0.0.1", 0, [](void*, int S, TNetSocketType, const std::string&) { ::close(S); }, "probe");
  int port = probe.BoundPort();
  probe.Stop();
  return port;
}

// One presence server and one agent in this process, joined over loopback. names and records run
// in parallel: records[u] is the serialized presence of names[u], built once so that the timed
// loop doesn't pay for it.
struct Rig {
  std::string dir;
  int port = 0;
  std::unique_ptr<TIMPresenceServer> server;
  std::unique_ptr<TSvrCompletionPortEngine> engine;
  std::unique_ptr<TIMPresenceAgent> agent;
  std::vector<std::string> names;
  std::vector<std::string> records;

  Rig() {
    dir = (std::filesystem::temp_directory_path() / ("kelvra-bench-presence-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    // Keys and logs are pointed at the per-process directory before the server and agent are
    // created, so their files stay out of the working directory.
    SetKeysFile(dir + "/keys.ini");
    SysLog().SetBaseDir(dir + "/");
    SysLog().SetConsoleEcho(false);
    port = FreePort();
    server = std::make_unique<TIMPresenceServer>();
    server->SetBindIP("127.0.0.1");
    server->SetBindPort(port);
    server->SetDomainPort(0);
    server->Run("PresenceSvr");
    engine = std::make_unique<TSvrCompletionPortEngine>();
    agent = std::make_unique<TIMPresenceAgent>(engine.get());
    agent->SetPresenceServerHost("127.0.0.1");
    agent->SetPresenceServerPort(port);
    agent->SetDeviceName("bench-dms");
    agent->Run();
    while (!agent->CanIO()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < kUsers; ++i) {
      names.push_back(std::to_string(100000 + i));
      records.push_back(IMPresenceToBytes({names.back(), 1, "online", "working", 45000.5}));
    }
  }
  // The agent was given a raw pointer to the engine, so it goes first and the engine closes after
  // it.
  ~Rig() {
    agent.reset();
    server.reset();
    engine->Close();
    std::filesystem::remove_all(dir);
  }
  // Waits until the server has filed Name (changes arrive in order).
  void WaitFiled(const std::string& name) {
    TDateTime t;
    while (!server->PresenceMap().Read_GetTime(name, t)) std::this_thread::yield();
  }
};

// Built on the first call and shared by both benchmarks, so the presences filed by one are there
// for the other.
Rig& TheRig() {
  static Rig* rig = new Rig();
  return *rig;
}

void BM_AgentUpdatesIntoServer(benchmark::State& state) {
  Rig& rig = TheRig();
  int64_t sent = 0;
  int mark = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      const int u = i % kUsers;
      rig.agent->Presence(rig.names[u], "conn", rig.records[u]);
    }
    // A marker after the batch: once it is filed, so is the whole batch.
    const std::string marker = "mark" + std::to_string(mark++);
    rig.agent->Presence(marker, "conn", IMPresenceToBytes({marker, 1, "", "", 1}));
    rig.WaitFiled(marker);
    // The marker is an update too, so an iteration counts 20001.
    sent += kBatch + 1;
  }
  state.SetItemsProcessed(sent);
  state.counters["updates/s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
}
// Real time is used because the benchmark thread spends part of each iteration waiting for the
// server.
BENCHMARK(BM_AgentUpdatesIntoServer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Sends no presence itself: it needs the first 100 names filed by BM_AgentUpdatesIntoServer, which
// is registered before it. The wait stands ahead of the timed loop, so only building and
// serializing answers is measured.
void BM_StatesResponse100Names(benchmark::State& state) {
  Rig& rig = TheRig();
  std::vector<std::string> ask(rig.names.begin(), rig.names.begin() + 100);
  for (const std::string& n : ask) rig.WaitFiled(n);
  int64_t answers = 0;
  for (auto _ : state) {
    TIMPacketRef pkt(rig.server->BuildStatesResponse(rig.server->StatesRequestList(ask, {}), nullptr));
    // The frame as it goes to the router.
    TSharedMemoryPtr frame = TSharedMemoryPtr::New();
    pkt->WriteToStream(frame.get());
    benchmark::DoNotOptimize(frame->Size());
    ++answers;
  }
  state.counters["answers/s"] = benchmark::Counter(static_cast<double>(answers), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatesResponse100Names)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
