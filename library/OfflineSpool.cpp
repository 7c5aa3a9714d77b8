/*
 * Holds message records in files while the database cannot take them and stores them later from a
 * background thread. StoreOrKeep tries Store first; a record that comes back Unavailable goes to
 * Add, which reserves its bytes against the limit, writes its file and wakes ReplayLoop. The loop
 * runs ReplayOnce at the retry interval until a pass drains the folder and nothing was added
 * meanwhile. The files are the lasting state; the flags and byte count under FLock are this
 * process's view of them and are rebuilt from a scan.
 */
#include "library/OfflineSpool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "runtime/base/DataFileLock.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SettingCache.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/DbQuery.h"
#include "runtime/db/DbRetry.h"

namespace offline {

namespace {

// Server errors that mean "not now" rather than "not this record".
constexpr unsigned kErTooManyConnections = 1040;
constexpr unsigned kErReadOnly = 1290;
constexpr unsigned kErReadOnlyTransaction = 1792;
constexpr unsigned kErClientIdleTimeout = 4031;
// Client library errors: the server did not answer.
constexpr unsigned kFirstClientError = 2000;
constexpr unsigned kLastClientError = 2999;

void Log(const std::string& text) { SysLog().LogByTime("OfflineMessageStore: " + text); }

// As JSON text, a line break or quote in an id comes out escaped, so the id cannot split a log
// line.
std::string Shown(std::string_view msgid) { return JsonToText(TJson(std::string(msgid))); }

// The leading dot decides alone: a dotted name ending in .msg is still an unfinished file and is
// not replayed.
bool IsTemporaryName(std::string_view name) { return !name.empty() && name.front() == '.'; }

// The length test comes before substr, whose start would otherwise wrap below zero for a short
// name. "3132.msg" has 8 characters, so the last 4 are compared.
bool IsRecordName(std::string_view name) {
  const std::string_view suffix(kSpoolSuffix);
  return !IsTemporaryName(name) && name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

int64_t MTimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Both ends of the client range count: 2000 and 2999 give true. A server code outside the switch,
// such as 1064 for a syntax error, gives false unless DbRetryKindOf finds it worth repeating.
bool DatabaseUnavailable(const EDbError& e) {
  // Whatever a write is tried again for (a conflict, a lost or unready node) may work later too.
  if (DbRetryKindOf(e) != TDbRetryKind::None) return true;
  const unsigned code = e.ErrorCode();
  if (code >= kFirstClientError && code <= kLastClientError) return true;
  switch (code) {
    case kErTooManyConnections:
    case kErReadOnly:
    case kErReadOnlyTransaction:
    case kErClientIdleTimeout:
      return true;
    default:
      return false;
  }
}

// FFolder is const, so the separator is added to the parameter before it is copied in. No thread
// starts here; Add or ResumeIfPending does that.
TOfflineSpool::TOfflineSpool(std::string Folder, std::function<int64_t()> MaxBytes, TStore Store, int RetryMs)
    : FFolder([&] {
        AdjustDirNameWithSepChar(Folder);
        return Folder;
      }()),
      FMaxBytes(std::move(MaxBytes)),
      FStore(std::move(Store)),
      FRetryMs(RetryMs) {}

TOfflineSpool::~TOfflineSpool() {
  {
    // Set under the lock, so the replay thread cannot miss it between testing its wait condition
    // and going to sleep. The join then waits for a pass already running, since FStop is looked at
    // only between passes.
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
  }
  FWake.notify_all();
  if (FReplay.joinable()) FReplay.join();
}

// Lists regular files only, links excluded, and clears out stale temporary files on the way. A
// folder that cannot be opened counts as empty.
std::vector<TOfflineSpool::TEntry> TOfflineSpool::Scan() const {
  std::vector<TEntry> entries;
  DIR* dir = ::opendir(FFolder.c_str());
  if (!dir) return entries;
  const int64_t staleBefore =
      (static_cast<int64_t>(std::time(nullptr)) - kSpoolStaleTempSeconds) * 1000000000;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    struct stat st {};
    if (name == "." || name == ".." || ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    if (IsRecordName(name)) {
      entries.push_back({name, static_cast<int64_t>(st.st_size), MTimeNs(st)});
    } else if (IsTemporaryName(name) && MTimeNs(st) < staleBefore) {
      ::unlinkat(::dirfd(dir), name.c_str(), 0);  // its writer died before moving it into place
    }
  }
  ::closedir(dir);
  // Oldest first, with the name settling equal times so that the order is the same on each scan.
  std::sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
    return a.MTimeNs != b.MTimeNs ? a.MTimeNs < b.MTimeNs : a.Name < b.Name;
  });
  return entries;
}

std::size_t TOfflineSpool::Count() const { return Scan().size(); }

bool TOfflineSpool::Waiting() const {
  std::lock_guard<std::mutex> g(FLock);
  return FWaiting;
}

// Callers hold FLock, so two of them cannot both find no thread and start one each.
void TOfflineSpool::StartReplay() {
  if (!FReplay.joinable()) FReplay = std::thread([this] { ReplayLoop(); });
}

bool TOfflineSpool::Add(const std::string& record, std::string_view msgid) {
  const auto size = static_cast<int64_t>(record.size());
  const int64_t max = FMaxBytes();
  std::optional<int64_t> counted;
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FCounted) counted = FBytes;
  }
  if (!counted) {
    int64_t bytes = 0;
    for (const TEntry& e : Scan()) bytes += e.Bytes;
    // Another thread may have counted while this one scanned; its figure stands, because it may
    // already include reserved bytes.
    std::lock_guard<std::mutex> g(FLock);
    if (!FCounted) FBytes = bytes;
    FCounted = true;
  }
  int64_t held = 0;
  uint64_t dropped = 0;
  {
    // Test and reservation share one lock, so parallel adds cannot both claim the last room. With
    // max 1000 and 900 held, a record of 100 fits exactly and one of 101 is dropped.
    std::lock_guard<std::mutex> g(FLock);
    held = FBytes;
    if (FBytes + size > max) {
      dropped = ++FDropped;
    } else {
      FBytes += size;
    }
  }
  if (dropped) {
    Log("Error -the spool is full (" + std::to_string(held) + " of " + std::to_string(max) + " bytes): message " +
        Shown(msgid) + " dropped, " + std::to_string(dropped) + " dropped since start");
    return false;
  }

  // Hex keeps any byte of the id out of the file name: id "12" becomes 3132.msg, and a slash
  // cannot lead to another folder.
  const std::string path = FFolder + BytesToHex(msgid.data(), msgid.size(), false) + kSpoolSuffix;
  if (!WriteNewFileAtomic(path, record, 0600)) {
    // Saved at once, since the calls below may change errno.
    const int error = errno;
    {
      std::lock_guard<std::mutex> g(FLock);
      FBytes -= size;
    }
    Log(error == EEXIST ? "Error -message " + Shown(msgid) + " is kept in the spool already: this copy dropped"
                        : "Error -message " + Shown(msgid) + " cannot be kept in the spool (" + std::strerror(error) +
                              "): dropped");
    return false;
  }
  Log("message " + Shown(msgid) + " kept in the spool until the database answers");
  {
    std::lock_guard<std::mutex> g(FLock);
    ++FAdded;
    FWaiting = true;
    StartReplay();
  }
  FWake.notify_all();
  return true;
}

void TOfflineSpool::ResumeIfPending() {
  if (Scan().empty()) return;
  std::lock_guard<std::mutex> g(FLock);
  FWaiting = true;
  // The kick makes the first pass run at once instead of after FRetryMs.
  FKicked = true;
  StartReplay();
  FWake.notify_all();
}

bool TOfflineSpool::ReplayOnce() {
  const std::vector<TEntry> entries = Scan();
  int64_t bytes = 0;
  for (const TEntry& e : entries) bytes += e.Bytes;
  {
    // The fresh total also takes in files that other processes added or removed.
    std::lock_guard<std::mutex> g(FLock);
    FBytes = bytes;
    FCounted = true;
  }
  std::size_t stored = 0, already = 0;
  bool drained = true;
  for (const TEntry& e : entries) {
    const std::string path = FFolder + e.Name;
    // Another process sharing the folder may replay the same record: one of them stores it, the
    // other finds it gone.
    TDataFileLock lock(FFolder, e.Name);
    // False keeps FWaiting set, so the loop comes back to these records.
    if (!lock.Held()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    std::optional<std::string> record = ReadFileBytes(path);
    if (!record) {
      Log("Error -cannot read the kept record " + path + ", left in place");
      // One unreadable file does not hold up the later ones, but the pass counts as not drained.
      drained = false;
      continue;
    }
    // The file goes only after the store has ended. If the process dies in between, the next
    // replay finds a Duplicate and removes the file then.
    const TStoreOutcome outcome = FStore(*record);
    if (outcome == TStoreOutcome::Unavailable) {
      // The remaining records would meet the same database, so they wait for the next pass in
      // their order.
      drained = false;
      break;
    }
    ::unlink(path.c_str());
    {
      std::lock_guard<std::mutex> g(FLock);
      FBytes -= e.Bytes;
    }
    if (outcome == TStoreOutcome::Stored) ++stored;
    if (outcome == TStoreOutcome::Duplicate) ++already;
    if (outcome == TStoreOutcome::Refused) Log("Error -the kept record " + e.Name + " was refused and is dropped");
  }
  if (stored || already)
    Log(std::to_string(stored) + " kept messages stored" +
        (already ? ", " + std::to_string(already) + " were stored already" : std::string()));
  return drained;
}

void TOfflineSpool::ReplayLoop() {
  std::unique_lock<std::mutex> l(FLock);
  while (!FStop) {
    if (!FWaiting && !FKicked) {
      // Nothing held back: sleep until a record is kept (or a pass is asked for).
      FWake.wait(l, [this] { return FStop || FKicked || FWaiting; });
      continue;
    }
    // The database failed a moment ago: give it the retry interval first.
    if (!FKicked) FWake.wait_for(l, std::chrono::milliseconds(FRetryMs), [this] { return FStop || FKicked; });
    if (FStop) break;
    FKicked = false;
    // If FAdded is 3 here and 4 after the pass, FWaiting stays true even when the pass drained its
    // own list.
    const uint64_t added = FAdded;
    // ReplayOnce takes FLock itself, and a std::mutex must not be locked twice by one thread.
    l.unlock();
    const bool drained = ReplayOnce();
    l.lock();
    // A record added during the pass may not have been seen by it.
    FWaiting = !(drained && added == FAdded);
  }
}

TOfflineSpool& OfflineSpool() {
  // Never destroyed: its thread replays until the process ends.
  static auto* spool = new TOfflineSpool(
      DataDir() + kSpoolFolder,
      [] { return static_cast<int64_t>(CachedConfigInteger("DataServer", kSpoolMaxBytesKey, kDefaultSpoolMaxBytes)); },
      [](const std::string& record) {
        TStoreOutcome outcome = TStoreOutcome::Refused;
        Store(record, &outcome);
        return outcome;
      });
  return *spool;
}

// An empty ParseStoreRecord result means the record parsed, hence the negated tests.
std::string StoreOrKeep(const std::string& record) {
  TOfflineSpool& spool = OfflineSpool();
  TStoreRecord rec;
  // While records wait, a new one joins them (a record that does not parse goes to Store, which
  // refuses and logs it).
  if (spool.Waiting() && !ParseStoreRecord(record, OfflineMessageToFile(), rec)) {
    spool.Add(record, rec.MsgId);
    return {};
  }
  TStoreOutcome outcome = TStoreOutcome::Refused;
  std::string error = Store(record, &outcome);
  if (outcome != TStoreOutcome::Unavailable) return error;
  TStoreRecord stored;
  // Parsed again for the message id that names the file. The database error is answered only when
  // the record could not be kept.
  if (!ParseStoreRecord(record, OfflineMessageToFile(), stored) && spool.Add(record, stored.MsgId)) return {};
  return error;
}

}  // namespace offline
