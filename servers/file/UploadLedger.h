// What one user may make a file server hold: upload bytes a day, proven connections at once, and
// a floor of free disk below which no upload is taken. Shared by a server and its uploads in
// progress (which may end after the server); every call may come from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class TPubConfiger;

struct TFileServerLimits {
  static constexpr int32_t kDefaultUploadMiBPerUserPerDay = 4096;
  static constexpr int32_t kDefaultMinFreeDiskMiB = 1024;
  static constexpr int32_t kDefaultMaxConnectionsPerUser = 32;

  // 0: no limit.
  int64_t UploadBytesPerUserPerDay = int64_t{kDefaultUploadMiBPerUserPerDay} << 20;
  int64_t MinFreeDiskBytes = int64_t{kDefaultMinFreeDiskMiB} << 20;
  int32_t MaxConnectionsPerUser = kDefaultMaxConnectionsPerUser;

  // Reads "UploadMiBPerUserPerDay", "MinFreeDiskMiB" and "MaxConnectionsPerUser" of Section,
  // writing missing keys back with their defaults.
  static TFileServerLimits Read(TPubConfiger& Cfg, const char* Section);
};

class TUploadLedger {
 public:
  enum class TVerdict { Allowed, DailyLimit, DiskFloor };
  // The day a moment falls on (local days since the epoch); a test may give its own clock.
  using TToday = std::function<int64_t()>;

  explicit TUploadLedger(TToday Today = nullptr);

  void SetLimits(const TFileServerLimits& Limits);
  TFileServerLimits Limits();

  // Room for an upload of Bytes by User into Folder: the user's bytes of today (uploads under
  // way counted at their announced size) stay within the daily limit, and the disk keeps its
  // floor free after every upload under way. Allowed reserves the bytes until Settle. Used and
  // Free give what the decision saw.
  TVerdict Reserve(const std::string& User, int64_t Bytes, const std::string& Folder, int64_t& Used, int64_t& Free);
  // An upload of Reserved bytes ended having written Written: that is what its day counts.
  void Settle(const std::string& User, int64_t Reserved, int64_t Written);
  // Bytes User uploaded today, uploads under way at their announced size.
  int64_t UsedToday(const std::string& User);

  // Counts connection Id as one of User's proven connections; false (not counted) at the limit.
  bool JoinConnection(const std::string& User, const std::string& Id);
  // A connection that was counted goes (any other id is ignored).
  void LeaveConnection(const std::string& Id);
  int32_t ConnectionsOf(const std::string& User);

  // Bytes free for unprivileged writers in the file system of Folder (-1 when unknown).
  static int64_t FreeDiskBytes(const std::string& Folder);

 private:
  struct TDay {
    int64_t Day = 0;
    int64_t Bytes = 0;
  };
  // Today's entry of User (yesterday's bytes forgotten); FLock held.
  TDay& DayOf(const std::string& User);

  TToday FToday;
  std::mutex FLock;
  TFileServerLimits FLimits;
  std::unordered_map<std::string, TDay> FDays;
  int64_t FPruneDay = 0;
  int64_t FReservedTotal = 0;  // announced bytes of the uploads under way
  std::unordered_map<std::string, int32_t> FConnections;      // user -> proven connections
  std::unordered_map<std::string, std::string> FConnectionUser;  // connection id -> user
};
