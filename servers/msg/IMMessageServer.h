// Message server: acknowledged delivery with offline hand-off. A server hands it a text packet
// and a list of recipients ("MsgSvrSend"); it delivers the packet to each recipient through the
// main router, waits for each one's "MsgConfirm", and hands whatever is still unconfirmed after
// the time-out to the library's offline message store. Every packet reaches it, and leaves it,
// through the main router: no listener, no router group.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/frame/IMAppServerBase.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysQueue.h"
#include "runtime/base/TimeUtilsEx.h"

// One message waiting for confirmations.
class TMessageItem {
 public:
  // Starts the wait now; ATimeout 0 is timed out at once.
  explicit TMessageItem(uint32_t ATimeout);

  // The unsigned 32-bit tick difference, so a wrap of the tick counter does not matter.
  bool IsTimeOut() const;
  bool IsTimeOut(uint32_t Now) const { return Now - StartTime >= Timeout; }
  // Deletes one entry equal to AUser (letter case ignored), wherever it stands.
  void RemoveUser(std::string_view AUser);
  // The embedded text packet, whole.
  std::string_view Content() const { return MessageContent ? MessageContent->View() : std::string_view(); }

  TSharedMemoryPtr MessageContent;  // shared with the router sends, never changed once made
  uint32_t StartTime = 0;
  std::vector<std::string> UnAffirmUsers;  // in arrival order
  std::string MessageID;
  std::string MessageSender;
  TDateTime CreateTime = 0;  // GMT
  uint32_t Timeout = 0;
  int32_t OrderID = 0;
};

// The record handed to the offline store: "sender", "userid", "msgid", "content", "createtime",
// "orderid" in that order; content cut to MaxContentBytes (on a character boundary).
std::string OfflineMessageRecord(const TMessageItem& Item, size_t MaxContentBytes = std::string_view::npos);
// The record handed to the store's confirmation: {"userid": User, "msgid": [MsgId]}.
std::string OfflineConfirmRecord(std::string_view User, std::string_view MsgId);
// The message server of a domain: "SystemMessageServer@<domain>" in a distributed installation
// (-1: this installation's domain), else "SystemMessageServer".
std::string GetDomainMessageServerName(int32_t Domain);

// Where the records go; by default the library's exports, each with its call key.
struct TOfflineMessageStoreCalls {
  std::function<void(const std::string& Record)> Store;
  std::function<void(const std::string& Record)> Confirm;
};
TOfflineMessageStoreCalls LibraryOfflineMessageStore();

struct TMessageServerOptions {
  static constexpr uint32_t kConfirmTimeOutMs = 20000;
  static constexpr uint32_t kTickIntervalMs = 1000;
  // Content bytes that requests and pending items may hold together ([MessageServer] MaxPendingBytes).
  static constexpr int64_t kDefaultMaxPendingBytes = 268435456;

  uint32_t ConfirmTimeOutMs = kConfirmTimeOutMs;
  uint32_t TickIntervalMs = kTickIntervalMs;
  int64_t MaxPendingBytes = kDefaultMaxPendingBytes;
  TOfflineMessageStoreCalls OfflineStore = LibraryOfflineMessageStore();
};

class TImMessageServer : public TIMAppServerBaseEx {
 public:
  // Work-queue events.
  static constexpr int64_t kEventPacket = 1;  // a "MsgSvrSend" or "MsgConfirm" (one reference)
  static constexpr int64_t kEventTick = 2;
  static constexpr int64_t kEventJob = 4;  // RunInWorkQueue
  // Save-queue event: the items one sweep found timed out (a TMessageBatch), owned by the queue.
  static constexpr int64_t kEventSaveItems = 3;
  // At a tick the order counter starts again from 0 once it is past this.
  static constexpr int32_t kOrderIDResetAbove = 2147482646;
  // The store keys messages by id: 1 to 64 bytes.
  static constexpr size_t kMaxMessageIdBytes = 64;
  // The save log line shows this much of the content.
  static constexpr size_t kLoggedContentBytes = 1024;

  // Connects to the router as GetServerDeviceName("SystemMessageServer") and starts the tick.
  // No engine: one of its own.
  TImMessageServer(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine = nullptr,
                   TMessageServerOptions Options = {});
  // Items not yet saved are lost.
  ~TImMessageServer() override;

  // A tick now, besides the timer's.
  void PostTick();
  // Runs F on the work-queue thread, the only one that touches the pending items, and waits.
  void RunInWorkQueue(const std::function<void()>& F);
  // Content bytes held by queued requests and by pending or unsaved items.
  int64_t PendingBytes() const { return FPendingBytes.load(std::memory_order_acquire); }

  // Work-queue thread only (RunInWorkQueue).
  size_t PendingItems() const { return MessageHash.size(); }
  const TMessageItem* FindItem(const std::string& MessageID) const;
  int32_t OrderID() const { return FOrderID; }
  void SetOrderID(int32_t Value) { FOrderID = Value; }

 protected:
  // "MsgSvrSend" and "MsgConfirm" go to the work queue; everything else is left alone.
  void OnPacket(TIMPacket* Pkt) override;

 private:
  using TMessageList = std::list<std::unique_ptr<TMessageItem>>;
  using TMessageBatch = std::vector<std::unique_ptr<TMessageItem>>;
  struct TPendingPlace {
    TMessageList* List;
    TMessageList::iterator It;
  };

  void OnQueueEvent(int64_t Event, int64_t Param);
  void OnQueueDrop(int64_t Event, int64_t Param);
  void OnSaveEvent(int64_t Event, int64_t Param);
  void OnSaveDrop(int64_t Event, int64_t Param);

  // CountedBytes: what the request still counts among the pending bytes (0 once an item took it over).
  void OnMessageSendPacket(TIMPacket* Pkt, int64_t& CountedBytes);
  void OnMessageConfirmPacket(TIMPacket* Pkt);
  // Users of other domains leave Users; a copy for them goes to their domains' message servers.
  void SplitRemoteUsers(TIMPacket* Pkt, std::vector<std::string>& Users, std::string_view Content, bool SaveOnly);
  void SendMessageAck(TIMPacket* Pkt, const std::string& MessageID);
  void DoMessageTimeOutCheck();
  void RemoveItem(const TPendingPlace& Place);
  // Takes the item out of the hash and its list, for the save queue.
  void TakeItem(TMessageList& List, TMessageList::iterator It, TMessageBatch& To);
  void SaveMessageToDb(std::unique_ptr<TMessageItem> Item);
  void FreeItem(std::unique_ptr<TMessageItem> Item);

  void StartTimer();
  void StopTimer();

  TMessageServerOptions FOptions;
  std::atomic<int64_t> FPendingBytes{0};
  std::unique_ptr<TSysQueue> MessageWorkQueue;
  std::unique_ptr<TSysQueue> MessageSaveQueue;
  std::thread FTimerThread;
  std::mutex FTimerLock;
  std::condition_variable FStopTimerEvent;
  bool FStopTimer = false;
  // Work-queue thread only. Items wait in arrival order, and all of them with the same time-out,
  // so the timed-out ones are always at the front and the sweep never walks the others. Save-only
  // items are timed out from the start and wait for the next sweep in a list of their own. The
  // hash keys view the items' own ids.
  TMessageList MessageList;
  TMessageList FSaveOnlyList;
  std::unordered_map<std::string_view, TPendingPlace> MessageHash;
  int32_t FOrderID = 0;
};
