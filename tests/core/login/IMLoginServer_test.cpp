// What the login validation server hands to the library and how it turns the answer into heads.
#include <gtest/gtest.h>

#include "core/login/IMLoginServer.h"
#include "runtime/packet/IMPacket.h"

namespace {

// The request is compared as text, so the member order and the quoting count too. The company
// number 3 becomes "3", the session isn't passed on, and the "pw" member appears only when the
// heads carry one, while the other five are present even when empty.
TEST(ValidateRequest, MembersInOrderAsTextsFromTheHeads) {
  struct Case {
    const char* what;
    TJson heads;
    const char* request;
  } cases[] = {
      {"all heads, integer company",
       {{"Request-Session", {{"io", "7"}}},
        {"companyid", 3},
        {"ChallengeCode", "7"},
        {"password", "ABC"},
        {"ExInfo", "x"},
        {"username", "alice"}},
       R"({"username":"alice","companyid":"3","extinfo":"x","password":"ABC","challengecode":"7"})"},
      {"missing heads give empty texts", {{"username", "bob"}},
       R"({"username":"bob","companyid":"","extinfo":"","password":"","challengecode":""})"},
      {"enciphered password carried for the LDAP check",
       {{"username", "carol"}, {"companyid", "1"}, {"pw", "0A1B"}},
       R"({"username":"carol","companyid":"1","extinfo":"","password":"","challengecode":"","pw":"0A1B"})"},
      {"non-ASCII escaped", {{"username", "陈"}},
       R"({"username":"\u9648","companyid":"","extinfo":"","password":"","challengecode":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(BuildValidateRequest(c.heads), c.request);
  }
}

// Three outcomes are kept apart: no answer at all gives Result -1, an object gives its values or
// their defaults, and a text that isn't a JSON object gives no Result head.
TEST(ValidateResultHeads, FromTheLibraryAnswer) {
  const TJson request = {{"username", "alice"}, {"Request-Session", {{"io", "42"}}}};
  const TJson session = {{"io", "42"}};
  struct Case {
    const char* what;
    // A plain pointer, so that null (no answer) and "" (an empty answer) remain different inputs:
    // the first yields Result -1, the second only the session.
    const char* answer;
    TJson heads;
  } cases[] = {
      {"no answer", nullptr, {{"Request-Session", session}, {"Result", -1}}},
      {"accepted",
       R"({"userid":123,"password":"secret","userinfo":{"truename":"A","mobile":"1","mail":"m"}})",
       {{"Request-Session", session},
        {"UserPassword", "secret"},
        {"UserInfo", {{"truename", "A"}, {"mobile", "1"}, {"mail", "m"}}},
        {"Result", 123}}},
      {"empty object", "{}",
       {{"Request-Session", session}, {"UserPassword", ""}, {"UserInfo", TJson::object()}, {"Result", 0}}},
      {"empty text", "", {{"Request-Session", session}}},
      {"not JSON", "userid=5", {{"Request-Session", session}}},
      {"JSON but no object", "[123]", {{"Request-Session", session}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole head objects are compared, so a head too many fails as surely as a missing one.
    EXPECT_EQ(BuildValidateResultHeads(request, c.answer), c.heads);
  }
  // A request without a session gets none back.
  EXPECT_EQ(BuildValidateResultHeads(TJson::object(), nullptr), (TJson{{"Result", -1}}));
}

}  // namespace
