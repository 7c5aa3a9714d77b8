/*
 * Gives tests a UDP endpoint with its own loopback address, plus a builder for the datagrams a
 * relay is asked to forward. A failed setup shows only through Bound(), and sending reports no
 * errors, so a test learns of a lost datagram when Receive times out.
 */
#include "tests/support/UdpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testenv {

TUdpPeer::TUdpPeer(const std::string& BindIp) : FIp(BindIp) {
  FSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Zeroing leaves the port at 0, which asks the kernel to choose; getsockname then reads the
  // choice back into the same struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  if (FSocket < 0 || ::inet_pton(AF_INET, BindIp.c_str(), &a.sin_addr) != 1 ||
      ::bind(FSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (FSocket >= 0) ::close(FSocket);
    FSocket = -1;
    return;
  }
  FPort = ntohs(a.sin_port);
}

TUdpPeer::~TUdpPeer() {
  if (FSocket >= 0) ::close(FSocket);
}

void TUdpPeer::SendTo(const std::string& Ip, int Port, std::string_view Bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Port));
  if (::inet_pton(AF_INET, Ip.c_str(), &a.sin_addr) != 1) return;
  (void)::sendto(FSocket, Bytes.data(), Bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::optional<TDatagram> TUdpPeer::Receive(int WaitMs) {
  pollfd p{FSocket, POLLIN, 0};
  if (FSocket < 0 || ::poll(&p, 1, WaitMs) <= 0) return std::nullopt;
  char buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(FSocket, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // Zero is a valid empty datagram here, not an end of stream, so only negative results fail.
  if (n < 0) return std::nullopt;
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  return TDatagram{std::string(buf, static_cast<size_t>(n)), ip, ntohs(from.sin_port)};
}

std::string RelayForwardDatagram(const std::string& Ip, int Port, std::string_view Payload, uint8_t Command) {
  std::string d(14, '\0');
  d[0] = d[1] = static_cast<char>(0xFF);
  d[3] = static_cast<char>(Command);
  in_addr a{};
  ::inet_pton(AF_INET, Ip.c_str(), &a);
  // The address is copied as it stands, in network order, while the port goes low byte first: 8080
  // (0x1F90) gives 0x90, then 0x1F. Bytes 2 and 8 to 11 stay zero.
  std::memcpy(d.data() + 4, &a.s_addr, 4);
  d[12] = static_cast<char>(Port & 0xFF);
  d[13] = static_cast<char>((Port >> 8) & 0xFF);
  d.append(Payload);
  return d;
}

}  // namespace testenv
