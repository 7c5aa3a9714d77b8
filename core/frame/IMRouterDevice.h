// Router client that is itself one addressable name ("Device") on the main router: proves itself
// with the key query, logs in, keeps the link alive and reconnects by itself when it is lost.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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


// Router messages gathered for one write: every frame (header, head, and a content of up to
// TSvrNetIoHandler::kInlineBodyMax bytes) is written into one memory as it is added; a larger
// content is queued by reference behind its frame's head. What one burst of work sends thus costs
// one queue step and one wake of the engine rather than one of each per message.
class TRouterMessageBatch {
 public:
  // Memories of sent batches kept for the next ones, and the largest one kept.
  static constexpr size_t kKeptMemories = 4;
  static constexpr size_t kKeptMemoryMaxBytes = 1024 * 1024;

  // From: the name the router registered the device under. ExpectedBytes: room taken at once for
  // the frames, so a large batch is not copied as it grows.
  explicit TRouterMessageBatch(std::string From, size_t ExpectedBytes = 0)
      : FFrom(std::move(From)), FExpectedBytes(ExpectedBytes) {}
  TRouterMessageBatch(const TRouterMessageBatch&) = delete;
  TRouterMessageBatch& operator=(const TRouterMessageBatch&) = delete;

  // Starts the next batch in this object once the last one was sent. Its memories are written
  // again as soon as the connection has sent them and let go: a sender that batches all the time
  // neither allocates nor frees (and makes the allocator hand pages back and fault them in again)
  // a large memory per batch.
  void Begin(std::string From, size_t ExpectedBytes);

  // A text packet (Frame: its whole frame) to the bodies. Whole, when given, holds exactly Frame's
  // bytes and is queued by reference when the frame is too large to copy.
  void Add(std::span<const std::string_view> ToBodys, std::string_view Frame, TSharedMemory* Whole = nullptr);
  size_t Count() const { return FCount; }
  bool Empty() const { return FCount == 0; }

 private:
  friend class TIMRouterDevice;
  struct TStep {
    TSharedMemoryPtr Frames;
    TSharedMemoryPtr Content;  // by reference, right after Frames
  };
  TSharedMemory& Open();
  // An empty memory: a kept one nobody else holds any more, or a new one.
  TSharedMemoryPtr FreshMemory();
  // After the send: the steps' memories are kept for later batches (within the bounds).
  void KeepSent();

  std::string FFrom;
  size_t FExpectedBytes = 0;
  std::vector<TStep> FSteps;
  size_t FCount = 0;
  std::vector<TSharedMemoryPtr> FKept;
};

class TIMRouterDevice {
 public:
  // Keep-alive period of the router link, and the pause between connect attempts.
  static constexpr int32_t kKeepAliveMs = 3000;
  static constexpr int kReconnectRetryMs = 1000;
  // A closed link's object is kept this long before it is released (and the reconnect starts).
  static constexpr uint32_t kDelayFreeMs = 3000;

  // Null engine: the device makes and owns one (default worker count).
  explicit TIMRouterDevice(TSvrCompletionPortEngine* ANetEventEngine = nullptr);
  // A device lives as long as the process: destruction logs the line of a serious fault, then
  // stops reconnecting and closes the link (handlers are not called afterwards).
  ~TIMRouterDevice();
  TIMRouterDevice(const TIMRouterDevice&) = delete;
  TIMRouterDevice& operator=(const TIMRouterDevice&) = delete;

  // Before Run.
  void AddToGroup(const std::string& Grp);
  // Connects to RouterHost:RouterPort (retry every kReconnectRetryMs, no initial delay).
  void Run();
  // Stops reconnecting, closes the link and waits for handlers in progress; no handler runs after.
  void Stop();

  // A router message (command 1031) when logged in; otherwise a log line and nothing is sent.
  // A reference to Data is queued: Data must not change afterwards.
  void SendMessage(TSharedMemory* Data, const TStringArray& ToBodys, const TStringArray& ToGroups,
                   int32_t Flag, int32_t MessageType);
  void SendMessage(TSharedMemory* Data, const std::string& Body);
  // The text packet in its frame, to the bodies and groups (either may be empty).
  void SendPacketEx(TIMPacket* pkt, const TStringArray* Bodys, const TStringArray* Groups);
  void SendPacket(TIMPacket* pkt, const std::string& Body);
  void SendPacketGroup(TIMPacket* pkt, const std::string& Group);
  // Every message of the batch, in order, each frame whole (another writer's frames may come
  // between the batch's steps, never inside a frame); the batch is empty afterwards.
  void SendBatch(TRouterMessageBatch& Batch);

  bool IsReady() const { return FActiveRefCount.load() == 1; }

  bool Active() const { return FActive.load(); }
  void SetActive(bool v) { FActive.store(v); }
  const std::string& DeviceName() const { return FDeviceName; }
  void SetDeviceName(std::string v) { FDeviceName = std::move(v); }
  // The name the router registered the device under (the From of what it sends).
  std::string RegisterDeviceName() const;
  const std::string& RouterHost() const { return FRouterHost; }
  void SetRouterHost(std::string v) { FRouterHost = std::move(v); }
  int32_t RouterPort() const { return FrouterPort; }
  void SetRouterPort(int32_t v) { FrouterPort = v; }
  const std::string& Context() const { return FContext; }
  void SetContext(std::string v) { FContext = std::move(v); }
  // Set before Run.
  void SetOnPacket(TOnRouterMessage e) { FOnPacket = std::move(e); }
  const std::vector<std::string>& Groups() const { return FGroups; }
  TSvrCompletionPortEngine* EventEngine() const { return FNetEventEngine; }

 private:

  void Connect();
  // The new connection with a reference for the caller, who starts reading outside the owner lock.
  TIMBinaryPacketIO* OnRouterConnect(int S);
  void OnRouterPacket(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnRouterKeyQuery(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnRouterLoginResult(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnRouterMessage(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet);
  void OnRouterKeepAlive(TSvrNetIoHandler* Sender);
  void OnRouterClose(TSvrNetIoHandler* Sender);
  void OnRouterFree(TSvrNetIoHandler* Sender);
  void SendKeyQueryReply(TIMBinaryPacketIO* IO, const std::string& Proof, bool WithGroups);
  // The current link with a reference of the caller's, or null.
  TIMBinaryPacketIO* UserRouterConnection();

  // Shared with the link's handlers, so a late handler finds a detached owner, not freed memory.
  std::shared_ptr<TRouterClientLife> FLife;
  std::unique_ptr<TSvrCompletionPortEngine> FOwnEngine;
  TSvrCompletionPortEngine* FNetEventEngine;
  std::unique_ptr<TSvrNetConnector> FConnector;
  std::unique_ptr<TBinaryPacketDisptachor> FPacketDispatchor;
  std::unique_ptr<TRouterClientLink> FLink;
  std::atomic<bool> FActive{false};
  std::atomic<int32_t> FActiveRefCount{0};
  std::atomic<int32_t> FReloginRefCount{0};
  std::atomic<bool> FStopped{false};
  std::string FDeviceName;
  std::string FRouterHost;
  int32_t FrouterPort = 0;
  TOnRouterMessage FOnPacket;
  std::vector<std::string> FGroups;
  std::string FContext;
};
