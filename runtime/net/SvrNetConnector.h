// Outgoing TCP connection of a logical server: a thread resolves the address, connects, retries
// after a pause and hands the connected socket to its owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/net/SvrNetAcceptor.h"

class TSvrNetConnector {
 public:
  // A connect attempt that gets no answer gives up after this long (then counts as failed).
  static constexpr int kConnectTimeOutMs = 10000;

  TSvrNetConnector();
  // Threads still running stop calling OnSocket (a socket they connect afterwards is closed) and
  // end on their own; waits only for an OnSocket call in progress.
  ~TSvrNetConnector();
  TSvrNetConnector(const TSvrNetConnector&) = delete;
  TSvrNetConnector& operator=(const TSvrNetConnector&) = delete;

  // Nothing for port 0. Otherwise a thread of its own: after Delay ms, tries to connect; on success
  // OnSocket(connector, S, tcp, Context) on that thread. RetryTimeOut -1: one attempt, a failure is
  // reported as OnSocket(..., -1, ...) (a RetryTimeOut below -1 is read as -1); else tries again
  // every RetryTimeOut ms until it succeeds. OnSocket may delete the connector.
  // A name that does not resolve counts as a failed attempt.
  void Connect(const std::string& ip, int port, TOnSocketAccept OnSocket, const std::string& Context,
               int RetryTimeOut = -1, int Delay = 0);

  // Connector threads of the process still running (tests wait for 0 before they end).
  static int RunningThreads();

  // Shared with the connector threads, so they may outlive the connector safely.
  struct TState {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Stopped = false;
    // The thread inside OnSocket (holding Lock), none otherwise.
    std::atomic<std::thread::id> ReportingThread{};
  };

 private:
  std::shared_ptr<TState> FState;
};
