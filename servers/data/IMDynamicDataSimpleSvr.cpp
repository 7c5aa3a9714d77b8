/*
 * Answers directory, friend-group, offline-message and library requests that come through the
 * router or on direct connections. The intake puts each packet on a queue picked by a hash,
 * friend-group commands by user id and the others by sender or connection, so that requests of one
 * key share a queue, and the handler registered for the command then runs there. A filled "From"
 * marks a router request, an empty one a direct connection, and replies go back the same way.
 * Library answers are kept in a bounded cache with lifetimes, which a timer thread sweeps.
 */
#include "servers/data/IMDynamicDataSimpleSvr.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <shared_mutex>

#include "common/FriendGroupFile.h"
#include "core/frame/imServerEntironment.h"
#include "core/frame/uTolvex.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/net/NetFun.h"
#include "runtime/packet/NetParser.h"

namespace {

constexpr const char* kResponseCmd = "Response";
constexpr std::string_view kTicketHeadPrefix = "Ticket_";

// Taken from the steady clock: the value has no meaning as a date and serves only to measure how
// long a cached answer has been held, whatever happens to the system time.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Live data servers by handle: the library's callback context names a server by its handle, so a
// stale or forged context finds nothing.
std::shared_mutex& RegistryLock() {
  // Never deleted, so a library callback that comes while static objects are destroyed at exit
  // still finds a live lock. The map below is kept the same way.
  static auto* lock = new std::shared_mutex();
  return *lock;
}
std::unordered_map<int64_t, TIMDynamicDataServer*>& Registry() {
  static auto* registry = new std::unordered_map<int64_t, TIMDynamicDataServer*>();
  return *registry;
}
// Handles start at 1, which leaves 0 free to mean "no server" in a callback context.
std::atomic<int64_t> NextHandle{1};

// Changes only a to z, so the result does not depend on the locale and the bytes of other
// characters pass unchanged.
std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The head naming the user a library request type acts for (upper-case type), or null.
const char* ActingHeadOf(const std::string& UpperType) {
  // The keys must be in upper case, as the caller converts the type before the lookup. A type
  // without an entry gives null, and OnDbDllHandle then makes no MayAct check, so a new request
  // type that acts for a user needs a line here.
  static const std::unordered_map<std::string, const char*> gated = {
      {"GETSETADDRESSBOOK", "userid"}, {"SETUSERINFO", "userid"},        {"GETMSNNUMBER", "userid"},
      {"ADDCODEANDSERIALNUMBER", "userid"}, {"ROLERIGHT", "userid"}, {"MSGRECORDMONITOR", "SendUID"},
  };
  auto it = gated.find(UpperType);
  return it == gated.end() ? nullptr : it->second;
}

// The heads without any "Ticket_*" member.
TJson WithoutTicket(const TJson& Heads) {
  TJson out = EmptySuperObject();
  if (!Heads.is_object()) return out;
  // The comparison covers at most the first 7 characters of a key: "Ticket_ID" is left out, while
  // the shorter "Ticket" compares unequal and is kept. It is case-sensitive.
  for (auto it = Heads.begin(); it != Heads.end(); ++it)
    if (it.key().compare(0, kTicketHeadPrefix.size(), kTicketHeadPrefix) != 0) out[it.key()] = it.value();
  return out;
}

// The zlib stream (level 1) of Len bytes at Data, written into Stream. False when zlib refuses.
bool CompressInto(TSharedMemory* Stream, const void* Data, int64_t Len) {
  // compressBound is the worst case for Len bytes, so the stream is sized once and zlib writes
  // straight into it. compress2 then sets bound to the real length, and the last SetSize cuts the
  // stream down to that.
  uLongf bound = compressBound(static_cast<uLong>(Len));
  Stream->SetSize(static_cast<int64_t>(bound));
  int rc = compress2(reinterpret_cast<Bytef*>(Stream->Memory()), &bound, static_cast<const Bytef*>(Data),
                     static_cast<uLong>(Len), Z_BEST_SPEED);
  if (rc != Z_OK) {
    Stream->SetSize(0);
    return false;
  }
  Stream->SetSize(static_cast<int64_t>(bound));
  return true;
}

// Sets a body of Len bytes, compressed with "Content-Encoding" "ZIP" when Compress.
void SetBody(TIMPacket* Reply, const char* Data, int64_t Len, bool Compress) {
  // An empty answer gets neither a body nor an encoding head. The head is set only after the
  // compression has succeeded, so when zlib refuses, the plain bytes below go out without a head
  // that would misname them.
  if (Len <= 0 || !Data) return;
  if (Compress && CompressInto(Reply->GetContent(), Data, Len)) {
    SetContentZipEncode(Reply->GetHeads());
    return;
  }
  Reply->GetContent()->SetSize(0);
  Reply->GetContent()->Write(Data, static_cast<size_t>(Len));
}

}  // namespace

// ---------------------------------------------------------------- settings, cache item, context

TDataServerSettings TDataServerSettings::Read(TPubConfiger& Cfg) {
  TDataServerSettings s;
  s.CacheMaxItems = Cfg.GetInteger("DataServer", "CacheMaxItems", kDefaultCacheMaxItems);
  s.CacheMaxBytes = Cfg.GetInteger("DataServer", "CacheMaxBytes", kDefaultCacheMaxBytes);
  // Only the value 1 turns this on; 0 and 2 alike turn it off.
  s.UseDefaultGrpName = Cfg.GetInteger("DataServer", "UseDefaultGrpName", 1) == 1;
  s.FriendGroupMaxBytes = Cfg.GetInteger("DataServer", "FriendGroupMaxBytes", kDefaultFriendGroupMaxBytes);
  return s;
}

// The item takes a reference of its own, which the destructor gives back. The caller still has to
// release the one it came with.
TCacheItem::TCacheItem(TSharedBuffer* AMem, uint32_t ATimeOut)
    : CacheStartTime(NowMs()), TimeOut(ATimeOut), Mem(AMem->AddRef()) {}

TCacheItem::~TCacheItem() { Mem->Release(); }

// The bound is inclusive: with a TimeOut of 1000, an item stored at 5000 is overdue from 6000 on,
// and a TimeOut of 0 makes it overdue at once.
bool TCacheItem::overdue() const { return NowMs() - CacheStartTime >= static_cast<int64_t>(TimeOut); }

// OnDbDllHandle hands this text to the library, and DbHandleResult gets it back and parses it. The
// request's heads travel along because OnCallback copies the session from them into the reply.
std::string TCallbackContext::ToString() const {
  TJson o = EmptySuperObject();
  o["ds"] = ds;
  o["io"] = io;
  o["from"] = from;
  if (head.is_object()) o["head"] = head;
  return JsonToText(o);
}

// A missing "ds" is read as 0, which no server carries, so the callback finds no target. A "head"
// that is not an object is left out.
TCallbackContext TCallbackContext::ParseString(std::string_view Text) {
  TCallbackContext c;
  std::optional<TJson> o = GetSuperObjectStrictObject(Text);
  if (!o) return c;
  c.ds = AsInteger(*o, "ds", 0);
  c.io = AsText(*o, "io");
  c.from = AsText(*o, "from");
  if (const TJson* h = FindMember(*o, "head"); h && h->is_object()) c.head = *h;
  return c;
}

// ---------------------------------------------------------------- queued work per key

bool TIMDynamicDataServer::TQueuedWork::TryTake(const std::string& Key, int32_t Limit) {
  // Counts a request only when there is room: with a Limit of 3 it is taken at counts 0, 1 and 2,
  // and at 3 the caller has to drop it. Each true needs one later Done, or the key stays counted.
  std::lock_guard<std::mutex> g(FLock);
  TEntry& e = FMap[Key];
  if (e.Count >= Limit) return false;
  ++e.Count;
  return true;
}

// Never refuses: the command is counted even at the limit, and only the reading of the connection
// stops. With a Limit of 3, the calls that bring the count to 1 and 2 return true; the one that
// brings it to 3 parks the connection with a reference and returns false.
bool TIMDynamicDataServer::TQueuedWork::TakeAndMayRead(const std::string& Key, int32_t Limit, TIMServerPacketIO* IO) {
  std::lock_guard<std::mutex> g(FLock);
  TEntry& e = FMap[Key];
  if (++e.Count < Limit) return true;
  IO->AddRef();
  e.Waiting.push_back(IO);
  return false;
}

// Takes one finished request off the count and hands over the parked connections once the count is
// below the limit. Each comes with the reference taken when it was parked, which the caller must
// release.
std::vector<TIMServerPacketIO*> TIMDynamicDataServer::TQueuedWork::Done(const std::string& Key, int32_t Limit) {
  std::vector<TIMServerPacketIO*> ready;
  std::lock_guard<std::mutex> g(FLock);
  auto it = FMap.find(Key);
  if (it == FMap.end()) return ready;
  TEntry& e = it->second;
  if (e.Count > 0) --e.Count;
  // A Limit of 0 hands over nothing, since no count lies below it. OnWorkEvent passes 0 for the
  // router's requests, where no connection is ever parked.
  if (e.Count < Limit) ready.swap(e.Waiting);
  // An idle key is removed, so the map does not grow with each user or sender ever seen.
  if (e.Count == 0 && e.Waiting.empty()) FMap.erase(it);
  return ready;
}

// Used at the end of the server's life. The references pass to the caller, while the counts are
// left as they are.
std::vector<TIMServerPacketIO*> TIMDynamicDataServer::TQueuedWork::TakeAllWaiting() {
  std::vector<TIMServerPacketIO*> all;
  std::lock_guard<std::mutex> g(FLock);
  for (auto& [key, e] : FMap) {
    all.insert(all.end(), e.Waiting.begin(), e.Waiting.end());
    e.Waiting.clear();
  }
  return all;
}

// ---------------------------------------------------------------- life

TIMDynamicDataServer::TIMDynamicDataServer(const std::string& RouterHost, int32_t RouterPort,
                                           TSvrCompletionPortEngine* AEventEngine, TDataServerSettings Settings)
    : TIMAppServerBaseEx(RouterHost, RouterPort, {std::string(kDynamicDataServerGroup)},
                         std::string(kDynamicDataServerContext), GetServerDeviceName(kDynamicDataServerDeviceName),
                         AEventEngine),
      FSettings(std::move(Settings)),
      FGroupDataCache(FSettings.GroupCacheMaxUsers) {
  if (FSettings.DataDir.empty()) FSettings.DataDir = DataDir();
  AdjustDirNameWithSepChar(FSettings.DataDir);
  FDefaultGroupName = std::string(FSettings.UseDefaultGrpName ? friendgroupfile::kCommonContactsGroup
                                                              : friendgroupfile::kFriendsGroup);
  // A zero interval would end each wait in TimerLoop at once and make the thread spin, so zero
  // stands for the default.
  if (FSettings.TimerIntervalMs == 0) FSettings.TimerIntervalMs = TDataServerSettings::kTimerIntervalMs;
  // At least one queue of each kind, so the hash in the intake has a slot to pick. The number
  // stays fixed until the destructor; changing it in between would send a key to another queue
  // while its older requests still wait in the first.
  const int queues = std::max(1, SystemProcessorsCount());
  for (int i = 0; i < queues; ++i) {
    FGroupWorks.push_back(
        std::make_unique<TSysQueue>([this](TSysQueue*, int64_t a, int64_t b) { OnGroupEvent(a, b); },
                                    [this](TSysQueue*, int64_t a, int64_t b) { OnQueueDrop(a, b); }));
    FWorks.push_back(std::make_unique<TSysQueue>([this](TSysQueue*, int64_t a, int64_t b) { OnWorkEvent(a, b); },
                                                 [this](TSysQueue*, int64_t a, int64_t b) { OnQueueDrop(a, b); }));
  }
  // This set only decides that a command goes to a queue by user id. The handler itself must also
  // be registered in RegisterCommands.
  FGroupCommands = {"GRPUPT", "GRPDEL", "GrpFrdGet", "FrdsDtlGet", "FrdsSubStates", "GRPRNM"};
  RegisterCommands();
  FHandle = NextHandle.fetch_add(1);
  {
    std::unique_lock<std::shared_mutex> g(RegistryLock());
    Registry()[FHandle] = this;
  }
  SetDbHandleCallback(&TIMDynamicDataServer::DbHandleResult);
  // The last step, because from here on calls through FLife reach this object, and they need the
  // queues, the command table and the handle set up above.
  FLife->Open(this);
}

// The order matters. The handle is withdrawn first, so that later library callbacks find no
// server; then the timer, the device and FLife stop, which ends the intake before the queues it
// feeds are closed. Parked connections are released last, after the queues whose Done calls could
// still have claimed them.
TIMDynamicDataServer::~TIMDynamicDataServer() {
  {
    std::unique_lock<std::shared_mutex> g(RegistryLock());
    Registry().erase(FHandle);
  }
  StopTimer();
  ShutdownDevice();
  FLife->Close();
  // What is still queued is dropped, its references released.
  for (auto& q : FGroupWorks) q->Close();
  for (auto& q : FWorks) q->Close();
  FGroupWorks.clear();
  FWorks.clear();
  for (TIMServerPacketIO* io : FGroupPending.TakeAllWaiting()) io->Release();
}

void TIMDynamicDataServer::Log(const std::string& Text) const {
  SysLog().LogByTime("[" + ServerContext() + "] " + Text);
}

void TIMDynamicDataServer::OnRun() { StartTimer(); }

// ---------------------------------------------------------------- command table

void TIMDynamicDataServer::Register(const std::string& Cmd, THandler Handler) {
  FPacketDispathor.RegisterProcess(Cmd,
                                   [this, Handler](TIMServerPacketIO* S, TIMPacket* P) { (this->*Handler)(S, P); });
}

void TIMDynamicDataServer::RegisterCommands() {
  Register("GetCompanysAndViews", &TIMDynamicDataServer::OnGetCompanysAndViews);
  Register("GetViewsDetail", &TIMDynamicDataServer::OnGetViewsDetail);
  Register("GetCompanyTree", &TIMDynamicDataServer::OnGetCompanyTree);
  Register("GetDeptEmployee", &TIMDynamicDataServer::OnGetDeptEmployee);
  Register("DbDllHandle", &TIMDynamicDataServer::OnDbDllHandle);
  Register("GRPUPT", &TIMDynamicDataServer::OnGRPUPT);
  Register("GRPDEL", &TIMDynamicDataServer::OnGRPDEL);
  Register("GrpFrdGet", &TIMDynamicDataServer::OnGrpFrdGet);
  Register("FrdsDtlGet", &TIMDynamicDataServer::OnFrdsDtlGet);
  Register("FrdsSubStates", &TIMDynamicDataServer::OnFrdsSubStates);
  Register("GRPRNM", &TIMDynamicDataServer::OnGRPRNM);
  Register("GetDeptsEmpList", &TIMDynamicDataServer::OnGetDeptsEmpList);
  Register("GetEmployeesDetail", &TIMDynamicDataServer::OnGetEmployeesDetail);
  Register("GetOfflineMsg", &TIMDynamicDataServer::OnGetOfflineMsg);
  Register("ConfirmOfflineMsg", &TIMDynamicDataServer::OnConfirmOfflineMsg);
  Register("OfflineFileBind", &TIMDynamicDataServer::OnOfflineFileBind);
  Register("OfflineFileConfirm", &TIMDynamicDataServer::OnOfflineFileConfirm);
  Register("GetGlobalID", &TIMDynamicDataServer::OnGetGlobalID);
  Register("SystemCacheDataUpdate", &TIMDynamicDataServer::OnSystemCacheDataUpdate);
}

bool TIMDynamicDataServer::IsGroupCommand(const std::string& Cmd) const { return FGroupCommands.count(Cmd) != 0; }

// ---------------------------------------------------------------- intake

void TIMDynamicDataServer::OnPacket(TIMPacket* Pkt) {
  TIMAppServerBaseEx::OnPacket(Pkt);
  // The base has seen this packet in the call above. It is no request and has no handler here, so
  // it must not take up a place in a queue.
  if (Pkt->GetCmd() == "TicketValidateResult") return;
  // Not before the constructor has finished (the device runs from the base's constructor on).
  FLife->Call([Pkt](TIMDynamicDataServer* Owner) { Owner->OnRouterRequest(Pkt); });
}

void TIMDynamicDataServer::OnRouterRequest(TIMPacket* Pkt) {
  if (IsGroupCommand(Pkt->GetCmd())) {
    // The null connection tells OnGroupPacket that the command came through the router, where
    // there is no reading to pause: at the user's limit it is dropped.
    OnGroupPacket(nullptr, Pkt);
    return;
  }
  // The router link is never stalled: past its sender's limit a request is dropped.
  const std::string& from = Pkt->GetFrom();
  // The limit is counted for each sender's name, not for each queue, so a busy sender does not use
  // up the room of another whose name hashes to the same queue.
  const int32_t limit = IsUserBodyName(from) ? kMaxQueuedUserRequests : kMaxQueuedServerRequests;
  if (!FRouterPending.TryTake(from, limit)) {
    Log(NetFormat("%s from %s dropped: %d requests of the sender already wait", Pkt->GetCmd().c_str(),
                  LogText(from).c_str(), limit));
    return;
  }
  // This reference belongs to the queue. OnWorkEvent takes it over when the request runs, and
  // OnQueueDrop releases it when the queue closes first.
  Pkt->AddRef();
  FWorks[static_cast<size_t>(StdHashCode(from, static_cast<int32_t>(FWorks.size())))]->PostQueueData(
      kEventRequest, reinterpret_cast<int64_t>(Pkt));
}

void TIMDynamicDataServer::OnTicketValidateResult(const TJson& Session, int32_t Result) {
  StdTicketResultResolve(Session, Result);
}

void TIMDynamicDataServer::OnSocketAccept(void*, int Socket, TNetSocketType, const std::string& Context) {
  // Until AcceptConnection wraps the socket nobody owns it, so when FLife turns the call away it
  // must be closed here or the descriptor would leak.
  if (!FLife->Call([&](TIMDynamicDataServer* Owner) { Owner->AcceptConnection(Socket, Context); })) ::close(Socket);
}

void TIMDynamicDataServer::AcceptConnection(int Socket, const std::string& Context) {
  // The callbacks hold the shared life instead of this, because a connection can outlive the
  // server; a call through a closed life no longer reaches it.
  auto life = FLife;
  auto* io = new TIMServerPacketIO(EventEngine(), Socket, Context);
  io->SetOnClose([life](TSvrNetIoHandler* S) { life->Call([&](TIMDynamicDataServer* o) { o->OnIOClose(S); }); });
  io->SetOnIMPacketOnHeadsCheck(
      [life, io](TIMPacket* P) { life->Call([&](TIMDynamicDataServer* o) { o->OnPacketCheck(io, P); }); });
  io->SetOnIMPacket([life](TIMServerPacketIO* S, TIMPacket* P) {
    life->Call([&](TIMDynamicDataServer* o) { o->OnRequestPacket(S, P); });
  });
  // The ticket check must be through within its limit, however slowly the first packet trickles in.
  GuardUnproven(io);
  if (!io->Open()) {
    // A connection that did not open was never put in the map, and its creator's reference is
    // given back here instead of at its close.
    io->Release();
    return;
  }
  // Mapped before the first read, so that OnCallback, which looks a connection up by its Guid, can
  // find it from its first request on.
  MapAddConnection(io);
  // The creator's reference is the connection's own, dropped with its close.
  io->ReadPacketCmdAndHeads();
}

void TIMDynamicDataServer::OnIOClose(TSvrNetIoHandler* IO) { MapRemoveConnection(IO->Guid()); }

// Runs when the heads are in and the body is not. On a connection that is not yet validated only
// the ticket is checked, and no body is read at this point.
void TIMDynamicDataServer::OnPacketCheck(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  if (!IO->IsValidated()) {
    StdIOTicketCheck(Pkt);
    return;
  }
  IO->ReadPacketContent();
}

void TIMDynamicDataServer::OnRequestPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  if (IsGroupCommand(Pkt->GetCmd())) {
    // True lets the connection read on while its command still waits, so several can be queued.
    // After false no read may start here: ResumeReading starts it later, and a second read would
    // run beside that one.
    if (OnGroupPacket(IO, Pkt)) ReadNext(IO);
    return;
  }
  // One request of a connection at a time, in order: the next is read once this one is handled.
  Pkt->AddRef();
  // No count is kept here, unlike for the router: OnWorkEvent starts the next read only after the
  // handler is through, so a connection has at most one such request waiting.
  FWorks[static_cast<size_t>(StdHashCode(IO->Guid(), static_cast<int32_t>(FWorks.size())))]->PostQueueData(
      kEventRequest, reinterpret_cast<int64_t>(Pkt));
}

// Returns whether the caller may read the connection's next packet. A refused command also returns
// true, since it left nothing in a queue that would start the reading again.
bool TIMDynamicDataServer::OnGroupPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  // The queue is chosen by the user's id, which must be the requester's own in its one spelling.
  std::string uid = AsText(Pkt->GetHeads(), "UID");
  // Checked before anything is counted, so a refused command takes no place among those of the
  // user it names.
  if (!MayAct(IO, Pkt, uid)) return true;
  bool mayRead = true;
  if (IO) {
    mayRead = FGroupPending.TakeAndMayRead(uid, kMaxQueuedGroupCommands, IO);
  } else if (!FGroupPending.TryTake(uid, kMaxQueuedGroupCommands)) {
    Log(NetFormat("%s of %s from %s dropped: %d friend-group commands of the user already wait",
                  Pkt->GetCmd().c_str(), LogText(uid).c_str(), LogText(Pkt->GetFrom()).c_str(),
                  kMaxQueuedGroupCommands));
    return true;
  }
  // The command was counted before it is posted. In the other order a worker could finish it and
  // call Done first, and the user's count would stay one too high.
  Pkt->AddRef();
  FGroupWorks[static_cast<size_t>(StdHashCode(uid, static_cast<int32_t>(FGroupWorks.size())))]->PostQueueData(
      kEventGroupPacket, reinterpret_cast<int64_t>(Pkt));
  return mayRead;
}

void TIMDynamicDataServer::Dispatch(TIMPacket* Pkt) {
  // Handlers tell the two ways apart by this pointer: null for a router request, the connection
  // for a direct one.
  TIMServerPacketIO* sender = Pkt->GetFrom().empty() ? Pkt->GetIOHandler() : nullptr;
  // No exception may leave here, because the callers still have to count the request as done or
  // read the next one. A direct connection is closed on failure, so its client is not left waiting
  // for an answer.
  try {
    FPacketDispathor.PacketDispatch(sender, Pkt);
  } catch (const std::exception& e) {
    Log(NetFormat("%s failed: %s", Pkt->GetCmd().c_str(), e.what()));
    if (sender) sender->Close();
  } catch (...) {
    Log(Pkt->GetCmd() + " failed");
    if (sender) sender->Close();
  }
}

void TIMDynamicDataServer::OnGroupEvent(int64_t Event, int64_t Param) {
  if (Event != kEventGroupPacket) return;
  // Takes over the reference that OnGroupPacket added, which keeps the packet alive until its
  // heads are read again below.
  TIMPacketRef pkt(reinterpret_cast<TIMPacket*>(Param));
  Dispatch(pkt.get());
  // The user's count is found through the same "UID" head that the intake used, so a handler must
  // leave that head as it is, or the count is never lowered and the user's later commands stall.
  ResumeReading(FGroupPending.Done(AsText(pkt->GetHeads(), "UID"), kMaxQueuedGroupCommands));
}

void TIMDynamicDataServer::OnWorkEvent(int64_t Event, int64_t Param) {
  if (Event != kEventRequest) return;
  TIMPacketRef pkt(reinterpret_cast<TIMPacket*>(Param));
  Dispatch(pkt.get());
  // Reached after a failed handler too, as Dispatch lets no exception out. Without this step a
  // router sender would run into its limit for good, and a direct connection would never be read
  // again.
  if (!pkt->GetFrom().empty())
    FRouterPending.Done(pkt->GetFrom(), 0);
  else
    ReadNext(pkt->GetIOHandler());
}

// Releases the packet of an event that will not run. The counts are not lowered; the queues are
// closed only in the destructor, when the intake has ended.
void TIMDynamicDataServer::OnQueueDrop(int64_t Event, int64_t Param) {
  if (Event == kEventGroupPacket || Event == kEventRequest) TIMPacket::Release(reinterpret_cast<TIMPacket*>(Param));
}

void TIMDynamicDataServer::ReadNext(TIMServerPacketIO* IO) {
  // Null and closing connections are passed over, so callers need not check. A read that throws
  // closes the connection, and the exception does not reach the queue's thread.
  if (!IO || IO->isClosing()) return;
  try {
    IO->ReadPacketCmdAndHeads();
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] read of the next request failed: %s", IO->Context().c_str(), e.what()));
    IO->Close();
  }
}

void TIMDynamicDataServer::ResumeReading(std::vector<TIMServerPacketIO*> Waiting) {
  for (TIMServerPacketIO* io : Waiting) {
    ReadNext(io);
    // Gives back the reference taken when the connection was parked. It can be the last one, so it
    // goes only after the read has been started.
    io->Release();
  }
}

// True means that the handler must return at once. The sender gets no answer, only the log line is
// written.
bool TIMDynamicDataServer::RefusedOnDirect(TIMServerPacketIO* Sender, TIMPacket* Pkt) {
  if (!Sender) return false;
  Log(NetFormat("%s on a direct connection dropped: servers send it through the router", Pkt->GetCmd().c_str()));
  return true;
}

bool TIMDynamicDataServer::MayAct(TIMServerPacketIO* Sender, TIMPacket* Pkt, const std::string& Acting) {
  return MayActFor(Sender, Pkt->GetFrom(), Acting, Pkt->GetCmd());
}

// ---------------------------------------------------------------- replies

TIMPacketRef TIMDynamicDataServer::NewResponse(TIMPacket* Request, int32_t Code) {
  TIMPacketRef reply(new TIMPacket());
  reply->SetCmd(kResponseCmd);
  TJson& h = reply->GetHeads();
  h["ResponseNo"] = Code;
  const TJson& request = Request->GetHeads();
  CopySession(request, h);
  // The transaction id is echoed only to a packet that was sent as a request, so its sender can
  // pair the two. Other packets get a reply with the session heads alone.
  if (Request->GetTransactionType() == taRequest) {
    if (const TJson* id = FindMember(request, kHeadTransactionId)) h[std::string(kHeadTransactionId)] = *id;
    h[std::string(kHeadTransactionType)] = "Response";
  }
  return reply;
}

void TIMDynamicDataServer::Response(TIMPacket* Request, int32_t Code, const char* Data, int64_t Len) {
  TIMPacketRef reply = NewResponse(Request, Code);
  SetBody(reply.get(), Data, Len, false);
  SendReply(Request, reply.get());
}

void TIMDynamicDataServer::ResponseWithCompress(TIMPacket* Request, int32_t Code, const char* Data, int64_t Len) {
  TIMPacketRef reply = NewResponse(Request, Code);
  SetBody(reply.get(), Data, Len, true);
  SendReply(Request, reply.get());
}

void TIMDynamicDataServer::ResponseWithCompressAutoDetect(TIMPacket* Request, int32_t Code, const char* Data,
                                                          int64_t Len) {
  // An answer of exactly kCompressAbove bytes still goes out plain. AnswerToCacheMem uses the same
  // bound, so the choice does not depend on whether an answer comes from the cache.
  if (Len <= kCompressAbove)
    Response(Request, Code, Data, Len);
  else
    ResponseWithCompress(Request, Code, Data, Len);
}

void TIMDynamicDataServer::ResponseCacheMem(TIMPacket* Request, int32_t Code, TSharedBuffer* Mem) {
  TIMPacketRef reply = NewResponse(Request, Code);
  // A tag of 1 marks a buffer that AnswerToCacheMem has packed. Without this head the receiver
  // would take the zlib bytes for the text itself.
  if (Mem->FTag == 1) SetContentZipEncode(reply->GetHeads());
  SendReply(Request, reply.get(), Mem);
}

void TIMDynamicDataServer::AnswerCached(TIMPacket* Request, TSharedBuffer* Mem) {
  // The tag holds the digest of the unpacked answer, so the comparison works for plain and packed
  // buffers alike. A client that already has this answer gets a 304 without a body.
  if (Mem->FStrTag == AsText(Request->GetHeads(), "CttMd5"))
    Response(Request, 304);
  else
    ResponseCacheMem(Request, 200, Mem);
}

// A Body given here is sent in place of the reply's own content and stays the caller's to release.
// A request with neither a sender's name nor a connection gets no reply.
void TIMDynamicDataServer::SendReply(TIMPacket* Request, TIMPacket* Reply, TSharedBuffer* Body) {
  if (!Request->GetFrom().empty()) {
    SendFrameTo(Request->GetFrom(), Reply, Body);
    return;
  }
  if (TIMServerPacketIO* io = Request->GetIOHandler()) WriteFrame(io, Reply, Body);
}

void TIMDynamicDataServer::SendFrameTo(const std::string& To, TIMPacket* Reply, TSharedBuffer* Body) {
  TIMRouterDevice* device = DeviceRouter();
  if (!device) return;
  if (!Body) {
    SendPacket(To, Reply);
    return;
  }
  // The router message needs the frame in one piece: the one copy of the body.
  TSharedMemoryPtr frame = TSharedMemoryPtr::New();
  const int32_t len = Body->BufferLen();
  std::string head = GetCommandHeadsStr(Reply->GetCmd(), len, &Reply->GetHeads());
  // Reserved for head and body together, so the writes below need not move the frame while it
  // grows.
  frame->Reserve(head.size() + static_cast<size_t>(len));
  frame->Write(head);
  frame->Write(Body->GetDataBuffer(), static_cast<size_t>(len));
  device->SendMessage(frame.get(), To);
}

void TIMDynamicDataServer::WriteFrame(TSvrNetIoHandler* IO, TIMPacket* Reply, TSharedBuffer* Body) {
  // The length in the head must be that of the bytes that follow: the stored, possibly packed,
  // size of a shared body, otherwise the reply's own content.
  const int64_t len = Body ? Body->BufferLen() : Reply->GetContentSize();
  TSharedMemoryPtr head = TSharedMemoryPtr::New();
  head->Write(GetCommandHeadsStr(Reply->GetCmd(), len, &Reply->GetHeads()));
  // Head and body go out together: replies of the friend-group and work queues share connections.
  struct TUserGuard {
    TSvrNetIoHandler* io;
    ~TUserGuard() { io->UserUnlock(); }
  };
  // The guard is built right after the lock is taken, so the lock is given back on each way out,
  // also when a write throws. Otherwise the next writer on this connection would wait forever.
  IO->UserLock();
  TUserGuard guard{IO};
  if (Body) {
    IO->WriteMem(head.get());
    IO->WriteSharedBuffer(Body->GetDataBuffer(), static_cast<uint32_t>(len));
  } else if (len > 0) {
    IO->WriteMems({{head.get(), 0}, {Reply->GetContent(), len}});
  } else {
    // A reply without a body, such as a 304, is its heads alone.
    IO->WriteMem(head.get());
  }
}

// ---------------------------------------------------------------- answer cache

TSharedBuffer* TIMDynamicDataServer::AnswerToCacheMem(const char* Answer, int64_t Length) {
  return AnswerToCacheMem(Answer, Length, BufferMd5(Answer, static_cast<size_t>(Length)));
}

// Digest must be that of the plain answer, not of the packed bytes, because AnswerCached compares
// it with the one the client sends. The returned buffer carries one reference, which the caller
// must release.
TSharedBuffer* TIMDynamicDataServer::AnswerToCacheMem(const char* Answer, int64_t Length, std::string Digest) {
  TSharedBuffer* mem = nullptr;
  if (Length <= kCompressAbove) {
    mem = new TSharedBuffer(static_cast<int32_t>(Length));
    if (Length > 0) std::memcpy(mem->GetDataBuffer(), Answer, static_cast<size_t>(Length));
  } else {
    std::string packed = ZCompress(std::string_view(Answer, static_cast<size_t>(Length)), Z_BEST_SPEED);
    mem = new TSharedBuffer(static_cast<int32_t>(packed.size()));
    std::memcpy(mem->GetDataBuffer(), packed.data(), packed.size());
    mem->FTag = 1;
  }
  mem->FStrTag = std::move(Digest);
  return mem;
}

namespace {
// An item's share of FCacheBytes: its key and its stored, possibly packed, bytes. A key of 20
// bytes with a buffer of 1000 counts 1020. Adding and removing must give the same number, so the
// buffer of a cached item must not change its length.
int64_t CacheItemBytes(const std::string& Key, const TSharedBuffer* Mem) {
  return static_cast<int64_t>(Key.size()) + Mem->BufferLen();
}
}  // namespace

// Returns the buffer with a reference for the caller to release, or null. The reference is added
// under the lock, so an eviction on another thread cannot free the buffer first. An overdue item
// is removed on the way.
TSharedBuffer* TIMDynamicDataServer::UseCache(const std::string& Key) {
  std::lock_guard<std::recursive_mutex> g(FCacheLock);
  auto it = FCacheMap.find(Key);
  if (it == FCacheMap.end()) return nullptr;
  TCacheItem& item = *it->second->second;
  if (!item.overdue()) return item.Mem->AddRef();
  // The bytes are taken off before the list node goes, because erasing it frees the item whose
  // size is read here.
  FCacheBytes -= CacheItemBytes(Key, item.Mem);
  FCacheList.erase(it->second);
  FCacheMap.erase(it);
  return nullptr;
}

void TIMDynamicDataServer::RemoveCache(const std::string& Key) {
  // AddCache calls this while it holds the same lock, which works because the mutex is recursive.
  std::lock_guard<std::recursive_mutex> g(FCacheLock);
  auto it = FCacheMap.find(Key);
  if (it == FCacheMap.end()) return;
  FCacheBytes -= CacheItemBytes(Key, it->second->second->Mem);
  FCacheList.erase(it->second);
  FCacheMap.erase(it);
}

void TIMDynamicDataServer::AddCache(const std::string& Key, TSharedBuffer* Mem, uint32_t TimeOut) {
  const int64_t size = CacheItemBytes(Key, Mem);
  std::lock_guard<std::recursive_mutex> g(FCacheLock);
  // The old answer goes first, so its bytes do not count against the bounds and the new one joins
  // the end as the youngest. It is gone even when the new answer is then too large to be stored.
  RemoveCache(Key);
  // Without this check the loop below would empty the whole cache for an answer that still would
  // not fit.
  if (size > FSettings.CacheMaxBytes || FSettings.CacheMaxItems < 1) {
    Log(NetFormat("answer of %lld bytes not cached: the cache holds at most %lld bytes", static_cast<long long>(size),
                  static_cast<long long>(FSettings.CacheMaxBytes)));
    return;
  }
  // Drops from the front, where the answer stored longest ago stands, until the new one fits. With
  // a bound of 1000 bytes, 900 held and 200 to add, answers go until at most 800 bytes are left.
  while (!FCacheList.empty() && (static_cast<int64_t>(FCacheList.size()) >= FSettings.CacheMaxItems ||
                                 FCacheBytes + size > FSettings.CacheMaxBytes)) {
    auto& oldest = FCacheList.front();
    FCacheBytes -= CacheItemBytes(oldest.first, oldest.second->Mem);
    // The map entry is erased while the key in the list node still exists; pop_front destroys that
    // key.
    FCacheMap.erase(oldest.first);
    FCacheList.pop_front();
    ++FCacheEvicted;
  }
  FCacheList.emplace_back(Key, std::make_unique<TCacheItem>(Mem, TimeOut));
  // The map keeps the node's position, so a lookup or a removal needs no walk through the list.
  FCacheMap[Key] = std::prev(FCacheList.end());
  FCacheBytes += size;
}

void TIMDynamicDataServer::ClearCache() {
  // Takes the items over under the lock and frees them when the method returns, so other threads
  // do not wait while the buffers are released.
  decltype(FCacheList) dropped;
  {
    std::lock_guard<std::recursive_mutex> g(FCacheLock);
    FCacheMap.clear();
    dropped.swap(FCacheList);
    FCacheBytes = 0;
  }
  // The reload can take long: it runs without the cache lock.
  NotifyRefreshUserCache();
}

// Walks the whole list, since lifetimes differ and an overdue answer can stand behind one that is
// still valid.
size_t TIMDynamicDataServer::SweepOverdueCache() {
  size_t swept = 0;
  std::lock_guard<std::recursive_mutex> g(FCacheLock);
  for (auto it = FCacheList.begin(); it != FCacheList.end();) {
    if (!it->second->overdue()) {
      ++it;
      continue;
    }
    FCacheBytes -= CacheItemBytes(it->first, it->second->Mem);
    FCacheMap.erase(it->first);
    it = FCacheList.erase(it);
    ++swept;
  }
  return swept;
}

size_t TIMDynamicDataServer::CacheCount() {
  std::lock_guard<std::recursive_mutex> g(FCacheLock);
  return FCacheList.size();
}

int64_t TIMDynamicDataServer::CacheBytes() {
  std::lock_guard<std::recursive_mutex> g(FCacheLock);
  return FCacheBytes;
}

void TIMDynamicDataServer::NotifyRefreshUserCache() { RefreshUserCache(TolvexCallKey::RefreshUserCache); }

// ---------------------------------------------------------------- directory

void TIMDynamicDataServer::CacheAndAnswer(TIMPacket* Pkt, char* Answer, const std::string& Key, uint32_t Life) {
  TLibraryText text(Answer);
  // No text from the library is answered with 500, and whatever the cache holds under this key
  // stays.
  if (!text) {
    Response(Pkt, 500);
    return;
  }
  const int64_t length = static_cast<int64_t>(std::strlen(text.get()));
  std::string digest = BufferMd5(text.get(), static_cast<size_t>(length));
  // An answer the cache already holds keeps its stored (compressed) form: only its life starts again.
  TSharedBuffer* mem = UseCache(Key);
  if (mem && mem->FStrTag != digest) {
    mem->Release();
    mem = nullptr;
  }
  if (!mem) mem = AnswerToCacheMem(text.get(), length, std::move(digest));
  // AddCache removes the old item, which may hold this very buffer. The reference held here keeps
  // it alive through that and until the answer is sent.
  AddCache(Key, mem, Life);
  AnswerCached(Pkt, mem);
  mem->Release();
}

void TIMDynamicDataServer::DirectoryAnswer(TIMPacket* Pkt, char* Answer, const std::string& Key) {
  // Kept for readers of the cache; the directory commands themselves always ask the library.
  CacheAndAnswer(Pkt, Answer, Key, Pkt->GetCmd() == "GetCompanysAndViews" ? kCompanyAndViewsLifeMs : kDirectoryLifeMs);
}

// A directory read, not acting for anyone: any id is answered with what the library finds for it.
void TIMDynamicDataServer::OnGetCompanysAndViews(TIMServerPacketIO*, TIMPacket* Pkt) {
  const auto userId = static_cast<int32_t>(AsInteger(Pkt->GetHeads(), "UserID", 0));
  DirectoryAnswer(Pkt, GetCompanysAndViews(userId, TolvexCallKey::GetCompanysAndViews),
                  "CompanyAndViews_" + std::to_string(userId));
}

void TIMDynamicDataServer::OnGetViewsDetail(TIMServerPacketIO*, TIMPacket* Pkt) {
  const auto viewId = static_cast<int32_t>(AsInteger(Pkt->GetHeads(), "ViewID", 0));
  DirectoryAnswer(Pkt, GetViewsDetail(viewId, TolvexCallKey::GetViewsDetail), "ViewDetail_" + std::to_string(viewId));
}

void TIMDynamicDataServer::OnGetCompanyTree(TIMServerPacketIO*, TIMPacket* Pkt) {
  const TJson& h = Pkt->GetHeads();
  const auto companyId = static_cast<int32_t>(AsInteger(h, "CompanyID", 0));
  const auto viewId = static_cast<int32_t>(AsInteger(h, "ViewID", 0));
  DirectoryAnswer(Pkt, GetCompanyTree(companyId, viewId, TolvexCallKey::GetCompanyTree),
                  "Copmanytree_" + std::to_string(companyId));
}

void TIMDynamicDataServer::OnGetDeptEmployee(TIMServerPacketIO*, TIMPacket* Pkt) {
  const TJson& h = Pkt->GetHeads();
  const auto companyId = static_cast<int32_t>(AsInteger(h, "CompanyID", 0));
  const auto viewId = static_cast<int32_t>(AsInteger(h, "ViewID", 0));
  std::string deptId = AsText(h, "DeptID");
  // The id becomes part of a cache key: a long one would let a client fill the cache with junk.
  if (deptId.size() > kMaxDeptIdBytes) {
    Response(Pkt, 500);
    return;
  }
  DirectoryAnswer(Pkt, GetDeptEmployee(deptId.c_str(), companyId, viewId, TolvexCallKey::GetDeptEmployee),
                  "DeptEmployee_" + deptId + "_" + std::to_string(companyId));
}

void TIMDynamicDataServer::LibraryListAnswer(TIMPacket* Pkt, const char* Member,
                                             char* (*Export)(const char*, const char*), const char* Key) {
  // A request without the member ends here without an answer, while a library call that returns no
  // text is answered with 500. Unlike the directory answers, these are not put in the cache.
  const TJson* value = FindMember(Pkt->GetHeads(), Member);
  if (!value) return;
  std::string argument = JsonToText(*value);
  TLibraryText text(Export(argument.c_str(), Key));
  if (!text) {
    Response(Pkt, 500);
    return;
  }
  ResponseWithCompressAutoDetect(Pkt, 200, text.get(), static_cast<int64_t>(std::strlen(text.get())));
}

void TIMDynamicDataServer::OnGetDeptsEmpList(TIMServerPacketIO*, TIMPacket* Pkt) {
  LibraryListAnswer(Pkt, "depts", &GetEmployeesByDeptEID, TolvexCallKey::GetEmployeesByDeptEID);
}

void TIMDynamicDataServer::OnGetEmployeesDetail(TIMServerPacketIO*, TIMPacket* Pkt) {
  LibraryListAnswer(Pkt, "bodys", &GetFriendsDetail, TolvexCallKey::GetFriendsDetail);
}

// ---------------------------------------------------------------- library bridge

void TIMDynamicDataServer::OnDbDllHandle(TIMServerPacketIO* Sender, TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  // The type is compared in upper case, so "GetMsnNumber" and "GETMSNNUMBER" are checked alike.
  // The head that names the user depends on the type.
  if (const char* acting = ActingHeadOf(UpperCase(AsText(heads, "requesttype"))))
    if (!MayAct(Sender, Pkt, AsText(heads, acting))) return;
  TCallbackContext context;
  // The context carries a handle with a sender's name or a Guid, never a pointer: when the server
  // or the connection is gone by the time of the answer, the lookup simply finds nothing.
  context.ds = FHandle;
  if (!Pkt->GetFrom().empty())
    context.from = Pkt->GetFrom();
  else if (Sender)
    context.io = Sender->Guid();
  // A ticket never reaches the library, nor anything it logs.
  context.head = WithoutTicket(heads);
  // Both texts are kept in locals because the library gets bare pointers into them, which must
  // stay valid until dbhandle returns.
  std::string headsText = JsonToText(context.head);
  std::string contextText = context.ToString();
  void* data = nullptr;
  int64_t len = 0;
  if (Pkt->HasContent()) {
    data = Pkt->GetContent()->Memory();
    len = Pkt->GetContentSize();
  }
  // The handler answers through DbHandleResult on this thread before dbhandle returns.
  dbhandle(headsText.c_str(), data, static_cast<int32_t>(len), contextText.data());
}

// The library calls this through a plain function pointer, so no exception may pass back into it.
// Even a failure to write the log is swallowed.
void TIMDynamicDataServer::DbHandleResult(const char* Answer, void* Data, int32_t Len, char* Context) {
  try {
    TCallbackContext context = TCallbackContext::ParseString(Context ? Context : "");
    if (context.ds == 0) return;
    // Held until OnCallback is through. The destructor needs the same lock exclusively to withdraw
    // its handle, so a server cannot be destroyed while a callback uses it; callbacks do not block
    // each other.
    std::shared_lock<std::shared_mutex> g(RegistryLock());
    auto it = Registry().find(context.ds);
    if (it != Registry().end()) it->second->OnCallback(Answer, Data, Len, context);
  } catch (const std::exception& e) {
    try {
      SysLog().LogByTime(std::string("DbHandleResult failed: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

void TIMDynamicDataServer::OnCallback(const char* Answer, void* Data, int32_t Len, const TCallbackContext& Context) {
  std::optional<TJson> heads = GetSuperObjectStrictObject(Answer ? Answer : "");
  if (!heads) {
    Log("DbDllHandle answer dropped: its heads are not a JSON object");
    return;
  }
  TIMPacketRef reply(new TIMPacket());
  reply->SetCmd(kResponseCmd);
  reply->SetHeadsObject(std::move(*heads));
  // Copied after SetHeadsObject, which puts the library's heads in place of those the reply had.
  CopySession(Context.head, reply->GetHeads());
  // This limit is inclusive: an answer of exactly kDbHandleCompressFrom bytes is already
  // compressed.
  SetBody(reply.get(), static_cast<const char*>(Data), Len, Len >= kDbHandleCompressFrom);
  if (!Context.from.empty()) {
    SendFrameTo(Context.from, reply.get(), nullptr);
  } else if (TSvrNetIoHandler* io = MapUseConnection(Context.io)) {
    // The lookup returned the connection with a reference, which is released after the write. An
    // answer whose connection has left the map is dropped.
    WriteFrame(io, reply.get(), nullptr);
    io->Release();
  }
}

// ---------------------------------------------------------------- offline messages, files, ids

void TIMDynamicDataServer::OnGetOfflineMsg(TIMServerPacketIO* Sender, TIMPacket* Pkt) {
  // The user's head is "uid" in small letters here, while the friend-group commands read "UID".
  std::string uid = AsText(Pkt->GetHeads(), "uid");
  if (!MayAct(Sender, Pkt, uid)) return;
  TJson request = EmptySuperObject();
  request["userid"] = uid;
  TLibraryText text(OfflineMessagePickUp(JsonToText(request).c_str(), TolvexCallKey::OfflineMessagePickUp));
  if (!text) {
    Response(Pkt, 500);
    return;
  }
  ResponseWithCompressAutoDetect(Pkt, 200, text.get(), static_cast<int64_t>(std::strlen(text.get())));
}

void TIMDynamicDataServer::OnConfirmOfflineMsg(TIMServerPacketIO* Sender, TIMPacket* Pkt) {
  std::string uid = AsText(Pkt->GetHeads(), "uid");
  // A refused user, an empty body and a body that is not JSON all end the confirmation without an
  // answer. A good one is not answered either.
  if (!MayAct(Sender, Pkt, uid) || !Pkt->HasContent()) return;
  std::optional<TJson> ids = GetSuperObject(Pkt->GetContent()->View());
  if (!ids) return;
  TJson confirmation = EmptySuperObject();
  confirmation["userid"] = uid;
  confirmation["msgid"] = std::move(*ids);
  OfflineMessageConfirm(JsonToText(confirmation).c_str(), TolvexCallKey::OfflineMessageConfirm);
}

void TIMDynamicDataServer::OnOfflineFileBind(TIMServerPacketIO*, TIMPacket* Pkt) {
  const TJson& h = Pkt->GetHeads();
  TJson relation = EmptySuperObject();
  relation["fileid"] = AsText(h, "fid");
  const TJson* user = FindMember(h, "userid");
  // A missing user is passed on as a JSON null, so the library gets both members in each call.
  relation["userid"] = user ? *user : TJson();
  OfflineFileStoreRelation(JsonToText(relation).c_str());
  // The relation is stored either way. Only a packet sent as a request gets the reply, which
  // echoes its transaction id.
  if (Pkt->GetTransactionType() != taRequest) return;
  TIMPacketRef reply(new TIMPacket());
  reply->SetCmd("OfflineFileBindRsp");
  reply->GetHeads()[std::string(kHeadTransactionType)] = "Response";
  if (const TJson* id = FindMember(h, kHeadTransactionId)) reply->GetHeads()[std::string(kHeadTransactionId)] = *id;
  SendReply(Pkt, reply.get());
}

void TIMDynamicDataServer::OnOfflineFileConfirm(TIMServerPacketIO* Sender, TIMPacket* Pkt) {
  const TJson& h = Pkt->GetHeads();
  std::string uid = AsText(h, "userid");
  if (!MayAct(Sender, Pkt, uid)) return;
  TJson confirmation = EmptySuperObject();
  confirmation["userid"] = uid;
  const TJson* files = FindMember(h, "files");
  // A missing file list goes to the library as null, as the user does in OnOfflineFileBind.
  confirmation["fileid"] = files ? *files : TJson();
  OfflineFileConfirm(JsonToText(confirmation).c_str());
}

void TIMDynamicDataServer::OnGetGlobalID(TIMServerPacketIO* Sender, TIMPacket* Pkt) {
  // Refused before an id is drawn: the answer is addressed to the packet's "From", which is empty
  // on a direct connection.
  if (RefusedOnDirect(Sender, Pkt)) return;
  const int32_t id = GetGlobalID(static_cast<int32_t>(AsInteger(Pkt->GetHeads(), "IDType", 0)));
  TIMPacketRef reply(new TIMPacket());
  reply->SetCmd("GlobalIDRsp");
  CopySession(Pkt->GetHeads(), reply->GetHeads());
  reply->GetHeads()["GlobalID"] = id;
  SendPacket(Pkt->GetFrom(), reply.get());
}

void TIMDynamicDataServer::OnSystemCacheDataUpdate(TIMServerPacketIO* Sender, TIMPacket* Pkt) {
  // Comes before the clearing, because that empties the cache for all users and starts a reload in
  // the library.
  if (RefusedOnDirect(Sender, Pkt)) return;
  ClearCache();
}

// ---------------------------------------------------------------- friend groups

std::string TIMDynamicDataServer::GetUserGrpDataFilePath(const std::string& UserID) const {
  // An empty text stands for an id that has no path. Reading then fails and saving is refused.
  return friendgroupfile::PathOf(UserID, FSettings.DataDir).value_or(std::string());
}

// The callers hold the user's file lock, and a new caller must too, because loading can move the
// file aside or save it.
TIMDynamicDataServer::TUserGroups TIMDynamicDataServer::GetUserGrpData(const std::string& UserID) {
  Log(" GetUserGrpData : " + LogText(UserID) + " Enter ");
  const std::string path = GetUserGrpDataFilePath(UserID);
  if (path.empty()) return {};
  // A cached list is used only while its file is as it was: the back office writes these files too.
  if (auto cached = FGroupDataCache.GetCache(UserID)) {
    TFileStamp now;
    // When no stamp can be taken the file counts as changed, and the load below decides what
    // becomes of it.
    if (TakeFileStamp(path, now) && now == cached->Stamp) return {true, cached->Data};
  }
  friendgroupfile::TLoadResult loaded = friendgroupfile::Load(path, FDefaultGroupName);
  if (loaded.State == friendgroupfile::TLoadState::Unreadable) {
    Log("GetUserGrpData Error:" + LogText(path, std::string::npos) + ": " + loaded.Error);
    return {};
  }
  if (!loaded.MovedAside.empty())
    Log("GetUserGrpData: " + LogText(path, std::string::npos) + " does not parse, moved to " +
        LogText(loaded.MovedAside, std::string::npos));
  auto list = std::make_shared<const TJson>(std::move(loaded.List));
  // A list that could not be saved is still returned for this call, but it is not cached, since no
  // stamp of a file with this content exists to compare with later.
  if (loaded.Saved)
    FGroupDataCache.AddCache(UserID, list, loaded.Stamp);
  else
    Log("GetUserGrpData Error:" + LogText(path, std::string::npos) + ": " + loaded.Error);
  return {true, std::move(list)};
}

bool TIMDynamicDataServer::SaveUserGrpData(const std::string& UserID, TJson List) {
  // The limit applies to the text as it is written to the file. When it is exceeded, the file and
  // the cached list both stay as they were. The caller must hold the user's lock.
  std::string text = friendgroupfile::ListText(List);
  if (static_cast<int64_t>(text.size()) > FSettings.FriendGroupMaxBytes) {
    Log(NetFormat("friend groups of %s not saved: %zu bytes, at most %lld", LogText(UserID).c_str(), text.size(),
                  static_cast<long long>(FSettings.FriendGroupMaxBytes)));
    return false;
  }
  const std::string path = GetUserGrpDataFilePath(UserID);
  TFileStamp stamp;
  // The file first: the cache is never ahead of the disk.
  if (path.empty() || !friendgroupfile::Save(path, text, &stamp)) {
    Log("SaveUserGrpData Error: cannot write " + LogText(path, std::string::npos));
    return false;
  }
  // The stamp is that of the file just written, so the next GetUserGrpData finds the cached list
  // current and does not load it.
  FGroupDataCache.AddCache(UserID, std::make_shared<const TJson>(std::move(List)), stamp);
  return true;
}

TIMDynamicDataServer::TUserGroups TIMDynamicDataServer::ReadUserGrpData(const std::string& UserID) {
  // The lock covers only the reading. The list returned is shared and constant, so the caller can
  // go on using it after the lock is gone.
  friendgroupfile::TUserLock lock(UserID, FSettings.DataDir);
  if (!lock.Held()) return {};
  return GetUserGrpData(UserID);
}

// Returns a copy that the handler may change freely. The lock is the handler's own and is passed
// in because it must cover the reading, the change and the saving together; taken only in here, it
// would end too early.
std::optional<TJson> TIMDynamicDataServer::GroupsForChange(const std::string& UserID, const std::string& Cmd,
                                                           const friendgroupfile::TUserLock& Lock) {
  if (!Lock.Held()) {
    Log(Cmd + " of " + UserID + " refused: the friend-group file cannot be locked");
    return std::nullopt;
  }
  TUserGroups groups = GetUserGrpData(UserID);
  if (!groups.Ok) {
    Log(Cmd + " of " + LogText(UserID) + " refused: the friend-group file cannot be read");
    return std::nullopt;
  }
  return *groups.List;
}

void TIMDynamicDataServer::OnGRPUPT(TIMServerPacketIO*, TIMPacket* Pkt) {
  const TJson& h = Pkt->GetHeads();
  std::string uid = AsText(h, "UID");
  const TJson* members = FindMember(h, "BDS");
  if (!members || !members->is_array()) {
    Log("GRPUPT of " + LogText(uid) + " refused: BDS is not an array");
    return;
  }
  // Held to the end of the method, so no other holder of the lock can change the file between the
  // reading and the saving and have its change overwritten.
  friendgroupfile::TUserLock lock(uid, FSettings.DataDir);
  std::optional<TJson> list = GroupsForChange(uid, Pkt->GetCmd(), lock);
  if (!list) return;
  std::string name = AsText(h, "GNM");
  int i = friendgroupfile::FindGroup(*list, name);
  // An unknown name makes a new group at the end: in a list of 3 groups it gets index 3. The
  // members are then set as a whole, so those the group had before and that are missing in the
  // request are gone.
  if (i < 0) {
    TJson group = EmptySuperObject();
    group["nm"] = name;
    list->push_back(std::move(group));
    i = static_cast<int>(list->size()) - 1;
  }
  (*list)[static_cast<size_t>(i)]["bd"] = *members;
  SaveUserGrpData(uid, std::move(*list));
}

void TIMDynamicDataServer::OnGRPDEL(TIMServerPacketIO*, TIMPacket* Pkt) {
  const TJson& h = Pkt->GetHeads();
  std::string uid = AsText(h, "UID");
  friendgroupfile::TUserLock lock(uid, FSettings.DataDir);
  std::optional<TJson> list = GroupsForChange(uid, Pkt->GetCmd(), lock);
  if (!list) return;
  int i = friendgroupfile::FindGroup(*list, AsText(h, "GNM"));
  // An unknown name removes nothing, and the list is still saved as it was read.
  if (i >= 0) list->erase(static_cast<size_t>(i));
  SaveUserGrpData(uid, std::move(*list));
}

void TIMDynamicDataServer::OnGRPRNM(TIMServerPacketIO*, TIMPacket* Pkt) {
  const TJson& h = Pkt->GetHeads();
  std::string uid = AsText(h, "UID");
  std::string newName = AsText(h, "GNewNM");
  friendgroupfile::TUserLock lock(uid, FSettings.DataDir);
  std::optional<TJson> list = GroupsForChange(uid, Pkt->GetCmd(), lock);
  if (!list) return;
  int i = friendgroupfile::FindGroup(*list, AsText(h, "GNM"));
  // Nothing is saved when the old name is unknown or the new one is taken, which keeps two groups
  // from sharing a name. Renaming a group to its present name ends here as well.
  if (i < 0 || friendgroupfile::FindGroup(*list, newName) >= 0) return;
  // The renamed group moves to the end: A, B, C with B renamed to D becomes A, C, D.
  TJson group = std::move((*list)[static_cast<size_t>(i)]);
  list->erase(static_cast<size_t>(i));
  group["nm"] = newName;
  list->push_back(std::move(group));
  SaveUserGrpData(uid, std::move(*list));
}

void TIMDynamicDataServer::OnGrpFrdGet(TIMServerPacketIO*, TIMPacket* Pkt) {
  std::string uid = AsText(Pkt->GetHeads(), "UID");
  TUserGroups groups = ReadUserGrpData(uid);
  if (!groups.Ok) {
    Response(Pkt, 500);
    return;
  }
  std::string text = friendgroupfile::ListText(*groups.List);
  // The digest is taken over the text before any compression, so the client has to compute its own
  // over the unpacked text.
  if (StringMd5(text) == AsText(Pkt->GetHeads(), "CttMd5"))
    Response(Pkt, 304);
  else
    ResponseWithCompressAutoDetect(Pkt, 200, text.data(), static_cast<int64_t>(text.size()));
}

void TIMDynamicDataServer::OnFrdsDtlGet(TIMServerPacketIO*, TIMPacket* Pkt) {
  const TJson& h = Pkt->GetHeads();
  std::string uid = AsText(h, "UID");
  std::string name = AsText(h, "GNM");
  const std::string key = "UserFriendDetail_" + name + "_" + uid;
  // When the flag is set only the lookup is skipped; the fresh answer is still stored by
  // CacheAndAnswer for later requests.
  if (!AsBoolean(h, "CttFrsRef")) {
    if (TSharedBuffer* cached = UseCache(key)) {
      AnswerCached(Pkt, cached);
      cached->Release();
      return;
    }
  }
  TUserGroups groups = ReadUserGrpData(uid);
  if (!groups.Ok) {
    Response(Pkt, 500);
    return;
  }
  int i = friendgroupfile::FindGroup(*groups.List, name);
  // An unknown group is answered as an empty list, not as an error. This answer is not cached, so
  // a group created afterwards is found by the next request. The length of 2 leaves out the
  // terminating null.
  if (i < 0) {
    static constexpr char kEmpty[] = "[]";
    Response(Pkt, 200, kEmpty, 2);
    return;
  }
  std::string members = JsonToText(friendgroupfile::GroupMembers((*groups.List)[static_cast<size_t>(i)]));
  CacheAndAnswer(Pkt, GetFriendsDetail(members.c_str(), TolvexCallKey::GetFriendsDetail), key, kCompanyAndViewsLifeMs);
}

void TIMDynamicDataServer::OnFrdsSubStates(TIMServerPacketIO*, TIMPacket* Pkt) {
  std::string uid = AsText(Pkt->GetHeads(), "UID");
  TUserGroups groups = ReadUserGrpData(uid);
  // The requester gets no reply on failure or on success; what the command brings about is the two
  // packets sent below.
  if (!groups.Ok) {
    Log("FrdsSubStates of " + LogText(uid) + " dropped: the friend-group file cannot be read");
    return;
  }
  TJson members = friendgroupfile::MemberTexts(*groups.List);

  TIMPacketRef subscribe(new TIMPacket());
  subscribe->SetCmd("SubscribeUpdate");
  subscribe->GetHeads()["Bodys"] = members;
  subscribe->GetHeads()["Name"] = uid;
  SendPacket(GetServerDeviceName(kSubscribeServerDeviceName), subscribe.get());

  // Here the user and the members go in the content instead of the heads. The receiver has to read
  // them in this order: first the user's id, then the array.
  TIMPacketRef states(new TIMPacket(true));
  states->SetCmd("States-Request");
  StreamWriteString(*states->GetContent(), uid);
  StreamWriteStringSuperArray(*states->GetContent(), members);
  SendPacket(std::string(kPresenceServerDeviceName), states.get());
}

// ---------------------------------------------------------------- timer

void TIMDynamicDataServer::StartTimer() {
  std::lock_guard<std::mutex> g(FTimerLock);
  // A second start while the thread exists does nothing; assigning over a running std::thread
  // would end the process.
  if (FTimerThread.joinable()) return;
  FStopTimer = false;
  FTimerThread = std::thread([this] { TimerLoop(); });
}

void TIMDynamicDataServer::StopTimer() {
  {
    // The flag is set under the lock that TimerLoop waits with, so the notification cannot fall
    // between its check of the flag and its wait. The join comes after the unlock, because the
    // loop must take the lock again to see the flag.
    std::lock_guard<std::mutex> g(FTimerLock);
    FStopTimer = true;
  }
  FStopTimerEvent.notify_all();
  if (FTimerThread.joinable()) FTimerThread.join();
}

void TIMDynamicDataServer::TimerLoop() {
  uint64_t elapsed = 0;
  std::unique_lock<std::mutex> l(FTimerLock);
  for (;;) {
    // Gives true once a stop is asked for and false when the interval has passed. A spurious
    // wakeup goes back to waiting and does not count as a tick.
    if (FStopTimerEvent.wait_for(l, std::chrono::milliseconds(FSettings.TimerIntervalMs), [this] { return FStopTimer; }))
      return;
    // Counts whole intervals instead of reading the clock, so the value stays an exact multiple of
    // the interval, which the remainder test in TimerTick relies on.
    elapsed += FSettings.TimerIntervalMs;
    // A tick calls the library and sends packets, so it runs unlocked; StopTimer can then set the
    // flag without waiting for it.
    l.unlock();
    try {
      TimerTick(elapsed);
    } catch (const std::exception& e) {
      // A failed tick is logged and the loop goes on. An exception that left the thread would end
      // the process.
      Log(std::string("timer tick failed: ") + e.what());
    }
    l.lock();
  }
}

void TIMDynamicDataServer::TimerTick(uint64_t ElapsedMs) {
  SweepOverdueCache();
  uint64_t evicted = 0;
  {
    std::lock_guard<std::recursive_mutex> g(FCacheLock);
    // Takes the number and resets it in one step under the lock, so each dropped answer is
    // reported once, with one line for a tick instead of one for each eviction.
    std::swap(evicted, FCacheEvicted);
  }
  if (evicted > 0)
    Log(NetFormat("answer cache at its bounds (%lld items, %lld bytes): %llu oldest answers dropped",
                  static_cast<long long>(FSettings.CacheMaxItems), static_cast<long long>(FSettings.CacheMaxBytes),
                  static_cast<unsigned long long>(evicted)));
  // Runs on ticks where the elapsed time is a multiple of the interval. With ticks of 1000 and an
  // interval of 5000 that is each fifth tick; with an interval of 1500 it is first met at 3000, so
  // each third.
  if (FSettings.UserTotalIntervalMs != 0 && ElapsedMs % FSettings.UserTotalIntervalMs == 0) {
    const int32_t total = GetUserTotal(TolvexCallKey::GetUserTotal);
    // A total of 0 or less leaves the last known number in place.
    if (total > 0) FSystemEmployeeTotalCount.store(total);
  }
  // With a router device the number goes out on each tick, also on those that did not ask the
  // library again.
  if (!DeviceRouter()) return;
  TIMPacketRef update(new TIMPacket());
  update->SetCmd("SystemEmployeeTotalCountUpdate");
  update->GetHeads()["count"] = FSystemEmployeeTotalCount.load();
  SendGroupPacket(std::string(kDomainMainServerGroup), update.get());
}
