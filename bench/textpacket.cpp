// Text packets: parsing and writing a login-sized frame, and a text-packet connection's whole
// read path over a socket pair.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/packet/IMPacket.h"
#include "runtime/packet/IMServerPacketIO.h"
#include "runtime/base/SharedMemory.h"

namespace {

// About 200 bytes of heads, the size of a client's login request.
TJson LoginHeads() {
  TJson h = EmptySuperObject();
  h["Transaction-Type"] = "Request";
  h["Transaction-Id"] = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  h["User"] = "10023456@kelvra.example";
  h["Password"] = "0123456789ABCDEF0123456789ABCDEF";
  h["ClientVersion"] = "6.2.1.1402";
  h["Status"] = "1";
  h["Device"] = "PC";
  h["Request-Session"] = {{"sid", "42"}};
  return h;
}

std::string LoginFrame() {
  TJson h = LoginHeads();
  return GetCommandHeadsStr("LOGIN", 0, &h);
}

void BM_ParseLoginFrame(benchmark::State& state) {
  const std::string frame = LoginFrame();
  for (auto _ : state) {
    TIMPacket* p = StringToIMPacket(frame);
    benchmark::DoNotOptimize(p);
    p->Release();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["heads_bytes"] = static_cast<double>(frame.size());
}
BENCHMARK(BM_ParseLoginFrame);

void BM_WriteLoginFrame(benchmark::State& state) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd("LOGIN");
  p->GetHeads() = LoginHeads();
  for (auto _ : state) {
    TSharedMemory* m = new TSharedMemory();
    p->WriteToStream(m);
    benchmark::DoNotOptimize(m->Memory());
    m->Free();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLoginFrame);

// Frames written by a peer into a socket pair, read by a text-packet connection on its engine's
// worker (checked read, next read started from the handler), counted by the handler.
void BM_ConnectionReadPath(benchmark::State& state) {
  constexpr int kBatch = 1000;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += LoginFrame();

  TSvrCompletionPortEngine engine(1);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::atomic<int64_t> delivered{0};
  auto* io = new TIMServerPacketIO(&engine, sv[0], "bench");
  io->SetOnIMPacket([&](TIMServerPacketIO* sender, TIMPacket*) {
    delivered.fetch_add(1, std::memory_order_release);
    sender->ReadPacketCmdAndHeads();
  });
  io->AddRef();
  if (!io->Open()) {
    state.SkipWithError("open failed");
    io->Release();
    return;
  }
  io->ReadPacketCmdAndHeads();

  int64_t sent = 0;
  for (auto _ : state) {
    size_t done = 0;
    while (done < batch.size()) {
      ssize_t n = ::send(sv[1], batch.data() + done, batch.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    sent += kBatch;
    while (delivered.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(static_cast<int64_t>(batch.size()) * state.iterations());

  io->Close();
  engine.Close();
  io->Release();
  ::close(sv[1]);
}
BENCHMARK(BM_ConnectionReadPath)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
