// Listening socket of a logical server: its accept thread takes every new client socket off the
// kernel's queue and hands it to a set-up thread, which calls the server (that wraps it in a
// connection, TSvrNetIoHandler). The accept loop does nothing else, so a storm of connects drains
// from the listen queue at the kernel's pace, whatever the server's set-up of one costs.
// The port is listened on by a small group of sockets (SO_REUSEPORT), each with the configured
// queue: the kernel spreads new clients over them, so a burst of connects that arrives faster
// than one queue drains still finds room. A client dropped by a full queue would otherwise wait
// for the kernel's retry or, answered with a SYN cookie, never be greeted (it does not speak
// first).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum class TNetSocketType { tcp, udt };

// sender: the acceptor or connector; S: the new socket (-1 for a connector that gave up). The
// callee owns S from the call on; if it throws before a connection took S, the caller closes S.
using TOnSocketAccept = std::function<void(void* sender, int S, TNetSocketType stype, const std::string& Context)>;

class TSvrNetAcceptor {
 public:
  // The listen queue's length unless set (SetBacklog); the kernel caps it at net.core.somaxconn.
  static constexpr int kListenBacklog = 128;
  static constexpr int kAcceptAgainPauseMs = 1;
  static constexpr int kAcceptErrorPauseMs = 10;
  static constexpr int kStepErrorPauseMs = 100;
  // Connections taken off the listen queue before they are handed over together; how long the
  // accept loop waits for one before it looks whether it was stopped.
  static constexpr size_t kAcceptBatch = 64;
  static constexpr int kAcceptPollMs = 200;
  // Listening sockets of one port.
  static constexpr size_t kListenSockets = 8;

  TSvrNetAcceptor() = default;
  // Stops the accept thread and closes the listening socket (servers keep theirs for the whole run).
  ~TSvrNetAcceptor();
  TSvrNetAcceptor(const TSvrNetAcceptor&) = delete;
  TSvrNetAcceptor& operator=(const TSvrNetAcceptor&) = delete;

  // BindIP "", "." or "*_*": every local address. True on success; a bind or listen failure is
  // logged and thrown (std::runtime_error with the logged text) and leaves no socket open.
  bool Run(const std::string& BindIP, int BindPort, TOnSocketAccept OnSocket, const std::string& Context);
  void Stop();
  // Before Run; values below 1 keep the default.
  void SetBacklog(int Backlog) { FBacklog = Backlog > 0 ? Backlog : kListenBacklog; }
  int Backlog() const { return FBacklog; }

  // The first listening socket of the group (-1 when not listening).
  int Socket() const { return FSocket.load(); }
  // The port actually bound (BindPort 0 lets the kernel pick).
  int BoundPort() const { return FBoundPort; }

 private:
  // The accept loop: accepts and queues, nothing more.
  void Execute();
  // The set-up thread: each queued socket goes to the server.
  void SetUp();
  // Queues the sockets for the set-up thread and empties the list.
  void HandOver(std::vector<int>& Sockets);
  // Fd: a socket bound to Port; Shared: with SO_REUSEPORT, listening. On failure Fd is closed
  // (its number kept for the log), errno tells why and FailedStep names the step.
  bool Listen(uint32_t Address, int Port, bool Shared, int& Fd, const char*& FailedStep);
  // Takes every waiting connection off one listening socket; false on an error other than EAGAIN.
  bool Drain(int ListenSocket, std::vector<int>& Batch);

  TOnSocketAccept FOnSocket;
  std::atomic<int> FSocket{-1};
  std::vector<int> FGroup;  // every listening socket, FSocket first; set before the threads start
  int FBoundPort = 0;
  int FBacklog = kListenBacklog;
  std::string FContext;
  std::atomic<bool> FTerminated{false};
  std::thread FThread;
  std::thread FSetUpThread;
  std::mutex FQueueLock;
  std::condition_variable FQueued;
  std::deque<int> FAccepted;     // FQueueLock: accepted sockets not handed over yet
  bool FSetUpWaiting = false;    // FQueueLock: the set-up thread sleeps on FQueued
  bool FSetUpStop = false;       // FQueueLock
};
