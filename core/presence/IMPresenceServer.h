// The presence server: keeps the presence of every user of the domain. Presence agents of the
// domain main servers connect directly (binary packets), prove themselves with the key query, send
// their whole table and then every change; users and servers ask for presences through the main
// router ("States-Request", "StatesRequestA"); presence servers of other domains exchange changes
// ("DomainPNF") and heartbeats ("DomainPRSSvrHEAT") through the presence-server group.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/router/IMIoMap.h"
#include "core/presence/IMPresence.h"
#include "core/presence/IMPresenceMap.h"
#include "core/router/IMSvrRouterMap.h"
#include "runtime/tables/ImSvrHashMap.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/net/SvrCompletionPortEngine.h"
#include "runtime/net/SvrNetAcceptor.h"
#include "runtime/base/SysQueue.h"

class TIMBinaryPacket;
class TIMBinaryPacketIO;
class TBinaryPacketDisptachor;
class TIMServerPacketDisptachor;
class TIMRouterDevice;
class TIMPacket;
class TSvrNetIoHandler;

// Another domain's presence server and its last sign of life.
struct TDomainPresence {
  std::string name;
  uint32_t LastActive = 0;
};

using TOnDomainPresenceServerTimeout = std::function<void(const std::string& Id)>;

// The presence servers of the other domains, forgotten after kDomainTimeOutMs of silence.
class TDomainPresenceKeepLiver {
 public:
  // A server silent for longer than this is forgotten at the next check.
  static constexpr uint32_t kDomainTimeOutMs = 299999;

  explicit TDomainPresenceKeepLiver(TTickSource ticks = {});
  // Set before use; runs after the lock is released, once per forgotten server.
  void SetOnTimeOut(TOnDomainPresenceServerTimeout e) { onTimeOut = std::move(e); }
  void DomainUpdate(const std::string& name);
  void DomainCheck();
  void Lock() { Flock.lock(); }
  void Unlock() { Flock.unlock(); }
  size_t Count();
  bool Knows(const std::string& name);

 private:
  std::mutex Flock;
  std::unordered_map<std::string, std::unique_ptr<TDomainPresence>> FDomainsMap;
  TOnDomainPresenceServerTimeout onTimeOut;
  TTickSource FTicks;
};

class TIMPresenceServer {
 public:
  // Clean-ups and the count report run every round; the domain check and heartbeat every 2nd
  // (10 s: the heartbeat is how the other domains notice changes they missed), the presence
  // time-out check every 20th.
  static constexpr uint32_t kTimerIntervalMs = 5000;
  static constexpr int32_t kTimerCounterStep = 1000;
  static constexpr int32_t kDomainCheckEvery = 2000;
  static constexpr int32_t kPresenceTimeOutCheckEvery = 20000;
  // Raw bytes of presence entries in one "DomainPSync" part (before compression).
  static constexpr size_t kSyncPartBytes = 64 * 1024;
  // Other domains' presence servers whose notices are followed; past it a new one is not (logged).
  static constexpr size_t kMaxTrackedDomainServers = 1024;
  // A "States-Response" body of this many bytes or more is compressed.
  static constexpr int64_t kCompressFromBytes = 1025;
  // Largest frame a proven agent may send (a whole table in one init).
  static constexpr int64_t kMaxAgentFrameSize = 64 * 1024 * 1024;
  static constexpr int32_t kDefaultBindPort = 9101;
  static constexpr int32_t kDefaultRouterPort = 9000;

  // Null engine: the server makes and owns one.
  explicit TIMPresenceServer(TSvrCompletionPortEngine* AEventEngine = nullptr, TTickSource ticks = {});
  ~TIMPresenceServer();
  TIMPresenceServer(const TIMPresenceServer&) = delete;
  TIMPresenceServer& operator=(const TIMPresenceServer&) = delete;

  // Set before Run. A router port of 0 runs the server without router device.
  void SetBindIP(std::string v) { FBindIP = std::move(v); }
  void SetBindPort(int32_t v) { FBindPort = v; }
  void SetDomainHost(std::string v) { FDomainHost = std::move(v); }
  void SetDomainPort(int32_t v) { FDomainPort = v; }

  // Listens; false (nothing else started) when that fails. Then the timer and the router device.
  bool Run(const std::string& Context);
  int BoundPort() const { return FAcceptor ? FAcceptor->BoundPort() : 0; }

  const TIMPresenceMap& PresenceMap() const { return *FPresenceMap; }
  const std::string& ServerGuid() const { return FServerGuid; }
  TIMRouterDevice* RouterDevice() const { return FRouterDevice.get(); }
  TDomainPresenceKeepLiver& DomainServerKeep() { return *FDomainServerKeep; }
  // Proven agents filed under their names (any thread).
  bool HasAgent(const std::string& Name) const;

  // "States-Response" for the names, in list order (Session: the "Request-Session" to copy, or null).
  TIMPacket* BuildStatesResponse(const std::vector<std::string>& Names, const TJson* Session) const;
  // The list a "States-Request" asks for.
  std::vector<std::string> StatesRequestList(const std::vector<std::string>& Bodies,
                                             const std::vector<std::string>& Groups) const;

 private:
  struct TLife;

  void OnSocketAccept(int S, const std::string& Context);
  void OnAgentPacket(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnAgentClose(TSvrNetIoHandler* Sender);
  // Queues the packet (with references to it and its connection).
  void QueuePacket(TSysQueue* Queue, int64_t Event, TIMBinaryPacket* Packet);
  // Agent requests wait here in arrival order; one queue event takes all that have arrived.
  void QueueAgentRequest(TIMBinaryPacket* Packet);
  void DoAgentRequests();
  static void ReleaseQueuedPacket(TIMBinaryPacket* Packet);

  void OnIOMapEvent(int64_t ParamA, int64_t ParamB);
  void OnPresenceMapEvent(int64_t ParamA, int64_t ParamB);
  static void OnQueueDrop(int64_t ParamA, int64_t ParamB, bool PresenceQueue);
  void DoAgentRegister(TIMBinaryPacket* Packet);
  void CloseUnprovenPeers();
  void DoAgentPresenceInit(TIMBinaryPacket* Packet);
  void DoAgentPresenceUpdate(TIMBinaryPacket* Packet);
  void DoAgentPresenceRemove(TIMBinaryPacket* Packet);
  void DoAgentGroupUpdate(TIMBinaryPacket* Packet);
  void DoDomainPresence(TIMPacket* Pkt);
  void CheckDomainSvr();
  // Keeping other domains up to date: every change of this server's own presences counts one
  // (FChangeSeq), noticed or not; heartbeats and notices carry the count, so a receiver that
  // missed one asks for this server's live presences ("DomainPSyncReq") and gets them in parts
  // ("DomainPSync"), then drops that domain's records the parts did not list.
  struct TDomainSync;
  TDomainSync* DomainSync(const std::string& Id);
  void NoteDomainChange(const std::string& Id, const TJson& Heads);
  void DoDomainHeartbeat(TIMPacket* Pkt);
  void DoDomainSyncRequest(TIMPacket* Pkt);
  void SendDomainSync();
  void DoDomainSync(TIMPacket* Pkt);

  void OnRouterMessage(const std::string& From, TSharedMemory* Content, int32_t ContentType);
  void OnStatesRequest(TIMPacket* Pkt);
  void OnStatesRequestA(TIMPacket* Pkt);
  // The domain commands from another presence server go to the presence queue in arrival order.
  void QueueDomainPacket(TIMPacket* Pkt, int64_t Event);
  void SendToGroup(std::string_view Group, TIMPacket* Pkt);
  void SendDomainPNF(const std::string& Name, TDateTime Time, bool Offline, TSharedBuffer* Record);

  void StartTimer();
  void StopTimer();

  std::unique_ptr<TSvrCompletionPortEngine> FOwnEngine;
  TSvrCompletionPortEngine* FEvent;
  TTickSource FTicks;
  std::unique_ptr<TIMPresenceMap> FPresenceMap;
  std::unique_ptr<TIMIOMap> FIoMap;
  std::unique_ptr<TIMRouterMap> FAgentMap;
  std::unique_ptr<TIMRouterDevice> FRouterDevice;
  std::string FBindIP = ".";
  int32_t FBindPort = kDefaultBindPort;
  std::string FDomainHost = "127.0.0.1";
  int32_t FDomainPort = kDefaultRouterPort;
  std::thread FTimerThread;
  std::mutex FTimerLock;
  std::condition_variable FStopTimerEvent;
  bool FTimerStopped = false;
  std::unique_ptr<TSysQueue> FIOMapUpdateQueue;
  std::unique_ptr<TSysQueue> FPresenceMapUpdateQueue;
  std::unique_ptr<TBinaryPacketDisptachor> FPacketDisptachor;
  std::unique_ptr<TIMServerPacketDisptachor> FTextPacketDisptachor;
  std::string FServerGuid;
  std::unique_ptr<TDomainPresenceKeepLiver> FDomainServerKeep;
  std::unique_ptr<TSvrNetAcceptor> FAcceptor;
  // Presence queue thread only.
  uint64_t FChangeSeq = 0;
  std::unordered_map<std::string, std::unique_ptr<TDomainSync>> FDomainSync;
  std::vector<std::string> FSyncAskers;
  bool FSyncQueued = false;
  std::mutex FAgentRequestsLock;
  std::vector<TIMBinaryPacket*> FAgentRequests;  // each with a reference to it and its connection
  std::shared_ptr<TLife> FLife;
};
