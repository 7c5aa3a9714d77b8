/*
 * Turns outside bytes into decisions without any I/O: a JSON line becomes a command record, a UDP
 * datagram an action with a destination. The datagram buffer is also changed in place, so the
 * destination is read out before the sender's address is written over it. Calls share no state.
 * RelayDatagram does not consult the two address predicates, which answer separate questions.
 */
#include "servers/relay/RelayProtocol.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>

#include "runtime/base/SuperObjectEx.h"

namespace relay {

namespace {

constexpr uint8_t kForwardMark = 0xFF;
constexpr uint8_t kForwardCommand = 1;
constexpr uint8_t kEchoMark = 1;
// Offsets of the address fields.
constexpr size_t kForwardAddress = 4;
constexpr size_t kForwardPort = 12;
constexpr size_t kEchoAddress = 38;
constexpr size_t kEchoPort = 46;

// The sender's address as 8 bytes (the 4 address bytes in network order, then their sign as a
// little-endian 32-bit number widened to 64 bits) and its port, little-endian.
void WriteSender(uint8_t* Address, uint8_t* Port, uint32_t SenderIp, uint16_t SenderPort) {
  std::memcpy(Address, &SenderIp, 4);
  std::memset(Address + 4, Address[3] >= 0x80 ? 0xFF : 0x00, 4);
  Port[0] = static_cast<uint8_t>(SenderPort & 0xFF);
  Port[1] = static_cast<uint8_t>(SenderPort >> 8);
}

}  // namespace

TRelayCommand ParseRelayCommand(std::string_view Line) {
  TRelayCommand c;
  std::optional<TJson> o = GetSuperObjectStrictObject(Line);
  if (!o) return c;
  const std::string cmd = AsText(*o, "cmd");
  if (cmd == "bind") {
    c.Cmd = TRelayCmd::Bind;
    c.TicketPromulgator = AsText(*o, "Ticket_Promulgator");
    c.TicketId = AsText(*o, "Ticket_ID");
    c.TicketPsw = AsText(*o, "Ticket_Psw");
    c.TicketSn = AsInteger(*o, "Ticket_SN", 0);
  } else if (cmd == "connect") {
    c.Cmd = TRelayCmd::Connect;
    c.Ticket = AsText(*o, "ticket");
  } else if (cmd == "serverbind") {
    c.Cmd = TRelayCmd::ServerBind;
  } else if (cmd == "serverbindlogin") {
    c.Cmd = TRelayCmd::ServerBindLogin;
    c.LoginCode = AsText(*o, "logincode");
  }
  return c;
}

TUdpDecision RelayDatagram(uint8_t* Data, size_t Len, uint32_t SenderIp, uint16_t SenderPort) {
  TUdpDecision d;
  if (!Data || Len == 0) return d;
  // The length test comes first, so the fixed offsets used below lie inside the buffer.
  if (Len >= kForwardMinLength && Data[0] == kForwardMark && Data[1] == kForwardMark) {
    if (Data[3] != kForwardCommand) return d;
    // The destination as received, before the fields are rewritten.
    std::memcpy(&d.Ip, Data + kForwardAddress, 4);
    d.Port = static_cast<uint16_t>(Data[kForwardPort] | (Data[kForwardPort + 1] << 8));
    WriteSender(Data + kForwardAddress, Data + kForwardPort, SenderIp, SenderPort);
    d.Action = TUdpAction::Forward;
    return d;
  }
  // The exact length of 48 puts the port in the last two bytes, 46 and 47.
  if (Len == kEchoLength && Data[0] == kEchoMark) {
    WriteSender(Data + kEchoAddress, Data + kEchoPort, SenderIp, SenderPort);
    d.Ip = SenderIp;
    d.Port = SenderPort;
    d.Action = TUdpAction::Echo;
  }
  return d;
}

bool IsRefusedDestination(uint32_t Ip, uint16_t Port) {
  const uint32_t host = ntohl(Ip);
  const uint32_t top = host >> 24;
  return Port == 0 || top == 0 || top >= 224;
}

bool IsLoopbackAddress(uint32_t Ip) { return (ntohl(Ip) >> 24) == 127; }

}  // namespace relay
