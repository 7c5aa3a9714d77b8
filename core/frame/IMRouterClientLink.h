// What the router's clients (device and agent) share: handlers tied to their owner's life, the
// opening of the router link, the link's state, and the steps every router client takes the same way.
#pragma once
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/packet/IMServerBinaryPacketIO.h"
#include "runtime/net/SvrNetConnector.h"

// Ties a router client's connection handlers to their owner: a handler runs only while the owner
// is alive, and Detach waits for handlers in progress on other threads, without making handlers
// wait for one another (the watch thread's keep-alive must never wait for a slow message handler).
class TRouterClientLife {
 public:
  explicit TRouterClientLife(void* Owner) : FOwner(Owner) {}

  // Runs f(owner) unless detached.
  template <typename T, typename F>
  void With(F&& f) {
    void* owner;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (!FOwner) return;
      owner = FOwner;  // read under the lock: Detach clears it concurrently
      ++FInFlight;
    }
    Entered().push_back(this);
    struct TLeave {
      TRouterClientLife* L;
      ~TLeave() {
        auto& e = Entered();
        e.erase(std::find(e.rbegin(), e.rend(), L).base() - 1);
        std::lock_guard<std::mutex> g(L->FLock);
        if (--L->FInFlight == 0) L->FIdle.notify_all();
      }
    } leave{this};
    f(static_cast<T*>(owner));
  }

  // No handler starts afterwards; returns once those running on other threads have ended.
  void Detach() {
    int mine = static_cast<int>(std::count(Entered().begin(), Entered().end(), this));
    std::unique_lock<std::mutex> l(FLock);
    FOwner = nullptr;
    FIdle.wait(l, [&] { return FInFlight <= mine; });
  }

 private:
  static std::vector<TRouterClientLife*>& Entered() {
    thread_local std::vector<TRouterClientLife*> entered;
    return entered;
  }

  std::mutex FLock;
  std::condition_variable FIdle;
  void* FOwner;
  int FInFlight = 0;
};

// The packet connection of a router client on socket S: its events reach the owner's handlers while
// the owner lives; keep-alive as given, and trusted with any packet size (it is the router).
// Opened, with one reference for the caller besides the connection's own; nullptr when it could not
// be opened (its free handler then starts the next attempt).
template <class TOwner>
TIMBinaryPacketIO* OpenRouterClientLink(TSvrCompletionPortEngine* Engine, int S, const std::string& Context,
                                        const std::shared_ptr<TRouterClientLife>& Life, int32_t KeepAliveMs,
                                        void (TOwner::*OnPacket)(TIMBinaryPacketIO*, TIMBinaryPacket*),
                                        void (TOwner::*OnClose)(TSvrNetIoHandler*),
                                        void (TOwner::*OnFree)(TSvrNetIoHandler*),
                                        void (TOwner::*OnKeepAlive)(TSvrNetIoHandler*)) {
  auto* io = new TIMBinaryPacketIO(Engine, S, false, Context);
  io->SetOnIMBinaryPacket([Life, OnPacket](TIMBinaryPacketIO* s, TIMBinaryPacket* p) {
    Life->With<TOwner>([&](TOwner* o) { (o->*OnPacket)(s, p); });
  });
  const auto notify = [&Life](void (TOwner::*On)(TSvrNetIoHandler*)) {
    return [Life, On](TSvrNetIoHandler* s) { Life->With<TOwner>([&](TOwner* o) { (o->*On)(s); }); };
  };
  io->SetOnClose(notify(OnClose));
  io->SetOnFree(notify(OnFree));
  io->SetOnKeepAlive(notify(OnKeepAlive));
  io->SetKeepAliveTime(KeepAliveMs);
  io->SetTrusty();
  if (!io->Open()) {
    io->Release();
    return nullptr;
  }
  // The creator's reference became the link's own (dropped with its close); this one is the caller's.
  io->AddRef();
  return io;
}

// A router client's link: its connection (one reference held), the proof it logged in with (sent
// again on a re-login) and the name the router registered it under.
class TRouterClientLink {
 public:
  TRouterClientLink() = default;
  TRouterClientLink(const TRouterClientLink&) = delete;
  TRouterClientLink& operator=(const TRouterClientLink&) = delete;

  // Files Io (its reference moves in); the link it replaces is closed and released outside the
  // lock. nullptr takes the link down.
  void Replace(TIMBinaryPacketIO* Io);
  // The current link with a reference of the caller's, or null.
  TIMBinaryPacketIO* Use() const;
  // Sender was closed: it leaves the slot if it is the current link and is freed after DelayFreeMs.
  void Closed(TSvrNetIoHandler* Sender, uint32_t DelayFreeMs);
  int Socket() const;  // -1 without a link
  void SetLoginKey(std::string Key);
  std::string LoginKey() const;
  void SetRegisteredName(std::string Name);
  std::string RegisteredName() const;

 private:
  mutable std::mutex FLock;
  TIMBinaryPacketIO* FConnection = nullptr;
  std::string FLoginKey;
  std::string FRegisteredName;
};

// Starts connecting to Host:Port (retrying every RetryMs). Once connected, OnConnect(S) runs on the
// owner while it lives and answers the opened link with a reference for the caller, or null; reading
// starts here, outside the owner's handler. A socket no living owner takes is closed.
template <class TOwner>
void ConnectRouterClient(TSvrNetConnector& Connector, const std::string& Host, int32_t Port,
                         const std::shared_ptr<TRouterClientLife>& Life, const std::string& Context, int RetryMs,
                         TIMBinaryPacketIO* (TOwner::*OnConnect)(int)) {
  Connector.Connect(
      Host, Port,
      [Life, OnConnect](void*, int S, TNetSocketType, const std::string&) {
        bool taken = false;
        TIMBinaryPacketIO* io = nullptr;
        Life->With<TOwner>([&](TOwner* o) {
          taken = true;
          io = (o->*OnConnect)(S);
        });
        if (!taken && S >= 0) ::close(S);
        if (io) {
          io->ReadPacket();
          io->Release();
        }
      },
      Context, RetryMs, 0);
}

// Hands a packet of the router link to its handler (what a handler throws is logged with Where),
// then reads the next: a frame already buffered is delivered at once on this thread, so reading
// first would hand packets over out of order.
void DispatchRouterClientPacket(const TBinaryPacketDisptachor& Dispatcher, TIMBinaryPacketIO* Sender,
                                TIMBinaryPacket* Packet, const std::string& Context, const char* Where);

// The client's answer to the router's key query.
void SendRouterKeyQueryReply(TIMBinaryPacketIO* IO, const std::string& Proof, std::string_view ClientType,
                             const std::string& ClientName, const std::string& Groups);

// Takes one pending re-login off Count; true when there was one.
bool TakeRelogin(std::atomic<int32_t>& Count);
