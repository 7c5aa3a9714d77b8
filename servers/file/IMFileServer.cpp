/*
 * Serves ticket-checked client connections that upload files into per-id folders and read back
 * ranges, listings and sizes. The base class takes each packet through a heads check, reading of
 * the body and dispatch to a handler, and reads the next packet only when the current one is done,
 * or after a file range has gone out. Upload bodies stream into a sink opened during the heads
 * check, with their bytes reserved in a ledger and settled when the sink ends. A book shared by
 * the connections counts the users of each upload folder and has abandoned folders deleted on a
 * thread of its own. Connection callbacks hold the gate, ledger and book by shared pointer, so
 * they can run after the server is gone.
 */
#include "servers/file/IMFileServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "runtime/base/LogText.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"
#include "runtime/base/SysQueue.h"
#include "runtime/base/TimeUtilsEx.h"
#include "runtime/net/NetFun.h"

namespace {

// UTag of a connection whose download is still being handed to the socket, and the user tag that
// says it has been.
constexpr int32_t kAwaitingSend = 1;
constexpr int32_t kSendDoneTag = 1;
// Upload record of a connection: the folders it began uploads in (each counted once in the book).
constexpr const char* kJoinedFolders = "JoinedPaths";

// The file time as a date-time number in local time.
TDateTime LocalDateTime(const timespec& When) {
  tm local{};
  time_t t = When.tv_sec;
  ::localtime_r(&t, &local);
  // Adding the zone offset to the UTC seconds gives the local clock reading: at UTC+2, 7200
  // seconds are added. The nanoseconds stay as a fraction of a second.
  return UnixToDateTime(static_cast<double>(When.tv_sec) + static_cast<double>(local.tm_gmtoff) +
                        static_cast<double>(When.tv_nsec) / 1e9);
}

bool IsRealDirectory(const std::string& Path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder does not count as a folder.
  return ::lstat(Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t RegularFileSize(const std::string& Path) {
  struct stat st {};
  // A missing path, a link or a folder counts as 0 bytes, so a sum over many names simply goes on.
  return ::lstat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

// Folders and regular files of Dir, in the order the file system gives them.
TJson ListFolder(const std::string& Dir) {
  TJson list = EmptySuperArray();
  DIR* d = ::opendir(Dir.c_str());
  // A folder that cannot be opened gives the same empty list as an empty folder.
  if (!d) return list;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Names with the upload temp prefix are left out, so clients do not see them in a listing.
    if (name == "." || name == ".." || name.starts_with(kUploadTempPrefix)) continue;
    struct stat st {};
    // An entry that vanished after readdir returned it is skipped; the rest of the listing still
    // goes out.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      list.push_back(TJson{{"NM", std::string(name)}, {"DR", true}});
    } else if (S_ISREG(st.st_mode)) {
      list.push_back(
          TJson{{"NM", std::string(name)}, {"LM", LocalDateTime(st.st_mtim)}, {"SZ", static_cast<int64_t>(st.st_size)}});
    }
  }
  ::closedir(d);
  return list;
}

}  // namespace

// ---- TIMFileServerBase ----

TIMFileServerBase::TIMFileServerBase(const std::string& RouterHost, int32_t RouterPort, const std::string& Context,
                                     TSvrCompletionPortEngine* AEventEngine)
    : TIMAppServerBaseEx(RouterHost, RouterPort, {}, Context, "", AEventEngine), FDataDir(DataDir()) {
  FGate->Open(this);
}

TIMFileServerBase::~TIMFileServerBase() {
  // The device is shut down while the gate is still open, and the gate closes before the members
  // go. Callbacks that come later find a closed gate instead of a destroyed server.
  ShutdownDevice();
  FGate->Close();
}

void TIMFileServerBase::SetDataDir(std::string Dir) {
  AdjustDirNameWithSepChar(Dir);
  FDataDir = std::move(Dir);
}

void TIMFileServerBase::OnSocketAccept(void*, int Socket, TNetSocketType, const std::string& Context) {
  auto* io = new TIMServerPacketIO(EventEngine(), Socket, Context);
  std::shared_ptr<TServerGate<TIMFileServerBase>> gate = FGate;
  // Every event reaches the server only while it exists.
  auto owner = [gate](auto&& Call) { return gate->Call(Call); };
  std::shared_ptr<TUploadLedger> ledger = FLedger;
  io->SetOnClose([owner, ledger](TSvrNetIoHandler* Sender) {
    // A body cut off midway goes with its packet now, not when the connection is freed.
    static_cast<TIMServerPacketIO*>(Sender)->FreeReadingPacket();
    // The ledger is called directly and not through the gate, so the user's connection count drops
    // even when the server no longer exists.
    ledger->LeaveConnection(Sender->Guid());
    owner([Sender](TIMFileServerBase* s) { s->MapRemoveConnection(Sender->Guid()); });
  });
  io->SetOnIMPacketOnHeadsCheck([owner, io](TIMPacket* Pkt) {
    // When the gate no longer lets the call through, nobody would continue reading this packet, so
    // the connection is closed.
    if (!owner([io, Pkt](TIMFileServerBase* s) { s->OnPacketCheck(io, Pkt); })) io->Close();
  });
  io->SetOnIMPacket([owner](TIMServerPacketIO* Sender, TIMPacket* Pkt) {
    owner([Sender, Pkt](TIMFileServerBase* s) { s->OnRequestPacket(Sender, Pkt); });
  });
  io->SetOnUserTag([owner](TSvrNetIoHandler* Sender, int32_t Tag) {
    owner([Sender, Tag](TIMFileServerBase* s) { s->OnSendDone(static_cast<TIMServerPacketIO*>(Sender), Tag); });
  });
  // The ticket check must be through within its limit, however slowly the first packet trickles in.
  GuardUnproven(io);
  // Comes before Open, so that the callbacks a subclass sets are in place before the first event
  // can arrive.
  PrepareConnection(io);
  if (!io->Open()) {
    // A connection that fails to open was not added to the map; dropping the creator's reference
    // is all that is left to do.
    io->Release();
    return;
  }
  MapAddConnection(io);
  // The creator's reference is the connection's own, dropped with its close.
  io->ReadPacketCmdAndHeads();
}

void TIMFileServerBase::OnPacketCheck(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  // The first packet waits here for the ticket result. ResumeCheckedPacket then takes it to
  // CheckPacket, the step that packets on a validated connection reach directly.
  if (!IO->IsValidated()) return StdIOTicketCheck(Pkt);
  CheckPacket(IO, Pkt);
}

void TIMFileServerBase::OnTicketValidateResult(const TJson& Session, int32_t Result) {
  StdTicketResultResolve(Session, Result);
}

void TIMFileServerBase::ResumeCheckedPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  // Its ticket is good: it counts as one of its user's connections, and one past the user's limit
  // goes the way of a bad ticket.
  const std::string user = IO->User();
  // A connection without a user name is not counted and passes. The id joined here is the one that
  // the close callback and StopServing take out again.
  if (!user.empty() && !FLedger->JoinConnection(user, IO->Guid())) {
    LogRefusal(IO,
               NetFormat("connection of user %s closed: MaxConnectionsPerUser limit of %d proven connections reached",
                         LogText(user).c_str(), FLedger->Limits().MaxConnectionsPerUser),
               Pkt ? Pkt->GetCmd() : std::string());
    IO->Close();
    return;
  }
  // Continues only with a packet that is still waiting at its heads check; in any other state
  // there is nothing to resume.
  if (Pkt && IO->PacketReadState() == rsHeadsValiding) CheckPacket(IO, Pkt);
}

std::shared_ptr<TUploadSink> TIMFileServerBase::OpenUpload(TIMServerPacketIO* IO, TIMPacket* Pkt,
                                                           const std::string& Target, std::string_view Name,
                                                           TUploadSink::TOnEnd OnEnd) {
  const std::string user = IO->User();
  // A negative content length is treated as 0 and so cannot lower the reserved amount.
  const int64_t bytes = std::max<int32_t>(Pkt->GetContentLength(), 0);
  int64_t used = 0, free = 0;
  // The announced size is reserved before a byte is read, so uploads running in parallel count
  // against the limits together. Each granted reservation has to be matched by one Settle.
  const TUploadLedger::TVerdict verdict = FLedger->Reserve(user, bytes, ExtractFilePath(Target), used, free);
  if (verdict != TUploadLedger::TVerdict::Allowed) {
    const TFileServerLimits limits = FLedger->Limits();
    if (verdict == TUploadLedger::TVerdict::DailyLimit)
      LogRefusal(IO,
                 NetFormat("%s of %lld bytes by user %s refused: UploadMiBPerUserPerDay limit of %lld MiB reached "
                           "(%lld bytes today)",
                           Pkt->GetCmd().c_str(), static_cast<long long>(bytes), LogText(user).c_str(),
                           static_cast<long long>(limits.UploadBytesPerUserPerDay >> 20), static_cast<long long>(used)),
                 Name);
    else
      LogRefusal(IO,
                 NetFormat("%s of %lld bytes refused: MinFreeDiskMiB limit of %lld MiB free disk reached (%lld bytes "
                           "free)",
                           Pkt->GetCmd().c_str(), static_cast<long long>(bytes),
                           static_cast<long long>(limits.MinFreeDiskBytes >> 20), static_cast<long long>(free)),
                 Name);
    // Nothing was reserved on this path, so the caller's OnEnd is run directly and Settle is left
    // out.
    if (OnEnd) OnEnd(0);
    return nullptr;
  }
  std::shared_ptr<TUploadLedger> ledger = FLedger;
  TUploadSink::TOnEnd onEnd = [ledger, user, bytes, OnEnd](int64_t Written) {
    // Replaces the reserved size with what was written: an upload announced as 100 bytes that ends
    // after 40 settles as 40 against 100. The lambda holds the ledger itself because the sink may
    // end after the server.
    ledger->Settle(user, bytes, Written);
    if (OnEnd) OnEnd(Written);
  };
  std::shared_ptr<TUploadSink> sink = TUploadSink::Create(Target, onEnd);
  if (!sink) {
    LogRefusal(IO, Pkt->GetCmd() + " cannot create the file", Name);
    // Without a sink nothing else would run the callback, so the reservation is given back here
    // with 0 bytes written.
    onEnd(0);
  }
  return sink;
}

void TIMFileServerBase::OnRequestPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  FPacketDispathor.PacketDispatch(IO, Pkt);  // unknown commands are ignored
  // While a file range is on its way out, reading waits for OnSendDone. Reading here as well would
  // put a second packet in work on the same connection.
  if (IO->isClosing() || IO->UTag() == kAwaitingSend) return;
  IO->ReadPacketCmdAndHeads();
}

void TIMFileServerBase::OnSendDone(TIMServerPacketIO* IO, int32_t Tag) {
  // Only the matching tag on a connection that is waiting resumes reading. Clearing the mark first
  // lets OnRequestPacket read on normally after the next packet.
  if (Tag != kSendDoneTag || IO->UTag() != kAwaitingSend) return;
  IO->SetUTag(0);
  if (!IO->isClosing()) IO->ReadPacketCmdAndHeads();
}

void TIMFileServerBase::SendFileRange(TIMServerPacketIO* IO, TIMPacket* Pkt, const std::optional<std::string>& Path) {
  const TJson& request = Pkt->GetHeads();
  int code = kRspNotFound;
  int fd = -1;
  int64_t size = 0;
  if (Path) {
    // Opened once: what is sized here is what is sent, whatever happens to the name meanwhile.
    fd = ::open(Path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    // O_NOFOLLOW makes a link as last component fail with ELOOP, which is answered as not found.
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the S_ISREG test then
    // turns it away.
    if (fd < 0)
      code = (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) ? kRspNotFound : kRspCannotOpen;
    else if (::fstat(fd, &st) != 0)
      code = kRspCannotOpen;
    else if (!S_ISREG(st.st_mode))
      code = kRspNotFound;  // only regular files are served
    else if (::flock(fd, LOCK_SH | LOCK_NB) != 0)
      code = kRspCannotOpen;  // a writer holds it
    else {
      code = kRspOk;
      size = static_cast<int64_t>(st.st_size);
    }
  }
  if (code != kRspOk) {
    // The descriptor may be open although the answer is a refusal, for example for a folder or a
    // locked file.
    if (fd >= 0) ::close(fd);
    return AnswerFileLoad(IO, Pkt, code);
  }
  TJson heads = FileLoadHeads(Pkt, code);
  // Offsets outside the file are brought inside; no count, or one past the end, means to the end.
  int64_t offset = std::clamp<int64_t>(AsInteger(request, "Offset", 0), 0, size);
  int64_t bytes = AsInteger(request, "Bytes", 0);
  // Comparing with size - offset avoids the sum offset + bytes, which could overflow for a huge
  // Bytes value from the client.
  if (bytes <= 0 || bytes > size - offset) bytes = size - offset;
  const std::string frame = GetCommandHeadsStr("FileLoadRsp", bytes, &heads);
  {
    // The heads announce the byte count and the raw file bytes must follow at once. The lock
    // covers both writes so that no other packet written under it comes between them; TUnlock
    // releases it on an exception too.
    IO->UserLock();
    struct TUnlock {
      TIMServerPacketIO* io;
      ~TUnlock() { io->UserUnlock(); }
    } unlock{IO};
    IO->WriteStr(frame);
    IO->WriteFileFd(fd, offset, bytes);
  }
  ::close(fd);
  // The mark is set before the tag is queued. In the other order the tag could come back first,
  // OnSendDone would ignore it, and the connection would never read again.
  IO->SetUTag(kAwaitingSend);
  IO->WriteUserTag(kSendDoneTag);
}

TJson TIMFileServerBase::FileLoadHeads(TIMPacket* Pkt, int Code) {
  const TJson& request = Pkt->GetHeads();
  TJson heads = EmptySuperObject();
  CopySession(request, heads);
  heads["FileName"] = AsText(request, "FileName");
  heads["RspCode"] = Code;
  return heads;
}

void TIMFileServerBase::AnswerFileLoad(TIMServerPacketIO* IO, TIMPacket* Pkt, int Code) {
  WriteAnswer(IO, "FileLoadRsp", FileLoadHeads(Pkt, Code));
}

void TIMFileServerBase::WriteAnswer(TIMServerPacketIO* IO, const std::string& Cmd, TJson Heads, std::string_view Body) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd(Cmd);
  p->SetHeadsObject(std::move(Heads));
  if (!Body.empty()) p->GetContent()->Write(Body.data(), Body.size());
  IO->WritePacket(p.get());
}

void TIMFileServerBase::LogRefusal(TIMServerPacketIO* IO, std::string_view What, std::string_view Text) {
  // What is a view without a guaranteed terminating zero, so its length is passed along with
  // "%.*s".
  SysLog().LogByTime(NetFormat("[%s] %.*s: \"%s\"", IO->Context().c_str(), static_cast<int>(What.size()),
                               What.data(), LogText(Text).c_str()));
}

// ---- the book of uploads in progress ----

// Which upload folders connections are using, whether one of them created a folder and whether
// one completed it. A folder is removed when its last user goes without anyone completing it, and
// only when one of its users created it: an upload that another connection completed, or one that
// existed before, is never removed. Removal renames the folder aside at once (so a new upload of
// the same id starts afresh) and deletes it on the remover's thread.
class TUploadBook {
 public:
  TUploadBook()
      : FRemover(
            [this](TSysQueue*, int64_t A, int64_t) {
              // Both callbacks own the string allocated in RemoveLater. The first deletes the
              // folder and frees the string, the second only frees it; each lowers FPending once,
              // so the count stays right whichever one runs.
              std::unique_ptr<std::string> path(reinterpret_cast<std::string*>(A));
              ForceDeleteDirectory(*path);
              FPending.fetch_sub(1);
            },
            [this](TSysQueue*, int64_t A, int64_t) {
              delete reinterpret_cast<std::string*>(A);
              FPending.fetch_sub(1);
            }) {}

  // Makes sure Folder exists (creating it when missing) and counts the connection as its user
  // unless it already is one. False when the folder cannot be made. RemovingDir: where the folder
  // goes aside when it is abandoned.
  bool Begin(const std::string& Folder, const std::string& RemovingDir, bool AlreadyUser) {
    // Held over both the mkdir and the counting. Otherwise a Leave by the folder's last user could
    // move the folder away after it was found and before the new user was counted.
    std::lock_guard<std::mutex> g(FLock);
    if (!ForceDirectories(ExtractFilePath(Folder))) return false;
    // mkdir succeeds only for the call that really makes the folder, which tells a new folder from
    // one that existed. If it fails, an existing real directory is still accepted, but a link or a
    // file is not.
    const bool created = ::mkdir(Folder.c_str(), 0755) == 0;
    if (!created && !IsRealDirectory(Folder)) return false;
    TUse& use = FUses[Folder];
    use.RemovingDir = RemovingDir;
    // Set but never cleared, so a later user who finds the folder present does not hide that this
    // group of users created it.
    if (created) use.Created = true;
    if (!AlreadyUser) ++use.Users;
    return true;
  }
  void Complete(const std::string& Folder) {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FUses.find(Folder);
    // Applies to the folder for all its users: once one has completed it, the last one to leave
    // keeps it.
    if (it != FUses.end()) it->second.Completed = true;
  }
  void Leave(const std::string& Folder) {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FUses.find(Folder);
    // With two users the first Leave lowers the count to 1 and stops here; the second reaches 0
    // and goes on to decide about removal.
    if (it == FUses.end() || --it->second.Users > 0) return;
    const bool abandoned = it->second.Created && !it->second.Completed;
    // Copied out because the string belongs to the entry erased on the next line.
    const std::string removing = it->second.RemovingDir;
    FUses.erase(it);
    if (!abandoned) return;
    // The random suffix keeps two abandoned uploads of the same id from meeting under one name.
    std::string aside = removing + RandomHex(16);
    // When the folder cannot be moved aside, it is queued for deletion under its own name.
    if (!ForceDirectories(removing) || ::rename(Folder.c_str(), aside.c_str()) != 0) aside = Folder;
    SysLog().LogByTime("[IMFileServer] abandoned upload removed: " + LogText(Folder, std::string::npos));
    RemoveLater(aside);
  }
  // What an earlier run left aside in RemovingDir.
  void RemoveLeftovers(const std::string& RemovingDir) {
    DIR* d = ::opendir(RemovingDir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // Only queues the entries, so the caller does not wait for the deletions.
      if (name != "." && name != "..") RemoveLater(RemovingDir + std::string(name));
    }
    ::closedir(d);
  }
  // Counts folders queued as well as the one being deleted; it falls only after the deletion has
  // finished.
  size_t Pending() const { return FPending.load(); }
  size_t InUse() {
    std::lock_guard<std::mutex> g(FLock);
    return FUses.size();
  }

 private:
  struct TUse {
    std::string RemovingDir;
    int Users = 0;
    bool Created = false;
    bool Completed = false;
  };
  void RemoveLater(const std::string& Path) {
    // Raised before posting. The remover could otherwise finish first and lower the unsigned
    // counter below 0, which would wrap it to a huge value.
    FPending.fetch_add(1);
    FRemover.PostQueueData(reinterpret_cast<int64_t>(new std::string(Path)), 0);
  }

  std::mutex FLock;
  std::unordered_map<std::string, TUse> FUses;
  std::atomic<size_t> FPending{0};
  TSysQueue FRemover;  // last: its thread ends before the rest goes
};

// ---- TIMFileServer ----

TIMFileServer::TIMFileServer(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine)
    : TIMFileServerBase(RouterHost, RouterPort, "FileServer", AEventEngine), FUploads(std::make_shared<TUploadBook>()) {
  FPacketDispathor.RegisterProcess("FileUpLoadBegin", [this](TIMServerPacketIO* s, TIMPacket* p) { OnBeginFileUpLoad(s, p); });
  FPacketDispathor.RegisterProcess("FileUpLoad", [this](TIMServerPacketIO* s, TIMPacket* p) { OnFileUpLoad(s, p); });
  FPacketDispathor.RegisterProcess("FileUpLoadEnd", [this](TIMServerPacketIO* s, TIMPacket* p) { OnEndFileUpLoad(s, p); });
  // The empty handler makes this a known command without an answer; OnRequestPacket then reads the
  // next packet as usual.
  FPacketDispathor.RegisterProcess("HEAT", [](TIMServerPacketIO*, TIMPacket*) {});
  FPacketDispathor.RegisterProcess("FileLoad", [this](TIMServerPacketIO* s, TIMPacket* p) { OnFileDownLoad(s, p); });
  FPacketDispathor.RegisterProcess("DirList", [this](TIMServerPacketIO* s, TIMPacket* p) { OnDirList(s, p); });
  FPacketDispathor.RegisterProcess("FSGet", [this](TIMServerPacketIO* s, TIMPacket* p) { OnGetTotalSize(s, p); });
}

TIMFileServer::~TIMFileServer() = default;

std::string TIMFileServer::BagDir() const { return DataFolder() + kBagFolder; }

size_t TIMFileServer::UploadsInUse() const { return FUploads->InUse(); }

size_t TIMFileServer::PendingRemovals() const { return FUploads->Pending(); }

std::string TIMFileServer::RemovingDir() const { return DataFolder() + kRemovingFolder + "/"; }

// RemovingDir depends on the data folder, which is why SetDataDir has to come before Run.
void TIMFileServer::OnRun() { FUploads->RemoveLeftovers(RemovingDir()); }

void TIMFileServer::PrepareConnection(TIMServerPacketIO* IO) {
  // The book outlives the server: a connection freed late still gives its uploads back.
  std::shared_ptr<TUploadBook> book = FUploads;
  IO->SetOnFree([book](TSvrNetIoHandler* Sender) {
    const TJson* joined = FindMember(Sender->GetUserValues(), kJoinedFolders);
    if (!joined || !joined->is_array()) return;
    // Leaves each recorded folder once, matching the single count that Begin made for this
    // connection.
    for (const TJson& folder : *joined)
      if (folder.is_string()) book->Leave(folder.get<std::string>());
  });
}

std::optional<std::string> TIMFileServer::UploadTarget(TIMServerPacketIO* IO, TIMPacket* Pkt, bool Folder) {
  const std::string own = AsText(IO->GetUserValues(), "path");
  const std::string name = AsText(Pkt->GetHeads(), "FNM");
  const size_t slash = name.find('/');
  // Without a preceding FileUpLoadBegin there is no "path", so the upload has no target. A name
  // without a slash holds only the id and is refused too.
  if (own.empty() || slash == std::string::npos) return std::nullopt;
  // The first component is the client's upload id; the target is in this connection's own folder.
  std::string_view rest = std::string_view(name).substr(slash + 1);
  if (Folder && rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  // For "id/docs/a.txt" the result is docs/a.txt inside the folder recorded at FileUpLoadBegin.
  return SafeJoinPath(own, rest);
}

void TIMFileServer::RefuseUpload(TIMServerPacketIO* IO, std::string_view Why, std::string_view Name) {
  LogRefusal(IO, Why, Name);
  WriteAnswer(IO, "FileUpLoadServerError", EmptySuperObject());
}

void TIMFileServer::CheckPacket(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  // Only the body of a file upload is streamed. Folder requests (dr) and other commands have their
  // content read into the packet before their handler runs.
  if (Pkt->GetCmd() != "FileUpLoad" || AsBoolean(heads, "dr", false)) return IO->ReadPacketContent();
  // The body goes straight into the target; a refusal reads nothing more of this connection.
  std::shared_ptr<TUploadSink> sink = OpenTarget(IO, Pkt);
  if (!sink) {
    WriteAnswer(IO, "FileUpLoadServerError", EmptySuperObject());
    // No read is started after this refusal, so the body still on its way is not taken for the
    // heads of a next packet.
    return StopServing(IO);
  }
  IO->ReadPacketContentTo(std::move(sink));
}

std::shared_ptr<TUploadSink> TIMFileServer::OpenTarget(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  const std::string name = AsText(heads, "FNM");
  const char* refused = nullptr;
  std::optional<std::string> target = UploadTarget(IO, Pkt, false);
  // The body is written to the target as it arrives, with no unpacking step on the way. The tests
  // run in this order so that parent folders are created only for a request that passed the
  // earlier ones.
  if (AsText(heads, kHeadContentEncoding) == kZipEncoding)
    refused = "FileUpLoad refused a ZIP body";
  else if (!target)
    refused = "FileUpLoad has no target inside its upload folder";
  else if (!ForceDirectories(ExtractFilePath(*target)))
    refused = "FileUpLoad cannot create the folder";
  if (!refused) return OpenUpload(IO, Pkt, *target, name);
  LogRefusal(IO, refused, name);
  return nullptr;
}

void TIMFileServer::OnBeginFileUpLoad(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  const TJson& heads = Pkt->GetHeads();
  const std::string id = AsText(heads, "FGuid");
  std::optional<std::string> folder = filenames::GetSaveFilePath(BagDir(), id);
  TJson& record = IO->GetUserValues();
  TJson& joined = record[kJoinedFolders];
  if (!joined.is_array()) joined = EmptySuperArray();
  // A repeated begin of the same id on one connection must not count twice, since the folder is
  // left only once when the connection is freed.
  const bool alreadyUser = folder && std::find(joined.begin(), joined.end(), TJson(*folder)) != joined.end();
  if (!folder || !FUploads->Begin(*folder, RemovingDir(), alreadyUser)) {
    LogRefusal(IO, folder ? "FileUpLoadBegin cannot make the upload folder of" : "FileUpLoadBegin refused upload id", id);
    IO->Close();
    return;
  }
  // Recorded only after Begin succeeded, so the free callback leaves exactly the folders that were
  // counted for this connection.
  if (!alreadyUser) joined.push_back(*folder);
  // Later FileUpLoad packets go to the folder begun last; folders begun earlier stay in the joined
  // list until the connection is freed.
  record["path"] = *folder;
  if (const TJson* files = FindMember(heads, "Files")) record["Files"] = *files;
  record["guid"] = id;
  record["userId"] = AsText(heads, "Uid");
  record["UserTrueName"] = AsText(heads, "utnm");
  record["FileSize"] = AsInteger(heads, "FSZ", 0);
  record["Remark"] = AsText(heads, "Remark");
  WriteAnswer(IO, "FileUpLoadBeginRsp", TJson{{"FGuid", id}});
}

void TIMFileServer::OnFileUpLoad(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  const std::string name = AsText(Pkt->GetHeads(), "FNM");
  if (!AsBoolean(Pkt->GetHeads(), "dr", false)) {
    // By now the body has been received into the sink that CheckPacket opened, and Commit puts the
    // file in place. A packet without such a sink is refused, as the cast then gives null.
    auto* sink = dynamic_cast<TUploadSink*>(Pkt->ContentSink().get());
    if (!sink || !sink->Commit(true)) RefuseUpload(IO, "FileUpLoad cannot put the file in place", name);
    return;
  }
  std::optional<std::string> folder = UploadTarget(IO, Pkt, true);
  if (!folder || !ForceDirectories(*folder)) RefuseUpload(IO, "FileUpLoad cannot create the folder", name);
}

void TIMFileServer::OnEndFileUpLoad(TIMServerPacketIO* IO, TIMPacket*) {
  TJson& record = IO->GetUserValues();
  record["success"] = true;
  const std::string folder = AsText(record, "path");
  // Must happen before the connection is freed, or the last Leave would treat a folder created for
  // this upload as abandoned.
  if (!folder.empty()) FUploads->Complete(folder);
  WriteAnswer(IO, "FileUpLoadEndRsp", TJson{{"OK", true}});
}

void TIMFileServer::OnFileDownLoad(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  // An unusable name gives nullopt, which SendFileRange answers with 404 like a missing file.
  SendFileRange(IO, Pkt, filenames::GetDownloadFullPath(BagDir(), AsText(Pkt->GetHeads(), "FileName"), false));
}

void TIMFileServer::OnDirList(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  const TJson& request = Pkt->GetHeads();
  // The closing slash matters in the prefix test below: "OfflineFileBag.removing" also starts with
  // "OfflineFileBag", but not with "OfflineFileBag/".
  const std::string bag = BagDir() + "/";
  std::optional<std::string> folder = filenames::GetDownloadFullPath(BagDir(), AsText(request, "Dir"), true);
  TJson heads = EmptySuperObject();
  CopySession(request, heads);
  // A folder that is refused or missing is answered with this empty list and code 200; only the
  // absent "SvrDir" tells it from an empty folder.
  std::string body = "[]";
  if (folder && IsRealDirectory(*folder) && folder->starts_with(bag)) {
    // Relative to the bag: the server's own folders are nobody's business.
    heads["SvrDir"] = folder->substr(bag.size()) + "/";
    body = JsonToText(ListFolder(*folder));
  }
  heads["RspCode"] = kRspOk;
  WriteAnswer(IO, "DirListRsp", std::move(heads), body);
}

void TIMFileServer::OnGetTotalSize(TIMServerPacketIO* IO, TIMPacket* Pkt) {
  std::optional<TJson> list = GetSuperObject(Pkt->HasContent() ? Pkt->GetContent()->View() : std::string_view());
  // A body that does not parse as an array is logged and gets no FSRsp; the connection goes on
  // with its next packet.
  if (!list || !list->is_array()) return LogRefusal(IO, "FSGet body is not a JSON array", "");
  const std::string bag = BagDir();
  int64_t total = 0;
  for (const TJson& entry : *list) {
    if (!entry.is_object()) continue;
    const bool folder = AsBoolean(entry, "DR", false);
    std::optional<std::string> path = filenames::GetDownloadFullPath(bag, AsText(entry, "NM"), folder);
    // Names that resolve to no path add nothing. A file of 100 bytes and a folder holding 250 give
    // a TotalSize of 350.
    if (path) total += folder ? GetFolderSize(*path) : RegularFileSize(*path);
  }
  WriteAnswer(IO, "FSRsp", TJson{{"TotalSize", total}});
}
