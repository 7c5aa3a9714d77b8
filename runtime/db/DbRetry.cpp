// Write transactions that survive a database cluster.
#include "runtime/db/DbRetry.h"

#include <mysqld_error.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "runtime/base/SysLog.h"

TDbRetryKind DbRetryKindOf(const std::exception& Error) {
  const auto* db = dynamic_cast<const EDbError*>(&Error);
  if (!db) return TDbRetryKind::None;
  if (db->ErrorCode() == ER_LOCK_DEADLOCK || db->ErrorCode() == ER_LOCK_WAIT_TIMEOUT) return TDbRetryKind::Conflict;
  // 1180: a cluster node that lost its cluster while the transaction replicated ("Error while
  // appending streaming replication fragment"); nothing was committed.
  if (db->NodeUnusable() || db->ErrorCode() == ER_ERROR_DURING_COMMIT) return TDbRetryKind::Node;
  return TDbRetryKind::None;
}

int DbRetryPauseMs(const TDbRetrySettings& Settings, TDbRetryKind Kind, int Attempt) {
  const int first = Kind == TDbRetryKind::Conflict ? Settings.ConflictPauseMs : Settings.PauseMs;
  if (first <= 0 || Attempt < 2) return 0;
  int64_t ceiling = first;
  for (int i = 2; i < Attempt && ceiling < Settings.PauseMaxMs; ++i) ceiling *= 2;
  ceiling = std::min<int64_t>(ceiling, std::max(first, Settings.PauseMaxMs));
  // Random, so writers that collided once do not collide again at the same moment.
  thread_local std::minstd_rand random(std::random_device{}());
  return static_cast<int>(std::uniform_int_distribution<int64_t>(ceiling / 2, ceiling)(random));
}

void RunDbRetried(const TDbRetrySettings& Settings, const TDbWriteOptions& Options,
                  const std::function<void(int Attempt, bool& CommitSent)>& Try) {
  const int attempts = std::max(1, Settings.Attempts);
  bool outcomeUnknown = false;  // an earlier try may have committed before its connection went
  for (int attempt = 1;; ++attempt) {
    bool commitSent = false;
    try {
      Try(attempt, commitSent);
      return;
    } catch (const EDbError& e) {
      if (outcomeUnknown && Options.DuplicateKeyMeansDone && e.ErrorCode() == ER_DUP_ENTRY) {
        SysLog().LogByTime("DbRetry: the write of try " + std::to_string(attempt - 1) +
                           " had gone through before its connection was lost");
        return;
      }
      if (Options.GiveUpWhenNoHost && e.NoConnection()) throw;
      const TDbRetryKind kind = DbRetryKindOf(e);
      if (kind == TDbRetryKind::None || attempt >= attempts) throw;
      if (kind == TDbRetryKind::Node) {
        outcomeUnknown = outcomeUnknown || commitSent;
        SysLog().LogByTime("DbRetry: try " + std::to_string(attempt) + " of " + std::to_string(attempts) +
                           " lost its database node, again on a fresh connection: " + e.what());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(DbRetryPauseMs(Settings, kind, attempt + 1)));
    }
  }
}
