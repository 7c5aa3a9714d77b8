#include "tests/support/TestEnv.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
// One lock file per port, machine-wide: test processes of every build and clone share the ports.
constexpr const char* kPortLockDir = "/tmp/kelvra-test-ports";

// Reserves Port for this process until it ends, against every other test process: a free port is
// not yet bound when it is picked, so two processes could otherwise both be given it. The lock
// goes with the process however it ends, so nothing has to be cleaned up.
bool ReservePort(int Port) {
  static const bool made [[maybe_unused]] = ::mkdir(kPortLockDir, 01777) == 0;
  const std::string path = std::string(kPortLockDir) + "/" + std::to_string(Port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no lock to be had: the bind test alone decides, as before
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock held, for the life of the process
}

}  // namespace

// Picked below the ephemeral range: a port picked inside it can become some running test's
// outgoing connection's local port before the server binds it. The walk starts at a random point
// per process, so tests running beside each other seldom try the same ports, and a port given to
// one is reserved from the others.
int PickFreePort() {
  static const int low = EphemeralLow();
  if (low - kFirstTestPort < 1000) return KernelPickedPort();
  const int span = low - kFirstTestPort;
  static std::atomic<int> next{static_cast<int>((std::random_device{}() ^ static_cast<unsigned>(::getpid())) % span)};
  for (int attempt = 0; attempt < span; ++attempt) {
    const int port = kFirstTestPort + next.fetch_add(1) % span;
    if (PortFree(port, SOCK_STREAM) && ReservePort(port)) return port;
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
