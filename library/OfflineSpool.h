// Offline messages the database could not take when they came. The store's callers cannot see a
// failure (the export answers nothing, and the message server has let the message go), so the
// library keeps such a record on disk and stores it, once, when the database answers again: in
// this process, or in the next one that starts from the same folder.
//
// One record a file: <folder>/<message id in hex>.msg holding the record text as the caller gave
// it, written to a temporary file, fsynced and moved into place without replacing a file of that
// name, so a message id is kept once. Processes that share data/ share the folder; a record is
// replayed under its lock (TDataFileLock), and the message id keeps a record from being stored
// twice. A pick-up sees a kept message only once it is stored.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "library/OfflineMessage.h"

class EDbError;

namespace offline {

// Folder of the kept records under the data folder.
inline constexpr const char* kSpoolFolder = "OfflineSpool";
inline constexpr const char* kSpoolSuffix = ".msg";
// [DataServer] OfflineSpoolMaxBytes: what the kept records may take on disk together.
inline constexpr const char* kSpoolMaxBytesKey = "OfflineSpoolMaxBytes";
inline constexpr int32_t kDefaultSpoolMaxBytes = 256 << 20;
// How often a spool that holds records tries the database again.
inline constexpr int kSpoolRetryMs = 2000;
// A temporary file this old was left by a writer that died.
inline constexpr int kSpoolStaleTempSeconds = 600;

// True when the error says the database could not run the statement now (out of reach, gone,
// shutting down, not ready, overloaded, read-only, a lock not granted in time): the same statement
// may work later.
bool DatabaseUnavailable(const EDbError& e);

class TOfflineSpool {
 public:
  // Store: one attempt to store a record. MaxBytes: the bound, read on every Add.
  using TStore = std::function<TStoreOutcome(const std::string& record)>;
  TOfflineSpool(std::string Folder, std::function<int64_t()> MaxBytes, TStore Store, int RetryMs = kSpoolRetryMs);
  ~TOfflineSpool();  // stops the replay thread (records stay on disk)
  TOfflineSpool(const TOfflineSpool&) = delete;
  TOfflineSpool& operator=(const TOfflineSpool&) = delete;

  // Keeps a record the database could not take, and has it replayed. False when it was dropped
  // (the spool is full, msgid is kept already, or the disk refused it); logged either way.
  bool Add(const std::string& record, std::string_view msgid);
  // True while this process holds records back: a new record then joins them at once instead of
  // waiting for a database that was out of reach a moment ago.
  bool Waiting() const;
  // Has the replay start when the folder holds records (a restart after records were kept).
  void ResumeIfPending();
  // One pass over the folder, oldest record first: true when every record is stored (or dropped
  // as refused), false when the database was unavailable and records are left.
  bool ReplayOnce();
  // Records in the folder now.
  std::size_t Count() const;
  const std::string& Folder() const { return FFolder; }

 private:
  struct TEntry {
    std::string Name;
    int64_t Bytes = 0;
    int64_t MTimeNs = 0;
  };
  std::vector<TEntry> Scan() const;
  void StartReplay();
  void ReplayLoop();

  const std::string FFolder;  // ends with '/'
  const std::function<int64_t()> FMaxBytes;
  const TStore FStore;
  const int FRetryMs;

  mutable std::mutex FLock;  // guards what follows; never held across file or database work
  std::condition_variable FWake;
  bool FStop = false;
  bool FKicked = false;
  bool FWaiting = false;
  bool FCounted = false;    // FBytes reflects the folder
  int64_t FBytes = 0;       // what the kept records take, as last counted plus this process's adds
  uint64_t FDropped = 0;    // records dropped because the spool was full, since start
  uint64_t FAdded = 0;      // records this process kept, since start
  std::thread FReplay;      // runs ReplayLoop once something is kept
};

// The library's spool, data/OfflineSpool/ beside the library, storing through Store.
TOfflineSpool& OfflineSpool();
// What the export runs: Store, and the spool behind it when the database is out of reach.
std::string StoreOrKeep(const std::string& record);

}  // namespace offline
