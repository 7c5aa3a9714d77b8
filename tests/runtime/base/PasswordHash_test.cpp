// Salted PBKDF2 digests of stored passwords and the check against them or a legacy clear text.
#include <gtest/gtest.h>

#include "runtime/base/PasswordHash.h"
#include "runtime/base/PubFun.h"

namespace {

TEST(PasswordHash, DigestHasItsFormAndMatchesOnlyTheExactPassword) {
  // The digest is made once and reused, so the wrong passwords below are checked against the same
  // salt.
  const std::string stored = HashStoredPassword("Secret pw");
  auto parts = ParsePbkdf2Password(stored);
  ASSERT_TRUE(parts) << stored;
  // The iteration count is stored as text in the second field, so a digest remains checkable if
  // the constant changes later.
  EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$100000$")) << stored;
  EXPECT_EQ(parts->Iterations, kPbkdf2Iterations);
  EXPECT_EQ(parts->Salt.size(), kPbkdf2SaltBytes);
  EXPECT_EQ(parts->Hash.size(), kPbkdf2HashBytes);
  EXPECT_TRUE(VerifyStoredPassword(stored, "Secret pw"));
  // Each entry is one small step from the right password: letter case, an added blank, a missing
  // last letter, nothing at all, and a trailing newline.
  for (const char* other : {"secret pw", "Secret pw ", "Secret p", "", "Secret pw\n"})
    EXPECT_FALSE(VerifyStoredPassword(stored, other)) << other;
  // Fresh salt every time.
  EXPECT_NE(HashStoredPassword("Secret pw"), stored);
}

// RFC 7914 section 11 gives PBKDF2-HMAC-SHA256 vectors; the first one in the stored form.
TEST(PasswordHash, KnownVector) {
  // The count is 1 and the four hex lines give 4 x 16 = 64 bytes of hash. The check must therefore
  // take both from the stored text and not from the constants for new digests.
  const std::string stored = "pbkdf2-sha256$1$" + Base64Encode("salt", false) + "$" +
                             Base64Encode(HexStrToByteStr("55ac046e56e3089fec1691c22544b605"
                                                          "f94185216dde0465e68b9d57c20dacbc"
                                                          "49ca9cccf179b645991664b39d77ef31"
                                                          "7c71b845b1e30bd509112041d3a19783"),
                                          false);
  EXPECT_TRUE(VerifyStoredPassword(stored, "passwd"));
  EXPECT_FALSE(VerifyStoredPassword(stored, "Passwd"));
}

TEST(PasswordHash, LegacyClearTextComparesByteForByte) {
  EXPECT_TRUE(VerifyStoredPassword("admin-pw", "admin-pw"));
  // The explicit length 10 keeps the zero byte and the "x" after it. A comparison that stopped at
  // the zero would wrongly accept this one as "admin-pw".
  for (const std::string& other : {std::string("ADMIN-PW"), std::string("admin-pw "), std::string("admin-p"),
                                   std::string(), std::string("admin-pw\0x", 10)})
    EXPECT_FALSE(VerifyStoredPassword("admin-pw", other)) << other;
  // An empty stored password is legacy clear text too, and matches the empty input.
  EXPECT_TRUE(VerifyStoredPassword("", ""));
}

// A damaged digest never matches, not even the text it spells.
TEST(PasswordHash, MalformedDigestsNeverMatch) {
  // Salt and hash are well formed here, so an entry that uses them fails for its own defect, such
  // as a count of 0, a sign before the number, or 1000001 iterations.
  const std::string salt = Base64Encode("0123456789abcdef", false);
  const std::string hash = Base64Encode(std::string(32, 'h'), false);
  for (const std::string& bad : {
           std::string("pbkdf2-sha256$"),
           "pbkdf2-sha256$100000$" + salt,
           "pbkdf2-sha256$$" + salt + "$" + hash,
           "pbkdf2-sha256$0$" + salt + "$" + hash,
           "pbkdf2-sha256$-5$" + salt + "$" + hash,
           "pbkdf2-sha256$+5$" + salt + "$" + hash,
           "pbkdf2-sha256$1000001$" + salt + "$" + hash,
           "pbkdf2-sha256$99999999999$" + salt + "$" + hash,
           "pbkdf2-sha256$5$$" + hash,
           "pbkdf2-sha256$5$" + salt + "$",
           "pbkdf2-sha256$5$" + salt + "$" + hash + "$x",
           "pbkdf2-sha256$5$not base64!$" + hash,
           "pbkdf2-sha256$5$" + salt + "$" + Base64Encode(std::string(65, 'h'), false),
       }) {
    EXPECT_FALSE(ParsePbkdf2Password(bad)) << bad;
    // Passing the damaged text as the password shows that the prefix alone rules out the
    // clear-text comparison, which would otherwise succeed.
    EXPECT_FALSE(VerifyStoredPassword(bad, bad)) << bad;
    EXPECT_FALSE(VerifyStoredPassword(bad, "")) << bad;
  }
}

}  // namespace
