#include "runtime/net/SvrNetAcceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "runtime/net/NetFun.h"
#include "runtime/base/SysLog.h"

TSvrNetAcceptor::~TSvrNetAcceptor() { Stop(); }

bool TSvrNetAcceptor::Run(const std::string& BindIP, int BindPort, TOnSocketAccept OnSocket,
                          const std::string& Context) {
  FOnSocket = std::move(OnSocket);
  FContext = Context;
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    std::string text = NetFormat("[%s] Server socket:%d, BIND PORT:%d ,Bind Error:%s", Context.c_str(), s, BindPort,
                                 SysErrorMessage(errno).c_str());
    SysLog().LogByTime(text);
    throw std::runtime_error(text);
  }
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(BindPort));
  addr.sin_addr.s_addr = NetStrIP2Int(BindIP);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::string text = NetFormat("[%s] Server socket:%d, BIND PORT:%d ,Bind Error:%s", Context.c_str(), s, BindPort,
                                 SysErrorMessage(errno).c_str());
    SysLog().LogByTime(text);
    ::close(s);
    throw std::runtime_error(text);
  }
  if (::listen(s, FBacklog) != 0) {
    std::string text = NetFormat("[%s] Server socket:%d, BIND PORT:%d ,Listen Error:%s", Context.c_str(), s, BindPort,
                                 SysErrorMessage(errno).c_str());
    SysLog().LogByTime(text);
    ::close(s);
    throw std::runtime_error(text);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  FBoundPort = ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) == 0 ? ntohs(bound.sin_port) : BindPort;
  SysLog().LogByTime(NetFormat("[%s] Server socket:%d, BIND PORT:%d SUCCESSED", Context.c_str(), s, BindPort));
  FSocket.store(s);
  FTerminated.store(false);
  {
    std::lock_guard<std::mutex> g(FQueueLock);
    FSetUpStop = false;
  }
  FSetUpThread = std::thread([this] { SetUp(); });
  FThread = std::thread([this] { Execute(); });
  return true;
}

void TSvrNetAcceptor::Stop() {
  FTerminated.store(true);
  int s = FSocket.load();
  // Wakes the blocking accept; the descriptor is closed only after the thread has left it.
  if (s >= 0) ::shutdown(s, SHUT_RDWR);
  if (FThread.joinable()) FThread.join();
  {
    std::lock_guard<std::mutex> g(FQueueLock);
    FSetUpStop = true;
  }
  FQueued.notify_all();
  if (FSetUpThread.joinable()) FSetUpThread.join();
  // Accepted but never handed over: nobody else owns them.
  for (int left : FAccepted) ::close(left);
  FAccepted.clear();
  s = FSocket.exchange(-1);
  if (s >= 0) ::close(s);
}

void TSvrNetAcceptor::Execute() {
  const int listenSocket = FSocket.load();
  // The listening socket is non-blocking: each wake-up takes every waiting connection off the
  // queue and hands them over together (one lock, one wake-up of the set-up thread).
  NetSetNonBlocking(listenSocket);
  std::vector<int> batch;
  batch.reserve(kAcceptBatch);
  while (!FTerminated.load()) {
    try {
      pollfd ready{listenSocket, POLLIN, 0};
      if (::poll(&ready, 1, kAcceptPollMs) <= 0) continue;  // also lets Stop be seen
      int e = 0;
      for (;;) {
        int s = ::accept4(listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s >= 0) {
          batch.push_back(s);
          if (batch.size() < kAcceptBatch) continue;
          HandOver(batch);
          continue;
        }
        e = errno;
        if (e == EINTR && !FTerminated.load()) continue;
        break;
      }
      HandOver(batch);
      if (e == EAGAIN || e == EWOULDBLOCK || FTerminated.load()) continue;
      SysLog().LogByTime(NetFormat("Server socket:%d, ACCEPT Socket:%d", listenSocket, -1));
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptErrorPauseMs));
    } catch (...) {
      if (!FTerminated.load()) std::this_thread::sleep_for(std::chrono::milliseconds(kStepErrorPauseMs));
    }
  }
}

void TSvrNetAcceptor::HandOver(std::vector<int>& Sockets) {
  if (Sockets.empty()) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(FQueueLock);
    FAccepted.insert(FAccepted.end(), Sockets.begin(), Sockets.end());
    wake = FSetUpWaiting;
  }
  Sockets.clear();
  // Only a sleeping set-up thread needs the wake-up: a busy one finds the sockets on its next look.
  if (wake) FQueued.notify_one();
}

void TSvrNetAcceptor::SetUp() {
  const int listenSocket = FSocket.load();
  for (;;) {
    int s = -1;
    {
      std::unique_lock<std::mutex> g(FQueueLock);
      while (FAccepted.empty() && !FSetUpStop) {
        FSetUpWaiting = true;
        FQueued.wait(g);
        FSetUpWaiting = false;
      }
      if (FSetUpStop) return;
      s = FAccepted.front();
      FAccepted.pop_front();
    }
    try {
      SysLog().LogByTime(NetFormat("Server socket:%d, ACCEPT Socket:%d", listenSocket, s));
      NetSetNoDelay(s);
      if (!FOnSocket) {
        ::close(s);  // nobody would ever own it
        continue;
      }
      SysLog().LogByTime(NetFormat("TAcceptorThread: About to call OnSocketAccept for Socket:%d", s));
      NetTakeSocketMark();
      std::string failure;
      try {
        FOnSocket(this, s, TNetSocketType::tcp, FContext);
        SysLog().LogByTime(NetFormat("TAcceptorThread: OnSocketAccept completed for Socket:%d", s));
        NetTakeSocketMark();
        continue;
      } catch (const std::exception& ex) {
        failure = ex.what();
      } catch (...) {
        failure = "unknown exception";
      }
      SysLog().LogByTime(NetFormat("TAcceptorThread: OnSocketAccept EXCEPTION for Socket:%d: %s", s, failure.c_str()));
      // A connection that took the socket closes it itself: closing it here would pull a
      // descriptor out from under its registration.
      if (NetTakeSocketMark() == s)
        SysLog().LogByTime(NetFormat("TAcceptorThread: Socket:%d belongs to a connection, left open", s));
      else
        ::close(s);
    } catch (...) {
      if (!FTerminated.load()) std::this_thread::sleep_for(std::chrono::milliseconds(kStepErrorPauseMs));
    }
  }
}
