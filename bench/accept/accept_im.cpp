// The domain main server alone, for accept storms: it greets every new client ("IMConfig",
// "Challenge"); its router and presence server are absent (their links retry quietly), which the
// greeting does not need. Runs until SIGTERM or SIGINT.
//
//   bench_accept_im PORT [BACKLOG]     (BACKLOG 0 or none: the server's default)
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/domain/IMDoMainServer.h"
#include "core/frame/imServerEntironment.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestEnv.h"

namespace {

// A tree without the setting keeps its fixed listen queue.
template <typename TServer>
bool SetBacklog(TServer& Server, int Backlog) {
  if constexpr (requires { Server.SetListenBacklog(Backlog); }) {
    if (Backlog > 0) Server.SetListenBacklog(Backlog);
    return true;
  } else {
    return Backlog <= 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_accept_im PORT [BACKLOG]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int backlog = argc > 2 ? std::atoi(argv[2]) : 0;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  SysLog().SetBaseDir(testenv::MakeTempDir("bench-accept-log") + "/");
  SysLog().SetConsoleEcho(false);
  SetKeysFile(testenv::MakeTempDir("bench-accept-keys") + "/keys.ini");
  SetServerEnvironment(false, -1);
  auto server = std::make_unique<TIMDoMainServer>();
  if (!SetBacklog(*server, backlog)) {
    std::printf("UNSUPPORTED backlog setting\n");
    return 3;
  }
  server->SetBindIP("127.0.0.1");
  server->SetBindPort(port);
  server->SetDoMainRouter("127.0.0.1", testenv::PickFreePort());
  server->SetPresenceServer("127.0.0.1", testenv::PickFreePort());
  server->SetIdentityDir(testenv::MakeTempDir("bench-accept-id") + "/");
  if (!server->Run("MainServer")) {
    std::printf("FAILED to listen on %d\n", port);
    return 1;
  }
  std::printf("LISTENING %d\n", server->BoundPort());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  server.reset();
  return 0;
}
