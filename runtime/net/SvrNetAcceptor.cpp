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

bool TSvrNetAcceptor::Listen(uint32_t Address, int Port, bool Shared, int& Fd, const char*& FailedStep) {
  FailedStep = "Bind";
  Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  int one = 1;
  ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (Shared) ::setsockopt(Fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(Port));
  addr.sin_addr.s_addr = Address;
  bool ok = ::bind(Fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  if (ok && Shared) {
    FailedStep = "Listen";
    ok = ::listen(Fd, FBacklog) == 0;
  }
  if (ok) return true;
  const int error = errno;
  ::close(Fd);
  errno = error;
  return false;
}

bool TSvrNetAcceptor::Run(const std::string& BindIP, int BindPort, TOnSocketAccept OnSocket,
                          const std::string& Context) {
  FOnSocket = std::move(OnSocket);
  FContext = Context;
  const uint32_t address = NetStrIP2Int(BindIP);
  auto fail = [&](int s, const char* step) {
    std::string text = NetFormat("[%s] Server socket:%d, BIND PORT:%d ,%s Error:%s", Context.c_str(), s, BindPort, step,
                                 SysErrorMessage(errno).c_str());
    SysLog().LogByTime(text);
    for (int left : FGroup) ::close(left);
    FGroup.clear();
    throw std::runtime_error(text);
  };
  int s = -1;
  const char* step = nullptr;
  // Sockets that share a port do not keep one another out: a plain bind first proves that nobody
  // (another process started on the same settings included) listens on the port already.
  if (BindPort != 0) {
    if (!Listen(address, BindPort, false, s, step)) fail(s, step);
    ::close(s);
  }
  if (!Listen(address, BindPort, true, s, step)) fail(s, step);
  FGroup.push_back(s);
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  FBoundPort = ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len) == 0 ? ntohs(bound.sin_port) : BindPort;
  // The rest of the group only adds room: one that cannot be made is done without.
  for (int more = -1; FGroup.size() < kListenSockets && Listen(address, FBoundPort, true, more, step);)
    FGroup.push_back(more);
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
  // Wakes the accept loop; the descriptors are closed only after the thread has left them.
  for (int s : FGroup) ::shutdown(s, SHUT_RDWR);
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
  FSocket.store(-1);
  for (int s : FGroup) ::close(s);
  FGroup.clear();
}

bool TSvrNetAcceptor::Drain(int ListenSocket, std::vector<int>& Batch) {
  for (;;) {
    int s = ::accept4(ListenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s >= 0) {
      Batch.push_back(s);
      if (Batch.size() >= kAcceptBatch) HandOver(Batch);
      continue;
    }
    const int e = errno;
    if (e == EINTR && !FTerminated.load()) continue;
    return e == EAGAIN || e == EWOULDBLOCK || FTerminated.load();
  }
}

void TSvrNetAcceptor::Execute() {
  // The listening sockets are non-blocking: each wake-up takes every waiting connection off the
  // queues and hands them over together (one lock, one wake-up of the set-up thread).
  std::vector<pollfd> ready;
  for (int s : FGroup) {
    NetSetNonBlocking(s);
    ready.push_back(pollfd{s, POLLIN, 0});
  }
  std::vector<int> batch;
  batch.reserve(kAcceptBatch);
  while (!FTerminated.load()) {
    try {
      if (::poll(ready.data(), ready.size(), kAcceptPollMs) <= 0) continue;  // also lets Stop be seen
      int failed = -1;
      for (const pollfd& p : ready)
        if (p.revents != 0 && !Drain(p.fd, batch)) failed = p.fd;
      HandOver(batch);
      if (failed < 0 || FTerminated.load()) continue;
      SysLog().LogByTime(NetFormat("Server socket:%d, ACCEPT Socket:%d", failed, -1));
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
