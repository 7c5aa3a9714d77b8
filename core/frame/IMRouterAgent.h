// Router client that carries many addressable names ("Agent"): the domain main server's users,
// or a domain router towards its upper router. It keeps its bodies and groups, so that it can
// register them all again after a reconnect.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <unordered_map>
#include <vector>

#include "runtime/packet/IMRouterProtocol.h"
#include "runtime/net/SvrNetIoHandler.h"
#include "runtime/net/SvrNetConnector.h"

// Kept out of this header: its read-state names clash with those of the text-packet connection.
class TIMBinaryPacket;
class TIMBinaryPacketIO;
class TBinaryPacketDisptachor;
class TRouterClientLife;
class TRouterClientLink;
class TIMPacket;

class TIMRouterAgent;

struct TBody {
  std::string Name;
  std::string ip;
  std::string version;
  TDateTime time = 0;  // registration time reported by the router
};

// Bodies in registration order, with a name index. Not locked: the agent guards it.
class TBodys {
 public:
  // A body whose name is already present is discarded and the existing one kept.
  void Add(TBody body);
  void Remove(const std::string& Name);
  bool Contains(const std::string& Name) const { return FHashMap.count(Name) != 0; }
  size_t Count() const { return Flist.size(); }
  TRouterInfoArray ToRouterInfoArray() const;

 private:
  static std::string_view NameOf(std::string_view Name) { return Name; }
  static std::string_view NameOf(const TBody& Body) { return Body.Name; }
  struct TNameHash {
    using is_transparent = void;
    template <typename T>
    size_t operator()(const T& Key) const { return std::hash<std::string_view>{}(NameOf(Key)); }
  };
  struct TNameEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& L, const B& R) const { return NameOf(L) == NameOf(R); }
  };
  // The bodies themselves, one node each, found by their own name (a server carries one per user
  // online, so the name is not kept twice); Flist keeps their registration order.
  std::vector<const TBody*> Flist;
  std::unordered_set<TBody, TNameHash, TNameEqual> FHashMap;
};

using TOnAgentBodyOverdue = std::function<void(TIMRouterAgent* Sender, const TStringArray& OverdueBodys)>;
using TOnAgentBodyRegister = std::function<void(TIMRouterAgent* Sender, const std::string& Name,
                                                const std::string& Guid, bool Ok, int32_t Wait)>;
using TOnAgentBodyForceOffLine =
    std::function<void(TIMRouterAgent* Sender, const std::string& Body, const std::string& IP)>;

class TIMRouterAgent {
 public:
  static constexpr int32_t kKeepAliveMs = 3000;
  static constexpr int kReconnectRetryMs = 1000;
  static constexpr uint32_t kDelayFreeMs = 3000;

  // Null engine: the agent makes and owns one (default worker count).
  explicit TIMRouterAgent(TSvrCompletionPortEngine* ANetEventEngine = nullptr);
  ~TIMRouterAgent();
  TIMRouterAgent(const TIMRouterAgent&) = delete;
  TIMRouterAgent& operator=(const TIMRouterAgent&) = delete;

  void Run();
  // Stops reconnecting, closes the link and waits for handlers in progress; no handler runs after.
  void Stop();

  // The body enters the list only when the router confirms it.
  void RegisterBody(const std::string& Name, const std::string& Guid, const std::string& ip,
                    const std::string& version);
  void UnRegisterBody(const std::string& Name);
  void RegisterGroup(const std::string& GroupName);
  void UnRegisterGroup(const std::string& GroupName);
  // A reference to Data is queued: Data must not change afterwards.
  void SendMessage(TSharedMemory* Data, const std::string& From, const TStringArray& ToBodys,
                   const TStringArray& ToGroups, int32_t Flag, int32_t MessageType);
  // The same for one body and no group, flag 0 (the common message), without building the lists.
  void SendMessageTo(TSharedMemory* Data, std::string_view From, std::string_view ToBody, int32_t MessageType);

  bool Active() const { return FActiveRefCount.load() == 1; }
  // Snapshots of the lists (under the lock).
  TStringArray BodyNames() const;
  // Sorted by name.
  TStringArray GroupNames() const;

  const std::string& AgentName() const { return FAgentName; }
  void SetAgentName(std::string v) { FAgentName = std::move(v); }
  std::string RegisterAgentName() const;
  const std::string& RouterHost() const { return FRouterHost; }
  void SetRouterHost(std::string v) { FRouterHost = std::move(v); }
  int32_t RouterPort() const { return FRouterPort; }
  void SetRouterPort(int32_t v) { FRouterPort = v; }
  const std::string& Context() const { return FContext; }
  void SetContext(std::string v) { FContext = std::move(v); }
  // Handlers: set before Run.
  void SetOnAgentBodyOverdue(TOnAgentBodyOverdue e) { FOnAgentBodyOverdue = std::move(e); }
  void SetOnAgentBodyRegister(TOnAgentBodyRegister e) { FOnAgentBodyRegister = std::move(e); }
  void SetOnAgentBodyForceOffLine(TOnAgentBodyForceOffLine e) { FOnAgentBodyForceOffLine = std::move(e); }
  void SetOnPacket(TOnRouterMessage e) { FOnPacket = std::move(e); }

 private:

  void Connect();
  // The new link with a reference for the caller, who starts reading it.
  TIMBinaryPacketIO* OnMainRouterConnect(int S);
  void OnMainRouterPacket(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void MainRouterKeyQuery(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void MainRouterLoginResult(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void MainRouterInitReply(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void MainRouterBodyRegisterReply(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void MainRouterForceUnline(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void MainRouterMessage(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnMainRouterKeepAlive(TSvrNetIoHandler* Sender);
  void OnMainRouterClose(TSvrNetIoHandler* Sender);
  void OnMainRouterFree(TSvrNetIoHandler* Sender);
  void LogInactiveSend();
  // The current link with a reference of the caller's when active, else null.
  TIMBinaryPacketIO* UserMainRouterConnection();
  // Sends a frame on the active link: the head WriteHead writes into the memory it is given, and
  // Content (null: none).
  template <typename F>
  bool SendWhenActive(int32_t Cmd, F&& WriteHead, TSharedMemory* Content = nullptr);

  // Shared with the link's handlers, so a late handler finds a detached owner, not freed memory.
  std::shared_ptr<TRouterClientLife> FLife;
  std::unique_ptr<TSvrCompletionPortEngine> FOwnEngine;
  TSvrCompletionPortEngine* FNetEventEngine;
  std::unique_ptr<TSvrNetConnector> FConnector;
  std::unique_ptr<TBinaryPacketDisptachor> FPacketDispatchor;
  mutable std::mutex Flock;  // FBodys, FGroups; the router init is built and sent under it
  TBodys FBodys;
  // A set: a server joins and leaves groups for its users all the time, and a vector's linear
  // search made every join cost as much as the groups already held.
  std::unordered_set<std::string> FGroups;
  std::unique_ptr<TRouterClientLink> FLink;
  std::atomic<int32_t> FActiveRefCount{0};
  std::atomic<int32_t> FReloginRefCount{0};
  std::atomic<bool> FStopped{false};
  std::string FAgentName;
  std::string FRouterHost;
  int32_t FRouterPort = 0;
  TOnAgentBodyOverdue FOnAgentBodyOverdue;
  TOnAgentBodyRegister FOnAgentBodyRegister;
  TOnAgentBodyForceOffLine FOnAgentBodyForceOffLine;
  TOnRouterMessage FOnPacket;
  std::string FContext = "路由代理客户端";
};
