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

// The users of a message who have not confirmed it yet, in arrival order: views of their ids in
// a memory their item holds. Ids are user bodies (digits, "@" and digits), so letter case cannot
// tell two of them apart and they compare as they are.
class TUnAffirmUsers {
 public:
  // From this many users on, a confirmation finds its entry through an index instead of a scan.
  static constexpr size_t kIndexFrom = 32;

  void Assign(std::vector<std::string_view> Users);
  // Takes out one entry equal to User (the first still listed); false when none is.
  bool Remove(std::string_view User);
  size_t Count() const { return FLeft; }
  bool Empty() const { return FLeft == 0; }
  // Those still listed, in arrival order.
  std::vector<std::string_view> Listed() const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  void BuildIndex();

  std::vector<std::string_view> FUsers;
  std::vector<uint8_t> FGone;
  size_t FLeft = 0;
  size_t FFirst = 0;  // no entry before it is still listed
  // Long lists only, made at the first confirmation: an id's first entry still listed, and each
  // entry's next one with the same id.
  std::unordered_map<std::string_view, uint32_t> FIndex;
  std::vector<uint32_t> FNextSame;
};

// One message waiting for confirmations.
class TMessageItem {
 public:
  // Starts the wait now; ATimeout 0 is timed out at once.
  explicit TMessageItem(uint32_t ATimeout);

  // The unsigned 32-bit tick difference, so a wrap of the tick counter does not matter.
  bool IsTimeOut() const;
  bool IsTimeOut(uint32_t Now) const { return Now - StartTime >= Timeout; }
  // Deletes one entry equal to AUser, wherever it stands.
  void RemoveUser(std::string_view AUser) { UnAffirmUsers.Remove(AUser); }
  // The embedded text packet, whole.
  std::string_view Content() const { return MessageContent; }
  // What the item keeps in memory for its views.
  int64_t HeldBytes() const { return (Holder ? Holder->Size() : 0) + (ContentMemory ? ContentMemory->Size() : 0); }

  // The request's bytes the users (and the content, unless it has a memory of its own) are views
  // of; never changed once the item is made.
  TSharedMemoryPtr Holder;
  // The content alone, when it was written again or is sent by reference.
  TSharedMemoryPtr ContentMemory;
  std::string_view MessageContent;
  uint32_t StartTime = 0;
  TUnAffirmUsers UnAffirmUsers;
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
  // Bytes that requests and pending items may hold together, recipients and content ([MessageServer]
  // MaxPendingBytes).
  static constexpr int64_t kDefaultMaxPendingBytes = 268435456;

  uint32_t ConfirmTimeOutMs = kConfirmTimeOutMs;
  uint32_t TickIntervalMs = kTickIntervalMs;
  int64_t MaxPendingBytes = kDefaultMaxPendingBytes;
  TOfflineMessageStoreCalls OfflineStore = LibraryOfflineMessageStore();
};

class TImMessageServer : public TIMAppServerBaseEx {
 public:
  // Work-queue events.
  static constexpr int64_t kEventTick = 2;
  static constexpr int64_t kEventJob = 4;  // RunInWorkQueue
  static constexpr int64_t kEventRequests = 5;  // a TRequestBatch, owned by the queue
  // Save-queue event: the items one sweep found timed out (a TMessageBatch), owned by the queue.
  static constexpr int64_t kEventSaveItems = 3;
  // At a tick the order counter starts again from 0 once it is past this.
  static constexpr int32_t kOrderIDResetAbove = 2147482646;
  // The store keys messages by id: 1 to 64 bytes.
  static constexpr size_t kMaxMessageIdBytes = 64;
  // The save log line shows this much of the content.
  static constexpr size_t kLoggedContentBytes = 1024;
  // Requests handed to the work queue in one step at the most.
  static constexpr size_t kMaxBatchRequests = 1024;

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
  // Bytes held by queued requests and by pending or unsaved items.
  int64_t PendingBytes() const { return FPendingBytes.load(std::memory_order_acquire); }

  // Work-queue thread only (RunInWorkQueue).
  size_t PendingItems() const { return MessageHash.size(); }
  const TMessageItem* FindItem(const std::string& MessageID) const;
  int32_t OrderID() const { return FOrderID; }
  void SetOrderID(int32_t Value) { FOrderID = Value; }

 protected:
  // "MsgSvrSend" and "MsgConfirm" go to the work queue; everything else is left alone.
  void OnPacket(TIMPacket* Pkt) override;
  // The common "MsgSvrSend" and "MsgConfirm" are read from the frame's text, without a packet.
  bool OnRouterText(const std::string& From, TSharedMemory* Content) override;

 private:
  using TMessageList = std::list<std::unique_ptr<TMessageItem>>;
  using TMessageBatch = std::vector<std::unique_ptr<TMessageItem>>;
  struct TPendingPlace {
    TMessageList* List;
    TMessageList::iterator It;
  };
  // One "MsgSvrSend" or "MsgConfirm" on its way to the work queue. Read from the frame's text, its
  // views point into Holder; from a packet (what the text could not tell), Packet holds the heads.
  struct TRequest {
    bool Confirm = false;
    std::string From;
    TSharedMemoryPtr Holder;  // the frame, or the body (inflated)
    TSharedMemoryPtr Texts;   // the heads' texts a packet gave
    TIMPacketRef Packet;
    std::string_view Id;    // "_MSGID"
    std::string_view User;  // "MsgConfirm": "USR"
    // "MsgSvrSend".
    std::string_view Heads;  // the heads line, when read from the text
    std::string_view Body;
    std::string_view Sender;   // "_MSGSND"
    std::string_view Session;  // "Request-Session" as written; empty when absent
    std::string_view TransactionId;
    bool IsRequest = false;  // "Transaction-Type" "Request"
    int64_t Counted = 0;     // what it counts among the pending bytes
  };
  using TRequestBatch = std::vector<TRequest>;
  // Requests of the engine's current round, handed over together when it ends. Shared with the
  // round's end, which may come after the server is gone.
  struct TIncoming {
    std::mutex Lock;
    TImMessageServer* Owner = nullptr;
    std::unique_ptr<TRequestBatch> Batch;
    std::unique_ptr<TRequestBatch> Spare;  // a handled batch's room, for the next one
  };

  void OnQueueEvent(int64_t Event, int64_t Param);
  void OnQueueDrop(int64_t Event, int64_t Param);
  void OnSaveEvent(int64_t Event, int64_t Param);
  void OnSaveDrop(int64_t Event, int64_t Param);

  // Counts the request among the pending bytes, or refuses it past the limit (false).
  bool Admit(TRequest& Request);
  // Files the request for the work queue, in arrival order.
  void Enqueue(TRequest&& Request);
  // Hands the requests gathered so far to the work queue.
  static void FlushIncoming(const std::shared_ptr<TIncoming>& Incoming);
  void HandleRequests(std::unique_ptr<TRequestBatch> Batch);
  void DropRequests(TRequestBatch& Batch);

  void OnMessageSendPacket(TRequest& Request, TRouterMessageBatch& Out);
  void OnMessageConfirmPacket(const TRequest& Request);
  // The request's heads as an object (for a copy to other domains).
  TJson RequestHeads(const TRequest& Request);
  // Users of other domains leave Users; a copy for them goes to their domains' message servers.
  void SplitRemoteUsers(TRequest& Request, std::vector<std::string_view>& Users, std::string_view Content,
                        bool SaveOnly, TRouterMessageBatch& Out);
  void SendMessageAck(const TRequest& Request, TRouterMessageBatch& Out);
  void DoMessageTimeOutCheck();
  void RemoveItem(const TPendingPlace& Place);
  // Takes the item out of the hash and its list, for the save queue.
  void TakeItem(TMessageList& List, TMessageList::iterator It, TMessageBatch& To);
  void SaveMessageToDb(std::unique_ptr<TMessageItem> Item);
  void FreeItem(std::unique_ptr<TMessageItem> Item);
  // Work-queue thread: the frames a batch is done with go back to the engine's worker, which read
  // them, to be freed there in one post. Freed here, each would take the lock of the worker's heap
  // arena while the worker allocates the next frames from it.
  void GiveBackFrames();

  void StartTimer();
  void StopTimer();

  TMessageServerOptions FOptions;
  std::atomic<int64_t> FPendingBytes{0};
  std::shared_ptr<TIncoming> FIncoming = std::make_shared<TIncoming>();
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
  // Work-queue thread only: the text of an answer being written, kept for its room.
  std::string FScratch;
  // Work-queue thread only: what a batch of requests sends, its memories used again.
  TRouterMessageBatch FOut{std::string()};
  // Work-queue thread only: frames to give back (GiveBackFrames).
  std::vector<TSharedMemoryPtr> FDoneFrames;
};
