/*
 * Runs chat groups: takes requests from the router (OnPacket) and from direct connections
 * (OnIOPacket), puts them on one work queue and handles them there against the groups in memory
 * and their files. The group containers have no lock, so loading, requests and outside views all
 * go through that queue. Handlers that change a group work on a copy, write its file and replace
 * the live record only when the write succeeded; members are told by a notice. FGate stands
 * between callbacks and the server's lifetime: opened last in the constructor, closed early in the
 * destructor.
 */
#include "servers/group/IMGroupChatServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/frame/imServerEntironment.h"
#include "core/frame/uTolvex.h"
#include "runtime/base/DataFileLock.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"
#include "runtime/net/NetFun.h"
#include "runtime/packet/NetParser.h"

namespace {

constexpr std::string_view kCmdTicketValidateResult = "TicketValidateResult";
constexpr const char* kListenerContext = "IMGroupChatServer";

// Heads that never leave this server with a forwarded request: the ticket (its password) and the
// transaction of the original asker.
bool IsPrivateHead(std::string_view Key) {
  constexpr std::string_view kTicket = "Ticket_";
  constexpr std::string_view kTransaction = "Transaction-";
  // Matched by prefix, ignoring letter case: "ticket_x" and "TRANSACTION-ID" are private, "Ticket"
  // without the underscore is not.
  return (Key.size() >= kTicket.size() && SameText(Key.substr(0, kTicket.size()), kTicket)) ||
         (Key.size() >= kTransaction.size() && SameText(Key.substr(0, kTransaction.size()), kTransaction));
}

// The request as members and the offline store see it: the same command, heads and body, less
// the private heads. The body is shared, not copied.
TIMPacketRef ForwardCopy(TIMPacket* Request) {
  // Built as a new packet so that the request keeps its own heads: Response still needs the
  // transaction and session from them.
  TIMPacketRef copy(new TIMPacket());
  copy->SetCmd(Request->GetCmd());
  TJson heads = TJson::object();
  for (const auto& [key, value] : Request->GetHeads().items())
    if (!IsPrivateHead(key)) heads[key] = value;
  copy->SetHeadsObject(std::move(heads));
  if (Request->GetContentSize() > 0) copy->SetContent(Request->GetContent()->AddRef());
  return copy;
}

// Members one a line, less every entry equal to Skip.
std::string UsersText(const std::vector<std::string>& Members, std::string_view Skip) {
  std::string users;
  size_t size = 0;
  // Counts one byte more per member for the line end. Skipped entries are included, so the
  // reserved size is an upper bound.
  for (const std::string& m : Members) size += m.size() + 1;
  users.reserve(size);
  for (const std::string& m : Members) {
    if (m == Skip) continue;
    // The separator goes before every entry but the first one written, so skipping the first
    // member leaves no blank line: "1", "2", "3" less "1" gives "2\n3".
    if (!users.empty()) users.push_back('\n');
    users.append(m);
  }
  return users;
}

TJson StringsArray(const std::vector<std::string>& Items) {
  TJson a = TJson::array();
  for (const std::string& s : Items) a.push_back(s);
  return a;
}

std::string CutName(const std::string& Name) {
  return std::string(CutUtf8(Name, TIMGroupChatServer::kMaxGroupNameBytes));
}

// Missing and Unreadable are kept apart because they call for opposite behaviour: a missing list
// may be written anew, while one that exists but could not be read must not be overwritten.
enum class TListFile { Missing, Unreadable, Read };

// Text is set only when the answer is Read; otherwise the caller's string stays as it was.
// Anything but a regular file counts as Unreadable.
TListFile ReadListFile(const std::string& FileName, std::string& Text) {
  int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? TListFile::Missing : TListFile::Unreadable;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return TListFile::Unreadable;
  std::optional<std::string> bytes = ReadFileBytes(FileName);
  if (!bytes) return TListFile::Unreadable;
  Text = std::move(*bytes);
  return TListFile::Read;
}

}  // namespace

// A value of zero or less switches that limit off where it is checked.
TGroupChatLimits TGroupChatLimits::Read(TPubConfiger& Cfg) {
  TGroupChatLimits l;
  l.MaxOwnedGroups = Cfg.GetInteger("GroupChatServer", "MaxOwnedGroups", kDefaultMaxOwnedGroups);
  l.MaxGroupMembers = Cfg.GetInteger("GroupChatServer", "MaxGroupMembers", kDefaultMaxGroupMembers);
  return l;
}

// The order matters: the handlers are registered and the queue made first, then loading is posted
// as the first entry, and only then does the gate let requests in. A request therefore finds the
// groups loaded.
TIMGroupChatServer::TIMGroupChatServer(const std::string& RouterHost, int32_t RouterPort,
                                       TSvrCompletionPortEngine* AEventEngine, const std::string& GroupsDir)
    : TIMAppServerBaseEx(RouterHost, RouterPort, {std::string(kGroupChatServerGroup)},
                         std::string(kGroupChatServerContext), GetServerDeviceName(kGroupChatServerDeviceName),
                         AEventEngine),
      FGroupsDir(GroupsDir.empty() ? GetGroupsDir() : GroupsDir) {
  AdjustDirNameWithSepChar(FGroupsDir);
  // Handlers take just the packet. HandlePacket dispatches with a null connection, so a handler
  // that needs the connection asks the packet for it.
  auto reg = [this](const char* Cmd, void (TIMGroupChatServer::*Handler)(TIMPacket*)) {
    FPacketDispathor.RegisterProcess(Cmd, [this, Handler](TIMServerPacketIO*, TIMPacket* P) { (this->*Handler)(P); });
  };
  reg("GroupCreate", &TIMGroupChatServer::OnGroupCreate);
  reg("GroupAddMember", &TIMGroupChatServer::OnGroupAddMember);
  reg("GroupRmvMember", &TIMGroupChatServer::OnGroupRmvMember);
  reg("GroupAddManager", &TIMGroupChatServer::OnGroupAddManager);
  reg("GroupRemoveManager", &TIMGroupChatServer::OnGroupRemoveManager);
  reg("GroupRemove", &TIMGroupChatServer::OnGroupRemove);
  reg("GroupChatMessage", &TIMGroupChatServer::OnGroupChatMessage);
  reg("GroupInfoChange", &TIMGroupChatServer::OnGroupInfoChange);
  reg("GetGrpMembers", &TIMGroupChatServer::OnGetGrpMembers);
  reg("GetGroupInfo", &TIMGroupChatServer::OnGetGroupInfo);
  reg("UserGrpSearch", &TIMGroupChatServer::OnUserGrpSearch);
  // Shares the chat message handler, so the same membership rule and delivery apply; the forwarded
  // copy keeps this command's own name.
  reg("CmdGroupPicReadyNity", &TIMGroupChatServer::OnGroupChatMessage);
  reg("GroupApplyNty", &TIMGroupChatServer::OnGroupApplyNty);
  // The first callback runs an entry, the second disposes of one that is dropped without running.
  // A new event that carries a pointer needs a case in both, or its reference or waiting thread is
  // left behind.
  FWorkQueue = std::make_unique<TSysQueue>([this](TSysQueue*, int64_t A, int64_t B) { OnWorkEvent(A, B); },
                                           [this](TSysQueue*, int64_t A, int64_t B) { OnWorkDrop(A, B); });
  // The groups load before any request: requests are let in only after this.
  InitGroups();
  FGate->Open(this);
}

// The gate closes before the queue goes, so connection callbacks arriving later no longer reach
// this object or post to a queue that is gone. The queue goes while the other members still exist,
// because its callbacks use them.
TIMGroupChatServer::~TIMGroupChatServer() {
  ShutdownDevice();
  FGate->Close();
  FWorkQueue.reset();
}

void TIMGroupChatServer::InitGroups() { FWorkQueue->PostQueueData(kEventLoadGroups, 0); }

// Runs F on the work queue, between two requests, and waits for it. The job lives on this stack
// frame, so the wait must not end before the queue has let go of it. When the queue drops the job,
// the call returns without F having run.
void TIMGroupChatServer::InQueue(const TGroupsView& F) {
  TJob job;
  job.View = &F;
  FWorkQueue->PostQueueData(kEventJob, reinterpret_cast<int64_t>(&job));
  std::unique_lock<std::mutex> l(job.Lock);
  // The condition is tested under the lock, so a job finished before the wait starts is not missed
  // and a spurious wake-up does not end it.
  job.Done.wait(l, [&] { return job.Finished; });
}

int32_t TIMGroupChatServer::QueuedRequestsOf(const std::string& Sender) {
  std::lock_guard<std::mutex> g(FQueuedLock);
  auto it = FQueuedPerSender.find(Sender);
  return it == FQueuedPerSender.end() ? 0 : it->second;
}

// ---- entries ----

void TIMGroupChatServer::OnPacket(TIMPacket* Pkt) {
  TIMAppServerBaseEx::OnPacket(Pkt);
  // The base class call above has already been given the ticket answer; it must not go on to be
  // counted and queued as a request.
  if (Pkt->GetCmd() == kCmdTicketValidateResult) return;
  const std::string& from = Pkt->GetFrom();
  // Only users ask this server through the router; a server's packet (a message server's
  // delivery of a group message, say) is never served as a request.
  if (!IsUserBodyName(from)) {
    SysLog().LogByTime(NetFormat("[%s] %s from %s dropped: not a user", ServerContext().c_str(),
                                 LogText(Pkt->GetCmd()).c_str(), LogText(from).c_str()));
    return;
  }
  {
    // The place is taken under the lock before the packet is queued, so simultaneous packets of
    // one sender cannot pass the limit together. At the limit the packet is dropped with a log
    // line and no answer.
    std::lock_guard<std::mutex> g(FQueuedLock);
    int32_t& queued = FQueuedPerSender[from];
    if (queued >= kMaxQueuedPerSender) {
      SysLog().LogByTime(NetFormat("[%s] %s from %s dropped: %d requests of it wait already", ServerContext().c_str(),
                                   LogText(Pkt->GetCmd()).c_str(), from.c_str(), queued));
      return;
    }
    ++queued;
  }
  // Nothing is queued before the server is whole; a request dropped meanwhile gives its place back.
  if (!FGate->Call([Pkt](TIMGroupChatServer* S) { S->PostPacket(Pkt); })) ReleaseQueued(from);
}

// Gives back one place taken in OnPacket. The entry goes at zero, so the map does not grow with
// every sender ever seen.
void TIMGroupChatServer::ReleaseQueued(const std::string& Sender) {
  std::lock_guard<std::mutex> g(FQueuedLock);
  auto it = FQueuedPerSender.find(Sender);
  if (it != FQueuedPerSender.end() && --it->second <= 0) FQueuedPerSender.erase(it);
}

void TIMGroupChatServer::OnTicketValidateResult(const TJson& Session, int32_t Result) {
  StdTicketResultResolve(Session, Result);
}

void TIMGroupChatServer::OnSocketAccept(void*, int Socket, TNetSocketType, const std::string& Context) {
  auto* io = new TIMServerPacketIO(EventEngine(), Socket, Context.empty() ? kListenerContext : Context);
  // The callbacks hold the gate, not this: a connection may outlive the server, and a call through
  // a closed gate then does nothing.
  std::shared_ptr<TServerGate<TIMGroupChatServer>> gate = FGate;
  io->SetOnClose([gate](TSvrNetIoHandler* S) { gate->Call([S](TIMGroupChatServer* Server) { Server->OnIOClose(S); }); });
  io->SetOnFree([](TSvrNetIoHandler* S) { static_cast<TIMServerPacketIO*>(S)->FreeReadingPacket(); });
  io->SetOnIMPacket([gate](TIMServerPacketIO* S, TIMPacket* P) {
    gate->Call([S, P](TIMGroupChatServer* Server) { Server->OnIOPacket(S, P); });
  });
  // With the gate closed nobody would check the heads or read on, so the connection is closed
  // instead of being left waiting.
  io->SetOnIMPacketOnHeadsCheck([gate, io](TIMPacket* P) {
    if (!gate->Call([io, P](TIMGroupChatServer* Server) { Server->OnPacketCheck(io, P); })) io->Close();
  });
  // The ticket check must be through within its limit, however slowly the first packet trickles in.
  GuardUnproven(io);
  if (!io->Open()) {
    // A connection that did not open gets no close to drop the creator's reference, so it is
    // dropped here.
    io->Release();
    return;
  }
  MapAddConnection(io);
  // The creator's reference is the connection's own, dropped with its close.
  io->ReadPacketCmdAndHeads();
}

// Runs when the heads are in and the body is not. The body is asked for here only on a proven
// connection; on others the heads go to the ticket check first.
void TIMGroupChatServer::OnPacketCheck(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  if (IO->IsValidated())
    IO->ReadPacketContent();
  else
    StdIOTicketCheck(Pkt);
}

void TIMGroupChatServer::OnIOPacket(TIMServerPacketIO*, TIMPacket* Pkt) {
  // The next packet is read once this one has been handled (HandlePacket), so one connection
  // never has more than one request waiting.
  PostPacket(Pkt);
}

void TIMGroupChatServer::OnIOClose(TSvrNetIoHandler* IO) { MapRemoveConnection(IO->Guid()); }

// The queue carries plain integers, so the packet travels as a pointer with a reference of its
// own. OnWorkEvent or OnWorkDrop gives that reference back, whichever gets the entry.
void TIMGroupChatServer::PostPacket(TIMPacket* Pkt) {
  // A direct packet holds its connection, so an answer can still be written on it.
  FWorkQueue->PostQueueData(kEventPacket, reinterpret_cast<int64_t>(Pkt->AddRef()));
}

void TIMGroupChatServer::OnWorkEvent(int64_t Event, int64_t Param) {
  switch (Event) {
    case kEventPacket: {
      // Takes over the reference added in PostPacket and drops it at the end of this case, also
      // when handling throws.
      TIMPacketRef pkt(reinterpret_cast<TIMPacket*>(Param));
      HandlePacket(pkt.get());
      break;
    }
    case kEventLoadGroups:
      // An exception is kept from leaving the queue's callback. Groups added before it stay, and
      // the server goes on with those.
      try {
        LoadGroups();
      } catch (const std::exception& e) {
        SysLog().LogByTime(NetFormat("[%s] LoadGroups failed: %s", ServerContext().c_str(), e.what()));
      }
      break;
    case kEventJob: {
      auto* job = reinterpret_cast<TJob*>(Param);
      (*job->View)(FGroups);
      // Finished is set and signalled with the lock held: the waiting thread owns the job and may
      // destroy it as soon as it sees Finished, which it cannot do before the lock is released.
      std::lock_guard<std::mutex> g(job->Lock);
      job->Finished = true;
      job->Done.notify_all();
      break;
    }
    default:
      break;
  }
}

// Frees what a dropped entry holds: the packet's reference, or the thread waiting in InQueue. The
// load event carries nothing and needs no case.
void TIMGroupChatServer::OnWorkDrop(int64_t Event, int64_t Param) {
  if (Event == kEventPacket) {
    TIMPacket::Release(reinterpret_cast<TIMPacket*>(Param));
  } else if (Event == kEventJob) {
    auto* job = reinterpret_cast<TJob*>(Param);
    std::lock_guard<std::mutex> g(job->Lock);
    job->Finished = true;
    job->Done.notify_all();
  }
}

// Handles one request and then makes room for the next. A failed handler is only logged, so one
// bad request stops neither the queue nor its connection.
void TIMGroupChatServer::HandlePacket(TIMPacket* Pkt) {
  try {
    FPacketDispathor.PacketDispatch(nullptr, Pkt);
  } catch (const std::exception& e) {
    SysLog().LogByTime(
        NetFormat("[%s] %s failed: %s", ServerContext().c_str(), LogText(Pkt->GetCmd()).c_str(), e.what()));
  }
  // The two kinds of request are throttled differently. A direct one was not counted in
  // FQueuedPerSender and lets its connection read on; a routed one gives back the place taken in
  // OnPacket.
  if (TIMServerPacketIO* io = Pkt->GetIOHandler()) {
    if (io->IsClosed() || io->isClosing()) return;
    try {
      io->ReadPacketCmdAndHeads();
    } catch (const std::exception& e) {
      SysLog().LogByTime(NetFormat("[%s] reading the next request failed: %s", ServerContext().c_str(), e.what()));
      // Without a pending read the connection would stay open and hear nothing more, so it is
      // closed.
      io->Close();
    }
    return;
  }
  ReleaseQueued(Pkt->GetFrom());
}

// ---- groups and files ----

void TIMGroupChatServer::LoadGroups() {
  // A failure here is only logged; reading the list below then decides how the server starts.
  if (!ForceDirectories(FGroupsDir))
    SysLog().LogByTime(NetFormat("[%s] cannot create %s", ServerContext().c_str(), FGroupsDir.c_str()));
  std::string listFile = GetGroupsConfigFileName(FGroupsDir);
  std::string text;
  switch (ReadListFile(listFile, text)) {
    // No list file means no persistent groups yet. FGroupListUnreadable stays unset, so groups can
    // be created.
    case TListFile::Missing:
      return;
    case TListFile::Unreadable:
      // Rewriting it now would lose every group it lists.
      FGroupListUnreadable = true;
      SysLog().LogByTime(NetFormat("[%s] %s cannot be read (%s): no group is made or removed until it is read at a restart",
                                   ServerContext().c_str(), listFile.c_str(), std::strerror(errno)));
      return;
    case TListFile::Read:
      break;
  }
  // Keeps every id listed, including those skipped below: an id whose group could not be loaded
  // stays in the list, and its file can be picked up at a later start.
  FGrouplist = ParseGroupList(text);
  for (const std::string& id : FGrouplist) {
    if (!GetGroupFileName(FGroupsDir, id)) {
      SysLog().LogByTime(NetFormat("[%s] groups.txt: \"%.64s\" is no group file name, skipped", ServerContext().c_str(),
                                   id.c_str()));
      continue;
    }
    if (FindGroup(id)) continue;  // listed twice
    auto group = std::make_unique<TIMGroup>();
    switch (group->LoadFromFileEx(id, FGroupsDir)) {
      case TGroupFileState::Loaded:
        AddGroup(std::move(group));
        break;
      case TGroupFileState::Missing:
        break;
      case TGroupFileState::Unreadable:
        SysLog().LogByTime(NetFormat("[%s] group file of %s cannot be read, group skipped", ServerContext().c_str(),
                                     id.c_str()));
        break;
      case TGroupFileState::NotJson:
        SysLog().LogByTime(NetFormat("[%s] group file of %s is not a JSON object, group skipped and the file kept",
                                     ServerContext().c_str(), id.c_str()));
        break;
    }
  }
}

// FGroups owns the record and FGroupsHash points to it. The pointer stays valid when the vector
// grows, because only the owning pointers move. The id must not be in use yet, or the older record
// could no longer be found by it.
void TIMGroupChatServer::AddGroup(std::unique_ptr<TIMGroup> Group) {
  FGroupsHash[Group->FGroupID] = Group.get();
  FGroups.push_back(std::move(Group));
}

// The hash entry goes first because its key is read from the group; the vector then destroys the
// record, and Group must not be used after the call.
void TIMGroupChatServer::RemoveGroup(TIMGroup* Group) {
  FGroupsHash.erase(Group->FGroupID);
  auto it = std::find_if(FGroups.begin(), FGroups.end(), [&](const auto& g) { return g.get() == Group; });
  if (it != FGroups.end()) FGroups.erase(it);
}

TIMGroup* TIMGroupChatServer::FindGroup(const std::string& ID) {
  auto it = FGroupsHash.find(ID);
  return it == FGroupsHash.end() ? nullptr : it->second;
}

// Null for an unknown or missing id; the handlers then return without an answer.
TIMGroup* TIMGroupChatServer::GroupOf(TIMPacket* Pkt) { return FindGroup(AsText(Pkt->GetHeads(), "ID")); }

// Reads the list, lets Change edit it and writes it back, all under the file lock, so that two
// processes cannot overwrite each other's entry. FGrouplist follows only after a successful write;
// on false it is unchanged.
bool TIMGroupChatServer::ChangeGroupList(const std::function<void(std::vector<std::string>&)>& Change) {
  const std::string listFile = GetGroupsConfigFileName(FGroupsDir);
  // Changed from what the file holds now: a process sharing the folder may have written it since.
  TDataFileLock lock(FGroupsDir, listFile.substr(ExtractFilePath(listFile).size()));
  if (!lock.Held()) return false;
  // The list in memory is the starting point only when the file is missing, so a deleted file is
  // written again in full.
  std::vector<std::string> list = FGrouplist;
  std::string text;
  switch (ReadListFile(listFile, text)) {
    case TListFile::Read:
      list = ParseGroupList(text);
      break;
    case TListFile::Missing:
      break;
    case TListFile::Unreadable:
      return false;
  }
  Change(list);
  if (!WriteFileAtomic(listFile, GroupListText(list))) return false;
  FGrouplist = std::move(list);
  return true;
}

// Callers pass the record as it is to become, before putting it in memory, so on false they can
// simply return. A temporary group has no file and counts as written.
bool TIMGroupChatServer::Persist(const TIMGroup& Group, std::string_view Cmd) {
  if (Group.FIsTemporary || Group.SaveToFile(FGroupsDir)) return true;
  SysLog().LogByTime(NetFormat("[%s] %.*s: group file of %s not written (%s), nothing changed", ServerContext().c_str(),
                               static_cast<int>(Cmd.size()), Cmd.data(), Group.FGroupID.c_str(), std::strerror(errno)));
  return false;
}

// ---- identity ----

std::string TIMGroupChatServer::Requester(TIMPacket* Pkt) {
  // A routed packet names its sender: "12@example" gives "12", and "12" stays as it is. A packet
  // without a sender came on a direct connection, where the ticket tells the user. Empty when
  // there is neither.
  const std::string& from = Pkt->GetFrom();
  if (!from.empty()) return from.substr(0, from.find('@'));
  TIMServerPacketIO* io = Pkt->GetIOHandler();
  return io ? TicketUserOf(io) : std::string();
}

// Passes one source of identity: the sender for a routed packet, the connection for a direct one.
// A routed packet is thus not judged by a connection.
bool TIMGroupChatServer::MayActAs(TIMPacket* Pkt, std::string_view Acting) {
  return MayActFor(Pkt->GetFrom().empty() ? Pkt->GetIOHandler() : nullptr, Pkt->GetFrom(), Acting, Pkt->GetCmd());
}

// Only writes the log line: the asker gets no answer, and the caller must return afterwards.
void TIMGroupChatServer::Refuse(TIMPacket* Pkt, std::string_view Why) {
  SysLog().LogByTime(NetFormat("[%s] %s of \"%s\" by %s refused: %.*s", ServerContext().c_str(), Pkt->GetCmd().c_str(),
                               LogText(AsText(Pkt->GetHeads(), "ID")).c_str(), LogText(Requester(Pkt)).c_str(),
                               static_cast<int>(Why.size()), Why.data()));
}

// Counts distinct ids, so one listed twice takes one place. The limit itself is allowed: with 500,
// a group of 500 passes and one of 501 is refused.
bool TIMGroupChatServer::WithinMemberLimit(TIMPacket* Pkt, const TIMGroup& Group) {
  if (FLimits.MaxGroupMembers <= 0 || Group.FGroupMembersHash.size() <= static_cast<size_t>(FLimits.MaxGroupMembers))
    return true;
  Refuse(Pkt, NetFormat("MaxGroupMembers limit of %d members per group reached (%zu asked)", FLimits.MaxGroupMembers,
                        Group.FGroupMembersHash.size()));
  return false;
}

// Counted afresh from the groups in memory at each call, so no counter has to follow creation and
// removal. Temporary groups are left out.
size_t TIMGroupChatServer::OwnedGroups(const std::string& Owner) const {
  return static_cast<size_t>(std::count_if(FGroups.begin(), FGroups.end(), [&](const std::unique_ptr<TIMGroup>& g) {
    return !g->FIsTemporary && g->FGroupOwner == Owner;
  }));
}

// ---- answers and sends ----

void TIMGroupChatServer::Response(TIMPacket* Request, TIMPacket* Reply, int64_t ZipFrom) {
  // Sends Reply back the way the request came: through the router to its sender, or on its own
  // connection. With neither, nothing is sent.
  TJson& request = Request->GetHeads();
  TJson& heads = Reply->GetHeads();
  CopySession(request, heads);
  // Only a request that opened a transaction gets its id back, which lets the asker match the
  // answer to it.
  if (Request->GetTransactionType() == taRequest) {
    Reply->SetTransactionID(Request->GetTransactionId());
    Reply->SetTransactionType(taResponse);
  }
  Reply->CompressContent(ZipFrom);
  if (!Request->GetFrom().empty()) {
    SendPacket(Request->GetFrom(), Reply);
  } else if (TIMServerPacketIO* io = Request->GetIOHandler()) {
    io->WritePacket(Reply);
  }
}

void TIMGroupChatServer::HttpResponse(TIMPacket* Request, TIMPacket* Reply, int32_t Code) {
  Reply->SetCmd("Response");
  TJson& heads = Reply->GetHeads();
  if (Code == -1) {
    heads["ResponseNo"] = 200;
    // The checksum is taken of the plain body, before Response compresses it. A match means that
    // the asker already holds this content, so 304 goes out without it; an empty body gets 200.
    if (Reply->GetContentSize() > 0 &&
        StreamMd5(*Reply->GetContent()) == AsText(Request->GetHeads(), "CttMd5")) {
      heads["ResponseNo"] = 304;
      Reply->FreeContent();
    }
  } else {
    heads["ResponseNo"] = Code;
  }
  Response(Request, Reply, kHttpResponseZipFrom);
}

// One packet serves all members. An empty list sends nothing.
void TIMGroupChatServer::Notify(const std::vector<std::string>& Members, const std::string& Cmd, TJson Heads) {
  if (Members.empty()) return;
  TIMPacketRef notice(new TIMPacket());
  notice->SetCmd(Cmd);
  notice->SetHeadsObject(std::move(Heads));
  SendPacket(Members, notice.get());
}

void TIMGroupChatServer::SendToMessageServer(std::string_view Users, TIMPacket* Request, const std::string& Sender,
                                             const std::string& MessageId) {
  TIMPacketRef copy = ForwardCopy(Request);
  TIMPacketRef pkt(new TIMPacket(true));
  pkt->SetCmd("MsgSvrSend");
  TJson& heads = pkt->GetHeads();
  heads["_MSGSND"] = Sender;
  heads["_MSGID"] = MessageId;
  TSharedMemory* body = pkt->GetContent();
  // Two strings in a fixed order: the recipients, one a line, then the whole forwarded request as
  // text. The private heads are already gone from the second.
  StreamWriteString(*body, Users);
  // A request with a body gives no content, which the message server drops.
  StreamWriteString(*body, copy->PacketToString());
  pkt->CompressContent(kMsgSvrSendZipFrom);
  // A distributed installation registers the message server as "SystemMessageServer@<domain>".
  SendPacket(GetServerDeviceName(kMessageServerDeviceName), pkt.get());
}

// ---- commands ----

void TIMGroupChatServer::OnGroupCreate(TIMPacket* Pkt) {
  SysLog().LogByTime("OnGroupCreate call");
  const TJson& heads = Pkt->GetHeads();
  std::string owner = AsText(heads, "Owner");
  // A request without an owner makes the requester the owner. A named owner must still pass
  // MayActAs, so a group cannot be created in just anyone's name.
  if (owner.empty()) owner = Requester(Pkt);
  if (!MayActAs(Pkt, owner)) return;
  bool temporary = AsBoolean(heads, "IsTemporary");
  if (!temporary && FGroupListUnreadable) return Refuse(Pkt, "groups.txt could not be read at start");
  // Tested with "at least", since the new group would be one more: with a limit of 20, an owner of
  // 19 may create another and an owner of 20 may not.
  if (!temporary && FLimits.MaxOwnedGroups > 0 && OwnedGroups(owner) >= static_cast<size_t>(FLimits.MaxOwnedGroups))
    return Refuse(Pkt,
                  NetFormat("MaxOwnedGroups limit of %d persistent groups per owner reached", FLimits.MaxOwnedGroups));

  auto group = std::make_unique<TIMGroup>();
  group->FGroupID = GetServerDeviceName(GetGUIDStr());
  group->FGroupOwner = owner;
  group->FGroupOwnerTrueName = AsText(heads, "OwnerTrueName");
  group->FGroupName = CutName(AsText(heads, "Name"));
  group->FGroupTopic = AsText(heads, "Topic");
  group->FGroupAffiche = AsText(heads, "Affiche");
  group->FGroupType = static_cast<int32_t>(AsInteger(heads, "Type", 0));
  group->FGroupCreateTime = NowAsGMT();
  group->FIsTemporary = temporary;
  const TJson* members = FindMember(heads, "Members");
  // The members are those the request lists; the owner is not added, and must be listed to pass
  // the member checks of the other commands.
  group->InitMember(members ? *members : TJson());
  const TJson* managers = FindMember(heads, "Managers");
  group->InitManager(managers ? *managers : TJson());
  // Tested on the finished record, before anything is written, so a refusal leaves no file behind.
  if (!WithinMemberLimit(Pkt, *group)) return;

  if (!temporary) {
    // The group file comes before the list entry, so the list does not name a group whose file was
    // not written. If the list then fails, the file is deleted again and no group exists.
    if (!Persist(*group, Pkt->GetCmd())) return;
    if (!ChangeGroupList([&](std::vector<std::string>& list) { list.push_back(group->FGroupID); })) {
      SysLog().LogByTime(NetFormat("[%s] GroupCreate: groups.txt not written (%s), group %s not made",
                                   ServerContext().c_str(), std::strerror(errno), group->FGroupID.c_str()));
      if (auto file = GetGroupFileName(FGroupsDir, group->FGroupID)) ::unlink(file->c_str());
      return;
    }
  }
  // The address is taken before ownership moves; AddGroup keeps the same object, so it stays valid
  // for the answer and the notices below.
  TIMGroup* g = group.get();
  AddGroup(std::move(group));

  TIMPacketRef reply(new TIMPacket());
  reply->SetCmd("GroupCreateRsp");
  reply->GetHeads()["ID"] = g->FGroupID;
  Response(Pkt, reply.get());
  Notify(g->FGroupMembers, "GrpAddYouNty", TJson{{"ID", g->FGroupID}, {"Name", g->FGroupName}});
}

void TIMGroupChatServer::OnGroupAddMember(TIMPacket* Pkt) {
  TIMGroup* group = GroupOf(Pkt);
  if (!group) return;
  std::string requester = Requester(Pkt);
  if (requester != group->FGroupOwner && !group->IsManager(requester))
    return Refuse(Pkt, "only the owner or a manager adds members");
  const TJson* listed = FindMember(Pkt->GetHeads(), "Members");
  std::vector<std::string> names = UserBodiesOf(listed ? *listed : TJson(), Pkt->GetCmd());
  TIMGroup changed = *group;
  for (const std::string& n : names) changed.AddMember(n);
  // Checked only when the set has grown. If the limit was lowered to 500 and a group has 600
  // members, a request naming just present members still passes, while one adding a new member is
  // refused.
  if (changed.FGroupMembersHash.size() > group->FGroupMembersHash.size() && !WithinMemberLimit(Pkt, changed)) return;
  if (!Persist(changed, Pkt->GetCmd())) return;
  *group = std::move(changed);
  // Sent after the change, so the new members hear it too. The notice carries every valid id of
  // the request, including those who were members before.
  Notify(group->FGroupMembers, "GrpMemberChangeNty", TJson{{"ID", group->FGroupID}, {"Members", StringsArray(names)}});
}

void TIMGroupChatServer::OnGroupRmvMember(TIMPacket* Pkt) {
  TIMGroup* group = GroupOf(Pkt);
  if (!group) return;
  std::string requester = Requester(Pkt);
  const TJson* listed = FindMember(Pkt->GetHeads(), "Members");
  std::vector<std::string> names = UserBodiesOf(listed ? *listed : TJson(), Pkt->GetCmd());
  // One mention of the owner refuses the whole request, so nobody else named in it is removed
  // either.
  if (std::any_of(names.begin(), names.end(), [&](const std::string& n) { return SameText(n, group->FGroupOwner); }))
    return Refuse(Pkt, "the owner cannot be removed");
  // A plain member may remove itself and nobody else. The test for an empty list is needed because
  // all_of is true for no names at all.
  bool leaving = !names.empty() && group->IsMember(requester) &&
                 std::all_of(names.begin(), names.end(), [&](const std::string& n) { return n == requester; });
  if (requester != group->FGroupOwner && !group->IsManager(requester) && !leaving)
    return Refuse(Pkt, "only the owner or a manager removes others");
  TIMGroup changed = *group;
  for (const std::string& n : names) changed.RemoveMemeber(n);
  if (!Persist(changed, Pkt->GetCmd())) return;
  // Told before the change, so the removed members hear it too.
  Notify(group->FGroupMembers, "GrpMemberRmvNty", TJson{{"ID", group->FGroupID}, {"Members", StringsArray(names)}});
  *group = std::move(changed);
}

void TIMGroupChatServer::OnGroupAddManager(TIMPacket* Pkt) { ChangeManagers(Pkt, true); }

void TIMGroupChatServer::OnGroupRemoveManager(TIMPacket* Pkt) { ChangeManagers(Pkt, false); }

// Adds or removes managers, by Add. Names that AddManager turns down, such as non-members, are
// passed over without failing the request, yet the notice still lists them, as it carries the
// valid ids asked for.
void TIMGroupChatServer::ChangeManagers(TIMPacket* Pkt, bool Add) {
  TIMGroup* group = GroupOf(Pkt);
  if (!group) return;
  if (Requester(Pkt) != group->FGroupOwner) return Refuse(Pkt, "only the owner changes managers");
  const TJson* listed = FindMember(Pkt->GetHeads(), "Managers");
  std::vector<std::string> names = UserBodiesOf(listed ? *listed : TJson(), Pkt->GetCmd());
  TIMGroup changed = *group;
  for (const std::string& n : names) {
    if (Add)
      changed.AddManager(n);
    else
      changed.RemoveManager(n);
  }
  if (!Persist(changed, Pkt->GetCmd())) return;
  Notify(group->FGroupMembers, Add ? "GrpAddManagerNty" : "GrpRmvManagerNty",
         TJson{{"ID", group->FGroupID}, {"Managers", StringsArray(names)}});
  *group = std::move(changed);
}

void TIMGroupChatServer::OnGroupRemove(TIMPacket* Pkt) {
  TIMGroup* group = GroupOf(Pkt);
  if (!group) return;
  if (Requester(Pkt) != group->FGroupOwner) return Refuse(Pkt, "only the owner removes a group");
  if (!group->FIsTemporary) {
    if (FGroupListUnreadable) return Refuse(Pkt, "groups.txt could not be read at start");
    const std::string id = group->FGroupID;
    // The list goes first: if it cannot be written, the group stays whole. Once the id is off the
    // list, a leftover file does no more than take space, since LoadGroups opens files of listed
    // ids only.
    if (!ChangeGroupList([&](std::vector<std::string>& list) { std::erase(list, id); })) {
      SysLog().LogByTime(NetFormat("[%s] GroupRemove: groups.txt not written (%s), group %s kept", ServerContext().c_str(),
                                   std::strerror(errno), group->FGroupID.c_str()));
      return;
    }
    std::optional<std::string> file = GetGroupFileName(FGroupsDir, group->FGroupID);
    if (file && ::unlink(file->c_str()) != 0 && errno != ENOENT)
      SysLog().LogByTime(NetFormat("[%s] GroupRemove: %s not deleted (%s)", ServerContext().c_str(), file->c_str(),
                                   std::strerror(errno)));
  }
  // Must come before RemoveGroup, which destroys the record that holds the member list.
  Notify(group->FGroupMembers, "GrpRmvNty", TJson{{"ID", group->FGroupID}});
  RemoveGroup(group);
}

void TIMGroupChatServer::OnGroupChatMessage(TIMPacket* Pkt) {
  TIMGroup* group = GroupOf(Pkt);
  if (!group) return;
  // The sender comes from the request's own heads, so it counts only after MayActAs has accepted
  // it. Membership is then tested for that sender, not for the requester.
  std::string sender = AsText(Pkt->GetHeads(), "_MSGSND");
  if (!MayActAs(Pkt, sender)) return;
  if (!group->IsMember(sender)) return Refuse(Pkt, "only members send to a group");
  // A temporary group's message is sent under the group's id, without a member list or the message
  // server. A persistent group's goes to the message server with its recipients spelled out.
  if (group->FIsTemporary) {
    TIMPacketRef copy = ForwardCopy(Pkt);
    SendGroupPacket(group->FGroupID, copy.get());
    return;
  }
  if (group->FGroupMembers.empty()) return;
  SendToMessageServer(UsersText(group->FGroupMembers, sender), Pkt, sender, AsText(Pkt->GetHeads(), "_MSGID"));
}

void TIMGroupChatServer::OnGroupInfoChange(TIMPacket* Pkt) {
  TIMGroup* group = GroupOf(Pkt);
  if (!group) return;
  std::string requester = Requester(Pkt);
  if (requester != group->FGroupOwner && !group->IsManager(requester))
    return Refuse(Pkt, "only the owner or a manager changes a group's details");
  const TJson& heads = Pkt->GetHeads();
  TIMGroup changed = *group;
  // All four details are replaced together, so a request has to carry those it wants to keep:
  // without "Type" the type becomes 0.
  changed.FGroupName = CutName(AsText(heads, "Name"));
  changed.FGroupTopic = AsText(heads, "Topic");
  changed.FGroupAffiche = AsText(heads, "Affiche");
  changed.FGroupType = static_cast<int32_t>(AsInteger(heads, "Type", 0));
  if (!Persist(changed, Pkt->GetCmd())) return;
  *group = std::move(changed);
  TIMPacketRef reply(new TIMPacket());
  reply->SetCmd("GroupInfoChangeRsp");
  Response(Pkt, reply.get());
  Notify(group->FGroupMembers, "GrpInfoChangeNty", TJson{{"ID", group->FGroupID}});
}

void TIMGroupChatServer::OnGetGrpMembers(TIMPacket* Pkt) {
  TIMGroup* group = GroupOf(Pkt);
  if (!group) return;
  if (!group->IsMember(Requester(Pkt))) return Refuse(Pkt, "only members read the members");
  std::string ids = JsonToText(StringsArray(group->FGroupMembers));
  // The members' ids go to the library as a JSON array, and its text becomes the body as it is. A
  // null result is answered with 500.
  TLibraryText answer(GetFriendsDetail(ids.c_str(), TolvexCallKey::GetFriendsDetail));
  TIMPacketRef reply(new TIMPacket());
  if (!answer) return HttpResponse(Pkt, reply.get(), 500);
  // -1 lets HttpResponse choose between 200 and 304 by the asker's checksum.
  reply->GetContent()->Write(std::string_view(answer.get()));
  HttpResponse(Pkt, reply.get(), -1);
}

void TIMGroupChatServer::OnGetGroupInfo(TIMPacket* Pkt) {
  TIMGroup* group = GroupOf(Pkt);
  if (!group) return;
  // Open to anyone who asks: an applicant reads it before applying.
  TIMPacketRef reply(new TIMPacket());
  reply->GetContent()->Write(JsonToText(group->GetGroupInfo()));
  HttpResponse(Pkt, reply.get(), -1);
}

// Walks all groups, temporary ones included, and answers with a JSON array of the details of those
// the user is in.
void TIMGroupChatServer::OnUserGrpSearch(TIMPacket* Pkt) {
  std::string user = AsText(Pkt->GetHeads(), "UserID");
  if (!MayActAs(Pkt, user)) return;
  std::string body = "[";
  for (const auto& g : FGroups) {
    if (!g->IsMember(user)) continue;
    // A length above 1 means that an object already follows the bracket, so a comma is due. A user
    // without groups gets "[]".
    if (body.size() > 1) body.push_back(',');
    AppendJsonText(body, g->GetGroupInfo());
  }
  body.push_back(']');
  TIMPacketRef reply(new TIMPacket());
  reply->SetCmd("UserGrpSearchRsp");
  reply->GetContent()->Write(body);
  Response(Pkt, reply.get());
}

void TIMGroupChatServer::OnGroupApplyNty(TIMPacket* Pkt) {
  TIMGroup* group = GroupOf(Pkt);
  if (!group) return;
  std::string applicant = AsText(Pkt->GetHeads(), "UserID");
  if (!MayActAs(Pkt, applicant)) return;
  // Only the owner gets an application, not the managers. It takes the message server's route even
  // for a temporary group.
  SendToMessageServer(group->FGroupOwner, Pkt, applicant, AsText(Pkt->GetHeads(), "_MSGID"));
}
