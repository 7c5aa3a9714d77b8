// The relay's command line and datagram rules on their own: what each line asks for, how the
// address fields are rewritten, which datagrams are ignored, and the loop rules of the UDP service.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "servers/relay/RelayProtocol.h"
#include "servers/relay/IMRelayServer.h"

namespace {

using relay::TRelayCmd;
using relay::TUdpAction;

// The result is in network byte order, as inet_pton writes it, which is the form the relay
// functions take for addresses.
uint32_t Ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Takes ints so that values such as 0xFF can be listed without a narrowing error where char is
// signed.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A forward datagram of Len bytes to Dest:DestPort with a recognisable payload.
std::string Forward(size_t Len, const char* Dest, uint16_t DestPort, uint8_t Command = 1) {
  // Len covers the 14 header bytes as well and must be at least 14, since the header is written
  // without a length check.
  std::string d(Len, '\0');
  d[0] = d[1] = static_cast<char>(0xFF);
  d[2] = 0x5A;
  d[3] = static_cast<char>(Command);
  uint32_t ip = Ip(Dest);
  std::memcpy(d.data() + 4, &ip, 4);
  std::memset(d.data() + 8, 0x77, 4);  // not read on receipt
  // The port is stored low byte first, unlike the address: 5000 is 0x1388 and becomes 88 13.
  d[12] = static_cast<char>(DestPort & 0xFF);
  d[13] = static_cast<char>(DestPort >> 8);
  for (size_t i = 14; i < Len; ++i) d[i] = static_cast<char>(i * 7);
  return d;
}

// The datagram is rewritten in place, so d is changed when the decision is to forward or echo;
// callers keep a copy to compare with.
relay::TUdpDecision Decide(std::string& d, const char* From, uint16_t FromPort) {
  return relay::RelayDatagram(reinterpret_cast<uint8_t*>(d.data()), d.size(), Ip(From), FromPort);
}

// Command names are matched with their case, and anything that is not a complete JSON object with
// a known cmd yields None, the empty line included.
TEST(RelayCommandTest, EachLineAsksForItsCommand) {
  struct Case {
    const char* Line;
    TRelayCmd Cmd;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"cmd":"bind","Ticket_Promulgator":"P","Ticket_ID":"{I}","Ticket_Psw":"pw","Ticket_SN":7})", TRelayCmd::Bind},
           {R"({"cmd":"connect","ticket":"{T}"})", TRelayCmd::Connect},
           {R"({"cmd":"serverbind"})", TRelayCmd::ServerBind},
           {R"({"cmd":"serverbindlogin","logincode":"ABC"})", TRelayCmd::ServerBindLogin},
           {R"({"cmd":"Bind"})", TRelayCmd::None},
           {R"({"cmd":"unknown"})", TRelayCmd::None},
           {R"({"nocmd":1})", TRelayCmd::None},
           {R"(["cmd","bind"])", TRelayCmd::None},
           {R"("bind")", TRelayCmd::None},
           {R"({"cmd":"bind")", TRelayCmd::None},
           {"", TRelayCmd::None},
       }) {
    EXPECT_EQ(relay::ParseRelayCommand(c.Line).Cmd, c.Cmd) << c.Line;
  }
  // The serial number is given as text here and must still be read as the number 9.
  auto bind = relay::ParseRelayCommand(
      R"({"cmd":"bind","Ticket_Promulgator":"P","Ticket_ID":"{I}","Ticket_Psw":"pw","Ticket_SN":"9"})");
  EXPECT_EQ(bind.TicketPromulgator, "P");
  EXPECT_EQ(bind.TicketId, "{I}");
  EXPECT_EQ(bind.TicketPsw, "pw");
  EXPECT_EQ(bind.TicketSn, 9);
  EXPECT_EQ(relay::ParseRelayCommand(R"({"cmd":"connect","ticket":"{T}"})").Ticket, "{T}");
  EXPECT_EQ(relay::ParseRelayCommand(R"({"cmd":"serverbindlogin","logincode":"ABC"})").LoginCode, "ABC");
}

TEST(RelayDatagramTest, ForwardWritesTheSenderIntoTheAddressFields) {
  struct Case {
    const char* From;
    std::string Address;  // bytes 4 to 11 after the rewrite
  };
  // The fill depends on the last address byte alone: 5 and 127 give zeros and 200 gives FF, while
  // the leading 200 in the third case has no effect.
  for (const Case& c : {Case{"10.0.0.5", Bytes({0x0A, 0, 0, 5, 0, 0, 0, 0})},
                        Case{"10.0.0.200", Bytes({0x0A, 0, 0, 0xC8, 0xFF, 0xFF, 0xFF, 0xFF})},
                        Case{"200.1.2.127", Bytes({0xC8, 1, 2, 0x7F, 0, 0, 0, 0})}}) {
    // 22 bytes is the shortest forward exercised here; the same datagram with 21 bytes is ignored
    // in a test below.
    std::string d = Forward(22, "192.168.1.9", 5000);
    const std::string before = d;
    relay::TUdpDecision r = Decide(d, c.From, 40000);
    ASSERT_EQ(r.Action, TUdpAction::Forward) << c.From;
    // The destination shares its bytes with the sender fields, so it has to be read out before the
    // rewrite; the decision returns the old values.
    EXPECT_EQ(r.Ip, Ip("192.168.1.9"));
    EXPECT_EQ(r.Port, 5000);
    ASSERT_EQ(d.size(), 22u);
    EXPECT_EQ(d.substr(4, 8), c.Address) << c.From;
    // 40000 is 0x9C40, stored low byte first.
    EXPECT_EQ(d.substr(12, 2), Bytes({0x40, 0x9C}));
    EXPECT_EQ(d.substr(0, 4), before.substr(0, 4));
    EXPECT_EQ(d.substr(14), before.substr(14));
  }
}

TEST(RelayDatagramTest, EchoAnswersExactly48BytesWithTheSenderAddress) {
  std::string d(48, '\0');
  d[0] = 1;
  // Fills the last ten bytes as well, so that the comparison at the end shows they were really
  // overwritten.
  for (size_t i = 1; i < 48; ++i) d[i] = static_cast<char>(0x30 + i);
  const std::string before = d;
  relay::TUdpDecision r = Decide(d, "10.0.0.200", 40000);
  ASSERT_EQ(r.Action, TUdpAction::Echo);
  // An echo goes back to the sender, so the decision carries the source address and port and takes
  // nothing from the datagram.
  EXPECT_EQ(r.Ip, Ip("10.0.0.200"));
  EXPECT_EQ(r.Port, 40000);
  EXPECT_EQ(d.substr(0, 38), before.substr(0, 38));
  EXPECT_EQ(d.substr(38), Bytes({0x0A, 0, 0, 0xC8, 0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x9C}));
}

TEST(RelayDatagramTest, OtherDatagramsAreIgnoredUntouched) {
  std::string echo47(47, '\0'), echo49(49, '\0'), echoType2(48, '\0');
  echo47[0] = echo49[0] = 1;
  echoType2[0] = 2;
  // The forward with command 0 is 48 bytes long, the length of an echo, but starts with FF and so
  // matches neither kind. The loop copies each datagram because Decide needs one it can modify.
  for (std::string d : {Forward(21, "127.0.0.1", 5000), Forward(22, "127.0.0.1", 5000, 2),
                        Forward(48, "127.0.0.1", 5000, 0), echo47, echo49, echoType2, std::string(1, '\xFF')}) {
    const std::string before = d;
    EXPECT_EQ(Decide(d, "10.0.0.1", 1000).Action, TUdpAction::Ignore) << d.size();
    EXPECT_EQ(d, before);
  }
}

// Whether an address is local is an input of the table, so the result does not depend on the
// interfaces of the machine running the test.
TEST(RelayDatagramTest, LoopRules) {
  const uint16_t own = 9200;
  struct Dest {
    const char* Ip;
    uint16_t Port;
    bool Local;
    bool Allowed;
  };
  for (const Dest& d : std::vector<Dest>{
           {"127.0.0.1", own, true, false},       // ourselves
           {"127.0.0.2", own, true, false},       // ourselves on another loopback address
           {"192.168.7.7", own, true, false},     // ourselves on an interface address
           {"127.0.0.1", 5000, true, true},       // loopback at another port
           {"192.168.7.8", own, false, true},     // another host at our port number
           {"0.0.0.0", 5000, true, false},        // 0.0.0.0/8
           {"0.1.2.3", 5000, false, false},
           {"224.0.0.1", 5000, false, false},     // multicast
           {"239.255.255.250", 1900, false, false},
           {"240.0.0.1", 5000, false, false},     // reserved
           {"255.255.255.255", 5000, false, false},
           {"8.8.8.8", 0, false, false},          // port 0
           {"8.8.8.8", 53, false, true},
       }) {
    // The relay's own port is refused only together with a local address. The address ranges and
    // port 0 are refused whatever Local says, as the two rows starting with 0 show.
    EXPECT_EQ(TRelayServer::MaySendTo(Ip(d.Ip), d.Port, own, d.Local), d.Allowed) << d.Ip << ":" << d.Port;
  }
  EXPECT_FALSE(TRelayServer::AcceptSource(own, own));  // a relay (or ourselves) at our port
  EXPECT_FALSE(TRelayServer::AcceptSource(0, own));
  // An ordinary source port is accepted, so the two refusals above come from the port being the
  // relay's own or zero.
  EXPECT_TRUE(TRelayServer::AcceptSource(40000, own));
}

}  // namespace
