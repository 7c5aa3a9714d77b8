// The library's business operations that no export reaches directly, run in-process.
#include <gtest/gtest.h>

#include "library/UserBusiness.h"
#include "tests/support/TestDatabase.h"

namespace {

// Calls TUserBusiness directly on the seeded database and checks how GetFriendBase treats a comma
// list of ids, from duplicates to malformed entries.
TEST(UserBusiness, FriendBaseOfACommaList) {
  KELVRA_REQUIRE_DB();
  testenv::SharedTestDatabase().LoadSeed();
  TUserBusiness business;
  // Four entries give two records in id order: the repeated 10004 appears once, the blank is
  // accepted, and 7 has no record.
  EXPECT_EQ(business.GetFriendBase("10004, 10002,10004,7"),
            R"([{"id":10002,"nm":"Bob Builder","mobile":"13800000002","telphone":"010-0002","mail":"bob@kelvra.test","exkey":"10002"},)"
            R"({"id":10004,"nm":"Dave Dunn","mobile":"13800000004","telphone":"010-0004","mail":"dave@kelvra.test","exkey":"10004"}])");
  EXPECT_EQ(business.GetFriendBase(""), "[]");
  for (const char* bad : {"1) or (1=1", "10001,x", "1.5", "10001;10002"})
    EXPECT_THROW(business.GetFriendBase(bad), std::exception) << bad;
}

}  // namespace
