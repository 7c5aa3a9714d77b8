// The relay server alone (no router connection): TCP and UDP on one port of 127.0.0.1, the relay
// proof from a keys.ini of its own. Prints "LISTENING" once it serves; ends on SIGTERM or SIGINT.
//
//   bench_relay_server PORT PROOF_TEXT KEYS_FILE
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/base/PubConfiger.h"
#include "servers/relay/IMRelayServer.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_relay_server PORT PROOF_TEXT KEYS_FILE\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  {
    TPubConfiger keys(argv[3]);
    keys.SetPrivateFile(true);
    keys.SetString("Keys", "RelayProofText", argv[2]);
  }
  SetKeysFile(argv[3]);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask
  auto* server = new TRelayServer("127.0.0.1", 0);
  if (!server->Run("127.0.0.1", port, port, "RelayServer")) {
    std::fprintf(stderr, "relay did not start on port %d\n", port);
    return 1;
  }
  std::printf("LISTENING %d\n", port);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  delete server;
  return 0;
}
