/*
 * Asks the server that issued a client's ticket whether it is valid, and keeps a reference-counted
 * table of direct client connections. StdIOTicketCheck puts the connection's guid in a session,
 * PacketTicketValidate files the check and sends it, and the answer comes back through OnPacket
 * and OnValidateResult to OnTicketValidateResult. StdTicketResultResolve then uses the guid to
 * find the connection in the table and closes it or lets it read on. Pending checks are guarded by
 * FPendingLock, the table by FLock; callbacks and releases run outside both.
 */
#include "core/frame/IMAppServerBase.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>

#include "runtime/net/NetFun.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "core/frame/imServerEntironment.h"

namespace {

constexpr std::string_view kCmdTicketValidate = "TicketValidate";
constexpr std::string_view kCmdTicketValidateResult = "TicketValidateResult";

}  // namespace

// ---- TIMAppServerBase ----

bool TIMAppServerBase::PacketTicketValidate(const std::string& Promulgator, const std::string& UID,
                                            const std::string& PSW, int64_t SN, const TJson& Session) {
  // Only a server can vouch for a ticket.
  if (Promulgator.empty() || IsUserBodyName(Promulgator) || !DeviceRouter()) {
    SysLog().LogByTime(NetFormat("TIMAppServerBase.PacketTicketValidate refused promulgator \"%s\" of ticket \"%s\"",
                                 LogText(Promulgator).c_str(), LogText(UID).c_str()));
    return false;
  }
  // A fresh id for each check keeps two checks of the same ticket apart, so the answer to one
  // cannot use up the other.
  std::string checkId = GetGUIDStr();
  TJson session = Session.is_object() ? Session : EmptySuperObject();
  session[std::string(kTicketCheckIdMember)] = checkId;
  {
    std::lock_guard<std::mutex> g(FPendingLock);
    // No timer is needed: each new check first drops those that are 60000 ms old or older, so
    // unanswered ones do not pile up. erase already returns the next position, hence the step only
    // in the else branch.
    for (auto it = FPendingChecks.begin(); it != FPendingChecks.end();) {
      if (TickCountBetweenNow(it->second.Tick) >= kPendingTicketCheckMs)
        it = FPendingChecks.erase(it);
      else
        ++it;
    }
    // Filed before the packet is sent, because the answer may arrive on another thread before
    // SendPacket returns.
    FPendingChecks[checkId] = TPendingCheck{Promulgator, Session.is_object() ? Session : EmptySuperObject(),
                                            GetTickCount()};
  }
  TIMPacketRef pkt(new TIMPacket());
  pkt->SetCmd(std::string(kCmdTicketValidate));
  TJson& heads = pkt->GetHeads();
  heads["UID"] = UID;
  heads["Ticket"] = PSW;
  heads["SN"] = SN;
  SetSession(heads, &session);
  SendPacket(Promulgator, pkt.get());
  // True means only that the check was filed and handed to SendPacket. The verdict on the ticket
  // comes later through OnTicketValidateResult.
  return true;
}

size_t TIMAppServerBase::PendingTicketChecks() {
  std::lock_guard<std::mutex> g(FPendingLock);
  return FPendingChecks.size();
}

void TIMAppServerBase::OnPacket(TIMPacket* Pkt) {
  if (Pkt->GetCmd() == kCmdTicketValidateResult) OnValidateResult(Pkt);
}

void TIMAppServerBase::OnValidateResult(TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  const TJson* echoed = FindMember(heads, kHeadRequestSession);
  std::string checkId = echoed ? AsText(*echoed, kTicketCheckIdMember) : std::string();
  TJson session;
  {
    std::lock_guard<std::mutex> g(FPendingLock);
    auto it = FPendingChecks.find(checkId);
    // An answer from the wrong sender leaves the entry in place, so the promulgator that was asked
    // can still answer.
    if (it == FPendingChecks.end() || it->second.Promulgator != Pkt->GetFrom()) {
      SysLog().LogByTime(NetFormat("TIMAppServerBase.OnValidateResult refused an answer from %s: no such check asked of it",
                                   LogText(Pkt->GetFrom()).c_str()));
      return;
    }
    // The session comes from the stored check, not from the echo, so an answer cannot point to
    // another connection. Erasing under the same lock makes a second answer fail the lookup.
    session = std::move(it->second.Session);
    FPendingChecks.erase(it);
  }
  if (const TJson* user = FindMember(heads, kTicketUserIdMember)) session[std::string(kTicketUserIdMember)] = AsText(*user);
  // An answer without "result" counts as -1, and StdTicketResultResolve takes everything but 0 as
  // a failure.
  int32_t result = static_cast<int32_t>(AsInteger(heads, "result", -1));
  // Called after FPendingLock is released: the mutex is not recursive, so an override that starts
  // another check would otherwise block itself.
  OnTicketValidateResult(session, result);
}

// ---- TIMAppServerBaseEx ----

TIMAppServerBaseEx::TIMAppServerBaseEx(const std::string& RouterHost, int32_t RouterPort,
                                       const std::vector<std::string>& Groups, const std::string& Context,
                                       const std::string& ADeviceName, TSvrCompletionPortEngine* AEventEngine)
    : TIMAppServerBase(RouterHost, RouterPort, ADeviceName.empty() ? GetGUIDStr() : ADeviceName,
                       "IMAppServerBaseEx_" + Context, AEventEngine, StringsToSuperArray(Groups)),
      FContext("IMAppServerBaseEx_" + Context) {}

// ~TIMDeviceBase stops the router again, but by then the table is destroyed, so it has to stop
// here first. The table is emptied last, to release connections added up to that point too.
TIMAppServerBaseEx::~TIMAppServerBaseEx() {
  ShutdownDevice();
  if (FAcceptor) FAcceptor->Stop();
  ClearConnections();
}

// An empty BindIP gives true without a listener. OnRun is called even when the listener failed, so
// an override must not take a bound port for granted.
bool TIMAppServerBaseEx::Run(const std::string& BindIP, int32_t Port, const std::string& Context) {
  bool ok = true;
  if (!BindIP.empty()) {
    // Held locally until the start succeeds; a failed acceptor is destroyed here and never becomes
    // FAcceptor.
    auto acceptor = std::make_unique<TSvrNetAcceptor>();
    acceptor->SetBacklog(FListenBacklog);
    try {
      ok = acceptor->Run(
          BindIP, Port,
          [this](void* sender, int s, TNetSocketType type, const std::string& ctx) {
            OnSocketAccept(sender, s, type, ctx);
          },
          Context);
    } catch (const std::exception& e) {
      ok = false;
    }
    if (ok) {
      FAcceptor = std::move(acceptor);
    } else {
      SysLog().LogByTime(NetFormat("[%s] 服务启动失败 (bind %s:%d)", FContext.c_str(), BindIP.c_str(), Port));
    }
  }
  OnRun();
  return ok;
}

void TIMAppServerBaseEx::OnSocketAccept(void*, int Socket, TNetSocketType, const std::string&) {
  if (Socket >= 0) ::close(Socket);
}

void TIMAppServerBaseEx::MapAddConnection(TSvrNetIoHandler* IO) {
  if (!IO) return;
  // The ticket check must succeed within the limit.
  if (!IO->IsValidated() && IO->UnvalidatedTimeOut() == 0) IO->SetUnvalidatedTimeOut(kTicketCheckTimeOutMs);
  // The new reference is taken before the old one is released, so filing the same connection twice
  // is harmless: with one table reference, the count goes up by one and back down.
  IO->AddRef();
  TSvrNetIoHandler* replaced = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    auto it = FConnectionMap.find(IO->Guid());
    if (it != FConnectionMap.end()) {
      replaced = it->second;
      // Map and list must hold the same connections: lookups use the map, while counting, closing
      // and releasing use the list.
      std::erase(FConnectionList, replaced);
      it->second = IO;
    } else {
      FConnectionMap.emplace(IO->Guid(), IO);
    }
    FConnectionList.push_back(IO);
  }
  // This may be the last reference, so it is dropped outside FLock.
  if (replaced) replaced->Release();
}

TSvrNetIoHandler* TIMAppServerBaseEx::MapUseConnection(const std::string& IOID) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  auto it = FConnectionMap.find(IOID);
  // AddRef happens under the lock; otherwise MapRemoveConnection on another thread could release
  // the connection between lookup and use.
  return it == FConnectionMap.end() ? nullptr : it->second->AddRef();
}

void TIMAppServerBaseEx::MapRemoveConnection(const std::string& IOID) {
  TSvrNetIoHandler* io = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    auto it = FConnectionMap.find(IOID);
    if (it == FConnectionMap.end()) return;
    io = it->second;
    FConnectionMap.erase(it);
    std::erase(FConnectionList, io);
  }
  io->Release();
}

size_t TIMAppServerBaseEx::ConnectionCount() {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FConnectionList.size();
}

void TIMAppServerBaseEx::ClearConnections() {
  std::vector<TSvrNetIoHandler*> list;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    // Map and list share one reference per connection, so clearing the map releases nothing; the
    // loop below does it once for each list entry.
    list.swap(FConnectionList);
    FConnectionMap.clear();
  }
  for (TSvrNetIoHandler* io : list) io->Release();
}

// Once a derived destructor has finished, OnSocketAccept resolves to the base version. Stopping
// earlier keeps the override from running on destroyed members.
void TIMAppServerBaseEx::StopListening() {
  if (FAcceptor) FAcceptor->Stop();
}

void TIMAppServerBaseEx::CloseConnections() {
  std::vector<TSvrNetIoHandler*> list;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    // A reference of its own keeps each connection alive through Close, even if it is removed from
    // the table meanwhile. The table entries stay.
    for (TSvrNetIoHandler* io : FConnectionList) list.push_back(io->AddRef());
  }
  for (TSvrNetIoHandler* io : list) {
    io->Close();
    io->Release();
  }
}

void TIMAppServerBaseEx::DrainEngine() {
  TSvrCompletionPortEngine* engine = EventEngine();
  if (!engine || engine->IsWorkerThread()) return;
  // Shared with the posted event, which may still run after the wait has timed out and then needs
  // the promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  if (!engine->PostExecuteEvent([done] { done->set_value(); })) return;
  ran.wait_for(std::chrono::milliseconds(kDrainWaitMs));
}

void TIMAppServerBaseEx::GuardUnproven(TIMServerPacketIO* IO, int32_t DeadlineMs) const {
  IO->SetValidateDeadline(DeadlineMs);
  IO->SetDefaultMaxHeadLength(FUnprovenMaxHeadLength);
  // While the ticket check runs nothing reads the body: what arrives meanwhile waits unread.
  IO->SetMaxUnhandledInput(static_cast<uint32_t>(FUnprovenMaxHeadLength));
}

void TIMAppServerBaseEx::ReleaseUnproven(TIMServerPacketIO* IO) {
  IO->SetDefaultMaxHeadLength(TIMServerPacketIO::kDefaultMaxHeadLength);
  IO->SetMaxUnhandledInput(kChunkedBufferHaltSize);
}

// If the check cannot be sent, the connection is closed at once, since no answer would ever come.
void TIMAppServerBaseEx::StdIOTicketCheck(TIMPacket* Pkt) {
  TIMServerPacketIO* io = Pkt->GetIOHandler();
  if (!io) return;
  io->SetTimeOut(kTicketCheckTimeOutMs);
  if (io->UnvalidatedTimeOut() == 0) io->SetUnvalidatedTimeOut(kTicketCheckTimeOutMs);
  TJson session = EmptySuperObject();
  // The guid is used rather than a pointer because the connection may be gone when the answer
  // arrives. It must be in the table by then, or StdTicketResultResolve ignores the answer.
  session["IO"] = io->Guid();
  const TJson& heads = Pkt->GetHeads();
  // Only queues a send, so it runs here rather than on a thread of its own.
  if (!PacketTicketValidate(AsText(heads, "Ticket_Promulgator"), AsText(heads, "Ticket_ID"),
                            AsText(heads, "Ticket_Psw"), AsInteger(heads, "Ticket_SN", 0), session))
    io->Close();
}

void TIMAppServerBaseEx::StdTicketResultResolve(const TJson& Session, int32_t Result) {
  TSvrNetIoHandler* io = MapUseConnection(AsText(Session, "IO"));
  if (!io) return;
  if (!io->IsClosed() && !io->isClosing()) {
    if (Result != 0) {
      io->Close();
    } else {
      io->SetTimeOut(kValidatedTimeOutMs);
      io->SetIsValidated(true);
      // The user is recorded before reading resumes, because MayActFor compares against it when
      // requests are handled.
      io->SetUser(AsText(Session, kTicketUserIdMember));
      if (auto* pio = dynamic_cast<TIMServerPacketIO*>(io)) {
        // The limits are raised first: the waiting body may be longer than UnprovenMaxHeadLength.
        ReleaseUnproven(pio);
        try {
          ResumeCheckedPacket(pio, pio->ReadingPacket());
        } catch (const std::exception& e) {
          SysLog().LogByTime(NetFormat("[%s] StdTicketResultResolve Error: %s", FContext.c_str(), e.what()));
          io->Close();
        }
      }
    }
  }
  // Gives back the reference from MapUseConnection; the catch above makes sure that a failed
  // resume gets here too.
  io->Release();
}

void TIMAppServerBaseEx::ResumeCheckedPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  if (Pkt && IO->PacketReadState() == rsHeadsValiding) IO->ReadPacketContent();
}

std::string TIMAppServerBaseEx::TicketUserOf(TSvrNetIoHandler* IO) { return IO ? IO->User() : std::string(); }

bool TIMAppServerBaseEx::MayActFor(TSvrNetIoHandler* IO, std::string_view From, std::string_view Acting,
                                   std::string_view Cmd) {
  std::string identity;
  bool allowed = false;
  if (IO) {
    // A connection without a recorded owner is refused here, whatever Acting says.
    identity = TicketUserOf(IO);
    allowed = IsCanonicalUserId(Acting) && !identity.empty() && identity == Acting;
  } else if (IsUserBodyName(From)) {
    // From "1001@x" gives "1001", so Acting "1001" passes and "1002" is refused. Without an '@'
    // the whole name is taken.
    identity = std::string(From.substr(0, From.find('@')));
    allowed = IsCanonicalUserId(Acting) && identity == Acting;
  } else {
    identity = std::string(From);
    allowed = IsCanonicalUserId(Acting);
  }
  if (!allowed) {
    SysLog().LogByTime(NetFormat("[%s] %s refused: acting user \"%s\" is not %s \"%s\"", FContext.c_str(),
                                 LogText(Cmd).c_str(), LogText(Acting).c_str(),
                                 IO ? "the ticket owner" : "the sender", LogText(identity).c_str()));
  }
  return allowed;
}

// Looser than MayActFor: with owner "1001", both "1001" and an empty name pass and "1002" does
// not; with no owner recorded every name passes.
bool TIMAppServerBaseEx::IsActingUserAllowed(TSvrNetIoHandler* IO, std::string_view ActingUser) {
  std::string owner = TicketUserOf(IO);
  return owner.empty() || ActingUser.empty() || owner == ActingUser;
}
