/*
 * Books what users take from a file server: upload bytes of the current local day and open
 * connections. Reserve charges an allowed upload at its announced size and shrinks the disk room
 * that later calls see; Settle, due once for each allowed upload, replaces that charge with the
 * bytes written. The limits, maps and reserved total share FLock, which the public methods using
 * them take themselves and which DayOf expects to be held already.
 */
#include "servers/file/UploadLedger.h"

#include <sys/statvfs.h>

#include <ctime>

#include "runtime/base/PubConfiger.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t LocalToday() {
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  // tm_gmtoff is the offset east of UTC in seconds, so the day turns at local midnight: 84600
  // (23:30 UTC) with an offset of 3600 gives 88200 / 86400 = 1, already the next day.
  return (static_cast<int64_t>(now) + local.tm_gmtoff) / kSecondsPerDay;
}

}  // namespace

TFileServerLimits TFileServerLimits::Read(TPubConfiger& Cfg, const char* Section) {
  TFileServerLimits l;
  // Widened before the shift: the default 4096 MiB is 4294967296 bytes, more than 32 bits hold.
  l.UploadBytesPerUserPerDay =
      int64_t{Cfg.GetInteger(Section, "UploadMiBPerUserPerDay", kDefaultUploadMiBPerUserPerDay)} << 20;
  l.MinFreeDiskBytes = int64_t{Cfg.GetInteger(Section, "MinFreeDiskMiB", kDefaultMinFreeDiskMiB)} << 20;
  l.MaxConnectionsPerUser = Cfg.GetInteger(Section, "MaxConnectionsPerUser", kDefaultMaxConnectionsPerUser);
  return l;
}

TUploadLedger::TUploadLedger(TToday Today) : FToday(Today ? std::move(Today) : TToday(LocalToday)) {}

void TUploadLedger::SetLimits(const TFileServerLimits& Limits) {
  std::lock_guard<std::mutex> g(FLock);
  FLimits = Limits;
}

TFileServerLimits TUploadLedger::Limits() {
  std::lock_guard<std::mutex> g(FLock);
  return FLimits;
}

TUploadLedger::TDay& TUploadLedger::DayOf(const std::string& User) {
  const int64_t today = FToday();
  if (today != FPruneDay) {
    // A new day: yesterday's counts are forgotten.
    FPruneDay = today;
    std::erase_if(FDays, [&](const auto& e) { return e.second.Day != today; });
  }
  TDay& d = FDays[User];
  // A user without an entry has just got one with Day 0, which is stamped with today here.
  if (d.Day != today) d = TDay{today, 0};
  return d;
}

TUploadLedger::TVerdict TUploadLedger::Reserve(const std::string& User, int64_t Bytes, const std::string& Folder,
                                               int64_t& Used, int64_t& Free) {
  // The file system is asked outside the lock.
  const int64_t free = FreeDiskBytes(Folder);
  std::lock_guard<std::mutex> g(FLock);
  TDay& day = DayOf(User);
  Used = day.Bytes;
  Free = free;
  if (FLimits.UploadBytesPerUserPerDay > 0 && day.Bytes + Bytes > FLimits.UploadBytesPerUserPerDay)
    return TVerdict::DailyLimit;
  // With a floor of 1024 MiB, 3000 free and 1500 reserved, an upload of 500 is refused, as 1000
  // would be left. An unknown free size (-1) skips the test.
  if (FLimits.MinFreeDiskBytes > 0 && free >= 0 && free - FReservedTotal - Bytes < FLimits.MinFreeDiskBytes)
    return TVerdict::DiskFloor;
  day.Bytes += Bytes;
  FReservedTotal += Bytes;
  return TVerdict::Allowed;
}

void TUploadLedger::Settle(const std::string& User, int64_t Reserved, int64_t Written) {
  std::lock_guard<std::mutex> g(FLock);
  // Lowered before the day test: the reservation ends whichever day the upload began.
  FReservedTotal -= Reserved;
  auto it = FDays.find(User);
  // An upload that began yesterday counted there; today is not charged for it.
  if (it == FDays.end() || it->second.Day != FToday()) return;
  // 100 reserved and 30 written adds -70, leaving 30 charged.
  it->second.Bytes += Written - Reserved;
}

int64_t TUploadLedger::UsedToday(const std::string& User) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FDays.find(User);
  return it == FDays.end() || it->second.Day != FToday() ? 0 : it->second.Bytes;
}

bool TUploadLedger::JoinConnection(const std::string& User, const std::string& Id) {
  std::lock_guard<std::mutex> g(FLock);
  // Joining again with a counted id succeeds even at the limit and counts nothing more.
  if (FConnectionUser.count(Id)) return true;
  int32_t& n = FConnections[User];
  if (FLimits.MaxConnectionsPerUser > 0 && n >= FLimits.MaxConnectionsPerUser) return false;
  ++n;
  FConnectionUser.emplace(Id, User);
  return true;
}

void TUploadLedger::LeaveConnection(const std::string& Id) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FConnectionUser.find(Id);
  if (it == FConnectionUser.end()) return;
  auto n = FConnections.find(it->second);
  if (n != FConnections.end() && --n->second <= 0) FConnections.erase(n);
  FConnectionUser.erase(it);
}

int32_t TUploadLedger::ConnectionsOf(const std::string& User) {
  std::lock_guard<std::mutex> g(FLock);
  auto it = FConnections.find(User);
  return it == FConnections.end() ? 0 : it->second;
}

int64_t TUploadLedger::FreeDiskBytes(const std::string& Folder) {
  struct statvfs st {};
  if (::statvfs(Folder.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}
