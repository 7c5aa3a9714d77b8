// A UDP socket on a loopback address for tests: sends datagrams and waits for the next one,
// with the address it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testenv {

struct TDatagram {
  std::string Bytes;
  std::string FromIp;
  int FromPort = 0;
};

class TUdpPeer {
 public:
  // Bound to BindIp (any 127.x.y.z works on Linux) at a port the kernel picks.
  explicit TUdpPeer(const std::string& BindIp = "127.0.0.1");
  ~TUdpPeer();
  TUdpPeer(const TUdpPeer&) = delete;
  TUdpPeer& operator=(const TUdpPeer&) = delete;

  bool Bound() const { return FSocket >= 0; }
  int Port() const { return FPort; }
  const std::string& Ip() const { return FIp; }
  void SendTo(const std::string& Ip, int Port, std::string_view Bytes);
  // The next datagram, or nullopt after WaitMs.
  std::optional<TDatagram> Receive(int WaitMs);

 private:
  int FSocket = -1;
  int FPort = 0;
  std::string FIp;
};

// A relay forward datagram to Ip:Port (the 14 header bytes, then Payload).
std::string RelayForwardDatagram(const std::string& Ip, int Port, std::string_view Payload, uint8_t Command = 1);

}  // namespace testenv
