// Application-server bases: the ticket check through the domain main server that issued a
// client's ticket (TIMAppServerBase), and a listener with a table of direct client connections
// (TIMAppServerBaseEx).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/frame/IMDeviceBase.h"
#include "runtime/packet/IMServerPacketIO.h"
#include "runtime/net/SvrNetAcceptor.h"

class TIMAppServerBase : public TIMDeviceBase {
 public:
  // A check whose answer has not come within this long is forgotten (its answer is then refused).
  static constexpr uint32_t kPendingTicketCheckMs = 60000;
  // The member of "Request-Session" that ties an answer to its check.
  static constexpr std::string_view kTicketCheckIdMember = "TicketCheckId";
  // The member of the session handed to OnTicketValidateResult with the ticket owner's user id.
  static constexpr std::string_view kTicketUserIdMember = "UserId";

  using TIMDeviceBase::TIMDeviceBase;

  // Sends "TicketValidate" to the promulgator and remembers the check. False (nothing sent, nothing
  // remembered) for an empty promulgator, one that is a user body, or a server without router.
  bool PacketTicketValidate(const std::string& Promulgator, const std::string& UID, const std::string& PSW,
                            int64_t SN, const TJson& Session);
  // Checks still waiting for their answer.
  size_t PendingTicketChecks();

 protected:
  // "TicketValidateResult" goes to OnValidateResult; subclasses call this first.
  void OnPacket(TIMPacket* Pkt) override;
  // Accepts an answer once, for a pending check, from the promulgator that was asked; then calls
  // OnTicketValidateResult with the session that was sent (plus "UserId" when the answer has it).
  void OnValidateResult(TIMPacket* Pkt);
  virtual void OnTicketValidateResult(const TJson& Session, int32_t Result) {}

 private:
  struct TPendingCheck {
    std::string Promulgator;
    TJson Session;
    uint32_t Tick = 0;
  };
  std::mutex FPendingLock;
  std::unordered_map<std::string, TPendingCheck> FPendingChecks;  // check id -> check
};

// Lets the events of connections reach their server only while it exists: a call counts itself
// in, then looks for the owner; the owner's destructor takes itself away, then waits for the calls
// in progress. No lock, so no order against the connections' own locks. Connections hold it by a
// shared pointer, since they may outlive the server.
template <typename TOwner>
class TServerGate {
 public:
  void Open(TOwner* Owner) { FOwner.store(Owner); }
  // After it returns no call reaches the owner.
  void Close() {
    FOwner.store(nullptr);
    while (FCalls.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Fn(owner) when the owner exists; answers whether it did.
  template <typename F>
  bool Call(F&& Fn) {
    FCalls.fetch_add(1);
    struct TOut {
      std::atomic<int>& Calls;
      ~TOut() { Calls.fetch_sub(1); }
    } out{FCalls};
    TOwner* owner = FOwner.load();
    if (owner) Fn(owner);
    return owner != nullptr;
  }

 private:
  std::atomic<TOwner*> FOwner{nullptr};
  std::atomic<int> FCalls{0};
};

class TIMAppServerBaseEx : public TIMAppServerBase {
 public:
  // A direct client connection not ticket-checked within this long is closed.
  static constexpr int32_t kTicketCheckTimeOutMs = 10000;
  // Idle limit of a connection once its ticket is valid.
  static constexpr int32_t kValidatedTimeOutMs = 600000;
  // Longest heads line of a connection before its ticket or proof (a setting per server,
  // "UnprovenMaxHeadLength"); afterwards the connection's normal limit applies.
  static constexpr int32_t kDefaultUnprovenMaxHeadLength = 64 * 1024;

  TIMAppServerBaseEx(const std::string& RouterHost, int32_t RouterPort, const std::vector<std::string>& Groups,
                     const std::string& Context, const std::string& ADeviceName,
                     TSvrCompletionPortEngine* AEventEngine = nullptr);
  ~TIMAppServerBaseEx() override;

  // Starts the listener on BindIP:Port (none for an empty BindIP) and calls OnRun. False when the
  // listener could not be started (a failure line is logged).
  bool Run(const std::string& BindIP, int32_t Port, const std::string& Context);
  // Port the listener is bound to (0 when none).
  int BoundPort() const { return FAcceptor ? FAcceptor->BoundPort() : 0; }
  // Length of the listen queue (before Run; the kernel caps it at net.core.somaxconn).
  void SetListenBacklog(int32_t v) { FListenBacklog = v; }
  // Before Run.
  void SetUnprovenMaxHeadLength(int32_t v) { FUnprovenMaxHeadLength = v; }
  int32_t UnprovenMaxHeadLength() const { return FUnprovenMaxHeadLength; }

  // An accepted connection until its ticket or proof: closed DeadlineMs after its accept whatever
  // it sends, heads of at most UnprovenMaxHeadLength bytes, and no more than that held unread.
  // Before Open.
  void GuardUnproven(TIMServerPacketIO* IO, int32_t DeadlineMs = kTicketCheckTimeOutMs) const;
  // The connection's normal read limits, once it is proven.
  static void ReleaseUnproven(TIMServerPacketIO* IO);

  // The table keeps one reference per connection.
  void MapAddConnection(TSvrNetIoHandler* IO);
  // With a reference of the caller's, or null.
  TSvrNetIoHandler* MapUseConnection(const std::string& IOID);
  void MapRemoveConnection(const std::string& IOID);
  size_t ConnectionCount();
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }
  // Holds the table lock for a scope.
  class TTableGuard {
   public:
    explicit TTableGuard(TIMAppServerBaseEx& Server) : FServer(Server) { FServer.Lock(); }
    ~TTableGuard() { FServer.Unlock(); }
    TTableGuard(const TTableGuard&) = delete;
    TTableGuard& operator=(const TTableGuard&) = delete;

   private:
    TIMAppServerBaseEx& FServer;
  };

  // First step for a connection whose first packet carries a ticket: asks its promulgator.
  void StdIOTicketCheck(TIMPacket* Pkt);
  // Standard answer of a ticket check: closes the connection, or validates it, records the
  // ticket owner as its user and resumes the waiting packet.
  void StdTicketResultResolve(const TJson& Session, int32_t Result);

  // The ticket owner recorded on the connection ("" when none was recorded).
  static std::string TicketUserOf(TSvrNetIoHandler* IO);
  // False when a ticket owner is recorded on IO and ActingUser names someone else.
  static bool IsActingUserAllowed(TSvrNetIoHandler* IO, std::string_view ActingUser);
  // The identity gate of every request that acts for a user. Acting must be a canonical user id
  // (IsCanonicalUserId) and: on a direct connection (IO set) equal the recorded ticket owner;
  // through the router (IO null) equal the id part of From when From is a user body, while a
  // server From may act for anyone. A refusal leaves one log line naming Cmd, Acting and the
  // identity; the caller then answers nothing and changes nothing.
  bool MayActFor(TSvrNetIoHandler* IO, std::string_view From, std::string_view Acting, std::string_view Cmd);

 protected:
  // Runs on the listener's thread; owns Socket. The base closes it.
  virtual void OnSocketAccept(void* Sender, int Socket, TNetSocketType SocketType, const std::string& Context);
  virtual void OnRun() {}
  // Continues reading the packet that waited for its ticket check (base: its body).
  virtual void ResumeCheckedPacket(TIMServerPacketIO* IO, TIMPacket* Pkt);

  const std::string& ServerContext() const { return FContext; }
  // Drops the table's references (the connections stay open).
  void ClearConnections();
  // For derived destructors: no client is accepted afterwards.
  void StopListening();
  // Closes every filed connection (their close events are posted to the engine).
  void CloseConnections();
  // Waits (at most kDrainWaitMs) until the work posted to the engine so far has run, so that no
  // close event still queued reaches a derived server being destroyed. Nothing on the worker itself.
  void DrainEngine();
  static constexpr int32_t kDrainWaitMs = 10000;

 private:
  std::recursive_mutex FLock;
  std::unordered_map<std::string, TSvrNetIoHandler*> FConnectionMap;
  std::vector<TSvrNetIoHandler*> FConnectionList;
  std::string FContext;
  std::unique_ptr<TSvrNetAcceptor> FAcceptor;
  int32_t FListenBacklog = TSvrNetAcceptor::kListenBacklog;
  int32_t FUnprovenMaxHeadLength = kDefaultUnprovenMaxHeadLength;
};
