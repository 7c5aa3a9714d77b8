// User validation with the LDAP check: the library deciphers "pw" and asks ldap.dll, which
// asks a real slapd started for this test.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "tests/library/SlapdServer.h"
#include "tests/library/TolvexLibrary.h"
#include "tests/support/TestDatabase.h"

namespace {

// The same text goes out as "challengecode" and into the key that Encipher builds, so a change
// here must reach both or no password deciphers.
constexpr const char* kChallenge = "{0B7E3C1D-2F4A-4E59-8C6B-7D8E9FA0B1C2}";

// One slapd, one database and one library serve the whole suite. The tests leave their
// ValidateMode behind, so each one sets its own mode first.
class ValidateLdapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaving the pointers null here is what lets SetUp skip the tests instead of failing them.
    if (!testenv::TestDatabase::Available() || !SlapdServer::Available()) return;
    slapd_ = new SlapdServer;
    startError_ = slapd_->Start();
    db_ = new testenv::TestDatabase(false);
    // The deptemp row ties user 201 to company 1, the company that Validate sends.
    db_->ExecScript(
        "insert into employee (userid, username, password, realname, mobile, mail) values "
        "(201, 'alice', 'stored-pw', 'Alice L', '555', 'l@example.com');"
        "insert into deptemp (deptid, userid, companyid) values ('D1', 201, 1)");
    lib_ = new TolvexLibrary("validate-ldap", db_->IniPath());
    // Check 1 selects the LDAP check. The address and search base must be set with it, since the
    // library reads all three from its configuration.
    lib_->SetConfig("loginserver", "check", 1);
    lib_->SetConfig("loginserver", "ldapip", slapd_->Address());
    lib_->SetConfig("loginserver", "ldapbase", SlapdServer::kBase);
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    if (!slapd_) GTEST_SKIP() << "slapd is not installed";
    ASSERT_EQ(startError_, "");
  }

  // What the client sends as "pw": the password enciphered with the LDAP key and the challenge.
  static std::string Encipher(const std::string& password) {
    // The key is the shared LDAP key followed directly by the challenge, so a cipher text made for
    // one challenge does not decipher under another.
    return AesEncrytString(password, std::string(TolvexLibrary::kLdapPasswordKey) + kChallenge);
  }
  // The digest is empty unless given, so an accepted request normally owes its success to "pw"
  // alone.
  std::optional<std::string> Validate(const std::string& pw, const std::string& digest = "") {
    TJson r = {{"username", SlapdServer::kUser}, {"companyid", "1"}, {"extinfo", ""}, {"password", digest},
               {"challengecode", kChallenge}, {"pw", pw}};
    return lib_->Take(lib_->ValidateUserEx(JsonToText(r).c_str(), TolvexCallKey::ValidateUserEx));
  }

  static inline SlapdServer* slapd_ = nullptr;
  static inline std::string startError_;
  static inline testenv::TestDatabase* db_ = nullptr;
  static inline TolvexLibrary* lib_ = nullptr;
};

TEST_F(ValidateLdapTest, TheLdapServerDecides) {
  lib_->SetConfig("LoginMode", "ValidateMode", 0);
  std::string pw = Encipher(SlapdServer::kPassword);
  // Blanks around the cipher text are tolerated, and the answer's "password" carries it back
  // without them.
  auto answer = GetSuperObject(Validate("  " + pw + " ").value_or(""));
  ASSERT_TRUE(answer);
  EXPECT_EQ(AsInteger(*answer, "userid"), 201);
  EXPECT_EQ(AsText(*answer, "password"), pw);

  struct Case {
    const char* what;
    std::string pw;
  } refused[] = {
      {"wrong password", Encipher("wrong")},
      {"empty password", Encipher("")},
      {"no pw", ""},
      {"not hexadecimal", "not-a-cipher"},
      {"not our key", AesEncrytString(SlapdServer::kPassword, "another key")},
  };
  // A refusal is the empty text. A missing answer (nullopt) would fail this comparison too, so
  // each bad input must be handled rather than end in an error.
  for (const auto& c : refused) EXPECT_EQ(Validate(c.pw), "") << c.what;
  // The stored password's digest does not count in the LDAP check.
  EXPECT_EQ(Validate("", StringMd5(std::string("stored-pw") + kChallenge)), "");
  EXPECT_EQ(lib_->LogText().find(pw), std::string::npos);
}

TEST_F(ValidateLdapTest, CacheModeNeverAsksTheLdapServer) {
  // Mode 2 answers from the cache alone, so the refresh must load it before the first request.
  lib_->SetConfig("LoginMode", "ValidateMode", 2);
  lib_->RefreshUserCache(TolvexCallKey::RefreshUserCache);
  std::string digest = StringMd5(std::string("stored-pw") + kChallenge);
  auto answer = GetSuperObject(Validate("", digest).value_or(""));
  ASSERT_TRUE(answer);
  EXPECT_EQ(AsInteger(*answer, "userid"), 201);
  // The password is right for slapd but the digest is empty. The cache looks only at the digest
  // and refuses with "{}", where the database path would give the empty text.
  EXPECT_EQ(Validate(Encipher(SlapdServer::kPassword)), "{}");
}

}  // namespace
