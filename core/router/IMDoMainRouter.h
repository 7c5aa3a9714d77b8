// The main router of one messaging domain: every other logical server connects to it as a router
// client (device or agent), proves itself with the key query and exchanges router messages
// through it. In a distributed installation it also reaches an upper router through an agent.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/frame/IMAppServerBase.h"
#include "core/router/IMIoMap.h"
#include "runtime/packet/IMRouterProtocol.h"
#include "runtime/packet/IMServerBinaryPacketIO.h"
#include "core/router/IMSvrGroupMap.h"
#include "runtime/packet/IMServerPacketDisptachor.h"
#include "core/router/IMSvrRouterMap.h"
#include "runtime/net/SvrNetAcceptor.h"
#include "runtime/base/SysQueue.h"

class TIMRouterAgent;
class TIMDomainRouterDevice;

// The router-init request as it travels through the routing queue.
struct TRouterInitParam {
  TIMBinaryPacketIO* IO = nullptr;  // one reference
  TCMDRouterInit CB;
};

class TIMDomainRouter {
 public:
  // Kind of an accepted connection, kept in its user tag; it is also the NType of its name.
  static constexpr int32_t kKindUnproven = -1;
  static constexpr int32_t kKindProven = 0;
  static constexpr int32_t kKindAgent = 1;
  static constexpr int32_t kKindDevice = 2;

  static constexpr uint32_t kTimerIntervalMs = 1000;
  // Asked of a body registration that finds the name taken.
  static constexpr int32_t kBodyRegisterWaitMs = 3000;
  // A peer that stops reading gets nothing more once this much is queued for it: the router
  // never buffers without bound on behalf of a slow reader.
  static constexpr int64_t kMaxPeerUnsentBytes = 64ll * 1024 * 1024;
  // Default count of names "VerRangFetch" answers.
  static constexpr int32_t kDefaultVersionFetchCount = 32;

  // Settings of the link to an upper router (section "router" of config.ini), read by Run in a
  // distributed installation with a domain number above 0. With no host or port set there is
  // no upper router.
  static constexpr const char* kSettingsSection = "router";
  static constexpr const char* kUpperHostKey = "UpperRouterHost";
  static constexpr const char* kUpperPortKey = "UpperRouterPort";
  static constexpr const char* kRootRouterKey = "RootRouter";

  TIMDomainRouter();
  // Stops listening, the timer and the clients it owns, closes every connection and the engine.
  ~TIMDomainRouter();
  TIMDomainRouter(const TIMDomainRouter&) = delete;
  TIMDomainRouter& operator=(const TIMDomainRouter&) = delete;

  struct TLife;

  // Starts listening on BindIP:BindPort; then the timer, the router's own device and, when
  // configured, the upper-router link. False (and a log line) when the port cannot be bound.
  bool Run(const std::string& Context);

  const std::string& BindIP() const { return FBindIP; }
  void SetBindIP(std::string ip) { FBindIP = std::move(ip); }
  int32_t BindPort() const { return FBindPort; }
  // Port 0 lets the kernel pick one; BindPort then answers it once Run succeeded.
  void SetBindPort(int32_t port) { FBindPort = port; }
  bool IsRootRouter() const { return FisRootRouter; }
  void SetRootRouter(bool v) { FisRootRouter = v; }
  const std::string& RootRouterHost() const { return FRootRouterHost; }
  int32_t RootRouterPort() const { return FRootRouterPort; }
  // Set the upper router's address (Run then reads no settings for it).
  void SetRootRouter(std::string host, int32_t port);
  const std::string& DomainName() const { return FDomainName; }
  void SetDomainName(std::string v) { FDomainName = std::move(v); }
  // How long after its accept a connection has to prove itself, traffic or not (before Run).
  void SetUnprovenTimeOut(int32_t ms) { FUnprovenTimeOut = ms; }
  int32_t UnprovenTimeOut() const { return FUnprovenTimeOut; }

  TSvrCompletionPortEngine* EventEngine() const { return FEventEngine.get(); }
  const TIMRouterMap& RouterMap() const { return *FRouterMap; }
  TIMRouterAgent* SuperRouterAgent() const { return FSuperRouterAgent.get(); }
  TIMDomainRouterDevice* RouterDevice() const { return FRouterDevice.get(); }

  // Names of bodies filed with version Ver: up to Count of them (0 or less: the default count),
  // from a random start, in table order, wrapping round, each once.
  TStringArray FetchVersionBodies(const std::string& Ver, int32_t Count) const;

  // Messages not written because their target had too much queued.
  int64_t DroppedForSlowPeers() const { return FDroppedForSlowPeers.load(); }
  // Router messages dropped because their From did not belong to the sender (or, from the upper
  // router, named a user of this domain).
  int64_t DroppedForgedFrom() const { return FDroppedForgedFrom.load(); }

 private:
  struct TRoutingItem;

  void OnSocketAccept(int S, const std::string& Context);
  void OnIOPacket(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnIOClose(TSvrNetIoHandler* Sender);

  void ONIOMapChangeEvent(int64_t Event, int64_t Param);
  void ONIOMapDrop(int64_t Event, int64_t Param);
  void OnIOMapAddIO(TIMBinaryPacketIO* IO);
  void IOMapDel(TSvrNetIoHandler* IO);

  void ONRouterMapChangeEvent(int64_t Event, int64_t Param);
  void ONRouterMapDrop(int64_t Event, int64_t Param);
  void PostRoutingEvent(int64_t Event, TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet);
  void OnDeviceRegister(TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet);
  void OnBodyRegister(TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet);
  void OnBodyUnRegister(TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet);
  void OnGroupRegister(TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet);
  void OnGroupUnRegister(TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet);
  void AgentRouterInit(TRouterInitParam& Param);
  void OnGroupEvent(const std::string& GroupName, TGroupEvent Event);

  void OnKeepAlive(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnAgentRouterInit(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnMessage(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  bool SenderOwnsFrom(TIMBinaryPacketIO* Sender, const std::string& From) const;
  void OnSystemMessage(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnNormalMessageOneBody(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet, const TCMDRouterMessage& Msg,
                              TStringArray* Unresolved);
  void OnNormalMessageOneGroup(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet, const TCMDRouterMessage& Msg);
  void OnComplexMessage(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet, const TCMDRouterMessage& Msg,
                        TStringArray* Unresolved);
  void DispatchToRootRouter(TIMBinaryPacket* Packet, const TCMDRouterMessage& Msg, const TStringArray& Unresolved);
  void OnRootRouerMessage(int32_t SysFlag, const std::string& From, const TStringArray& ToBodys,
                          const TStringArray& ToGroups, TSharedMemory* Content, int32_t ContentType);
  // Writes Packet to IO unless IO is closing or has too much queued.
  void WriteTo(TSvrNetIoHandler* IO, TIMBinaryPacket* Packet);

  void StartRouterDevice();
  void StopRouterDevice();
  void StartUpperRouter();
  void TimerExecute();

  std::shared_ptr<TLife> FLife;
  bool FisRootRouter = false;
  bool FRootRouterSet = false;
  std::unique_ptr<TSvrCompletionPortEngine> FEventEngine;
  std::unique_ptr<TSvrNetAcceptor> FAcceptor;
  std::unique_ptr<TIMRouterAgent> FSuperRouterAgent;
  std::unique_ptr<TIMDomainRouterDevice> FRouterDevice;
  std::string FBindIP = "127.0.0.1";
  int32_t FBindPort = 0;
  std::string FRootRouterHost;
  int32_t FRootRouterPort = 0;
  std::unique_ptr<TIMRouterMap> FRouterMap;
  std::unique_ptr<TIMIOMap> FIOMap;
  std::unique_ptr<TIMGroupManager> FGroupMap;
  std::unique_ptr<TSysQueue> FRouterMapUpdateQueue;
  std::unique_ptr<TSysQueue> FIOMapUpdateQueue;
  TBinaryPacketDisptachor FPacketDisptachor;
  std::string FDomainName;
  std::string FContext;
  std::string FKeyQueryText;
  int32_t FUnprovenTimeOut = kUnprovenBinaryPeerTimeOutMs;
  std::atomic<int64_t> FDroppedForSlowPeers{0};
  std::atomic<int64_t> FDroppedForgedFrom{0};

  std::mutex FTimerLock;
  std::condition_variable FStopTimerEvent;
  bool FStopTimer = false;
  std::thread FTimerThread;
};

// The router's own device on itself ("SystemRouterDevice"): answers "VerRangFetch".
class TIMDomainRouterDevice : public TIMAppServerBase {
 public:
  static constexpr const char* kDeviceContext = "DomainRouterDevice";

  // A device on 127.0.0.1 at the router's port, on the router's engine.
  TIMDomainRouterDevice(TIMDomainRouter* ARouter, const std::string& Context);
  ~TIMDomainRouterDevice() override;

  const std::string& Context() const { return FContext; }

 protected:
  void OnPacket(TIMPacket* Pkt) override;

 private:
  void OnVerRangFetch(TIMPacket* Pkt);

  TIMDomainRouter* FRouter;
  TIMServerPacketDisptachor FDisptachor;
  std::string FContext = kDeviceContext;
};
