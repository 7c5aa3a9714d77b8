#include "runtime/net/SvrNetConnector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "runtime/net/NetFun.h"
#include "runtime/base/SysLog.h"

namespace {

// Blocking socket connected to addr:port, or -1. The connect itself is bounded in time.
int ConnectTo(uint32_t addr, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = addr;
  timeval tv{};
  tv.tv_sec = TSvrNetConnector::kConnectTimeOutMs / 1000;
  tv.tv_usec = (TSvrNetConnector::kConnectTimeOutMs % 1000) * 1000;
  // SO_SNDTIMEO bounds a blocking connect on Linux; it is cleared again for the connection's use.
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int r;
  do {
    r = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    ::close(s);
    return -1;
  }
  tv = timeval{};
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  NetSetNoDelay(s);
  return s;
}

// Sleeps ms unless the connector is stopped meanwhile; false when stopped.
bool Pause(TSvrNetConnector::TState& st, int ms) {
  std::unique_lock<std::mutex> g(st.Lock);
  st.Wake.wait_for(g, std::chrono::milliseconds(ms), [&] { return st.Stopped; });
  return !st.Stopped;
}

// Hands S to the owner unless the connector is gone; false when S was not taken. The owner may
// delete the connector from inside OnSocket (the destructor sees the call in progress on its own
// thread and does not wait for the lock held here).
bool Report(TSvrNetConnector::TState& st, TSvrNetConnector* sender, const TOnSocketAccept& onSocket, int s,
            const std::string& context) {
  std::lock_guard<std::mutex> g(st.Lock);
  if (st.Stopped) return false;
  if (!onSocket) return false;
  std::string failure;
  NetTakeSocketMark();
  st.ReportingThread.store(std::this_thread::get_id());
  try {
    onSocket(sender, s, TNetSocketType::tcp, context);
    st.ReportingThread.store(std::thread::id());
    NetTakeSocketMark();
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  st.ReportingThread.store(std::thread::id());
  SysLog().LogByTime(NetFormat("[%s] TConnectorThread: OnSocket EXCEPTION for Socket:%d: %s", context.c_str(), s,
                               failure.c_str()));
  // A connection that took the socket closes it itself.
  return s >= 0 && NetTakeSocketMark() == s;
}

std::atomic<int> gRunningThreads{0};

// Counts one connector thread for its lifetime.
class TThreadCount {
 public:
  TThreadCount() { gRunningThreads.fetch_add(1); }
  ~TThreadCount() { gRunningThreads.fetch_sub(1); }
};

}  // namespace

int TSvrNetConnector::RunningThreads() { return gRunningThreads.load(); }

TSvrNetConnector::TSvrNetConnector() : FState(std::make_shared<TState>()) {}

TSvrNetConnector::~TSvrNetConnector() {
  if (FState->ReportingThread.load() == std::this_thread::get_id()) {
    // Deleted from its own OnSocket: this thread holds the lock already.
    FState->Stopped = true;
  } else {
    std::lock_guard<std::mutex> g(FState->Lock);
    FState->Stopped = true;
  }
  FState->Wake.notify_all();
}

void TSvrNetConnector::Connect(const std::string& ip, int port, TOnSocketAccept OnSocket, const std::string& Context,
                               int RetryTimeOut, int Delay) {
  if (port == 0) return;
  // Below -1 no pause is meant: the nearest meaning is no retry at all, not a tight loop.
  if (RetryTimeOut < -1) {
    SysLog().LogByTime(NetFormat("[%s] TSvrNetConnector.Connect RetryTimeOut:%d read as -1 (no retry)",
                                 Context.c_str(), RetryTimeOut));
    RetryTimeOut = -1;
  }
  std::shared_ptr<TState> state = FState;
  TSvrNetConnector* sender = this;
  auto count = std::make_shared<TThreadCount>();  // counted from before the thread starts
  std::thread([state, count, sender, ip, port, onSocket = std::move(OnSocket), context = Context, RetryTimeOut,
               Delay]() mutable {
    struct TDone {
      std::shared_ptr<TThreadCount>& c;
      ~TDone() { c.reset(); }
    } done{count};
    TState& st = *state;
    if (Delay > 0 && !Pause(st, Delay)) return;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(st.Lock);
        if (st.Stopped) return;
      }
      // Resolved on every attempt, so a changed name resolution is seen by the next one.
      // A name that does not resolve is a failed attempt, never "any address".
      std::string resolved = NetResolveHost(ip);
      uint32_t addr = resolved.empty() ? 0 : NetStrIP2Int(resolved);
      if (!resolved.empty() && addr == kNetInvalidAddress) return;
      int s = resolved.empty() ? -1 : ConnectTo(addr, port);
      if (s >= 0) {
        SysLog().LogByTime(NetFormat("[%s] Device Socket:%d, SUCCESSED CONNECTED ip:%s,port:%d", context.c_str(), s,
                                     ip.c_str(), port));
        if (!Report(st, sender, onSocket, s, context)) ::close(s);
        return;
      }
      if (RetryTimeOut == -1) {
        Report(st, sender, onSocket, -1, context);
        return;
      }
      if (!Pause(st, RetryTimeOut)) return;
    }
  }).detach();
}
