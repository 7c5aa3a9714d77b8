// The identity gate of requests that act for a user: who may name which user.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "core/frame/IMAppServerBase.h"
#include "runtime/net/SvrCompletionPortEngine.h"
#include "runtime/net/SvrNetIoHandler.h"

namespace {

// Checks which user a request may act for, whether it comes on a client's own connection or
// through the router. MayActFor gets either a connection handler, and then the user set on that
// handler is the requester, or a null handler, and then the sender's name decides. The fixture
// builds one handler with user 10001 and one without a user, each on one end of a socket pair
// whose other end the test holds and closes.
class IdentityGate : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FPeer = fds[1];
    FTicketed = new TSvrNetIoHandler(&FEngine, fds[0], "Gate");
    FTicketed->SetUser("10001");
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    FPeer2 = fds[1];
    FUnticketed = new TSvrNetIoHandler(&FEngine, fds[0], "Gate");
  }
  void TearDown() override {
    FTicketed->Release();
    FUnticketed->Release();
    ::close(FPeer);
    ::close(FPeer2);
    FEngine.Close();
  }
  TSvrCompletionPortEngine FEngine{1};
  // Declared after FEngine because it is given the engine's address; members are destroyed in
  // reverse order, so the server goes first.
  TIMAppServerBaseEx FServer{"127.0.0.1", 0, {}, "Gate", "", &FEngine};
  TSvrNetIoHandler* FTicketed = nullptr;
  TSvrNetIoHandler* FUnticketed = nullptr;
  int FPeer = -1, FPeer2 = -1;
};

TEST_F(IdentityGate, ActingUserMustBeTheRequesterUnlessAServerAsks) {
  struct Case {
    const char* name;
    bool direct;  // on the ticketed connection, else through the router from `from`
    const char* from;
    const char* acting;
    bool allowed;
  };
  // Ids must be in canonical form: 010001 and +10001 would both parse to 10001, yet they are
  // refused.
  const Case cases[] = {
      {"own id, direct", true, "", "10001", true},
      {"own id, router", false, "10001", "10001", true},
      {"own id with domain, router", false, "10001@3", "10001", true},
      {"leading zero", true, "", "010001", false},
      {"sign", false, "10001", "+10001", false},
      {"blank", false, "10001", " 10001", false},
      {"empty", true, "", "", false},
      {"letters", false, "10001", "abc", false},
      {"another user, direct", true, "", "10002", false},
      {"another user, router", false, "10001", "10002", false},
      {"another user's domain form", false, "10002@3", "10001", false},
      {"server acts for anyone", false, "SystemGroupChatServer", "10002", true},
      {"server still needs a canonical id", false, "SystemGroupChatServer", "../10002", false},
      {"past 31 bits", false, "SystemGroupChatServer", "2147483648", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FServer.MayActFor(c.direct ? FTicketed : nullptr, c.from, c.acting, "Test"), c.allowed) << c.name;
  // 2^31 - 1 is the largest id allowed; the table above refuses the next one.
  EXPECT_TRUE(FServer.MayActFor(nullptr, "SystemGroupChatServer", "2147483647", "Test"));
}

TEST_F(IdentityGate, DirectConnectionWithoutTicketOwnerIsRefused) {
  EXPECT_FALSE(FServer.MayActFor(FUnticketed, "", "10001", "Test"));
  // An empty acting id must not pass by matching a user that was never set.
  EXPECT_FALSE(FServer.MayActFor(FUnticketed, "", "", "Test"));
}

}  // namespace
