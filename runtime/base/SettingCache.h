// Settings and keys read on hot paths without reopening their file each time: a value is served
// from memory while the file is provably unchanged since it was read.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// What tells one state of a file from another.
struct TFileStamp {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = -1;
  int64_t MTimeNs = 0;
  int64_t CTimeNs = 0;
  bool operator==(const TFileStamp&) const = default;
};

// The file's stamp now; false when it cannot be read. Inside a TSettingReadScope the first
// stamp taken of a path is reused for that path.
bool TakeFileStamp(const std::string& Path, TFileStamp& Out);
// File times are coarse (a clock tick or more): a file changed too recently might change again
// without a visible difference, so a stamp is trusted only once the file has settled.
bool FileStampSettled(const TFileStamp& Stamp);

// Counts the setting-file writes of this process (every ini write-back bumps it), so a cache that
// looks at its file only now and then still sees the process's own writes at once.
uint64_t SettingFilesWritten();
void NoteSettingFileWritten();

// Values read from one file, each under a key of the caller's.
template <class T>
class TStampedValues {
 public:
  // CheckPeriod zero: the file is looked at on every read. Otherwise a value is served without a
  // look for up to CheckPeriod after the file was last found unchanged, so an edit from outside
  // the process is seen within that period (writes of the process itself at once).
  explicit TStampedValues(std::chrono::nanoseconds CheckPeriod = std::chrono::nanoseconds::zero())
      : FCheckPeriodNs(CheckPeriod.count()) {}

  // The value under Key: from memory while the file is as it was when the value was read, else
  // from Read (which may write the file too). Kept only when the file did not change meanwhile.
  template <class TRead>
  T Get(const std::string& Path, const std::string& Key, TRead&& Read) {
    const int64_t checkedAt = FCheckPeriodNs > 0 ? SteadyNs() : 0;
    const uint64_t written = SettingFilesWritten();
    if (FCheckPeriodNs > 0) {
      std::shared_lock lock(FLock);
      if (FLookedAt && FPath == Path && FWritten == written && checkedAt - FCheckedAtNs < FCheckPeriodNs) {
        auto it = FValues.find(Key);
        if (it != FValues.end()) return it->second;
      }
    }
    TFileStamp before;
    const bool stamped = TakeFileStamp(Path, before);
    if (stamped) {
      std::shared_lock lock(FLock);
      if (FStamp == before) {
        auto it = FValues.find(Key);
        if (it != FValues.end()) {
          if (FCheckPeriodNs > 0) {
            lock.unlock();
            NoteLookedAt(Path, before, checkedAt, written);
          }
          return it->second;
        }
      }
    }
    T value = Read();
    TFileStamp after;
    if (TakeFileStamp(Path, after) && FileStampSettled(after)) {
      std::unique_lock lock(FLock);
      if (!(FStamp == after)) {
        FValues.clear();
        FStamp = after;
        FLookedAt = false;
      }
      if (stamped && before == after) FValues[Key] = value;
    }
    return value;
  }

 private:
  static int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // The file was found as the values were read: they may be served without a look for a while.
  void NoteLookedAt(const std::string& Path, const TFileStamp& Stamp, int64_t At, uint64_t Written) {
    std::unique_lock lock(FLock);
    if (!(FStamp == Stamp) || (FLookedAt && FCheckedAtNs > At)) return;
    FLookedAt = true;
    FPath = Path;
    FCheckedAtNs = At;
    FWritten = Written;
  }

  const int64_t FCheckPeriodNs;
  std::shared_mutex FLock;
  TFileStamp FStamp;
  std::unordered_map<std::string, T> FValues;
  // When the file was last found as FStamp, under which path, and the process's write count then.
  bool FLookedAt = false;
  std::string FPath;
  int64_t FCheckedAtNs = 0;
  uint64_t FWritten = 0;
};

// SysPubConfig().GetInteger / GetString with the same results and write-backs; config.ini is
// only read again when it has changed.
int32_t CachedConfigInteger(std::string_view section, std::string_view ident, int32_t def);
std::string CachedConfigString(std::string_view section, std::string_view ident, std::string_view def);
bool CachedConfigBoolean(std::string_view section, std::string_view ident, bool def);

// Within one request the settings are read against one look at config.ini: the first read of
// the scope takes the stamp, the later ones reuse it. One scope per thread at a time.
class TSettingReadScope {
 public:
  TSettingReadScope();
  ~TSettingReadScope();
  TSettingReadScope(const TSettingReadScope&) = delete;
  TSettingReadScope& operator=(const TSettingReadScope&) = delete;
};
