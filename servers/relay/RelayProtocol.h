// The relay's two protocols as pure functions over outside bytes: the JSON command line a TCP
// client sends before relaying starts, and the UDP datagrams (forward and address echo). The
// server applies what they decide; the fuzz targets call them directly.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

// The command line with its CR LF.
inline constexpr uint32_t kCommandLineMax = 1024;

enum class TRelayCmd { None, Bind, Connect, ServerBind, ServerBindLogin };

struct TRelayCommand {
  TRelayCmd Cmd = TRelayCmd::None;
  // "bind": the ticket of the domain main server that issued it.
  std::string TicketPromulgator;
  std::string TicketId;
  std::string TicketPsw;
  int64_t TicketSn = 0;
  // "connect": the id of the waiting connection.
  std::string Ticket;
  // "serverbindlogin": the proof.
  std::string LoginCode;
};

// Cmd None when the line is not a JSON object or its "cmd" names none of the four commands.
TRelayCommand ParseRelayCommand(std::string_view Line);

// ---- UDP ----
inline constexpr size_t kMaxDatagram = 65535;
inline constexpr size_t kForwardMinLength = 22;
inline constexpr size_t kEchoLength = 48;

enum class TUdpAction { Ignore, Forward, Echo };

struct TUdpDecision {
  TUdpAction Action = TUdpAction::Ignore;
  uint32_t Ip = 0;    // destination, network byte order
  uint16_t Port = 0;  // destination, host order
};

// What to do with a datagram received from SenderIp (network order) : SenderPort (host order).
// Forward and Echo rewrite the address fields of Data in place with the sender's address; the
// datagram then goes, its length unchanged, to the decision's destination.
TUdpDecision RelayDatagram(uint8_t* Data, size_t Len, uint32_t SenderIp, uint16_t SenderPort);

// Destinations nothing is ever sent to: 0.0.0.0/8, multicast (224/4), reserved and broadcast
// (240/4), and port 0.
bool IsRefusedDestination(uint32_t Ip, uint16_t Port);
// 127.0.0.0/8 (network order).
bool IsLoopbackAddress(uint32_t Ip);

}  // namespace relay
