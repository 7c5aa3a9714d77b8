/*
 * Serves config.ini values from memory, with one cache per value type, each holding values for a
 * single stamp of the file. A CachedConfig call looks up its key under the current stamp and, on a
 * miss, runs its lambda against SysPubConfig. Stamps come from TakeFileStamp, which consults the
 * calling thread's scope state before falling back to stat.
 */
#include "runtime/base/SettingCache.h"

#include <sys/stat.h>
#include <time.h>

#include <atomic>

#include "runtime/base/PubConfiger.h"

namespace {

// How long after its last change a file is trusted not to change again unseen.
constexpr int64_t kRacyWindowNs = 1'000'000'000;

int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool StatStamp(const std::string& path, TFileStamp& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Device and inode expose a file replaced by rename even when size and times match.
  out = TFileStamp{st.st_dev, st.st_ino, st.st_size, Ns(st.st_mtim), Ns(st.st_ctim)};
  return true;
}

const std::string& ConfigPath() {
  static const std::string path = SysPubConfig().GetConfigFile();
  return path;
}

// The stamp taken by the first read of the thread's current TSettingReadScope.
struct TScopeStamp {
  bool Active = false;
  bool Taken = false;
  bool Stamped = false;
  TFileStamp Stamp;
};
thread_local TScopeStamp tlsScope;

std::atomic<uint64_t> gSettingFilesWritten{0};

// The default is part of the key because the result for an absent entry can depend on it; the
// newlines keep "ab" + "c" apart from "a" + "bc".
std::string ConfigKey(std::string_view section, std::string_view ident, std::string_view def) {
  std::string key;
  key.reserve(section.size() + ident.size() + def.size() + 2);
  key.append(section).append(1, '\n').append(ident).append(1, '\n').append(def);
  return key;
}

}  // namespace

bool TakeFileStamp(const std::string& Path, TFileStamp& Out) {
  // Paths other than the config file are statted on every call, even inside a scope.
  if (!tlsScope.Active || Path != ConfigPath()) return StatStamp(Path, Out);
  if (!tlsScope.Taken) {
    // A failed stat is remembered too, so later calls in the scope also return false.
    tlsScope.Stamped = StatStamp(Path, tlsScope.Stamp);
    tlsScope.Taken = true;
  }
  Out = tlsScope.Stamp;
  return tlsScope.Stamped;
}

uint64_t SettingFilesWritten() { return gSettingFilesWritten.load(std::memory_order_acquire); }

void NoteSettingFileWritten() { gSettingFilesWritten.fetch_add(1, std::memory_order_acq_rel); }

bool FileStampSettled(const TFileStamp& Stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The later time counts, as mtime can be set back while ctime still moves. With newest at 10.0
  // s, a clock of 10.8 s gives false and 11.2 s true.
  const int64_t newest = Stamp.MTimeNs > Stamp.CTimeNs ? Stamp.MTimeNs : Stamp.CTimeNs;
  return Ns(now) - newest > kRacyWindowNs;
}

TSettingReadScope::TSettingReadScope() { tlsScope = TScopeStamp{true, false, false, {}}; }

// The thread has one slot, so ending an inner scope would also switch off an outer one.
TSettingReadScope::~TSettingReadScope() { tlsScope = TScopeStamp{}; }

int32_t CachedConfigInteger(std::string_view section, std::string_view ident, int32_t def) {
  // Never deleted, so calls during static destruction still find it.
  static auto* cache = new TStampedValues<int32_t>();
  return cache->Get(ConfigPath(), ConfigKey(section, ident, std::to_string(def)),
                    [&] { return SysPubConfig().GetInteger(section, ident, def); });
}

std::string CachedConfigString(std::string_view section, std::string_view ident, std::string_view def) {
  static auto* cache = new TStampedValues<std::string>();
  return cache->Get(ConfigPath(), ConfigKey(section, ident, def),
                    [&] { return SysPubConfig().GetString(section, ident, def); });
}

bool CachedConfigBoolean(std::string_view section, std::string_view ident, bool def) {
  static auto* cache = new TStampedValues<bool>();
  return cache->Get(ConfigPath(), ConfigKey(section, ident, def ? "1" : "0"),
                    [&] { return SysPubConfig().GetBoolean(section, ident, def); });
}
