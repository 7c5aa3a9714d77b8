#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "tests/support/TestEnv.h"

TEST(TestEnv, PicksDistinctUsablePorts) {
  std::set<int> ports;
  for (int i = 0; i < 20; ++i) {
    int port = testenv::PickFreePort();
    EXPECT_GT(port, 1024);
    EXPECT_LT(port, 65536);
    // Usable: a listener can bind it right away.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << port;
    ::close(fd);
    ports.insert(port);
  }
  // Not one port handed out again and again (a few repeats are the kernel's business).
  EXPECT_GT(ports.size(), 10u);
}
