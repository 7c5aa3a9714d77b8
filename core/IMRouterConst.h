// Constants of the router protocol shared by the main router and its clients (device, agent):
// command numbers, the deployment key mixed into the key-query proof, and the proof itself.
#pragma once
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <string_view>

#include "IMServerBinaryPacketIO.h"
#include "PubConfiger.h"
#include "PubFun.h"

// Command numbers of binary packets between the main router and its clients.
inline constexpr int32_t kRouterCmdKeepAlive = 1;            // client -> router, no head
inline constexpr int32_t kRouterCmdKeepAliveAnswer = 129;    // router -> client, no head
inline constexpr int32_t kRouterCmdKeyQuery = 2;             // router -> client, TCMDS2SKeyQuery
inline constexpr int32_t kRouterCmdKeyQueryReply = 130;      // client -> router, TCMDS2SKeyQueryReply
inline constexpr int32_t kRouterCmdLoginResult = 3;          // router -> client, TCMDS2SLoginResult
inline constexpr int32_t kRouterCmdRouterInit = 1025;        // agent -> router, TCMDRouterInit
inline constexpr int32_t kRouterCmdRouterInitReply = 66560;  // router -> agent, TCMDRouterInit (overdue bodies)
inline constexpr int32_t kRouterCmdBodyRegister = 1026;      // agent -> router, TCMDBodyRegister
inline constexpr int32_t kRouterCmdBodyRegisterReply = 66561;  // router -> agent, TCMDBodyRegisterReply
inline constexpr int32_t kRouterCmdBodyUnRegister = 1027;    // agent -> router, TCMDBodyRegister (Name only)
inline constexpr int32_t kRouterCmdGroupRegister = 1028;     // client -> router, TCMDGroupRegister
inline constexpr int32_t kRouterCmdGroupUnRegister = 1029;   // client -> router, TCMDGroupRegister
inline constexpr int32_t kRouterCmdBodyForceOffLine = 1030;  // router -> agent, TCMDBodyForceOffLine
inline constexpr int32_t kRouterCmdMessage = 1031;           // both ways, TCMDRouterMessage + payload

// TCMDRouterMessage::SysFlag values.
inline constexpr int32_t kRouterSysFlagNormal = 0;
inline constexpr int32_t kRouterSysFlagDomainAgents = 1;  // every agent of this domain
inline constexpr int32_t kRouterSysFlagAllDomains = 2;    // every agent of this and the other domains

// TCMDS2SKeyQueryReply::ClientType values.
inline constexpr std::string_view kRouterClientDevice = "Device";
inline constexpr std::string_view kRouterClientAgent = "Agent";

// The fixed text mixed into the key-query proof: a deployment key of keys.ini (upper-case hex).
inline constexpr std::string_view kRouterKeyQueryTextName = "RouterKeyQueryText";
inline constexpr int kRouterKeyQueryTextLength = 144;

inline std::string RouterKeyQueryText() {
  return SysKey(kRouterKeyQueryTextName, kRouterKeyQueryTextLength, TKeyChars::Hex);
}

// The proof a client answers to the query text Key: 32 upper-case hex digits.
inline std::string RouterKeyProof(std::string_view Key) {
  std::string text(Key);
  text += RouterKeyQueryText();
  return StringMd5(text);
}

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

// Files Io (its reference moves in) as the client's link, under Lock; the link it replaces is closed
// and released outside the lock. Io nullptr: the link is taken down.
inline void ReplaceRouterClientLink(std::mutex& Lock, TIMBinaryPacketIO*& Slot, TIMBinaryPacketIO* Io) {
  TIMBinaryPacketIO* old = nullptr;
  {
    std::lock_guard<std::mutex> g(Lock);
    old = Slot;
    Slot = Io;
  }
  if (old) {
    old->Close();
    old->Release();
  }
}
