// The domain main server: clients connect and stay connected here. It logs them in through the
// login validation server, carries every registered user as a body on the main router through its
// router agent, delivers messages to its own connections and hands everything else to the router,
// and mirrors presence to the presence server through its presence agent.
//
// The header stays free of the text-packet connection header, so code that also needs the binary
// packet headers (a router in the same test program) can include it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/router/IMIoMap.h"
#include "core/frame/IMRouterAgent.h"
#include "core/frame/IMRouterDevice.h"
#include "core/router/IMSvrGroupMap.h"
#include "core/router/IMSvrRouterMap.h"
#include "runtime/tables/IMLoginKeyMap.h"
#include "runtime/packet/NetParser.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/net/SvrNetAcceptor.h"
#include "runtime/base/SysQueue.h"

class TIMServerPacketIO;
class TIMServerPacketDisptachor;
class TIMPacket;
class TIMPresenceAgent;
struct TIMPacketEvents;
class TSharedMemory;
struct TIMPresence;

// A registration the router confirmed (router-map queue event 1).
struct TBodyRegisterObj {
  std::string Name;
  std::string Guid;
};

// What a connection filed, to be taken down on the router-map queue (event 2): its routing entry
// and its groups. IO carries one reference. A closed connection leaves the connection table after
// that (IO-map event 2, posted from the router-map queue with the same reference), so a close
// costs the engine's worker one hand-off instead of two.
struct TBodyTakeDownObj {
  TSvrNetIoHandler* IO = nullptr;
  bool Closed = false;
};

// A body the router forces offline (router-map queue event 4).
struct TBodyForceOfflineObj {
  std::string Body;
  std::string ip;
};

class TIMDoMainServer {
 public:
  // Connection states, kept in the connection's user tag.
  static constexpr int32_t kStateNew = -1;
  static constexpr int32_t kStateLoggedIn = 0;
  static constexpr int32_t kStateRegistered = 1;

  // Idle limit of a client connection in every state; "HEAT" and any traffic keep it alive.
  static constexpr int32_t kClientTimeOutMs = 180000;
  // Both read limits of a connection once its user logged in.
  static constexpr int32_t kLoggedInMaxLength = 4194304;
  // Before login: the longest heads line ([imserver] "PreLoginMaxHeadLength"), and how long after
  // its accept a connection may take to log in, traffic or not ([imserver] "LoginTimeOut", ms).
  static constexpr int32_t kDefaultPreLoginMaxHeadLength = 64 * 1024;
  static constexpr int32_t kDefaultLoginTimeOutMs = 60000;
  // Unsent bytes past which a client connection is closed: a user who never reads cannot make
  // the server hold what others send him (his messages then take the offline path).
  static constexpr int64_t kMaxClientUnsentBytes = 16ll * 1024 * 1024;
  // Router groups one client connection may join.
  static constexpr size_t kMaxGroupsPerConnection = 1000;
  static constexpr uint32_t kTimerIntervalMs = 1000;
  static constexpr int32_t kRouterHashSize = 100000;

  // Answer codes.
  static constexpr int32_t kErrorNone = 0;
  static constexpr int32_t kErrorRouterDown = 1001;
  static constexpr int32_t kErrorLoginRefused = 1004;
  static constexpr int32_t kErrorRegisterRefused = 1005;

  // IO-map queue events.
  static constexpr int64_t kIOMapAdd = 1;
  static constexpr int64_t kIOMapClose = 2;
  static constexpr int64_t kIOMapTimer = 3;
  // Router-map queue events.
  static constexpr int64_t kRouterMapRegister = 1;
  // Take down what a connection filed (it closed, or logged in again).
  static constexpr int64_t kRouterMapTakeDown = 2;
  static constexpr int64_t kRouterMapGroup = 3;
  static constexpr int64_t kRouterMapForceOffline = 4;
  static constexpr int64_t kRouterMapTimer = 255;

  // Identity file next to the executable.
  static constexpr const char* kIdentityFileName = "DoMainServer.ID";
  // Deployment key shared with the clients: the text their login proof mixes with the challenge.
  static constexpr std::string_view kLoginProofKeyName = "ClientLoginProofText";
  static constexpr int kLoginProofKeyLength = 181;

  // Null engine: the server makes and owns one (default worker count). Starts nothing.
  explicit TIMDoMainServer(TSvrCompletionPortEngine* AEventEngine = nullptr);
  ~TIMDoMainServer();
  TIMDoMainServer(const TIMDoMainServer&) = delete;
  TIMDoMainServer& operator=(const TIMDoMainServer&) = delete;

  // Listens, then starts the router agent, the presence agent, the router device and the timer.
  // False (nothing else started) when the listener cannot start.
  bool Run(const std::string& Context);

  // ---- settings (before Run) ----
  void SetBindIP(std::string v) { FBindIP = std::move(v); }
  const std::string& BindIP() const { return FBindIP; }
  // Port 0: the kernel picks one; BoundPort answers it after Run.
  void SetBindPort(int32_t v) { FBindPort = v; }
  int32_t BindPort() const { return FBindPort; }
  int32_t BoundPort() const;
  void SetDoMainRouter(std::string host, int32_t port) {
    FDoMainRouterHost = std::move(host);
    FDoMainRouterPort = port;
  }
  void SetPresenceServer(std::string host, int32_t port) {
    FPresenceServerHost = std::move(host);
    FPresenceServerPort = port;
  }
  void SetPreLoginMaxHeadLength(int32_t v) { FPreLoginMaxHeadLength = v; }
  void SetLoginTimeOut(int32_t ms) { FLoginTimeOut = ms; }
  // Length of the listen queue ([imserver] "ListenBacklog"); raise it where clients reconnect in
  // storms (the kernel caps it at net.core.somaxconn).
  void SetListenBacklog(int32_t v) { FListenBacklog = v; }
  // Where "DoMainServer.ID" lives: the executable's folder unless set.
  void SetIdentityDir(std::string dir) { FIdentityDir = std::move(dir); }

  // ---- state ----
  // The server identity (router agent name, "ServerName" of the greeting); empty before Run.
  const std::string& ServerName() const { return FServerName; }
  TIMRouterAgent& RouterAgent() { return *FRouterAgent; }
  TIMRouterDevice& RouterDevice() { return *FRouterDevice; }
  // Client connections filed (including those waiting to be freed).
  int32_t ConnectionCount() const { return FIOMap.GetCount(); }
  // True when Name is registered through a connection of this server.
  bool HasLocalBody(std::string_view Name) const;
  int32_t SystemEmployeeTotalCount() const { return FSystemEmployeeTotalCount.load(); }
  int32_t SystemEmployeeTotalOnlineCount() const { return FSystemEmployeeTotalOnlineCount.load(); }

  // The proof a client sends as "CCode" for the challenge (its connection id).
  static std::string ClientLoginProof(std::string_view ChallengeCode);
  // Reads "DoMainServer.ID" from Dir, creating it with a new identity when missing or empty.
  static std::string LoadServerIdentity(const std::string& Dir);

 private:
  struct TLife {
    std::recursive_mutex Lock;
    TIMDoMainServer* Owner = nullptr;
    // For the connections' free handlers, which may run after the server is gone.
    std::shared_ptr<TIMLoginKeyMap> Keys;
  };
  using TClientHandler = void (TIMDoMainServer::*)(TIMServerPacketIO* Sender, TIMPacket* Packet);

  void RegisterCommands();
  void RegisterClientCommand(const std::string& Cmd, TClientHandler Handler);
  void RegisterServerCommand(const std::string& Cmd, TClientHandler Handler);
  TSharedMemoryPtr BuildServerConfigPacket();

  // ---- connections ----
  // The callbacks every client connection shares.
  void MakeClientEvents();
  void OnSocketAccept(int S, const std::string& Context);
  void OnClientPacket(TIMServerPacketIO* Sender, TIMPacket* Packet);
  void OnClientClose(TIMServerPacketIO* IO);
  void WriteGreeting(TIMServerPacketIO* IO);
  void WritePacketTo(TSvrNetIoHandler* IO, TIMPacket* Packet);
  void WriteCountUpdate(TSvrNetIoHandler* IO);

  // ---- client commands ----
  void DoLogin(TIMServerPacketIO* Sender, TIMPacket* Packet);
  void DoRegister(TIMServerPacketIO* Sender, TIMPacket* Packet);
  void DoGroup(TIMServerPacketIO* Sender, TIMPacket* Packet);
  void DoMessage(TIMServerPacketIO* Sender, TIMPacket* Packet);
  void DoHeat(TIMServerPacketIO* Sender, TIMPacket* Packet);
  void DoPresenceRegister(TIMServerPacketIO* Sender, TIMPacket* Packet);
  void DoPublishListUpdate(TIMServerPacketIO* Sender, TIMPacket* Packet);
  void DoStatesRequest(TIMServerPacketIO* Sender, TIMPacket* Packet);
  void DoStateGroupUpdate(TIMServerPacketIO* Sender, TIMPacket* Packet);
  // ---- server commands (through the router) ----
  void OnUserValidateResult(TIMServerPacketIO* Sender, TIMPacket* Packet);
  void OnTicketValidate(TIMServerPacketIO* Sender, TIMPacket* Packet);
  void OnEmployeeTotalCountUpdate(TIMServerPacketIO* Sender, TIMPacket* Packet);
  void OnEmployeeOnlineCountUpdate(TIMServerPacketIO* Sender, TIMPacket* Packet);

  // ---- router side ----
  void OnAgentBodyRegister(const std::string& Name, const std::string& Guid, bool Ok, int32_t Wait);
  void OnAgentBodyForceOffLine(const std::string& Body, const std::string& IP);
  void OnAgentMessage(int32_t SysFlag, const std::string& From, const TStringArray& ToBodys,
                      const TStringArray& ToGroups, TSharedMemory* Content, int32_t ContentType);
  void OnDeviceMessage(int32_t SysFlag, const std::string& From, const TStringArray& ToBodys,
                       const TStringArray& ToGroups, TSharedMemory* Content, int32_t ContentType);
  void DispatchRouterPacket(const std::string& From, TSharedMemory* Content);

  // ---- sending and routing ----
  void SendPacket(const std::string& From, const std::string& To, TIMPacket* Packet);
  void SystemSendTextMessage(const std::string& From, const std::string& To, TSharedMemory* Memory);
  void SystemSendMessage(int32_t SysFlag, const std::string& From, const TStringArray& Bodys,
                         const TStringArray& Groups, TSharedMemory* Memory, int32_t ContentType,
                         bool FromRouter);
  // Rule of one body and no group: its local connection gets the message, else (not from the
  // router) the router does.
  void SendToOneBody(const std::string& From, std::string_view To, TSharedMemory* Memory, int32_t ContentType,
                     bool FromRouter);
  void PresencePublish(TIMServerPacketIO* IO, TSharedMemory* Record, bool Offline);

  // ---- work queues ----
  void OnIOMapQueue(int64_t Event, int64_t Param);
  void OnIOMapQueueDrop(int64_t Event, int64_t Param);
  void OnRouterMapQueue(int64_t Event, int64_t Param);
  void OnRouterMapQueueDrop(int64_t Event, int64_t Param);
  // Every router-map entry goes through here: the worker wakes the queue once, at the end of its round.
  void PostRouterMap(int64_t Event, int64_t Param);
  void OnBodyRegister(TBodyRegisterObj* Obj);
  void OnBodyForceOffline(TBodyForceOfflineObj* Obj);
  void OnGroupRequest(TIMPacket* Packet);
  void StartTimer();
  void StopTimer();

  bool TakePendingLogin(const std::string& IOID);
  // Takes down whatever the connection filed (presence, body, groups) and forgets its user, so a
  // connection that logs in again or closes leaves no ghost behind, whatever its state.
  void TakeDownFilings(TIMServerPacketIO* IO, bool Closed = false);
  // The end of a take-down: a closed connection goes on to the IO-map queue, any other lets go.
  void FinishTakeDown(const TBodyTakeDownObj& Obj);
  void OnTakeDown(TBodyTakeDownObj* Obj);

  std::shared_ptr<TLife> FLife = std::make_shared<TLife>();
  std::string FBindIP = ".";
  int32_t FBindPort = 9901;
  std::string FDoMainRouterHost = "127.0.0.1";
  int32_t FDoMainRouterPort = 9000;
  std::string FPresenceServerHost = "127.0.0.1";
  int32_t FPresenceServerPort = 9101;
  std::string FIdentityDir;
  int32_t FPreLoginMaxHeadLength = kDefaultPreLoginMaxHeadLength;
  int32_t FLoginTimeOut = kDefaultLoginTimeOutMs;
  int32_t FListenBacklog = TSvrNetAcceptor::kListenBacklog;
  std::string FServerName;
  std::unique_ptr<TSvrCompletionPortEngine> FOwnEngine;
  TSvrCompletionPortEngine* FEventEngine = nullptr;
  TIMIOMap FIOMap;
  TIMRouterMap FRouterMap{kRouterHashSize};
  TIMGroupManager FGroupMap;
  std::unique_ptr<TIMServerPacketDisptachor> FPacketDispatchor;
  std::unique_ptr<TIMRouterAgent> FRouterAgent;
  std::unique_ptr<TIMPresenceAgent> FPresenceAgent;
  // Shared with the connections' free handlers, which may run after the server is gone.
  std::shared_ptr<TIMLoginKeyMap> FLoginKeyMap = std::make_shared<TIMLoginKeyMap>();
  std::shared_ptr<const TNetIoEvents> FClientEvents;
  std::shared_ptr<const TIMPacketEvents> FClientPacketEvents;
  // Prebuilt frames, written to connections by reference.
  TSharedMemoryPtr FKeepAlivePacket;
  TSharedMemoryPtr FServerConfigPacket;
  std::unique_ptr<TIMRouterDevice> FRouterDevice;
  std::unique_ptr<TSvrNetAcceptor> FAcceptor;
  // Connections with a "LOGIN" forwarded and not answered yet.
  std::mutex FPendingLock;
  std::unordered_set<std::string> FPendingLogins;
  std::mutex FTimerLock;
  std::condition_variable FStopTimerEvent;
  bool FStopTimer = false;
  std::thread FTimerThread;
  std::atomic<int32_t> FSystemEmployeeTotalCount{0};
  std::atomic<int32_t> FSystemEmployeeTotalOnlineCount{0};
  // The engine worker owes the router-map queue a wake-up at the end of its round (worker only,
  // inside the callbacks' lock).
  bool FRouterMapWakeOwed = false;
  // Declared last: destroyed first, so their threads stop before the tables they change go.
  std::unique_ptr<TSysQueue> FIOMapUpdateQueue;
  std::unique_ptr<TSysQueue> FRouterMapUpdateQueue;
};
