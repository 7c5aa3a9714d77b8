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
constexpr const char* kCmdMsgAck = "MsgAck";
constexpr const char* kHeadMsgId = "_MSGID";
constexpr const char* kHeadMsgSender = "_MSGSND";
constexpr const char* kHeadDomainChecked = "_MsgDMNChk";
constexpr const char* kHeadConfirmUser = "USR";

void Log(const std::string& Text) { SysLog().LogByTime(Text); }

// A job of RunInWorkQueue: done once it ran, or once the queue dropped it.
struct TQueueJob {
  const std::function<void()>* Work = nullptr;
  std::mutex Lock;
  std::condition_variable Done;
  bool Finished = false;
  void Finish() {
    std::lock_guard<std::mutex> g(Lock);
    Finished = true;
    Done.notify_all();
  }
};

}  // namespace

// ---- TMessageItem ----

TMessageItem::TMessageItem(uint32_t ATimeout) : StartTime(GetTickCount()), Timeout(ATimeout) {}

bool TMessageItem::IsTimeOut() const { return IsTimeOut(GetTickCount()); }

void TMessageItem::RemoveUser(std::string_view AUser) {
  auto it = std::find_if(UnAffirmUsers.begin(), UnAffirmUsers.end(),
                         [&](const std::string& u) { return SameText(u, AUser); });
  if (it != UnAffirmUsers.end()) UnAffirmUsers.erase(it);
}

std::string OfflineMessageRecord(const TMessageItem& Item, size_t MaxContentBytes) {
  TJson record = TJson::object();
  record["sender"] = Item.MessageSender;
  record["userid"] = StringsToSuperArray(Item.UnAffirmUsers);
  record["msgid"] = Item.MessageID;
  record["content"] = std::string(CutUtf8(Item.Content(), MaxContentBytes));
  record["createtime"] = Item.CreateTime;
  record["orderid"] = Item.OrderID;
  return JsonToText(record);
}

std::string OfflineConfirmRecord(std::string_view User, std::string_view MsgId) {
  TJson record = TJson::object();
  record["userid"] = std::string(User);
  record["msgid"] = TJson::array({std::string(MsgId)});
  return JsonToText(record);
}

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
  MessageWorkQueue = std::make_unique<TSysQueue>([this](TSysQueue*, int64_t a, int64_t b) { OnQueueEvent(a, b); },
                                                 [this](TSysQueue*, int64_t a, int64_t b) { OnQueueDrop(a, b); });
  MessageSaveQueue = std::make_unique<TSysQueue>([this](TSysQueue*, int64_t a, int64_t b) { OnSaveEvent(a, b); },
                                                 [this](TSysQueue*, int64_t a, int64_t b) { OnSaveDrop(a, b); });
  StartTimer();
}

TImMessageServer::~TImMessageServer() {
  ShutdownDevice();
  StopTimer();
  // The work queue posts to the save queue, so it goes first; what either still holds is dropped.
  MessageWorkQueue.reset();
  MessageSaveQueue.reset();
  MessageHash.clear();
  for (TMessageList* list : {&MessageList, &FSaveOnlyList})
    for (std::unique_ptr<TMessageItem>& item : *list) FreeItem(std::move(item));
}

void TImMessageServer::OnPacket(TIMPacket* Pkt) {
  TIMAppServerBaseEx::OnPacket(Pkt);
  const std::string& cmd = Pkt->GetCmd();
  if (cmd != kCmdMsgSvrSend && cmd != kCmdMsgConfirm) return;
  // A confirmation is its heads: whatever body it came with is not kept.
  if (cmd == kCmdMsgConfirm) Pkt->FreeContent();
  // What senders can make this server hold is bounded; a refused request gets no "MsgAck".
  const int64_t bytes = Pkt->GetContentSize();
  const int64_t held = FPendingBytes.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
  if (cmd == kCmdMsgSvrSend && held > FOptions.MaxPendingBytes) {
    FPendingBytes.fetch_sub(bytes, std::memory_order_acq_rel);
    Log(NetFormat("TImMessageServer.OnPacket MsgSvrSend %s from %s refused: %lld bytes pending, limit %lld",
                  LogText(AsText(Pkt->GetHeads(), kHeadMsgId)).c_str(), LogText(Pkt->GetFrom()).c_str(),
                  static_cast<long long>(held - bytes), static_cast<long long>(FOptions.MaxPendingBytes)));
    return;
  }
  MessageWorkQueue->PostQueueData(kEventPacket, reinterpret_cast<int64_t>(Pkt->AddRef()));
}

void TImMessageServer::PostTick() { MessageWorkQueue->PostQueueData(kEventTick, 0); }

void TImMessageServer::RunInWorkQueue(const std::function<void()>& F) {
  TQueueJob job;
  job.Work = &F;
  MessageWorkQueue->PostQueueData(kEventJob, reinterpret_cast<int64_t>(&job));
  std::unique_lock<std::mutex> l(job.Lock);
  job.Done.wait(l, [&] { return job.Finished; });
}

const TMessageItem* TImMessageServer::FindItem(const std::string& MessageID) const {
  auto it = MessageHash.find(MessageID);
  return it == MessageHash.end() ? nullptr : it->second.It->get();
}

void TImMessageServer::OnQueueEvent(int64_t Event, int64_t Param) {
  switch (Event) {
    case kEventPacket: {
      TIMPacketRef pkt(reinterpret_cast<TIMPacket*>(Param));
      int64_t counted = pkt->GetContentSize();
      try {
        if (pkt->GetCmd() == kCmdMsgSvrSend)
          OnMessageSendPacket(pkt.get(), counted);
        else
          OnMessageConfirmPacket(pkt.get());
      } catch (const std::exception& e) {
        Log(NetFormat("TImMessageServer.OnQueueEvent %s from %s failed: %s", pkt->GetCmd().c_str(),
                      LogText(pkt->GetFrom()).c_str(), e.what()));
      }
      FPendingBytes.fetch_sub(counted, std::memory_order_acq_rel);
      break;
    }
    case kEventTick:
      if (FOrderID > kOrderIDResetAbove) FOrderID = 0;
      DoMessageTimeOutCheck();
      break;
    case kEventJob: {
      auto* job = reinterpret_cast<TQueueJob*>(Param);
      try {
        (*job->Work)();
      } catch (...) {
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

void TImMessageServer::OnQueueDrop(int64_t Event, int64_t Param) {
  if (Event == kEventPacket) {
    TIMPacketRef pkt(reinterpret_cast<TIMPacket*>(Param));
    FPendingBytes.fetch_sub(pkt->GetContentSize(), std::memory_order_acq_rel);
  } else if (Event == kEventJob) {
    reinterpret_cast<TQueueJob*>(Param)->Finish();
  }
}

void TImMessageServer::OnSaveEvent(int64_t Event, int64_t Param) {
  if (Event != kEventSaveItems) return;
  std::unique_ptr<TMessageBatch> batch(reinterpret_cast<TMessageBatch*>(Param));
  for (std::unique_ptr<TMessageItem>& item : *batch) SaveMessageToDb(std::move(item));
}

void TImMessageServer::OnSaveDrop(int64_t Event, int64_t Param) {
  if (Event != kEventSaveItems) return;
  std::unique_ptr<TMessageBatch> batch(reinterpret_cast<TMessageBatch*>(Param));
  for (std::unique_ptr<TMessageItem>& item : *batch) FreeItem(std::move(item));
}

void TImMessageServer::OnMessageSendPacket(TIMPacket* Pkt, int64_t& CountedBytes) {
  const TJson& heads = Pkt->GetHeads();
  const std::string id = AsText(heads, kHeadMsgId);
  // The store keys messages by id and holds at most 64 bytes of it.
  if (id.empty() || id.size() > kMaxMessageIdBytes) {
    Log(NetFormat("TImMessageServer.OnMessageSendPacket refused message id \"%s\" of %zu bytes from %s",
                  LogText(id).c_str(), id.size(), LogText(Pkt->GetFrom()).c_str()));
    return;
  }
  if (MessageHash.count(id)) {
    Log("TImMessageServer.OnMessageSendPacket " + LogText(id) + " already exists in MessageHash! ");
    return;
  }

  TMsgSvrSendBody body = ReadMsgSvrSendBody(*Pkt->GetContent());
  if (body.Content.empty() || body.Users.empty()) {
    Log("TImMessageServer.OnMessageSendPacket Content is Empty and users is Empty! ");
    return;
  }
  std::optional<TTextFrameView> embedded = ParseEmbeddedPacket(body.Content);
  if (!embedded) {
    Log("TImMessageServer.OnMessageSendPacket msgPacket is nil!");
    return;
  }
  // A client's ticket is neither delivered nor stored nor logged; otherwise the content goes on as it came.
  std::optional<std::string> stripped = ContentWithoutTicketHeads(*embedded);
  const std::string_view content = stripped ? std::string_view(*stripped) : body.Content;

  std::vector<std::string> users = SplitUserLines(body.Users);
  // Only users receive the packet: a server name would loop it back into the servers, and the
  // store needs user ids.
  const size_t listed = users.size();
  std::string firstDropped;
  size_t kept = 0;
  for (size_t i = 0; i < listed; ++i) {
    if (!IsUserBodyName(users[i])) {
      if (firstDropped.empty()) firstDropped = LogText(users[i]);
      continue;
    }
    if (kept != i) users[kept] = std::move(users[i]);
    ++kept;
  }
  if (kept < listed) {
    Log(NetFormat("TImMessageServer.OnMessageSendPacket %s: dropped %zu of %zu recipients that are not users, first \"%s\"",
                  LogText(id).c_str(), listed - kept, listed, firstDropped.c_str()));
    users.resize(kept);
  }
  if (IsDistributedEnvironment()) SplitRemoteUsers(Pkt, users, content, body.SaveOnly);

  auto item = std::make_unique<TMessageItem>(body.SaveOnly ? 0 : FOptions.ConfirmTimeOutMs);
  item->CreateTime = GMTNow();
  item->UnAffirmUsers = std::move(users);
  item->MessageID = id;
  item->OrderID = FOrderID;
  // Between ticks the counter may pass the largest value: it starts again from 0, never negative.
  FOrderID = FOrderID == INT32_MAX ? 0 : FOrderID + 1;
  item->MessageSender = AsText(heads, kHeadMsgSender);
  if (item->UnAffirmUsers.empty()) {
    Log("TImMessageServer.OnMessageSendPacket item.UnAffirmUsers.Count is 0!");
    return;
  }
  item->MessageContent = TSharedMemoryPtr::New();
  item->MessageContent->Write(content);
  // The request's count passes to the item in one step, so the limit never sees both or neither.
  FPendingBytes.fetch_add(item->MessageContent->Size() - CountedBytes, std::memory_order_acq_rel);
  CountedBytes = 0;

  TMessageItem* it = item.get();
  TMessageList& list = body.SaveOnly ? FSaveOnlyList : MessageList;
  list.push_back(std::move(item));
  MessageHash.emplace(it->MessageID, TPendingPlace{&list, std::prev(list.end())});
  // The content as it is kept goes out once to all recipients, without being written again.
  if (!body.SaveOnly && DeviceRouter())
    DeviceRouter()->SendMessage(it->MessageContent.get(), it->UnAffirmUsers, {}, kRouterSysFlagNormal,
                                kRouterMessageTextPacket);
  if (Pkt->GetTransactionType() == taRequest) SendMessageAck(Pkt, id);
}

void TImMessageServer::SplitRemoteUsers(TIMPacket* Pkt, std::vector<std::string>& Users, std::string_view Content,
                                        bool SaveOnly) {
  std::vector<std::string> targets;
  std::vector<std::string> remote;
  std::vector<std::string> local;
  for (std::string& user : Users) {
    int32_t domain = -1;
    if (IsThisDomainStrUser(user, domain)) {
      local.push_back(std::move(user));
    } else {
      targets.push_back(GetDomainMessageServerName(domain));
      remote.push_back(std::move(user));
    }
  }
  Users = std::move(local);
  if (remote.empty() || AsBoolean(Pkt->GetHeads(), kHeadDomainChecked)) return;
  DistinctStringlist(targets);
  // One copy for all remote users; its receivers keep their own users and forward nothing.
  TIMPacketRef copy(new TIMPacket());
  copy->SetCmd(kCmdMsgSvrSend);
  TJson heads = Pkt->GetHeads();
  RemoveTicketHeads(heads);
  heads[kHeadDomainChecked] = true;
  copy->SetHeadsObject(std::move(heads));
  WriteMsgSvrSendBody(*copy->GetContent(), JoinUserLines(remote), Content, SaveOnly);
  SendPacket(targets, copy.get());
}

void TImMessageServer::SendMessageAck(TIMPacket* Pkt, const std::string& MessageID) {
  const TJson& request = Pkt->GetHeads();
  TIMPacketRef ack(new TIMPacket());
  ack->SetCmd(kCmdMsgAck);
  TJson& heads = ack->GetHeads();
  CopySession(request, heads);
  heads[kHeadMsgId] = MessageID;
  ack->SetTransactionType(taResponse);
  const TJson* transactionId = FindMember(request, kHeadTransactionId);
  heads[std::string(kHeadTransactionId)] = transactionId ? *transactionId : TJson("");
  SendPacket(Pkt->GetFrom(), ack.get());
}

void TImMessageServer::OnMessageConfirmPacket(TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  const std::string user = AsText(heads, kHeadConfirmUser);
  // A user confirms for itself only; a server may confirm for anyone.
  if (!MayActFor(nullptr, Pkt->GetFrom(), user, kCmdMsgConfirm)) return;
  auto found = MessageHash.find(AsText(heads, kHeadMsgId));
  if (found == MessageHash.end()) return;
  TMessageItem& item = **found->second.It;
  item.RemoveUser(user);
  // Timed out but not yet swept: the store may already be told of it by the time it is saved.
  if (item.IsTimeOut()) FOptions.OfflineStore.Confirm(OfflineConfirmRecord(user, item.MessageID));
  if (item.UnAffirmUsers.empty()) RemoveItem(found->second);
}

void TImMessageServer::RemoveItem(const TPendingPlace& Place) {
  TMessageList& list = *Place.List;
  const TMessageList::iterator it = Place.It;
  MessageHash.erase((*it)->MessageID);
  FreeItem(std::move(*it));
  list.erase(it);
}

void TImMessageServer::TakeItem(TMessageList& List, TMessageList::iterator It, TMessageBatch& To) {
  MessageHash.erase((*It)->MessageID);
  To.push_back(std::move(*It));
  List.erase(It);
}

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
    Log("TImMessageServer.SaveMessageToDb : " + OfflineMessageRecord(*Item, kLoggedContentBytes));
    FOptions.OfflineStore.Store(OfflineMessageRecord(*Item));
  } catch (const std::exception& e) {
    Log(NetFormat("TImMessageServer.SaveMessageToDb %s failed: %s", LogText(Item->MessageID).c_str(), e.what()));
  }
  FreeItem(std::move(Item));
}

void TImMessageServer::FreeItem(std::unique_ptr<TMessageItem> Item) {
  if (Item && Item->MessageContent) FPendingBytes.fetch_sub(Item->MessageContent->Size(), std::memory_order_acq_rel);
}

void TImMessageServer::StartTimer() {
  if (FTimerThread.joinable()) return;
  {
    std::lock_guard<std::mutex> g(FTimerLock);
    FStopTimer = false;
  }
  FTimerThread = std::thread([this] {
    std::unique_lock<std::mutex> l(FTimerLock);
    while (!FStopTimerEvent.wait_for(l, std::chrono::milliseconds(FOptions.TickIntervalMs), [this] { return FStopTimer; }))
      PostTick();
  });
}

void TImMessageServer::StopTimer() {
  {
    std::lock_guard<std::mutex> g(FTimerLock);
    FStopTimer = true;
  }
  FStopTimerEvent.notify_all();
  if (FTimerThread.joinable()) FTimerThread.join();
}
