// "UserValidate" through the real router to the login validation server, the real libTolvex and
// the test database (validation from the database with the challenge digest).
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <thread>

#include "tests/core/LoginServerRig.h"
#include "tests/core/DatabaseLibrary.h"
#include "tests/support/TestDatabase.h"
#include "core/frame/uTolvex.h"

using namespace logintest;
namespace seed = testenv::seed;

namespace {

// The same text goes out as the challenge in the requests and into Digest; one differing character
// would change the MD5, and the library would refuse a user it should accept.
constexpr const char* kChallenge = "{8B1F3C2D-4E5A-4B6C-9D7E-0F1A2B3C4D5E}";

// Works on the stored form of the password, not on the typed one. For bob the stored form is
// itself StringMd5("bob-pw"), so his digest is an MD5 over an MD5 text followed by the challenge.
std::string Digest(const std::string& storedPassword) { return StringMd5(storedPassword + kChallenge); }

std::string Lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for a negative char.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class LoginServerTest : public LoginServerRig {
 protected:
  static void SetUpTestSuite() {
    LoginServerRig::SetUpTestSuite();
    // Without a database FDb stays null and nothing is seeded or loaded; deleting the null pointer
    // at the end of the suite does nothing.
    if (!testenv::TestDatabase::Available()) return;
    FDb = new testenv::TestDatabase(false);
    // The seed rows must be in place before the tests run, since they compare against fixed user
    // ids and names.
    FDb->LoadSeed();
    LoadDatabaseLibrary(*FDb, "login-library");
  }
  // The library stays loaded (as in the server program); the database goes.
  static void TearDownTestSuite() {
    delete FDb;
    FDb = nullptr;
  }
  void SetUp() override {
    // Checked before the rig's own set-up, so the database requirement comes ahead of any per-test
    // work.
    KELVRA_REQUIRE_DB();
    LoginServerRig::SetUp();
  }

  static inline testenv::TestDatabase* FDb = nullptr;
};

TEST_F(LoginServerTest, ValidationReachesTheLibraryAndDatabase) {
  const std::string alice = Digest(seed::kAlicePasswordStored);
  struct Case {
    const char* what;
    const char* user;
    int64_t company;
    std::string digest;
    std::optional<std::string> pw;
    std::optional<int64_t> result;  // nullopt: the library refused with the empty text
    std::string userPassword;
  } cases[] = {
      {"accepted, enciphered password carried", "alice", 1, alice, "9A3C51F0E2", seed::kAliceId, "9A3C51F0E2"},
      {"accepted without one", "alice", 1, alice, std::nullopt, seed::kAliceId, ""},
      {"digest in lower case", "alice", 1, Lower(alice), std::nullopt, std::nullopt, ""},
      {"other company", "alice", 2, alice, std::nullopt, std::nullopt, ""},
      {"unknown user", "nobody", 1, alice, std::nullopt, std::nullopt, ""},
  };
  auto dms = Requester("DomainMainDb");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A session of its own for each case, "1" to "5", so an answer left over from an earlier case
    // can't pass for the current one.
    std::string session = std::to_string(++n);
    TIMPacketRef pkt = UserValidatePacket(c.user, c.company, c.digest, kChallenge, session);
    // The "pw" head is set only when the case has one. The first case sends "9A3C51F0E2" and
    // expects the same text back as UserPassword; the second sends none and expects an empty text.
    if (c.pw) pkt->GetHeads()["pw"] = *c.pw;
    dms->Send(pkt.get());
    auto answer = dms->Next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Cmd, "UserValidateResult");
    EXPECT_EQ(GetSessionStrValue(answer->Heads, "io"), session);
    if (!c.result) {
      // Not JSON: only the session comes back.
      EXPECT_EQ(answer->Heads.size(), 1u) << JsonToText(answer->Heads);
      continue;
    }
    EXPECT_EQ(AsInteger(answer->Heads, "Result", 0), *c.result);
    EXPECT_EQ(AsText(answer->Heads, "UserPassword"), c.userPassword);
    const TJson* info = FindMember(answer->Heads, "UserInfo");
    // Must be an assertion that ends the test, because the next line dereferences the pointer.
    ASSERT_TRUE(info && info->is_object());
    EXPECT_EQ(AsText(*info, "truename"), "Alice Archer");
  }
}

TEST_F(LoginServerTest, ConcurrentRequestsAreEachAnsweredToTheirSenderWithTheirSession) {
  constexpr int kRequestsEach = 8;
  struct Side {
    std::string name;
    std::string user;
    std::string stored;
    int64_t userId;
  } sides[] = {
      {"DomainMainOne", "alice", seed::kAlicePasswordStored, seed::kAliceId},
      {"DomainMainTwo", "bob", StringMd5("bob-pw"), seed::kBobId},
  };
  std::vector<std::unique_ptr<TRequester>> requesters;
  for (const Side& s : sides) requesters.push_back(Requester(s.name));
  std::vector<std::thread> senders;
  // Each thread uses only its own requester. The vectors and sides are complete before the first
  // thread starts and don't change size afterwards, so the captured references stay valid.
  for (size_t i = 0; i < requesters.size(); ++i)
    senders.emplace_back([&, i] {
      for (int k = 0; k < kRequestsEach; ++k)
        requesters[i]->Send(
            UserValidatePacket(sides[i].user, 1, Digest(sides[i].stored), kChallenge, sides[i].name + "-" +
                                                                                          std::to_string(k))
                .get());
    });
  for (auto& t : senders) t.join();

  for (size_t i = 0; i < requesters.size(); ++i) {
    SCOPED_TRACE(sides[i].name);
    // Collected as a set because the answers may come in another order than the requests. A
    // repeated session would leave fewer than eight members and a foreign one would differ, so the
    // comparison with the expected set catches both.
    std::set<std::string> sessions;
    for (int k = 0; k < kRequestsEach; ++k) {
      auto answer = requesters[i]->Next();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->ToBodys, TStringArray{sides[i].name});
      EXPECT_EQ(AsInteger(answer->Heads, "Result", 0), sides[i].userId);
      sessions.insert(GetSessionStrValue(answer->Heads, "io"));
    }
    std::set<std::string> expected;
    for (int k = 0; k < kRequestsEach; ++k) expected.insert(sides[i].name + "-" + std::to_string(k));
    EXPECT_EQ(sessions, expected);
  }
}

}  // namespace
