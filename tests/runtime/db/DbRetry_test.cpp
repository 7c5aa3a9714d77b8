// Write transactions tried again whole: which errors count, how often, how long between tries,
// and a commit that may have gone through before its connection was lost.
#include <gtest/gtest.h>
#include <mysqld_error.h>
#include <errmsg.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "runtime/db/DbRetry.h"

namespace {

// Just the number of tries varies between the tests; the other settings stay fixed at single
// digits, so retrying hardly slows a run.
TDbRetrySettings Quick(int Attempts) { return {Attempts, 1, 4, 1}; }

TEST(DbRetry, KindsOfErrors) {
  struct Case {
    unsigned Code;
    TDbRetryKind Kind;
  } cases[] = {
      {ER_LOCK_DEADLOCK, TDbRetryKind::Conflict}, {ER_LOCK_WAIT_TIMEOUT, TDbRetryKind::Conflict},
      {ER_UNKNOWN_COM_ERROR, TDbRetryKind::Node},  {CR_SERVER_GONE_ERROR, TDbRetryKind::Node},
      {CR_SERVER_LOST, TDbRetryKind::Node},        {ER_ERROR_DURING_COMMIT, TDbRetryKind::Node},
      {ER_DUP_ENTRY, TDbRetryKind::None},
      {ER_PARSE_ERROR, TDbRetryKind::None},        {0, TDbRetryKind::None},
  };
  // Code 0 is an EDbError without a code of its own: it gets None like a syntax error, so it is
  // not tried again.
  for (const Case& c : cases) EXPECT_EQ(DbRetryKindOf(EDbError("x", c.Code)), c.Kind) << c.Code;
  EXPECT_EQ(DbRetryKindOf(std::runtime_error("not the database")), TDbRetryKind::None);
}

// A conflict is over within milliseconds, a lost node only after seconds: each has its first pause.
TEST(DbRetry, PausesGrowRandomlyUpToTheCeiling) {
  TDbRetrySettings s;
  s.PauseMs = 40;
  s.ConflictPauseMs = 10;
  s.PauseMaxMs = 80;
  // Attempt is the try about to start, so 1 has no pause before it. From try 2 on the first pause
  // doubles with each try up to PauseMaxMs, and the result lies between half of that and all of
  // it. After a conflict, try 3 has 10 * 2 = 20 and waits 10 to 20 ms; try 9 is held at 80 and
  // waits 40 to 80.
  struct Case {
    TDbRetryKind After;
    int Attempt;
    int Least, Most;
  } cases[] = {
      {TDbRetryKind::Conflict, 1, 0, 0},  {TDbRetryKind::Conflict, 2, 5, 10}, {TDbRetryKind::Conflict, 3, 10, 20},
      {TDbRetryKind::Conflict, 9, 40, 80}, {TDbRetryKind::Node, 2, 20, 40},    {TDbRetryKind::Node, 3, 40, 80},
      {TDbRetryKind::Node, 9, 40, 80},
  };
  for (const Case& c : cases)
    for (int i = 0; i < 50; ++i) {
      const int pause = DbRetryPauseMs(s, c.After, c.Attempt);
      EXPECT_TRUE(pause >= c.Least && pause <= c.Most) << static_cast<int>(c.After) << " " << c.Attempt << ": " << pause;
    }
  // Doubling zero stays zero: a first pause of 0 turns waiting off for that kind, however late the
  // try.
  s.ConflictPauseMs = 0;
  EXPECT_EQ(DbRetryPauseMs(s, TDbRetryKind::Conflict, 5), 0);
}

// Try outcomes in order: an error code to throw, or 0 to succeed.
struct TScript {
  // One entry for each expected try. A try too many makes at() throw std::out_of_range, which is
  // no EDbError and so ends the test as a failure.
  std::vector<unsigned> Codes;
  bool CommitSent = false;
  int Tries = 0;
  void operator()(int Attempt, bool& Sent) {
    // Tries are numbered from 1 without gaps.
    EXPECT_EQ(Attempt, Tries + 1);
    const unsigned code = Codes.at(static_cast<std::size_t>(Tries++));
    // Set before the throw: the reference is the one way to tell the caller that a commit was sent
    // once the exception has left.
    Sent = CommitSent;
    if (code) throw EDbError("code " + std::to_string(code), code);
  }
};

TEST(DbRetry, RetriesConflictsAndLostNodesOnlyUpToTheLimit) {
  struct Case {
    const char* What;
    std::vector<unsigned> Codes;
    // Counts all tries, the first included, so 1 means no second try.
    int Attempts;
    int Tries;      // expected
    unsigned Thrown;  // 0: succeeded
  } cases[] = {
      {"conflicts, then success", {ER_LOCK_DEADLOCK, ER_LOCK_WAIT_TIMEOUT, 0}, 5, 3, 0},
      {"lost node, then success", {CR_SERVER_LOST, ER_UNKNOWN_COM_ERROR, 0}, 5, 3, 0},
      {"tries run out", {ER_LOCK_DEADLOCK, ER_LOCK_DEADLOCK, ER_LOCK_DEADLOCK}, 3, 3, ER_LOCK_DEADLOCK},
      {"other errors are not retried", {ER_DUP_ENTRY}, 5, 1, ER_DUP_ENTRY},
      {"one try only", {ER_LOCK_DEADLOCK}, 1, 1, ER_LOCK_DEADLOCK},
  };
  for (const Case& c : cases) {
    TScript script{c.Codes};
    unsigned thrown = 0;
    try {
      // Passed by std::ref, so that Tries is counted in this script and not in a copy of it.
      RunDbRetried(Quick(c.Attempts), {}, std::ref(script));
    } catch (const EDbError& e) {
      // When the tries run out, the last error comes out with its own code.
      thrown = e.ErrorCode();
    }
    EXPECT_EQ(script.Tries, c.Tries) << c.What;
    EXPECT_EQ(thrown, c.Thrown) << c.What;
  }
}

TEST(DbRetry, ADuplicateAfterAnUnknownCommitIsThatCommitOnlyWhenAskedFor) {
  struct Case {
    const char* What;
    bool CommitSent;
    bool DuplicateMeansDone;
    unsigned Thrown;
  } cases[] = {
      {"commit sent, new keys", true, true, 0},
      {"commit sent, keys not ours", true, false, ER_DUP_ENTRY},
      {"lost before the commit", false, true, ER_DUP_ENTRY},
  };
  for (const Case& c : cases) {
    // The first try loses its connection, the second meets a duplicate key. If the commit was sent
    // and the caller asked for it, that duplicate is the first try's own row and the call ends
    // normally; in the other two cases ER_DUP_ENTRY comes out.
    TScript script{{CR_SERVER_LOST, ER_DUP_ENTRY}, c.CommitSent};
    unsigned thrown = 0;
    try {
      RunDbRetried(Quick(5), {.DuplicateKeyMeansDone = c.DuplicateMeansDone}, std::ref(script));
    } catch (const EDbError& e) {
      thrown = e.ErrorCode();
    }
    EXPECT_EQ(thrown, c.Thrown) << c.What;
  }
}

// A database that no host reaches ends the tries at once only for a caller that keeps the write.
TEST(DbRetry, NoHostAtAllEndsTheTriesOfACallerThatKeepsTheWrite) {
  TDbQuery unconnected;
  try {
    unconnected.ExecSQL("select 1");
    ADD_FAILURE() << "a query without a connection ran";
  } catch (const EDbError& e) {
    EXPECT_TRUE(e.NoConnection());
    EXPECT_EQ(DbRetryKindOf(e), TDbRetryKind::Node);
  }
  // A connection lost on the way is a Node error as well, but does not count as having no
  // connection.
  EXPECT_FALSE(EDbError("gone", CR_SERVER_LOST).NoConnection());

  for (const bool keeps : {false, true}) {
    int tries = 0;
    bool thrown = false;
    try {
      // The body fails twice and succeeds on its third run. With GiveUpWhenNoHost the first error
      // comes out after one try; without it the third try is reached and nothing is thrown.
      RunDbRetried(Quick(5), {.GiveUpWhenNoHost = keeps}, [&](int, bool&) {
        if (++tries < 3) throw EDbError("no database connection", CR_CONNECTION_ERROR, kDbNoConnectionState);
      });
    } catch (const EDbError&) {
      thrown = true;
    }
    EXPECT_EQ(tries, keeps ? 1 : 3) << keeps;
    EXPECT_EQ(thrown, keeps) << keeps;
  }
}

// Five tries are allowed, yet an exception of another type leaves after the first one, unchanged.
TEST(DbRetry, ErrorsOutsideTheDatabasePassAtOnce) {
  int tries = 0;
  EXPECT_THROW(RunDbRetried(Quick(5), {}, [&](int, bool&) {
                 ++tries;
                 throw std::runtime_error("file");
               }),
               std::runtime_error);
  EXPECT_EQ(tries, 1);
}

}  // namespace
