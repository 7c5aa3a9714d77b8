#include "tests/support/TestEnv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace testenv {

namespace {

// The port the kernel gives a bind to port 0 (in its ephemeral range).
int KernelPickedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// True when a socket of Type (SOCK_STREAM, SOCK_DGRAM) can bind 127.0.0.1:Port now.
bool PortFree(int Port, int Type) {
  int fd = ::socket(AF_INET, Type, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(Port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return free;
}

// Lowest port of the kernel's ephemeral range, where outgoing connections take their local ports.
int EphemeralLow() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0, high = 0;
  if (range >> low >> high && low > 0) return low;
  return 32768;
}

constexpr int kFirstTestPort = 10000;

}  // namespace

// Picked below the ephemeral range: a port picked inside it can become some running test's
// outgoing connection's local port before the server binds it. The walk starts at a random point
// per process, so tests running beside each other seldom try the same ports.
int PickFreePort() {
  static const int low = EphemeralLow();
  if (low - kFirstTestPort < 1000) return KernelPickedPort();
  const int span = low - kFirstTestPort;
  static std::atomic<int> next{static_cast<int>((std::random_device{}() ^ static_cast<unsigned>(::getpid())) % span)};
  for (int attempt = 0; attempt < span; ++attempt) {
    const int port = kFirstTestPort + next.fetch_add(1) % span;
    if (PortFree(port, SOCK_STREAM)) return port;
  }
  return KernelPickedPort();
}

int PickFreeTcpUdpPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = PickFreePort();
    if (PortFree(port, SOCK_DGRAM)) return port;
  }
  throw std::runtime_error("no port free for both TCP and UDP");
}

void LinkOrCopyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(from, to, ec);
  if (ec) std::filesystem::copy_file(from, to);
}

int ConnectLoopback(int Port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(Port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

std::string MakeTempDir(const std::string& name) {
  static std::atomic<int> counter{0};
  auto dir = std::filesystem::path(KELVRA_BINARY_DIR) / "test-tmp" /
             (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace testenv
