#include "library/SettingCache.h"

#include <sys/stat.h>
#include <time.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "PubConfiger.h"

namespace {

// File times are coarse (a clock tick or more): a file written within this window of being
// read might change again without a visible difference, so it is not trusted yet.
constexpr int64_t kRacyWindowNs = 1'000'000'000;

struct TFileStamp {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = -1;
  int64_t MTimeNs = 0;
  int64_t CTimeNs = 0;
  bool operator==(const TFileStamp&) const = default;
};

int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool Stamp(const std::string& path, TFileStamp& out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = TFileStamp{st.st_dev, st.st_ino, st.st_size, Ns(st.st_mtim), Ns(st.st_ctim)};
  return true;
}

bool OldEnough(const TFileStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t newest = stamp.MTimeNs > stamp.CTimeNs ? stamp.MTimeNs : stamp.CTimeNs;
  return Ns(now) - newest > kRacyWindowNs;
}

struct TSettingCache {
  std::shared_mutex Lock;
  TFileStamp Stamp;
  std::unordered_map<std::string, int32_t> Values;  // "section\nident\ndef" -> value
};

TSettingCache& Cache() {
  static TSettingCache* cache = new TSettingCache();
  return *cache;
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

bool StampOnce(const std::string& path, TFileStamp& out) {
  if (!tlsScope.Active) return Stamp(path, out);
  if (!tlsScope.Taken) {
    tlsScope.Stamped = Stamp(path, tlsScope.Stamp);
    tlsScope.Taken = true;
  }
  out = tlsScope.Stamp;
  return tlsScope.Stamped;
}

}  // namespace

TSettingReadScope::TSettingReadScope() { tlsScope = TScopeStamp{true, false, false, {}}; }

TSettingReadScope::~TSettingReadScope() { tlsScope = TScopeStamp{}; }

int32_t CachedConfigInteger(std::string_view section, std::string_view ident, int32_t def) {
  std::string key;
  key.reserve(section.size() + ident.size() + 16);
  key.append(section).append(1, '\n').append(ident).append(1, '\n').append(std::to_string(def));
  auto& cache = Cache();

  TFileStamp before;
  bool stamped = StampOnce(ConfigPath(), before);
  if (stamped) {
    std::shared_lock lock(cache.Lock);
    if (cache.Stamp == before) {
      auto it = cache.Values.find(key);
      if (it != cache.Values.end()) return it->second;
    }
  }

  int32_t value = SysPubConfig().GetInteger(section, ident, def);

  // Kept only when nothing changed while reading and the file is old enough to be sure of that.
  TFileStamp after;
  if (Stamp(ConfigPath(), after) && OldEnough(after)) {
    std::unique_lock lock(cache.Lock);
    if (!(cache.Stamp == after)) {
      cache.Values.clear();
      cache.Stamp = after;
    }
    if (stamped && before == after) cache.Values[key] = value;
  }
  return value;
}
