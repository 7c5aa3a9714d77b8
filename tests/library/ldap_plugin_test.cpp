// The ldap.dll stand-in against a real slapd: search under the base, then bind as the entry.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/library/SlapdServer.h"
#include "library/TolvexApi.h"

namespace {

// Calls the plug-in's exported function directly, without the validation library between. The
// loaded handle and the server serve all tests.
class LdapPluginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!SlapdServer::Available()) return;
    server_ = new SlapdServer;
    startError_ = server_->Start();
    // The plug-in is expected in the same folder as the library under test.
    auto path = std::filesystem::path(KELVRA_LIBRARY_PATH).parent_path() / "ldap.dll";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // If loading or the lookup fails, auth_ stays null and the assertion in SetUp reports the
    // loader's message.
    if (handle_) auth_ = reinterpret_cast<TAuthLDAPUser>(dlsym(handle_, "AuthLDAPUser"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "slapd is not installed";
    ASSERT_EQ(startError_, "");
    ASSERT_NE(auth_, nullptr) << dlerror();
  }

  static inline SlapdServer* server_ = nullptr;
  static inline std::string startError_;
  static inline void* handle_ = nullptr;
  static inline TAuthLDAPUser auth_ = nullptr;
};

// The empty password needs its own case: in LDAP a simple bind with a name and no password is an
// unauthenticated bind, which a server may report as success without checking anything.
TEST_F(LdapPluginTest, AcceptsOnlyTheUsersOwnPassword) {
  struct Case {
    const char* user;
    const char* password;
    bool accepted;
  } cases[] = {
      {SlapdServer::kUser, SlapdServer::kPassword, true},
      {SlapdServer::kUser, "wrong", false},
      {SlapdServer::kUser, "", false},
      {"nobody", SlapdServer::kPassword, false},
      {"", SlapdServer::kPassword, false},
      // Filter metacharacters are matched literally, never as wildcards or filter syntax.
      {"*", SlapdServer::kPassword, false},
      {"alic*", SlapdServer::kPassword, false},
      {"alice)(uid=*", SlapdServer::kPassword, false},
  };
  // The local string must outlive the loop, because its c_str() is passed in each call.
  std::string server = server_->Address();
  for (const auto& c : cases) {
    EXPECT_EQ(auth_(server.c_str(), SlapdServer::kBase, c.user, c.password), c.accepted)
        << "user '" << c.user << "' password '" << c.password << "'";
  }
}

// The search starts at the suffix here instead of kBase and must still find the user. A base in
// another branch must not, even with the right password.
TEST_F(LdapPluginTest, AcceptsAFullUrlAndRefusesOutsideTheBase) {
  std::string url = "ldap://" + server_->Address();
  EXPECT_TRUE(auth_(url.c_str(), SlapdServer::kSuffix, SlapdServer::kUser, SlapdServer::kPassword));
  EXPECT_FALSE(auth_(url.c_str(), "ou=others,dc=kelvra,dc=test", SlapdServer::kUser, SlapdServer::kPassword));
}

TEST_F(LdapPluginTest, UnreachableServerIsARefusal) {
  // The port was just found free, so nothing should be listening and the connection fails.
  std::string closed = "127.0.0.1:" + std::to_string(testenv::PickFreePort());
  EXPECT_FALSE(auth_(closed.c_str(), SlapdServer::kBase, SlapdServer::kUser, SlapdServer::kPassword));
  // A null server address must be refused like an unreachable one and not crash the caller.
  EXPECT_FALSE(auth_(nullptr, SlapdServer::kBase, SlapdServer::kUser, SlapdServer::kPassword));
}

}  // namespace
