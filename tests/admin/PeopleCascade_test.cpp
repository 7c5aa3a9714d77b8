// One change of the people commands tried again after its connection was lost at the commit.
#include <gtest/gtest.h>
#include <errmsg.h>

#include "admin/PeopleCascade.h"
#include "tests/support/TestDatabase.h"

namespace {

// The commit went out and its answer never came back: the next try finds the new row in place,
// and the command answers what the change that wrote it answered.
TEST(PeopleChange, ACommitFoundDoneByTheNextTryKeepsItsAnswer) {
  KELVRA_REQUIRE_DB();
  testenv::SharedTestDatabase().ExecScript("delete from dept where deptid = '900'");
  int tries = 0;
  const std::string answer = admin::RunPeopleChange(
      "test",
      [&](admin::TPeopleChange& change) {
        ++tries;
        change.Q().ExecSQL("insert into dept (deptid, caption, companyid, superid) values ('900', 'New', 1, '1')");
        std::string committed = change.Commit("900");
        if (tries == 1) throw EDbError("Lost connection to server during query", CR_SERVER_LOST);
        return committed;
      },
      {.DuplicateKeyMeansDone = true});
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(answer, "900");
}

}  // namespace
