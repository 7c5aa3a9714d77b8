// Domain arithmetic and server device names.
#include <gtest/gtest.h>

#include "core/frame/imServerEntironment.h"

namespace {

// Checks how user ids and names map to domains and how device names are built from them. An id
// holds its domain in bits 24 to 31, so 16777216 to 33554431 are domain 1 and -1 gives 255; a name
// holds it as a number after a single @. The server's own domain is shared state set by
// SetServerEnvironment, so the tests that change it reset it at the end.
TEST(ServerEnvironment, DomainOfAnId) {
  struct Case {
    int64_t id;
    int32_t domain;
  };
  for (Case c : {Case{16777216, 1}, Case{33554431, 1}, Case{-1, 255}, Case{0, 0}, Case{16777215, 0}}) {
    EXPECT_EQ(GetUserDomainbyID(c.id), c.domain) << c.id;
  }
}

TEST(ServerEnvironment, DomainOfAName) {
  struct Case {
    const char* name;
    int32_t domain;
  };
  for (Case c : {Case{"1001@3", 3}, Case{"server@12@4", -1}, Case{"1001", -1}, Case{"1001@x", -1}, Case{"a@", -1},
                 Case{"SystemMessageServer@2", 2}}) {
    EXPECT_EQ(GetDomainIDByStringName(c.name), c.domain) << c.name;
  }
}

TEST(ServerEnvironment, ThisDomainAndDeviceNames) {
  SetServerEnvironment(true, 2);
  int32_t d = 0;
  EXPECT_TRUE(IsThisDomainUser(2 * 16777216 + 5, d));
  EXPECT_EQ(d, 2);
  EXPECT_FALSE(IsThisDomainStrUser("16777217", d));
  // The domain is written to d even when the answer is false.
  EXPECT_EQ(d, 1);
  EXPECT_TRUE(IsThisDomainStrUser("abc@2", d));
  EXPECT_EQ(GetServerDeviceName("SystemMessageServer"), "SystemMessageServer@2");
  SetServerEnvironment(false, 2);
  EXPECT_EQ(GetServerDeviceName("SystemMessageServer"), "SystemMessageServer");
  ResetServerEnvironment();
}

TEST(ServerEnvironment, UserBodyNames) {
  for (const char* n : {"1001", "1001@2", "0"}) EXPECT_TRUE(IsUserBodyName(n)) << n;
  for (const char* n : {"", "SystemLoginServer", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "1001@", "@2", "12a",
                        "SystemMessageServer@2", "-5"})
    EXPECT_FALSE(IsUserBodyName(n)) << n;
}

TEST(ServerEnvironment, NamesOfThisDomainsUsers) {
  SetServerEnvironment(true, 2);
  // Users of domain 2 however written: plain, with a domain, padded or signed, or past 32 bits
  // (the top 8 bits of the low 32 count).
  for (const char* n : {"33554434", "33554434@2", "033554434", "+33554434", "16777217@2", "33554434@1", "4328521730"})
    EXPECT_TRUE(NamesThisDomainUser(n)) << n;
  for (const char* n : {"16777217", "16777217@1", "2", "SystemPresenceServer", "SystemMessageServer@2", "abc@2", "",
                        "@2", "33554434x"})
    EXPECT_FALSE(NamesThisDomainUser(n)) << n;
  // Without a domain number nobody is this domain's user.
  SetServerEnvironment(false, -1);
  EXPECT_FALSE(NamesThisDomainUser("33554434"));
  EXPECT_FALSE(NamesThisDomainUser("5"));
  ResetServerEnvironment();
}

}  // namespace
