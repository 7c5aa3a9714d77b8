// Listening socket of a logical server: its accept thread hands every new client socket to the
// server, which wraps it in a connection (TSvrNetIoHandler).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

enum class TNetSocketType { tcp, udt };

// sender: the acceptor or connector; S: the new socket (-1 for a connector that gave up). The
// callee owns S from the call on; if it throws before a connection took S, the caller closes S.
using TOnSocketAccept = std::function<void(void* sender, int S, TNetSocketType stype, const std::string& Context)>;

class TSvrNetAcceptor {
 public:
  static constexpr int kListenBacklog = 128;
  static constexpr int kAcceptAgainPauseMs = 1;
  static constexpr int kAcceptErrorPauseMs = 10;
  static constexpr int kStepErrorPauseMs = 100;

  TSvrNetAcceptor() = default;
  // Stops the accept thread and closes the listening socket (servers keep theirs for the whole run).
  ~TSvrNetAcceptor();
  TSvrNetAcceptor(const TSvrNetAcceptor&) = delete;
  TSvrNetAcceptor& operator=(const TSvrNetAcceptor&) = delete;

  // BindIP "", "." or "*_*": every local address. True on success; a bind or listen failure is
  // logged and thrown (std::runtime_error with the logged text) and leaves no socket open.
  bool Run(const std::string& BindIP, int BindPort, TOnSocketAccept OnSocket, const std::string& Context);
  void Stop();

  int Socket() const { return FSocket.load(); }
  // The port actually bound (BindPort 0 lets the kernel pick).
  int BoundPort() const { return FBoundPort; }

 private:
  void Execute();

  TOnSocketAccept FOnSocket;
  std::atomic<int> FSocket{-1};
  int FBoundPort = 0;
  std::string FContext;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
};
