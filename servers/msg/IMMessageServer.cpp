/*
 * Keeps messages pending until their recipients confirm them, and hands those that run out of time
 * to an offline store. Requests come in as parsed packets or as raw router text; Admit counts
 * their bytes, and Enqueue gathers them into a batch under the lock of FIncoming. The work queue
 * then handles whole batches, timer ticks and jobs. Its handlers use MessageHash and the two item
 * lists without a lock, so other code has to reach them through that queue. Timed-out items move
 * on to the save queue, which calls the store. FPendingBytes is shared by all these threads and
 * must go down by exactly what was added for each request or item.
 */
#include "servers/msg/IMMessageServer.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "core/frame/IMRouterConst.h"
#include "core/frame/imServerEntironment.h"
#include "core/frame/uTolvex.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/net/NetFun.h"
#include "runtime/packet/NetParser.h"
#include "servers/msg/IMMessageCodec.h"

namespace {

constexpr const char* kCmdMsgSvrSend = "MsgSvrSend";
constexpr const char* kCmdMsgConfirm = "MsgConfirm";
constexpr std::string_view kHeadMsgId = "_MSGID";
constexpr std::string_view kHeadMsgSender = "_MSGSND";
// Set on the copy that SplitRemoteUsers sends to other domains; a request that carries it is not
// forwarded again.
constexpr std::string_view kHeadDomainChecked = "_MsgDMNChk";
constexpr std::string_view kHeadConfirmUser = "USR";
// What a router frame takes besides its content, about: header, sender, one recipient, an answer.
constexpr size_t kRouterFrameRoom = 192;

void Log(const std::string& Text) { SysLog().LogByTime(Text); }

// A job of RunInWorkQueue: done once it ran, or once the queue dropped it.
struct TQueueJob {
  // Borrowed from the caller of RunInWorkQueue, who stays blocked until Finished is set, so the
  // function outlives its use here.
  const std::function<void()>* Work = nullptr;
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  void Finish() {
    // The notification is sent with the lock held: the waiter owns this job on its stack and could
    // otherwise destroy Done while it is still being notified.
    std::lock_guard<std::mutex> g(Lock);
    Finished = true;
    Done.notify_all();
  }
};

}  // namespace

// ---- TUnAffirmUsers ----

void TUnAffirmUsers::Assign(std::vector<std::string_view> Users) {
  // Only the views are stored, so the bytes behind them must outlive this object or the next
  // Assign.
  FUsers = std::move(Users);
  FGone.assign(FUsers.size(), 0);
  FLeft = FUsers.size();
  FFirst = 0;
  FIndex.clear();
  // An empty FNextSame also tells Remove that the index has not been built for this list.
  FNextSame.clear();
}

// Walks from the back so that each name ends up mapped to its lowest waiting position, with
// FNextSame leading to the next one. For a, b, a: position 2 enters a, position 1 enters b, then
// position 0 finds a, links 0 to 2 and becomes the entry.
void TUnAffirmUsers::BuildIndex() {
  FNextSame.assign(FUsers.size(), kNone);
  FIndex.reserve(FLeft);
  for (size_t i = FUsers.size(); i-- > 0;) {
    if (FGone[i]) continue;
    auto [it, added] = FIndex.try_emplace(FUsers[i], static_cast<uint32_t>(i));
    if (!added) {
      FNextSame[i] = it->second;
      it->second = static_cast<uint32_t>(i);
    }
  }
}

// Takes out one entry per call, the earliest still waiting, so a user listed twice has to be
// removed twice. Returns false when the name is not waiting.
bool TUnAffirmUsers::Remove(std::string_view User) {
  if (FLeft == 0) return false;
  size_t at = kNone;
  // The choice goes by the full list size, which stays the same after Assign, so one list is
  // searched the same way for its whole life.
  if (FUsers.size() < kIndexFrom) {
    for (size_t i = FFirst; i < FUsers.size(); ++i)
      if (!FGone[i] && FUsers[i] == User) {
        at = i;
        break;
      }
    if (at == kNone) return false;
  } else {
    // Built at the first removal, so a long list that nobody confirms costs no index.
    if (FNextSame.empty()) BuildIndex();
    auto it = FIndex.find(User);
    if (it == FIndex.end()) return false;
    at = it->second;
    // With a at positions 0 and 2, the first removal takes 0 and points the name at 2; the second
    // takes 2, finds no successor and erases the name.
    if (FNextSame[at] == kNone)
      FIndex.erase(it);
    else
      it->second = FNextSame[at];
  }
  FGone[at] = 1;
  // FFirst then skips the leading entries that are gone, which keeps later scans short: once
  // positions 0 and 1 are removed it stands at 2.
  --FLeft;
  while (FFirst < FUsers.size() && FGone[FFirst]) ++FFirst;
  return true;
}

// Gives the users still waiting in their original order, repeats included. The views point to the
// same bytes as the list itself.
std::vector<std::string_view> TUnAffirmUsers::Listed() const {
  std::vector<std::string_view> listed;
  listed.reserve(FLeft);
  for (size_t i = FFirst; i < FUsers.size(); ++i)
    if (!FGone[i]) listed.push_back(FUsers[i]);
  return listed;
}

// ---- TMessageItem ----

TMessageItem::TMessageItem(uint32_t ATimeout) : StartTime(GetTickCount()), Timeout(ATimeout) {}

// Reads the clock for a single check; the sweep passes in one reading of its own, so that all
// items are judged at the same moment.
bool TMessageItem::IsTimeOut() const { return IsTimeOut(GetTickCount()); }

// Only users who have not confirmed are listed, so the store is not asked to keep the message for
// those who already have it. MaxContentBytes limits the content, which lets the log use a shorter
// form of the same record.
std::string OfflineMessageRecord(const TMessageItem& Item, size_t MaxContentBytes) {
  TJson users = TJson::array();
  for (std::string_view user : Item.UnAffirmUsers.Listed()) users.push_back(std::string(user));
  TJson record = TJson::object();
  record["sender"] = Item.MessageSender;
  record["userid"] = std::move(users);
  record["msgid"] = Item.MessageID;
  record["content"] = std::string(CutUtf8(Item.Content(), MaxContentBytes));
  record["createtime"] = Item.CreateTime;
  record["orderid"] = Item.OrderID;
  return JsonToText(record);
}

std::string OfflineConfirmRecord(std::string_view User, std::string_view MsgId) {
  TJson record = TJson::object();
  record["userid"] = std::string(User);
  // The id goes into an array even when there is just one, unlike the plain text "msgid" of
  // OfflineMessageRecord.
  record["msgid"] = TJson::array({std::string(MsgId)});
  return JsonToText(record);
}

// In a distributed environment the domain is appended, so 3 gives the device name followed by
// "@3", and -1 stands for this domain. Otherwise the plain name is returned whatever Domain is.
std::string GetDomainMessageServerName(int32_t Domain) {
  if (!IsDistributedEnvironment()) return std::string(kMessageServerDeviceName);
  return std::string(kMessageServerDeviceName) + "@" + std::to_string(Domain == -1 ? ThisDomainID() : Domain);
}

TOfflineMessageStoreCalls LibraryOfflineMessageStore() {
  return {[](const std::string& Record) { OfflineMessageStore(Record.c_str(), TolvexCallKey::OfflineMessageStore); },
          [](const std::string& Record) { OfflineMessageConfirm(Record.c_str(), TolvexCallKey::OfflineMessageConfirm); }};
}

// ---- TImMessageServer ----

TImMessageServer::TImMessageServer(const std::string& RouterHost, int32_t RouterPort,
                                   TSvrCompletionPortEngine* AEventEngine, TMessageServerOptions Options)
    : TIMAppServerBaseEx(RouterHost, RouterPort, {}, std::string(kMessageServerContext),
                         GetServerDeviceName(kMessageServerDeviceName), AEventEngine),
      FOptions(std::move(Options)) {
  // Queue entries carry raw pointers as integers, so each queue gets two handlers: one that
  // processes an entry and one that releases it when the queue drops it.
  MessageWorkQueue = std::make_unique<TSysQueue>([this](TSysQueue*, int64_t a, int64_t b) { OnQueueEvent(a, b); },
                                                 [this](TSysQueue*, int64_t a, int64_t b) { OnQueueDrop(a, b); });
  MessageSaveQueue = std::make_unique<TSysQueue>([this](TSysQueue*, int64_t a, int64_t b) { OnSaveEvent(a, b); },
                                                 [this](TSysQueue*, int64_t a, int64_t b) { OnSaveDrop(a, b); });
  {
    std::lock_guard<std::mutex> g(FIncoming->Lock);
    // Set only once the queues exist, because FlushIncoming posts to the work queue through this
    // pointer.
    FIncoming->Owner = this;
  }
  // Comes last, since the timer thread posts to the work queue.
  StartTimer();
}

TImMessageServer::~TImMessageServer() {
  ShutdownDevice();
  {
    // A round's end still to come hands nothing over.
    std::lock_guard<std::mutex> g(FIncoming->Lock);
    // FlushIncoming holds this lock while it posts, so no post can be under way once the pointer
    // is cleared. A callback the engine still holds keeps the TIncoming alive through its shared
    // pointer, finds no owner and returns.
    FIncoming->Owner = nullptr;
    if (FIncoming->Batch) DropRequests(*FIncoming->Batch);
    FIncoming->Batch.reset();
  }
  // The tick thread must have ended before the work queue it posts to is destroyed.
  StopTimer();
  // The work queue posts to the save queue, so it goes first; what either still holds is dropped.
  MessageWorkQueue.reset();
  MessageSaveQueue.reset();
  // The places in the hash point into the lists, so they go before the items are moved out.
  MessageHash.clear();
  for (TMessageList* list : {&MessageList, &FSaveOnlyList})
    for (std::unique_ptr<TMessageItem>& item : *list) FreeItem(std::move(item));
}

void TImMessageServer::OnPacket(TIMPacket* Pkt) {
  TIMAppServerBaseEx::OnPacket(Pkt);
  const std::string& cmd = Pkt->GetCmd();
  if (cmd != kCmdMsgSvrSend && cmd != kCmdMsgConfirm) return;
  TRequest request;
  request.Confirm = cmd == kCmdMsgConfirm;
  request.From = Pkt->GetFrom();
  const TJson& heads = Pkt->GetHeads();
  // The texts the work needs, in one memory of the request's own.
  const std::string id = AsText(heads, kHeadMsgId);
  const std::string second = AsText(heads, request.Confirm ? kHeadConfirmUser : kHeadMsgSender);
  // Id and second text are written back to back and then viewed by length: id "m1" and user "u7"
  // are stored as "m1u7", the first 2 bytes being the id and the rest the user.
  request.Texts = TSharedMemoryPtr::New();
  request.Texts->Write(id);
  request.Texts->Write(second);
  const std::string_view texts = request.Texts->View();
  request.Id = texts.substr(0, id.size());
  (request.Confirm ? request.User : request.Sender) = texts.substr(id.size());
  if (request.Confirm) {
    // A confirmation is its heads: whatever body it came with is not kept.
    Pkt->FreeContent();
  } else {
    // The reference keeps the heads alive for RequestHeads and SendMessageAck, which run later on
    // the work queue; Holder does the same for the bytes that Body views.
    request.Packet = TIMPacketRef(Pkt->AddRef());
    request.Holder = TSharedMemoryPtr::Share(Pkt->GetContent());
    request.Body = request.Holder->View();
    request.IsRequest = Pkt->GetTransactionType() == taRequest;
  }
  if (Admit(request)) Enqueue(std::move(request));
}

// The short way for router frames: the request is read from the text without building a packet.
// False means nothing was counted or queued and the frame still has to be handled as a packet.
// True means it was dealt with here, even when Admit refused it.
bool TImMessageServer::OnRouterText(const std::string& From, TSharedMemory* Content) {
  const std::string_view frame = Content->View();
  const bool confirm = frame.starts_with("MsgConfirm ");
  if (!confirm && !frame.starts_with("MsgSvrSend ")) return false;
  TTextFrameText parts;
  if (!SplitTextFrame(frame, parts) || !CheckHeadsText(parts.Heads)) return false;
  // These values index both kNames and raw, so the enum and the name table must keep the same
  // order.
  enum { kEncoding, kId, kUser, kSender, kType, kTransactionId, kSession, kChecked, kKeys };
  static constexpr std::string_view kNames[kKeys] = {kHeadContentEncoding, kHeadMsgId,          kHeadConfirmUser,
                                                     kHeadMsgSender,       kHeadTransactionType, kHeadTransactionId,
                                                     kHeadRequestSession,  kHeadDomainChecked};
  std::string_view raw[kKeys];
  if (!FindRawHeads(parts.Heads, kNames, raw)) return false;
  // Whatever the text alone cannot tell takes the packet's way: an encoded body, a text written
  // with escapes or given as another value, a copy from another domain.
  TRequest request;
  request.Confirm = confirm;
  if (!raw[kEncoding].empty() || !raw[kChecked].empty() || !RawHeadPlainString(raw[kId], request.Id)) return false;
  if (confirm) {
    if (!parts.Body.empty() || !RawHeadPlainString(raw[kUser], request.User)) return false;
  } else {
    // A server command from a user body is refused, and logged, the packet's way.
    if (IsUserBodyName(From)) return false;
    std::string_view type;
    // These heads may be absent, which leaves their text empty; one that is present has to be a
    // plain string.
    if ((!raw[kSender].empty() && !RawHeadPlainString(raw[kSender], request.Sender)) ||
        (!raw[kType].empty() && !RawHeadPlainString(raw[kType], type)) ||
        (!raw[kTransactionId].empty() && !RawHeadPlainString(raw[kTransactionId], request.TransactionId)))
      return false;
    request.IsRequest = type == "Request";
    // Session and heads stay raw JSON text and are parsed only if an ack or a copy for another
    // domain needs them.
    request.Session = raw[kSession];
    request.Heads = parts.Heads;
    request.Body = parts.Body;
  }
  request.From = From;
  // The views in the request point into this frame, so sharing it keeps them valid after the call
  // returns.
  request.Holder = TSharedMemoryPtr::Share(Content);
  if (Admit(request)) Enqueue(std::move(request));
  return true;
}

bool TImMessageServer::Admit(TRequest& Request) {
  if (Request.Confirm) return true;
  // What senders can make this server hold is bounded; a refused request gets no "MsgAck".
  const auto bytes = static_cast<int64_t>(Request.Body.size());
  // Adds first and checks afterwards, so two threads cannot both be let in on the same free room.
  // With a limit of 100 and 90 held, a body of 20 makes 110, is refused and taken off again; one
  // of 10 reaches exactly 100 and passes.
  const int64_t held = FPendingBytes.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
  if (held > FOptions.MaxPendingBytes) {
    FPendingBytes.fetch_sub(bytes, std::memory_order_acq_rel);
    Log(NetFormat("TImMessageServer.OnPacket MsgSvrSend %s from %s refused: %lld bytes pending, limit %lld",
                  LogText(Request.Id).c_str(), LogText(Request.From).c_str(), static_cast<long long>(held - bytes),
                  static_cast<long long>(FOptions.MaxPendingBytes)));
    return false;
  }
  // Remembers what this request owes the counter, to be given back when it is handled or dropped,
  // or passed on to its item.
  Request.Counted = bytes;
  return true;
}

void TImMessageServer::Enqueue(TRequest&& Request) {
  bool first = false, full = false;
  {
    std::lock_guard<std::mutex> g(FIncoming->Lock);
    TIncoming& in = *FIncoming;
    if (!in.Batch) in.Batch = in.Spare ? std::move(in.Spare) : std::make_unique<TRequestBatch>();
    in.Batch->push_back(std::move(Request));
    // Only the request that opens a batch arranges the hand-over; those that follow are carried
    // along with it.
    first = in.Batch->size() == 1;
    full = in.Batch->size() >= kMaxBatchRequests;
  }
  // Handed over when the engine's round ends (or at once, off the engine's worker): one post, and
  // one wake of the work queue, for all the requests one read brought.
  std::shared_ptr<TIncoming> incoming = FIncoming;
  // Runs after the lock is released, because FlushIncoming takes the same non-recursive mutex. A
  // full batch goes at once; the callback arranged for it later finds either no batch or a newer
  // one, which it then hands over.
  if (full || (first && !(EventEngine() && EventEngine()->RunAtRoundEnd([incoming] { FlushIncoming(incoming); }))))
    FlushIncoming(incoming);
}

void TImMessageServer::FlushIncoming(const std::shared_ptr<TIncoming>& Incoming) {
  std::lock_guard<std::mutex> g(Incoming->Lock);
  if (!Incoming->Owner || !Incoming->Batch || Incoming->Batch->empty()) return;
  // Ownership travels through the queue as an integer; OnQueueEvent or OnQueueDrop turns it back
  // into a unique_ptr.
  Incoming->Owner->MessageWorkQueue->PostQueueData(kEventRequests,
                                                   reinterpret_cast<int64_t>(Incoming->Batch.release()));
}

// The sweep goes through the queue instead of running on the timer thread, so it never overlaps
// with the handling of requests.
void TImMessageServer::PostTick() { MessageWorkQueue->PostQueueData(kEventTick, 0); }

// Blocks until the job has run or was dropped, and does not tell the caller which. Called from a
// handler of the work queue it would wait for itself.
void TImMessageServer::RunInWorkQueue(const std::function<void()>& F) {
  TQueueJob job;
  job.Work = &F;
  MessageWorkQueue->PostQueueData(kEventJob, reinterpret_cast<int64_t>(&job));
  std::unique_lock<std::mutex> l(job.Lock);
  // The condition covers a job that finished before the wait began, as well as wakeups without a
  // cause.
  job.Done.wait(l, [&] { return job.Finished; });
}

// Takes no lock, so it belongs inside the work queue, for example in a RunInWorkQueue job. The
// pointer is good only until the item is removed or swept.
const TMessageItem* TImMessageServer::FindItem(const std::string& MessageID) const {
  auto it = MessageHash.find(MessageID);
  return it == MessageHash.end() ? nullptr : it->second.It->get();
}

void TImMessageServer::OnQueueEvent(int64_t Event, int64_t Param) {
  switch (Event) {
    case kEventRequests:
      HandleRequests(std::unique_ptr<TRequestBatch>(reinterpret_cast<TRequestBatch*>(Param)));
      break;
    case kEventTick:
      if (FOrderID > kOrderIDResetAbove) FOrderID = 0;
      DoMessageTimeOutCheck();
      break;
    case kEventJob: {
      auto* job = reinterpret_cast<TQueueJob*>(Param);
      try {
        (*job->Work)();
      } catch (...) {
        // The caller must be released even when the job throws, or it would wait forever. After
        // Finish the job may no longer be touched, as it lives on the caller's stack.
        job->Finish();
        throw;
      }
      job->Finish();
      break;
    }
    default:
      break;
  }
}

// Does the cleanup for entries that will not run: a batch gives back its bytes and a job wakes its
// caller. A tick owns nothing and needs no care.
void TImMessageServer::OnQueueDrop(int64_t Event, int64_t Param) {
  if (Event == kEventRequests) {
    std::unique_ptr<TRequestBatch> batch(reinterpret_cast<TRequestBatch*>(Param));
    DropRequests(*batch);
  } else if (Event == kEventJob) {
    reinterpret_cast<TQueueJob*>(Param)->Finish();
  }
}

void TImMessageServer::DropRequests(TRequestBatch& Batch) {
  for (const TRequest& request : Batch) FPendingBytes.fetch_sub(request.Counted, std::memory_order_acq_rel);
  Batch.clear();
}

void TImMessageServer::HandleRequests(std::unique_ptr<TRequestBatch> Batch) {
  // What the batch sends goes to the router in one write, its room taken at once: a delivery is
  // about as large as its request's body, an answer small.
  size_t expected = 0;
  // Two requests with bodies of 1000 and 0 bytes reserve 1000 + 192 + 0 + 192 = 1384 bytes.
  for (const TRequest& request : *Batch) expected += request.Body.size() + kRouterFrameRoom;
  TRouterMessageBatch& out = FOut;
  out.Begin(DeviceRouter() ? DeviceRouter()->RegisterDeviceName() : std::string(), expected);
  for (TRequest& request : *Batch) {
    // Caught per request, so one that fails does not take the rest of the batch with it.
    try {
      if (request.Confirm)
        OnMessageConfirmPacket(request);
      else
        OnMessageSendPacket(request, out);
    } catch (const std::exception& e) {
      Log(NetFormat("TImMessageServer.OnQueueEvent %s from %s failed: %s",
                    request.Confirm ? kCmdMsgConfirm : kCmdMsgSvrSend, LogText(request.From).c_str(), e.what()));
    }
    // Counted is 0 when an item has taken the bytes over; a request that was turned away gives
    // back its whole body here.
    FPendingBytes.fetch_sub(request.Counted, std::memory_order_acq_rel);
    if (request.Holder) FDoneFrames.push_back(std::move(request.Holder));
  }
  if (DeviceRouter()) DeviceRouter()->SendBatch(out);
  Batch->clear();
  GiveBackFrames();
  // Its room serves the next batch.
  std::lock_guard<std::mutex> g(FIncoming->Lock);
  // The batch was cleared but keeps its capacity, and Enqueue picks it up under this same lock. If
  // a spare is already there, this one is freed.
  if (!FIncoming->Spare) FIncoming->Spare = std::move(Batch);
}

// Runs on the save queue, so a slow store call does not hold up requests and confirmations.
void TImMessageServer::OnSaveEvent(int64_t Event, int64_t Param) {
  if (Event != kEventSaveItems) return;
  std::unique_ptr<TMessageBatch> batch(reinterpret_cast<TMessageBatch*>(Param));
  for (std::unique_ptr<TMessageItem>& item : *batch) SaveMessageToDb(std::move(item));
}

// Items dropped here are not stored; only their share of FPendingBytes is given back.
void TImMessageServer::OnSaveDrop(int64_t Event, int64_t Param) {
  if (Event != kEventSaveItems) return;
  std::unique_ptr<TMessageBatch> batch(reinterpret_cast<TMessageBatch*>(Param));
  for (std::unique_ptr<TMessageItem>& item : *batch) FreeItem(std::move(item));
}

void TImMessageServer::OnMessageSendPacket(TRequest& Request, TRouterMessageBatch& Out) {
  const std::string_view id = Request.Id;
  // The store keys messages by id and holds at most 64 bytes of it.
  if (id.empty() || id.size() > kMaxMessageIdBytes) {
    Log(NetFormat("TImMessageServer.OnMessageSendPacket refused message id \"%s\" of %zu bytes from %s",
                  LogText(id).c_str(), id.size(), LogText(Request.From).c_str()));
    return;
  }
  // Covers messages still pending only: once an item is fully confirmed or swept, its id is
  // accepted again.
  if (MessageHash.count(id)) {
    Log("TImMessageServer.OnMessageSendPacket " + LogText(id) + " already exists in MessageHash! ");
    return;
  }

  TMsgSvrSendBody body = ReadMsgSvrSendBody(Request.Body);
  if (body.Content.empty() || body.Users.empty()) {
    Log("TImMessageServer.OnMessageSendPacket Content is Empty and users is Empty! ");
    return;
  }
  // A client's ticket is neither delivered nor stored nor logged; otherwise the content goes on as it came.
  std::string rewritten;
  const std::optional<std::string_view> embedded = EmbeddedContent(body.Content, rewritten);
  if (!embedded) {
    Log("TImMessageServer.OnMessageSendPacket msgPacket is nil!");
    return;
  }
  const std::string_view content = *embedded;

  std::vector<std::string_view> users = SplitUserLineViews(body.Users);
  // Only users receive the packet: a server name would loop it back into the servers, and the
  // store needs user ids.
  const size_t listed = users.size();
  std::string_view firstDropped;
  // Compacts the list in place and keeps its order: of u1, a server name and u2, u2 moves to slot
  // 1, kept ends at 2 and the resize cuts off the rest.
  size_t kept = 0;
  for (size_t i = 0; i < listed; ++i) {
    if (!IsUserBodyName(users[i])) {
      if (firstDropped.empty()) firstDropped = users[i];
      continue;
    }
    users[kept++] = users[i];
  }
  if (kept < listed) {
    Log(NetFormat("TImMessageServer.OnMessageSendPacket %s: dropped %zu of %zu recipients that are not users, first \"%s\"",
                  LogText(id).c_str(), listed - kept, listed, LogText(firstDropped).c_str()));
    users.resize(kept);
  }
  // Done before the item is filled, so the item waits only for users of this domain.
  if (IsDistributedEnvironment()) SplitRemoteUsers(Request, users, content, body.SaveOnly, Out);

  // Save-only messages need no confirmation time, because their list is emptied at every tick.
  auto item = std::make_unique<TMessageItem>(body.SaveOnly ? 0 : FOptions.ConfirmTimeOutMs);
  item->CreateTime = GMTNow();
  item->MessageID = id;
  item->OrderID = FOrderID;
  // Between ticks the counter may pass the largest value: it starts again from 0, never negative.
  FOrderID = FOrderID == INT32_MAX ? 0 : FOrderID + 1;
  item->MessageSender = Request.Sender;
  // Reached when every name was dropped or belongs to another domain; the order number is used up
  // all the same.
  if (users.empty()) {
    Log("TImMessageServer.OnMessageSendPacket item.UnAffirmUsers.Count is 0!");
    return;
  }
  // The item keeps the request's bytes and views them; a content written again, or too large to
  // copy into a send, gets a memory of its own.
  item->Holder = Request.Holder;
  // A rewritten content views a local string that ends with this function, so it has to be copied
  // before the item can keep it.
  if (!rewritten.empty() || content.size() > TSvrNetIoHandler::kInlineBodyMax) {
    item->ContentMemory = TSharedMemoryPtr::New();
    item->ContentMemory->Write(content);
    item->MessageContent = item->ContentMemory->View();
  } else {
    item->MessageContent = content;
  }
  // The request's count passes to the item in one step, so the limit never sees both or neither.
  FPendingBytes.fetch_add(item->HeldBytes() - Request.Counted, std::memory_order_acq_rel);
  Request.Counted = 0;

  // The content as it is kept goes out once to all recipients.
  if (!body.SaveOnly && DeviceRouter()) Out.Add(users, item->MessageContent, item->ContentMemory.get());
  // The list is moved only now, because the send above still reads it.
  item->UnAffirmUsers.Assign(std::move(users));
  TMessageItem* it = item.get();
  TMessageList& list = body.SaveOnly ? FSaveOnlyList : MessageList;
  list.push_back(std::move(item));
  // The hash keeps the item's list and position, so a confirmation reaches it without a search.
  // Appending at the end also keeps MessageList in order of arrival, which the time-out sweep
  // relies on.
  MessageHash.emplace(it->MessageID, TPendingPlace{&list, std::prev(list.end())});
  if (Request.IsRequest) SendMessageAck(Request, Out);
}

// Returns heads the caller may change: a copy of the packet's, or the raw text parsed. Text that
// does not parse gives an empty object.
TJson TImMessageServer::RequestHeads(const TRequest& Request) {
  if (Request.Packet) return Request.Packet->GetHeads();
  std::optional<TJson> heads = ParseHeadsText(Request.Heads);
  return heads ? std::move(*heads) : TJson::object();
}

void TImMessageServer::SplitRemoteUsers(TRequest& Request, std::vector<std::string_view>& Users,
                                        std::string_view Content, bool SaveOnly, TRouterMessageBatch& Out) {
  std::vector<std::string> targets;
  std::vector<std::string_view> remote;
  std::vector<std::string_view> local;
  for (std::string_view user : Users) {
    int32_t domain = -1;
    if (IsThisDomainStrUser(std::string(user), domain)) {
      local.push_back(user);
    } else {
      targets.push_back(GetDomainMessageServerName(domain));
      remote.push_back(user);
    }
  }
  // Narrowed before any return below, so the caller is left with local users whether or not a copy
  // is sent.
  Users = std::move(local);
  if (remote.empty()) return;
  TJson heads = RequestHeads(Request);
  // The request has already been forwarded once; sending it on again could make it circle between
  // domains.
  if (AsBoolean(heads, kHeadDomainChecked)) return;
  // One name was added per remote user, so two users of domain 2 name the same server twice, and
  // it would otherwise be sent the copy twice.
  DistinctStringlist(targets);
  // One copy for all remote users; its receivers keep their own users and forward nothing.
  TIMPacketRef copy(new TIMPacket());
  copy->SetCmd(kCmdMsgSvrSend);
  RemoveTicketHeads(heads);
  heads[kHeadDomainChecked] = true;
  copy->SetHeadsObject(std::move(heads));
  WriteMsgSvrSendBody(*copy->GetContent(), JoinUserLines(remote), Content, SaveOnly);
  TSharedMemoryPtr frame = TSharedMemoryPtr::New();
  copy->WriteToStream(frame.get());
  const std::vector<std::string_view> to(targets.begin(), targets.end());
  Out.Add(to, frame->View(), frame.get());
}

// Builds the ack in a buffer that is reused between calls. A parsed packet supplies its values as
// JSON members; a text request has its session parsed here, and without one the session head is
// left out.
void TImMessageServer::SendMessageAck(const TRequest& Request, TRouterMessageBatch& Out) {
  FScratch.clear();
  if (Request.Packet) {
    const TJson& heads = Request.Packet->GetHeads();
    AppendMsgAckFrame(FScratch, FindMember(heads, kHeadRequestSession), Request.Id,
                      FindMember(heads, kHeadTransactionId));
  } else {
    std::optional<TJson> session;
    if (!Request.Session.empty()) session = GetSuperObject(Request.Session);
    AppendMsgAckFrame(FScratch, session ? &*session : nullptr, Request.Id, Request.TransactionId);
  }
  const std::string_view to = Request.From;
  Out.Add({&to, 1}, FScratch);
}

void TImMessageServer::OnMessageConfirmPacket(const TRequest& Request) {
  // A user confirms for itself only; a server may confirm for anyone.
  if (!MayActFor(nullptr, Request.From, Request.User, kCmdMsgConfirm)) return;
  auto found = MessageHash.find(Request.Id);
  // An unknown id is normal here: the message may be fully confirmed already, or swept to the save
  // queue.
  if (found == MessageHash.end()) return;
  TMessageItem& item = **found->second.It;
  item.RemoveUser(Request.User);
  // Timed out but not yet swept: the store may already be told of it by the time it is saved.
  if (item.IsTimeOut()) FOptions.OfflineStore.Confirm(OfflineConfirmRecord(Request.User, item.MessageID));
  // With nobody left to wait for, the message is done and never reaches the store.
  if (item.UnAffirmUsers.Empty()) RemoveItem(found->second);
}

void TImMessageServer::RemoveItem(const TPendingPlace& Place) {
  // Place may refer into the very hash entry erased below, so list and iterator are copied out
  // first.
  TMessageList& list = *Place.List;
  const TMessageList::iterator it = Place.It;
  // The key is read from the item, so this has to come before the item is moved out of the list.
  MessageHash.erase((*it)->MessageID);
  std::unique_ptr<TMessageItem> item = std::move(*it);
  list.erase(it);
  // Its frame's last reference goes with the worker that read it (GiveBackFrames).
  if (item->Holder) FDoneFrames.push_back(item->Holder);
  FreeItem(std::move(item));
}

void TImMessageServer::GiveBackFrames() {
  if (FDoneFrames.empty()) return;
  // Held by a shared pointer so that the posted function can be copied without copying the frames,
  // and clearing the vector drops all the references on the engine's side.
  auto frames = std::make_shared<std::vector<TSharedMemoryPtr>>(std::move(FDoneFrames));
  FDoneFrames.clear();
  FDoneFrames.reserve(frames->size());
  // Refused once the engine has stopped: then they are freed here, when `frames` goes.
  if (EventEngine()) EventEngine()->PostExecuteEvent([frames] { frames->clear(); });
}

// Moves ownership to the batch without calling FreeItem: the bytes stay counted until the item is
// saved or dropped.
void TImMessageServer::TakeItem(TMessageList& List, TMessageList::iterator It, TMessageBatch& To) {
  MessageHash.erase((*It)->MessageID);
  To.push_back(std::move(*It));
  List.erase(It);
}

// Empties the save-only list, then takes items from the front of MessageList up to the first that
// has not timed out. That is enough because items are appended in order of arrival and share the
// same time-out.
void TImMessageServer::DoMessageTimeOutCheck() {
  const uint32_t now = GetTickCount();
  auto batch = std::make_unique<TMessageBatch>();
  while (!FSaveOnlyList.empty()) TakeItem(FSaveOnlyList, FSaveOnlyList.begin(), *batch);
  while (!MessageList.empty() && MessageList.front()->IsTimeOut(now)) TakeItem(MessageList, MessageList.begin(), *batch);
  // One entry for the whole sweep: the save thread owns the items from here.
  if (!batch->empty()) MessageSaveQueue->PostQueueData(kEventSaveItems, reinterpret_cast<int64_t>(batch.release()));
}

void TImMessageServer::SaveMessageToDb(std::unique_ptr<TMessageItem> Item) {
  try {
    // The log gets a shortened content, while the store call below uses the default limit.
    Log("TImMessageServer.SaveMessageToDb : " + OfflineMessageRecord(*Item, kLoggedContentBytes));
    FOptions.OfflineStore.Store(OfflineMessageRecord(*Item));
  } catch (const std::exception& e) {
    Log(NetFormat("TImMessageServer.SaveMessageToDb %s failed: %s", LogText(Item->MessageID).c_str(), e.what()));
  }
  // Reached after a failed store call as well, so the bytes do not stay counted.
  FreeItem(std::move(Item));
}

// Takes ownership, so the item is destroyed on return. HeldBytes must still give the value that
// was added when the item was created, or the counter drifts; a null item is ignored.
void TImMessageServer::FreeItem(std::unique_ptr<TMessageItem> Item) {
  if (Item) FPendingBytes.fetch_sub(Item->HeldBytes(), std::memory_order_acq_rel);
}

void TImMessageServer::StartTimer() {
  // A joinable thread is already running, so a second start does nothing.
  if (FTimerThread.joinable()) return;
  {
    std::lock_guard<std::mutex> g(FTimerLock);
    FStopTimer = false;
  }
  FTimerThread = std::thread([this] {
    std::unique_lock<std::mutex> l(FTimerLock);
    // The wait returns false when the interval has passed, which posts a tick, and true as soon as
    // the stop flag is set, which ends the thread without waiting out the interval.
    while (!FStopTimerEvent.wait_for(l, std::chrono::milliseconds(FOptions.TickIntervalMs), [this] { return FStopTimer; }))
      PostTick();
  });
}

void TImMessageServer::StopTimer() {
  {
    std::lock_guard<std::mutex> g(FTimerLock);
    // Set under the lock, because otherwise the flag and its notification could fall between the
    // thread's check and its sleep, and the stop would take a whole interval.
    FStopTimer = true;
  }
  FStopTimerEvent.notify_all();
  // After the join no further tick can be posted, which the destructor needs before it resets the
  // work queue.
  if (FTimerThread.joinable()) FTimerThread.join();
}
