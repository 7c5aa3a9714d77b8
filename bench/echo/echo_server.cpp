// The echo server on this engine: one event engine (one worker thread), the listener's accept
// thread, and one connection object per client.
//
//   bench_echo_server PORT [buffer|stream]
// buffer (default): whatever arrives is received straight into a shared buffer, and that same
//   buffer is queued back (no copy in user space); each connection always holds its next block.
// stream: whatever arrives is received into the connection's pooled chunks, copied into a shared
//   memory and that memory queued back; a connection holds no block of its own while idle.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/base/SharedMemory.h"
#include "runtime/net/SvrCompletionPortEngine.h"
#include "runtime/net/SvrNetAcceptor.h"
#include "runtime/net/SvrNetIoHandler.h"
#include "runtime/base/SysLog.h"

namespace {

// One page: a 4 KiB message fits in one read.
constexpr int32_t kReadBlockSize = 4096;
constexpr const char* kContext = "EchoServer";

std::atomic<bool> gStop{false};

void OnSignal(int) { gStop.store(true); }

// What the pending read of a connection goes into; freed with the connection.
struct EchoConn {
  char* block = nullptr;
  TSharedMemory* stream = nullptr;
};

void ReadNextBlock(TSvrNetIoHandler* io, EchoConn* conn) {
  conn->block = GetSharedBuffer(kReadBlockSize);
  io->ReadBufferAny(conn->block, kReadBlockSize);
}

void ReadNextStream(TSvrNetIoHandler* io, EchoConn* conn) {
  conn->stream = new TSharedMemory();
  io->ReadStreamAny(conn->stream, kReadBlockSize);
}

void Accept(TSvrCompletionPortEngine* engine, int s, bool streamMode) {
  auto* io = new TSvrNetIoHandler(engine, s, kContext);
  auto* conn = new EchoConn();
  io->SetOnBuffer([conn](TSvrNetIoHandler* sender, char* buffer, uint32_t count) {
    // The send item takes its own use of the block: the echo is queued without a copy.
    sender->WriteSharedBuffer(buffer, count, 0);
    FreeSharedBuffer(buffer);
    conn->block = nullptr;
    ReadNextBlock(sender, conn);
  });
  io->SetOnStream([conn](TSvrNetIoHandler* sender, TSharedMemory* stream) {
    sender->WriteMem(stream, 0);
    TSharedMemory::Free(stream);
    conn->stream = nullptr;
    ReadNextStream(sender, conn);
  });
  io->SetOnFree([conn](TSvrNetIoHandler*) {
    if (conn->block) FreeSharedBuffer(conn->block);
    TSharedMemory::Free(conn->stream);
    delete conn;
  });
  if (!io->Open()) {
    io->Release();
    return;
  }
  // The connection keeps itself alive until it closes (its own reference goes after OnClose).
  if (streamMode)
    ReadNextStream(io, conn);
  else
    ReadNextBlock(io, conn);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_echo_server PORT [buffer|stream] [BACKLOG]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  bool streamMode = argc > 2 && std::string(argv[2]) == "stream";
  const int backlog = argc > 3 ? std::atoi(argv[3]) : 0;
  SysLog().SetConsoleEcho(false);
  ::signal(SIGTERM, OnSignal);
  ::signal(SIGINT, OnSignal);
  ::signal(SIGPIPE, SIG_IGN);

  TSvrCompletionPortEngine engine;
  TSvrNetAcceptor acceptor;
  if (backlog > 0) acceptor.SetBacklog(backlog);
  try {
    acceptor.Run("127.0.0.1", port,
                 [&engine, streamMode](void*, int s, TNetSocketType, const std::string&) {
                   Accept(&engine, s, streamMode);
                 },
                 kContext);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_echo_server: %s\n", e.what());
    return 1;
  }
  std::printf("LISTENING %d\n", port);
  std::fflush(stdout);
  while (!gStop.load()) ::pause();
  acceptor.Stop();
  engine.Close();
  return 0;
}
