// Write transactions that survive a database cluster.
//
// On a Galera cluster two transactions through two nodes that touch the same row do not wait for
// each other: the one certified second fails at its commit (1213), and a node that drops out of
// the cluster answers 1047 or loses its connections. Every write therefore runs as a unit of work
// that is tried again, whole, on a fresh query:
//
//   std::string answer = DbTransaction([&](TDbQuery& q) {
//     q.SetSQL("update ...");  ...
//     return std::string("成功");
//   });
//
// The work may run several times: it must read what it decides on inside itself and leave side
// effects outside the database (files, messages) until the unit returns. Errors that are no
// conflict and no lost node are thrown at once; after the last try the last error is thrown.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/db/MySqlConPool_FireDAC.h"

// What a failed try means for the next one.
enum class TDbRetryKind {
  None,      // not worth another try
  Conflict,  // deadlock, certification conflict (1213) or lock wait time-out (1205)
  Node,      // connection lost (2006, 2013, ...), node not serving (1047) or not replicating (1180):
             // a fresh connection
};
TDbRetryKind DbRetryKindOf(const std::exception& Error);

struct TDbWriteOptions {
  bool Transaction = true;  // false: the statements commit one by one (one statement, usually)
  // For work that inserts rows under keys handed out to this command alone (a new id): when a
  // try's commit may have gone through before its connection was lost, a duplicate key on the
  // next try means that commit did go through, and the earlier try's answer stands.
  bool DuplicateKeyMeansDone = false;
  // For a caller that keeps what it could not write and writes it later (the offline store's
  // spool): when no host of the list takes a connection, the error is thrown at once instead of
  // the tries waiting for a database that is away.
  bool GiveUpWhenNoHost = false;
};

// The pause before try number Attempt (2, 3, ...) when the try before it failed as Kind says:
// random between half and all of a ceiling that starts at PauseMs (after a lost node) or
// ConflictPauseMs (after a conflict) and doubles per earlier retry, never above PauseMaxMs.
int DbRetryPauseMs(const TDbRetrySettings& Settings, TDbRetryKind Kind, int Attempt);

// Runs Try until it returns or fails with an error not worth retrying, or the tries of Settings
// run out (then that error is thrown). Try gets the try's number (1, 2, ...) and sets CommitSent
// once its outcome depends on a commit the server may have made before the connection was lost.
void RunDbRetried(const TDbRetrySettings& Settings, const TDbWriteOptions& Options,
                  const std::function<void(int Attempt, bool& CommitSent)>& Try);

// Work(TDbQuery&) on a pooled query, in one transaction unless Options say otherwise, committed
// and retried whole as described above. Answers what Work answers.
template <class F>
auto DbWrite(const TDbWriteOptions& Options, F&& Work) -> std::invoke_result_t<F&, TDbQuery&> {
  using R = std::invoke_result_t<F&, TDbQuery&>;
  constexpr bool kVoid = std::is_void_v<R>;
  // The answer of the try that wrote, kept when a later try only finds its rows.
  std::optional<std::conditional_t<kVoid, bool, R>> result;
  RunDbRetried(DbConnectionPool().RetrySettings(), Options, [&](int, bool& CommitSent) {
    auto q = DbQryPool().Pop();
    if (Options.Transaction)
      q->StartTransaction();
    else
      CommitSent = true;  // each statement commits as it runs
    if constexpr (kVoid) {
      Work(*q);
      result = true;
    } else {
      result.emplace(Work(*q));
    }
    if (Options.Transaction) {
      CommitSent = true;
      q->Commit();
    }
  });
  // Only a try that ran its work to the end may be taken for the one that wrote.
  if (!result) throw EDbError("the outcome of the write is unknown");
  if constexpr (!kVoid) return std::move(*result);
}

template <class F>
auto DbTransaction(F&& Work) {
  return DbWrite(TDbWriteOptions{}, std::forward<F>(Work));
}
