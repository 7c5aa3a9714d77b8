/*
 * Serves files to connections that first answer a challenge and then get one of a limited number
 * of places. Each accepted socket becomes a handler driven by its callbacks, and OnClientPacket
 * asks for the next packet once it has dealt with the current one. The waiting list, the working
 * count and the set of open connections change under the table lock; the digest cache has a lock
 * of its own. A place is taken at admission and given back when the handler is freed, not when it
 * closes. RescanTask, run by a timer thread and after such a free, moves waiting connections up.
 */
#include "servers/update/ImUpdateServer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PasswordHash.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/net/NetFun.h"

namespace {

constexpr const char* kContext = "UpdateServer";
constexpr const char* kCmdChallengeKey = "ChallengeKey";
constexpr const char* kCmdChallengeRevert = "ChanllengeRevert";
constexpr const char* kCmdBusyWait = "BusyWait";
constexpr const char* kCmdBeginWork = "BeginWork";
constexpr const char* kCmdHeat = "HEAT";
constexpr const char* kCmdHeatRsp = "HEATRSP";
constexpr const char* kCmdFileLoad = "FileLoad";
constexpr const char* kCmdFileLoadRsp = "FileLoadRsp";

constexpr int kRspOk = 200;
constexpr int kRspNotModified = 304;
constexpr int kRspNotFound = 404;
constexpr int kRspError = 505;

void Log(const std::string& Line) { SysLog().LogByTime(Line); }

// Closes a descriptor at the end of a scope.
class TFd {
 public:
  explicit TFd(int Fd) : FFd(Fd) {}
  ~TFd() {
    if (FFd >= 0) ::close(FFd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }

 private:
  int FFd;
};

// Holds a connection's user lock for a scope: what is written under it stays together.
class TUserLockGuard {
 public:
  explicit TUserLockGuard(TSvrNetIoHandler* IO) : FIO(IO) { FIO->UserLock(); }
  ~TUserLockGuard() { FIO->UserUnlock(); }
  TUserLockGuard(const TUserLockGuard&) = delete;
  TUserLockGuard& operator=(const TUserLockGuard&) = delete;

 private:
  TSvrNetIoHandler* FIO;
};

}  // namespace

TIMUpdateServer::TIMUpdateServer(const std::string& RouterHost, int32_t RouterPort,
                                 TSvrCompletionPortEngine* AEventEngine)
    : TIMAppServerBaseEx(RouterHost, RouterPort, {}, kContext, "", AEventEngine) {
  FLife->Owner = this;
  SetUnprovenMaxHeadLength(kDefaultUnprovenMaxHeadLength);
  // An unproven client's answer is passed on directly by OnClientPacket; this entry is reached by
  // a client that is already proven, and the handler then returns at once.
  FPacketDispathor.RegisterProcess(kCmdChallengeRevert,
                                   [this](TIMServerPacketIO* IO, TIMPacket* P) { OnChallengeRevert(IO, P); });
  FPacketDispathor.RegisterProcess(kCmdHeat, [this](TIMServerPacketIO* IO, TIMPacket* P) { OnHeat(IO, P); });
  FPacketDispathor.RegisterProcess(kCmdFileLoad, [this](TIMServerPacketIO* IO, TIMPacket* P) { OnFileLoad(IO, P); });
  // Comes last because the thread starts using the server on its own.
  StartTimer();
}

TIMUpdateServer::~TIMUpdateServer() {
  // The order matters: first no more rescans, then no new connections, then the open ones are
  // closed, and the owner pointer is cleared at the very end.
  StopTimer();
  ShutdownDevice();
  StopListening();
  std::vector<TIMServerPacketIO*> open;
  {
    TTableGuard lock(*this);
    // Collected under the lock but closed outside it, because OnClientClose erases from FOpen,
    // which would upset this walk. The extra reference keeps each handler alive until its Close
    // returns.
    for (TIMServerPacketIO* io : FOpen) open.push_back(static_cast<TIMServerPacketIO*>(io->AddRef()));
  }
  for (TIMServerPacketIO* io : open) {
    io->Close();
    io->Release();
  }
  // Their close handlers run while the server still exists.
  DrainEngine();
  std::deque<TIMServerPacketIO*> waiting;
  {
    TTableGuard lock(*this);
    waiting.swap(FWaitingList);
  }
  for (TIMServerPacketIO* io : waiting) io->Release();
  // Waits for an OnClientFree that is still running under this lock. A handler freed later finds
  // no owner and leaves the server alone.
  std::lock_guard<std::recursive_mutex> g(FLife->Lock);
  FLife->Owner = nullptr;
}

// ---- timer ----

void TIMUpdateServer::StartTimer() {
  FTimerThread.reset(TSysThread::Run(
      [this] {
        std::unique_lock<std::mutex> lock(FStopTimerLock);
        // A timeout with FStopTimer still false yields false and runs one more rescan. The lock is
        // let go during the rescan, so StopTimer can set the flag without waiting for it.
        while (!FStopTimerEvent.wait_for(lock, std::chrono::milliseconds(kRescanIntervalMs), [this] { return FStopTimer; })) {
          lock.unlock();
          RescanTask();
          lock.lock();
        }
      },
      false));
}

void TIMUpdateServer::StopTimer() {
  {
    std::lock_guard<std::mutex> g(FStopTimerLock);
    // Set under the lock, so the wake-up cannot fall between the thread's test of the flag and its
    // wait.
    FStopTimer = true;
  }
  FStopTimerEvent.notify_all();
  FTimerThread.reset();  // waits for the thread
}

// ---- admission ----

int32_t TIMUpdateServer::WorkingCount() {
  TTableGuard lock(*this);
  return FWorkingCount;
}

size_t TIMUpdateServer::WaitingCount() {
  TTableGuard lock(*this);
  return FWaitingList.size();
}

void TIMUpdateServer::WriteBare(TIMServerPacketIO* IO, const std::string& Cmd, const TJson& Heads) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd(Cmd);
  p->SetHeadsObject(Heads);
  TUserLockGuard lock(IO);
  IO->WritePacket(p.get());
}

void TIMUpdateServer::OnValidated(TIMServerPacketIO* IO) {
  // Test and count share one lock, so two clients cannot both take the last place: with 49
  // admitted the next becomes the 50th, and the one after waits. The user lock is taken inside the
  // table lock here; the reverse order elsewhere could deadlock.
  TTableGuard lock(*this);
  if (FWorkingCount < GetMaxWorkingCount()) {
    ++FWorkingCount;
    IO->SetUTag(kAdmittedTag);
    WriteBare(IO, kCmdBeginWork, EmptySuperObject());
  } else {
    FWaitingList.push_back(static_cast<TIMServerPacketIO*>(IO->AddRef()));
    WriteBare(IO, kCmdBusyWait, EmptySuperObject());
  }
}

void TIMUpdateServer::RescanTask() {
  std::vector<TIMServerPacketIO*> gone;  // released outside the lock
  {
    TTableGuard lock(*this);
    while (FWorkingCount < GetMaxWorkingCount() && !FWaitingList.empty()) {
      TIMServerPacketIO* io = FWaitingList.front();
      FWaitingList.pop_front();
      gone.push_back(io);
      // A closing connection does not use up this call's admission: with A closing in front of a
      // live B, A is dropped and B is admitted.
      if (io->isClosing()) continue;  // leaving: never admitted
      ++FWorkingCount;
      io->SetUTag(kAdmittedTag);
      WriteBare(io, kCmdBeginWork, EmptySuperObject());
      break;
    }
  }
  // The last release may free the handler, and OnClientFree takes the life lock and then the table
  // lock. Releasing with the table lock held would reverse that order.
  for (TIMServerPacketIO* io : gone) io->Release();
}

// ---- connections ----

void TIMUpdateServer::OnSocketAccept(void*, int Socket, TNetSocketType, const std::string& Context) {
  auto* io = new TIMServerPacketIO(EventEngine(), Socket, Context);
  std::shared_ptr<TLife> life = FLife;
  io->SetOnIMPacketCommandCheck([](const std::string&, int32_t DataLen, int32_t&, bool& Pass) {
    // No client packet carries a body.
    Pass = DataLen == 0;
  });
  io->SetOnIMPacketOnHeadsCheck([io](TIMPacket*) { io->ReadPacketContent(); });
  io->SetOnIMPacket([this](TIMServerPacketIO* IO, TIMPacket* Packet) { OnClientPacket(IO, Packet); });
  io->SetOnClose([this](TSvrNetIoHandler* IO) { OnClientClose(static_cast<TIMServerPacketIO*>(IO)); });
  // Captures the shared life object instead of relying on the server, which may be gone by then.
  // The lock is recursive because a free can lead through RescanTask to another free on the same
  // thread.
  io->SetOnFree([life](TSvrNetIoHandler* IO) {
    std::lock_guard<std::recursive_mutex> g(life->Lock);
    if (life->Owner) life->Owner->OnClientFree(IO);
  });
  // Unproven: closed when idle that long, and in any case that long after accept.
  io->SetUnvalidatedTimeOut(kUnprovenTimeOutMs);
  GuardUnproven(io, kUnprovenTimeOutMs);
  {
    // Listed before it can close, so its close handler always finds it.
    TTableGuard lock(*this);
    FOpen.insert(io);
  }
  if (!io->Open()) {
    {
      TTableGuard lock(*this);
      // The connection never opened, so it is unlisted here and the creator's reference is dropped
      // at once.
      FOpen.erase(io);
    }
    io->Release();
    return;
  }
  WriteBare(io, kCmdChallengeKey, TJson{{"Code", io->Guid()}});
  // The creator's reference is the connection's own, dropped after its close.
  io->ReadPacketCmdAndHeads();
}

void TIMUpdateServer::OnClientClose(TIMServerPacketIO* IO) {
  TIMServerPacketIO* waiting = nullptr;
  {
    TTableGuard lock(*this);
    FOpen.erase(IO);
    for (auto it = FWaitingList.begin(); it != FWaitingList.end(); ++it) {
      if (*it != IO) continue;
      waiting = *it;
      FWaitingList.erase(it);
      break;
    }
  }
  if (waiting) waiting->Release();
}

void TIMUpdateServer::OnClientFree(TSvrNetIoHandler* IO) {
  // Unproven and waiting connections never got the tag, so they hold no place to give back.
  if (IO->UTag() != kAdmittedTag) return;
  {
    TTableGuard lock(*this);
    --FWorkingCount;
  }
  // Fills the place now instead of up to a second later at the next timer tick.
  RescanTask();
}

void TIMUpdateServer::OnClientPacket(TIMServerPacketIO* IO, TIMPacket* Packet) {
  if (IO->IsValidated()) {
    FPacketDispathor.PacketDispatch(IO, Packet);  // unknown commands are ignored
  } else if (Packet->GetCmd() == kCmdChallengeRevert) {
    OnChallengeRevert(IO, Packet);
  } else {
    Log(NetFormat("[%s] %s:%d \"%s\" before the challenge answer: closed", kContext, IO->RemoteHost().c_str(),
                  IO->RemotePort(), LogText(Packet->GetCmd()).c_str()));
    IO->Close();
  }
  if (!IO->isClosing()) IO->ReadPacketCmdAndHeads();
}

void TIMUpdateServer::OnChallengeRevert(TIMServerPacketIO* IO, TIMPacket* Packet) {
  if (IO->IsValidated()) return;  // answered once; never counted twice
  // The expected answer depends on this connection's Guid, so one worked out for another
  // connection's challenge does not match.
  const std::string expected = StringMd5(AesEncrytString(IO->Guid(), keys::UpdateProofText()));
  if (!ConstantTimeEquals(AsText(Packet->GetHeads(), "Code"), expected)) {
    Log(NetFormat("[%s] %s:%d wrong challenge answer: closed", kContext, IO->RemoteHost().c_str(), IO->RemotePort()));
    IO->Close();
    return;
  }
  // From now on the handler's default idle limit applies.
  IO->SetIsValidated(true);
  // Ends the guard that OnSocketAccept set up, whose limit runs from the accept and not from the
  // last activity.
  ReleaseUnproven(IO);
  OnValidated(IO);
}

void TIMUpdateServer::OnHeat(TIMServerPacketIO* IO, TIMPacket*) { WriteBare(IO, kCmdHeatRsp, EmptySuperObject()); }

// ---- downloads ----

std::string TIMUpdateServer::GetDownloadFullPath(const std::string& FileName, bool) {
  return SafeJoinPath(DataDir() + kUpdateFolder, FileName).value_or(std::string());
}

TIMUpdateServer::TFileRange TIMUpdateServer::ClampRange(int64_t Offset, int64_t Bytes, int64_t Size) {
  TFileRange r;
  if (Offset < 0 || Bytes < 0 || Size < 0 || Offset > Size) return r;
  r.Valid = true;
  r.Offset = Offset;
  // Offset is at most Size here, so the subtraction cannot overflow as Offset + Bytes could. Size
  // 1000, Offset 900, Bytes 200 gives Count 100; Offset 1000 is still valid and gives 0.
  r.Count = (Bytes == 0 || Bytes > Size - Offset) ? Size - Offset : Bytes;
  return r;
}

std::string TIMUpdateServer::FileDigest(int Fd, const struct stat& St) {
  // A file that is replaced or written to gets another inode, size or time, hence another key, and
  // its old digest is no longer found.
  const std::string key = std::to_string(St.st_dev) + ":" + std::to_string(St.st_ino) + ":" +
                          std::to_string(St.st_size) + ":" + std::to_string(St.st_mtim.tv_sec) + "." +
                          std::to_string(St.st_mtim.tv_nsec) + ":" + std::to_string(St.st_ctim.tv_sec) + "." +
                          std::to_string(St.st_ctim.tv_nsec);
  {
    std::lock_guard<std::mutex> g(FDigestLock);
    auto it = FDigests.find(key);
    if (it != FDigests.end()) return it->second;
  }
  // Read outside the lock, so a large file does not hold up other lookups. Two threads may both
  // compute a digest; emplace keeps the first.
  std::string digest = FileDescriptorMd5(Fd);
  // A failed read is not remembered, so the next request tries again.
  if (digest.empty()) return digest;
  std::lock_guard<std::mutex> g(FDigestLock);
  if (FDigests.size() >= kDigestCacheSize) FDigests.clear();
  FDigests.emplace(key, digest);
  return digest;
}

void TIMUpdateServer::OnFileLoad(TIMServerPacketIO* IO, TIMPacket* Packet) {
  const TJson& req = Packet->GetHeads();
  TJson heads = EmptySuperObject();
  CopySession(req, heads);
  const std::string name = AsText(req, "FileName");
  heads["FileName"] = name;
  // Sends the reply without file bytes. The connection stays open, so the client can ask for
  // another file.
  const auto answer = [&](int Code) {
    heads["RspCode"] = Code;
    WriteBare(IO, kCmdFileLoadRsp, heads);
  };

  const std::string path = GetDownloadFullPath(name);
  if (path.empty()) return answer(kRspNotFound);
  // Opened once: size, digest and the bytes sent all come from this descriptor.
  TFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // A name that leads nowhere is 404; other failures, such as denied access, are 505.
  if (fd.Get() < 0) return answer(errno == ENOENT || errno == ENOTDIR ? kRspNotFound : kRspError);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return answer(kRspError);
  if (!S_ISREG(st.st_mode)) return answer(kRspNotFound);
  // Writers that lock are kept out while the digest is taken and the range queued.
  if (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) return answer(kRspError);

  const std::string clientMd5 = AsText(req, "CttMd5");
  if (!clientMd5.empty()) {
    const std::string digest = FileDigest(fd.Get(), st);
    if (digest.empty()) return answer(kRspError);
    // Decided before the range is looked at, so a matching digest gives 304 even with an Offset
    // that would be refused.
    if (clientMd5 == digest) return answer(kRspNotModified);
  }
  const TFileRange range = ClampRange(AsInteger(req, "Offset", 0), AsInteger(req, "Bytes", 0), st.st_size);
  if (!range.Valid) return answer(kRspError);

  heads["RspCode"] = kRspOk;
  TUserLockGuard lock(IO);
  // The count in the frame lines and the number of bytes queued next must agree, so both come from
  // the same range.
  IO->WriteStr(GetCommandHeadsStr(kCmdFileLoadRsp, range.Count, &heads));
  IO->WriteFileFd(fd.Get(), range.Offset, range.Count);
}
