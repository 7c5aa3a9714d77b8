// The relay server in the real kelvra: pairing through the server proof, relaying both ways,
// closing, the UDP forward and echo (and no forward to itself), and a "bind" with a ticket of the
// domain main server when every server runs.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>

#include "runtime/base/PubFun.h"
#include "tests/e2e/KelvraClient.h"
#include "tests/e2e/KelvraProcess.h"
#include "tests/support/TextClient.h"
#include "tests/support/UdpPeer.h"

using testenv::TTextClient;
using testenv::TUdpPeer;

namespace {

std::string Line(const TJson& Command) { return JsonToText(Command) + "\r\n"; }

class RelayE2eTest : public ::testing::Test {
 protected:
  // The relay alone needs no database.
  void SetUp() override {
    FRun = std::make_unique<e2e::TRunFolder>("relay", std::string());
    FKelvra = std::make_unique<e2e::TKelvraProcess>(FRun->Dir, std::vector<std::string>{"relay"});
    ASSERT_TRUE(FKelvra->WaitStarted()) << FKelvra->Output();
    ASSERT_NE(FRun->LogText().find("中转服务器运行成功！"), std::string::npos) << FRun->LogText();
  }
  void TearDown() override { FKelvra.reset(); }
  std::unique_ptr<TTextClient> Client() { return std::make_unique<TTextClient>(FRun->RelayPort, e2e::kWaitMs); }
  std::string ServerBind(TTextClient& C) {
    C.SendRaw(Line({{"cmd", "serverbind"}}));
    std::string challenge = C.NextLine(e2e::kWaitMs).value_or("");
    C.SendRaw(Line({{"cmd", "serverbindlogin"}, {"logincode", StringMd5(challenge + e2e::kRelayProofText)}}));
    EXPECT_EQ(C.NextLine(e2e::kWaitMs), challenge);
    return challenge;
  }

  std::unique_ptr<e2e::TRunFolder> FRun;
  std::unique_ptr<e2e::TKelvraProcess> FKelvra;
};

TEST_F(RelayE2eTest, PairRelayBothWaysAndClose) {
  auto w = Client();
  auto c = Client();
  const std::string id = ServerBind(*w);
  c->SendRaw(Line({{"cmd", "connect"}, {"ticket", id}}));
  ASSERT_EQ(c->ReadBytes(1, e2e::kWaitMs), std::string(1, '\0'));
  std::mt19937 gen(7);
  std::string toW(1024 * 1024 + 5, '\0'), toC(700000, '\0');
  for (char& ch : toW) ch = static_cast<char>(gen());
  for (char& ch : toC) ch = static_cast<char>(gen());
  std::thread sender([&] { c->SendRaw(toW); });
  w->SendRaw(toC);
  EXPECT_TRUE(c->ReadBytes(toC.size(), e2e::kWaitMs) == toC);
  EXPECT_TRUE(w->ReadBytes(toW.size(), e2e::kWaitMs) == toW);
  sender.join();
  w->Close();
  EXPECT_TRUE(c->WaitEof());
  EXPECT_TRUE(FKelvra->Running());
}

TEST_F(RelayE2eTest, UdpForwardEchoAndNoForwardToItself) {
  TUdpPeer sender("127.0.0.9");
  TUdpPeer sink;
  ASSERT_TRUE(sender.Bound());
  // Forward: the sink sees the sender's address and port where the destination was.
  sender.SendTo("127.0.0.1", FRun->RelayPort, testenv::RelayForwardDatagram("127.0.0.1", sink.Port(), "forwarded payload"));
  auto got = sink.Receive(e2e::kWaitMs);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->FromPort, FRun->RelayPort);
  std::string fields("\x7F\x00\x00\x09\x00\x00\x00\x00", 8);
  fields.push_back(static_cast<char>(sender.Port() & 0xFF));
  fields.push_back(static_cast<char>(sender.Port() >> 8));
  EXPECT_EQ(got->Bytes.substr(4, 10), fields);
  EXPECT_EQ(got->Bytes.substr(14), "forwarded payload");

  // To the relay's own port, at any local address: not sent; the relay keeps answering.
  for (const char* self : {"127.0.0.1", "127.0.0.2"})
    sender.SendTo("127.0.0.1", FRun->RelayPort, testenv::RelayForwardDatagram(self, FRun->RelayPort, "around and around"));
  std::string echo(48, '\0');
  echo[0] = 1;
  sender.SendTo("127.0.0.1", FRun->RelayPort, echo);
  auto answer = sender.Receive(e2e::kWaitMs);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Bytes.substr(38, 8), fields.substr(0, 8));
  EXPECT_EQ(answer->Bytes.substr(46), fields.substr(8));
  EXPECT_FALSE(sender.Receive(300));
  EXPECT_FALSE(sink.Receive(0));
}

// Every server with the test database: a ticket of the domain main server makes a relay
// connection wait; a wrong ticket closes it.
class RelayTicketTest : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "relay-ticket"; }
};

TEST_F(RelayTicketTest, TicketBindThroughTheDomainMainServer) {
  // The relay's router device must be there to receive the ticket answer.
  ASSERT_TRUE(e2e::TKelvraProcess::WaitUntil(
      [&] {
        const std::string log = FRun->LogText();
        const size_t at = log.find("IMAppServerBaseEx_RelayServer] RoterDevice");
        return at != std::string::npos && log.find("Key验证通过", at) != std::string::npos;
      },
      e2e::kWaitMs))
      << FRun->LogText();
  std::string challenge;
  auto alice = Connected(challenge);
  const std::string promulgator = alice->ServerName;
  // The ticket password is the client's enciphered password ("pw") of its login.
  const std::string pw = AesEncrytString(e2e::kAlice.Password, "client-key");
  TJson login = LoginHeads(e2e::kAlice, challenge);
  login["pw"] = pw;
  alice->Send("LOGIN", login);
  auto rsp = alice->Next();
  ASSERT_TRUE(rsp && rsp->Cmd == "LOGINRSP" && AsInteger(rsp->Heads, "Error", -1) == 0)
      << (rsp ? JsonToText(rsp->Heads) : "no answer");

  const auto bind = [&](const std::string& Psw, int Sn) {
    auto c = std::make_unique<TTextClient>(FRun->RelayPort, e2e::kWaitMs);
    c->SendRaw(Line({{"cmd", "bind"},
                     {"Ticket_Promulgator", promulgator},
                     {"Ticket_ID", challenge},
                     {"Ticket_Psw", Psw},
                     {"Ticket_SN", Sn}}));
    return c;
  };
  auto refused = bind("not the password", 1);
  EXPECT_TRUE(refused->WaitEof());
  auto waiting = bind(pw, 2);
  const std::string id = waiting->NextLine(e2e::kWaitMs).value_or("");
  ASSERT_FALSE(id.empty());
  auto partner = std::make_unique<TTextClient>(FRun->RelayPort, e2e::kWaitMs);
  partner->SendRaw(Line({{"cmd", "connect"}, {"ticket", id}}) + "hello alice");
  EXPECT_EQ(partner->ReadBytes(1, e2e::kWaitMs), std::string(1, '\0'));
  EXPECT_EQ(waiting->ReadBytes(11, e2e::kWaitMs), "hello alice");
}

}  // namespace
