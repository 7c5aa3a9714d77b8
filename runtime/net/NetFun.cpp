/*
 * Converts between IPv4 text, binary addresses and host names, reads and sets socket options, and
 * formats text for errors and logs. Binary addresses stay in network byte order throughout, so
 * what NetStrIP2Int gives can go straight to NetIntToStrIP; only ports are converted to host
 * order. Failures come back as empty text, false or kNetInvalidAddress. The one state kept between
 * calls is a per-thread socket mark, set by one function and consumed by another on the same
 * thread.
 */
#include "runtime/net/NetFun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <vector>

void NetWSStartup() {}
void NetWSCleanup() {}

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values other than EOF, so bytes above 127 are cast first.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Answers false for a family other than AF_INET and then leaves host and port as the caller
// cleared them. Port bytes 0x1F 0x90 give 8080.
bool AddressOf(const sockaddr_storage& ss, std::string& host, int& port) {
  if (ss.ss_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
  host = NetIntToStrIP(in->sin_addr.s_addr);
  port = ntohs(in->sin_port);
  return !host.empty();
}

}  // namespace

std::string NetResolveHost(std::string_view host) {
  if (EqualsNoCase(host, "LOCALHOST") || host == "." || host == "127.0.0.1") return "127.0.0.1";
  return NetGetHostByName(host);
}

std::string NetGetHostByName(std::string_view host) {
  // A string_view need not end in NUL, which getaddrinfo requires, hence the copy.
  std::string name(host);
  if (name.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
  std::string text;
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr) {
      text = NetIntToStrIP(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
      if (!text.empty()) break;
    }
  }
  ::freeaddrinfo(result);
  return text;
}

uint32_t NetStrIP2Int(std::string_view ip) {
  if (ip.empty() || ip == "." || ip == "*_*") return 0;
  if (ip.find('\0') != std::string_view::npos) return kNetInvalidAddress;
  std::string text(ip);
  // inet_addr answers INADDR_NONE (all ones) both for "255.255.255.255" and for text that is not
  // an address: the same value as kNetInvalidAddress, as the callers expect.
  return ::inet_addr(text.c_str());
}

namespace {
thread_local int tSocketMark = -1;
}  // namespace

void NetMarkSocketTaken(int s) { tSocketMark = s; }

// Clearing on take keeps an old mark from being matched to a later socket that reuses the same
// descriptor number.
int NetTakeSocketMark() {
  int s = tSocketMark;
  tSocketMark = -1;
  return s;
}

std::string NetIntToStrIP(uint32_t addr) {
  in_addr in{};
  in.s_addr = addr;
  char buf[INET_ADDRSTRLEN] = {0};
  if (!::inet_ntop(AF_INET, &in, buf, sizeof(buf))) return {};
  return buf;
}

bool NetSocketLocalAddress(int s, std::string& host, int& port) {
  host.clear();
  port = 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return AddressOf(ss, host, port);
}

bool NetSocketPeerAddress(int s, std::string& host, int& port) {
  host.clear();
  port = 0;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  return AddressOf(ss, host, port);
}

bool NetSetNonBlocking(int s) {
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  // Accepted sockets come non-blocking already: no second call for them.
  return (flags & O_NONBLOCK) != 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool NetSetNoDelay(int s) {
  int one = 1;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

std::string SysErrorMessage(int error) {
  char buf[256] = {0};
  // GNU strerror_r may return a static text instead of filling buf.
  const char* text = ::strerror_r(error, buf, sizeof(buf));
  return text ? std::string(text) : std::string();
}

std::string NetFormat(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  if (n < 0) return {};
  // n excludes the terminating NUL: 511 characters still fit in small, while 512 take the second
  // pass with 513 bytes.
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, n);
  std::vector<char> big(static_cast<size_t>(n) + 1);
  // The first vsnprintf consumed args, so the list must be started again before it is read twice.
  va_start(args, format);
  std::vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  return std::string(big.data(), n);
}
