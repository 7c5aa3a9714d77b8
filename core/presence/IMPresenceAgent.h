// The domain main server's client of the presence server: one direct TCP link of binary packets.
// It keeps a presence table of the server's own users and mirrors every change to the presence
// server; after each (re)connection it proves itself with the key query and sends its whole table.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/presence/IMPresence.h"
#include "core/presence/IMPresenceMap.h"
#include "runtime/net/SvrCompletionPortEngine.h"
#include "runtime/net/SvrNetConnector.h"
#include "runtime/base/SysQueue.h"

class TIMBinaryPacket;
class TIMBinaryPacketIO;
class TBinaryPacketDisptachor;
class TSvrNetIoHandler;

class TIMPresenceAgent {
 public:
  // Keep-alive period once logged in, and the pause between connect attempts.
  static constexpr int32_t kKeepAliveMs = 2000;
  static constexpr int kReconnectRetryMs = 1000;
  // Period of the table clean-up.
  static constexpr uint32_t kTimerIntervalMs = 1000;
  // Changes queued back to back go out in one write of at most about this many bytes.
  static constexpr int64_t kMaxSendBatchBytes = 64 * 1024;
  static constexpr std::string_view kContext = "状态代理Client";

  // The engine runs the connection (the owner's).
  explicit TIMPresenceAgent(TSvrCompletionPortEngine* AEventEngine);
  // Stops the timer and the link and frees the table.
  ~TIMPresenceAgent();
  TIMPresenceAgent(const TIMPresenceAgent&) = delete;
  TIMPresenceAgent& operator=(const TIMPresenceAgent&) = delete;

  // Set before Run.
  void SetPresenceServerHost(std::string v) { FPresenceServerHost = std::move(v); }
  void SetPresenceServerPort(int32_t v) { FPresenceServerPort = v; }
  // The domain main server's identity: the name the agent presents to the presence server.
  void SetDeviceName(std::string v) { FDeviceName = std::move(v); }
  const std::string& DeviceName() const { return FDeviceName; }

  // Starts the timer and connects (retrying every kReconnectRetryMs).
  void Run();

  // ---- any thread; each copies its arguments and returns at once, the work runs in call order ----
  // Device: the reporting connection's id. The record bytes are copied from the start of Presence.
  void Presence(const std::string& name, const std::string& Device, TSharedMemory* Presence);
  void Presence(const std::string& name, const std::string& Device, std::string_view Record);
  void GroupUpdate(const std::string& name, const std::vector<std::string>& Groups);
  void Remove(const std::string& name);

  // The presence server's clock as far as the agent knows it (the local clock before any login).
  TDateTime GetServerTime() const;
  // Logged in on the current connection.
  bool CanIO() const { return FCanIO.load(); }
  // Read_ operations only.
  const TIMPresenceMap& PresenceMap() const { return *FPresenceMap; }

 private:
  struct TLife;
  struct TBodyPresence;
  struct TBodyGroupUpdate;

  void Connect();
  // The new connection with a reference for the caller, who starts reading; null when none.
  TIMBinaryPacketIO* OnServerConnect(int S);
  void OnServerPacket(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnKeyQuery(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnLoginResult(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnServerKeepAlive(TSvrNetIoHandler* Sender);
  void OnServerClose(TSvrNetIoHandler* Sender);
  void OnServerFree(TSvrNetIoHandler* Sender);

  // Queue thread.
  void OnPresenceMapEvent(int64_t ParamA, int64_t ParamB);
  static void OnPresenceMapDrop(int64_t ParamA, int64_t ParamB);
  void DoPresenceInit(TIMBinaryPacketIO* IO);
  void DoPresenceUpdate(TBodyPresence* Body);
  void DoPresenceRemove(const std::string& Name);
  void DoGroupUpdate(TBodyGroupUpdate* Body);
  // The connection to send on, or null (with the log line that says why).
  TIMBinaryPacketIO* SendableConnection();
  // Appends a frame to the send batch of IO; WriteHead writes the head.
  template <typename F>
  void AppendFrame(TIMBinaryPacketIO* IO, int32_t Cmd, F&& WriteHead);
  // Hands the batch to its connection (or drops it when the connection has gone).
  void FlushSendBatch();
  void DropSendBatch();
  void StartTimer();
  void StopTimer();

  std::string FPresenceServerHost;
  int32_t FPresenceServerPort = 0;
  TSvrCompletionPortEngine* FEventEngine;
  std::unique_ptr<TIMPresenceMap> FPresenceMap;
  std::unique_ptr<TSysQueue> FPresenceMapUpdateQueue;
  std::mutex FConnLock;
  TIMBinaryPacketIO* FServerConnection = nullptr;  // FConnLock; one reference held
  std::unique_ptr<TBinaryPacketDisptachor> FPacketDisptachor;
  std::string FDeviceName;
  std::atomic<bool> FCanIO{false};
  // Queue thread only: the logged-in connection the changes go to (one reference held).
  TIMBinaryPacketIO* FLoginConnection = nullptr;
  // Queue thread only: frames not yet handed to FBatchConnection.
  TSharedMemory* FSendBatch = nullptr;
  TIMBinaryPacketIO* FBatchConnection = nullptr;
  // Changes posted and not yet handled: the batch is flushed when none is left.
  std::atomic<int64_t> FPendingChanges{0};
  std::atomic<TDateTime> FDateTimeDiff{0};
  std::thread FTimerThread;
  std::mutex FTimerLock;
  std::condition_variable FStopTimerEvent;
  bool FTimerStopped = false;
  std::string FContext{kContext};
  std::shared_ptr<TLife> FLife;
  std::unique_ptr<TSvrNetConnector> FConnector;
};
