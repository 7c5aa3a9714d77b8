// A TCP relay of the test's own on 127.0.0.1, put between the programs under test and a server
// (the shared test database) so a test can take the server away from them without touching it:
// Cut() drops every relayed connection and turns new ones away until Restore().
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testenv {

class TTcpProxy {
 public:
  // Listens on a free loopback port and relays to 127.0.0.1:TargetPort.
  explicit TTcpProxy(int TargetPort);
  ~TTcpProxy();
  TTcpProxy(const TTcpProxy&) = delete;
  TTcpProxy& operator=(const TTcpProxy&) = delete;

  int Port() const { return FPort; }
  // Closes every relayed connection; connections made until Restore are closed at once.
  void Cut();
  void Restore();
  // The next client bytes that hold Needle still reach the server, but its answer never comes
  // back: the proxy cuts everything a moment later (a commit that landed, its answer lost).
  void CutAfterClientSends(std::string Needle);

 private:
  void AcceptLoop();
  void Relay(int Client, int Server);
  bool Armed(std::string_view Sent);  // takes the needle when Sent holds it

  int FTargetPort;
  int FListener = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FCut{false};
  std::mutex FLock;  // guards FSockets, FRelays and FNeedle
  std::string FNeedle;
  std::vector<int> FSockets;
  std::vector<std::thread> FRelays;
  std::thread FAcceptor;
};

}  // namespace testenv
