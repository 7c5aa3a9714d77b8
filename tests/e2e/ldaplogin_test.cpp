// A client login decided by a real LDAP server: the client's enciphered password travels as the
// "LOGIN" head "pw" through the domain main server to the login validation server.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/KelvraClient.h"
#include "tests/library/SlapdServer.h"

namespace {

constexpr const char* kLdapKey = "LdapKeyForTheEndToEndTest-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLM";

class LdapLoginTest : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "ldaplogin"; }
  void SetUp() override {
    if (!SlapdServer::Available()) GTEST_SKIP() << "slapd is not installed";
    e2e::TKelvraTest::SetUp();
  }
  void Configure(TPubConfiger& cfg) override {
    ASSERT_EQ(FSlapd.Start(), "");
    cfg.SetInteger("loginserver", "check", 1);
    cfg.SetString("loginserver", "ldapip", FSlapd.Address());
    cfg.SetString("loginserver", "ldapbase", SlapdServer::kBase);
    TPubConfiger keys(FRun->KeysFile());
    keys.SetString("Keys", "LdapPasswordKey", kLdapKey);
  }
  // LOGIN as alice with "pw" enciphered from Password; the answer's "Error".
  int64_t LoginWith(const std::string& Password) {
    std::string challenge;
    auto c = Connected(challenge);
    TJson heads = LoginHeads(e2e::kAlice, challenge);
    heads["pw"] = AesEncrytString(Password, std::string(kLdapKey) + challenge);
    c->Send("LOGIN", heads);
    auto rsp = c->Next();
    EXPECT_TRUE(rsp && rsp->Cmd == "LOGINRSP");
    return rsp ? AsInteger(rsp->Heads, "Error", -1) : -1;
  }

  SlapdServer FSlapd;
};

TEST_F(LdapLoginTest, TheLdapPasswordLogsTheClientIn) {
  EXPECT_EQ(LoginWith(SlapdServer::kPassword), 0);
  EXPECT_EQ(LoginWith("not-the-password"), 1004);
  ASSERT_TRUE(FKelvra->Quit());
  EXPECT_EQ(FRun->LogText().find(SlapdServer::kPassword), std::string::npos);
}

}  // namespace
