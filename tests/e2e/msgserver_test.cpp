// The message server in the real kelvra process: a server's "MsgSvrSend" is delivered to the
// users online, whoever does not confirm within the time-out gets one offline copy in the
// database, and nobody can confirm for someone else or send as a server.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/packet/IMPacket.h"
#include "runtime/packet/NetParser.h"
#include "tests/core/RouterTestPeer.h"
#include "tests/e2e/KelvraClient.h"
#include "tests/library/TolvexLibrary.h"
#include "tests/support/TestDatabase.h"

namespace {

using e2e::kAlice;
using e2e::kBob;
using e2e::kCarol;
using e2e::kDave;
using e2e::kMessageServer;
using e2e::kStoreWaitMs;
using e2e::PacketText;
using e2e::TClient;
using e2e::TUser;

// A server of another kind, as the group chat server or the back office would be.
constexpr const char* kSenderName = "E2EMessageSender";

const std::string kEmbedded = "MSG 12\r\n{\"Kind\":\"chat\"}\r\ngroup hello!";

std::string MsgSvrSend(const std::string& Id, const std::string& Users, bool SaveOnly = false) {
  TSharedMemoryPtr body = TSharedMemoryPtr::New();
  StreamWriteString(*body, Users);
  StreamWriteString(*body, kEmbedded);
  StreamWriteBoolean(*body, SaveOnly);
  TJson heads{{"_MSGID", Id},
              {"_MSGSND", kAlice.IdText()},
              {"Transaction-Type", "Request"},
              {"Transaction-Id", "T-" + Id},
              {"Request-Session", TJson{{"n", Id}}}};
  return PacketText("MsgSvrSend", heads, body->AsString());
}

std::string MsgConfirm(const TUser& User, const std::string& Id) {
  return PacketText("MsgConfirm", TJson{{"USR", User.IdText()}, {"_MSGID", Id}});
}

class MessageServerE2ETest : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "msgserver"; }
  // This test's router peer proves itself with the installation's key, written before the start.
  void Configure(TPubConfiger&) override {
    std::string key;
    while (key.size() < kRouterKeyQueryTextLength) key += "0123456789ABCDEF";
    TPubConfiger(FRun->KeysFile()).SetString("Keys", kRouterKeyQueryTextName, key);
  }
};

TEST_F(MessageServerE2ETest, DeliveredConfirmedAndStoredOnceForTheAbsent) {
  routertest::TPeer sender(FRun->RouterPort);
  ASSERT_TRUE(sender.Connected());
  ASSERT_EQ(sender.Login(kRouterClientDevice, kSenderName), std::optional<bool>(true));
  auto alice = Online(kAlice);
  auto bob = Online(kBob);
  // Carol is not online.

  // "e2e-all": both confirm, nothing is stored. "e2e-carol": Carol is away.
  const std::string users = kAlice.IdText() + "\r\n" + kBob.IdText() + "\r\n";
  sender.SendMessage({kMessageServer}, {}, MsgSvrSend("e2e-all", users));
  sender.SendMessage({kMessageServer}, {}, MsgSvrSend("e2e-carol", users + kCarol.IdText()));
  for (const char* id : {"e2e-all", "e2e-carol"}) {
    auto ack = sender.NextMessage();
    ASSERT_TRUE(ack);
    TIMPacketRef p(StringToIMPacket(*ack));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->GetCmd(), "MsgAck");
    EXPECT_EQ(JsonToText(p->GetHeads()), std::string("{\"Request-Session\":{\"n\":\"") + id + "\"},\"_MSGID\":\"" + id +
                                             "\",\"Transaction-Type\":\"Response\",\"Transaction-Id\":\"T-" + id + "\"}");
  }
  for (auto* client : {alice.get(), bob.get()}) {
    for (int i = 0; i < 2; ++i) {
      auto f = client->Next();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Cmd, "MSG");
      EXPECT_EQ(AsText(f->Heads, "From"), kMessageServer);
      EXPECT_EQ(f->Body, kEmbedded);
    }
  }
  for (const char* id : {"e2e-all", "e2e-carol"}) {
    alice->SendTo(kMessageServer, MsgConfirm(kAlice, id));
    bob->SendTo(kMessageServer, MsgConfirm(kBob, id));
  }
  // Alice tries to spare Carol her copy, and to send as a server.
  alice->SendTo(kMessageServer, MsgConfirm(kCarol, "e2e-carol"));
  alice->SendTo(kMessageServer, MsgSvrSend("e2e-forged", kBob.IdText()));
  ASSERT_TRUE(e2e::TKelvraProcess::WaitUntil(
      [&] {
        const std::string log = FRun->LogText();
        return log.find("refused server command MsgSvrSend from user body " + kAlice.IdText()) != std::string::npos &&
               log.find("MsgConfirm refused: acting user \"" + kCarol.IdText() + "\"") != std::string::npos;
      },
      e2e::kWaitMs))
      << FRun->LogText();

  ASSERT_TRUE(e2e::TKelvraProcess::WaitUntil([&] { return StoredContent("e2e-carol").has_value(); }, kStoreWaitMs));
  // Save-only for Dave: stored at the next sweep, so once it is there every earlier sweep is done.
  sender.SendMessage({kMessageServer}, {}, MsgSvrSend("e2e-dave", kDave.IdText(), true));
  ASSERT_TRUE(e2e::TKelvraProcess::WaitUntil([&] { return StoredContent("e2e-dave").has_value(); }, e2e::kWaitMs));
  EXPECT_EQ(RelationRows(), (std::multiset<std::string>{"e2e-carol:" + kCarol.IdText(), "e2e-dave:" + kDave.IdText()}));
  EXPECT_FALSE(StoredContent("e2e-all").has_value());
  EXPECT_FALSE(StoredContent("e2e-forged").has_value());
  // Bob was sent nothing more: the forged request made no delivery.
  EXPECT_TRUE(bob->Quiet());

  // Carol's next pick-up (the library call that serves it) hands her the packet as it was sent.
  TolvexLibrary library("msgserver-pickup", FDb->IniPath());
  const std::string request = "{\"userid\":" + kCarol.IdText() + "}";
  std::optional<std::string> answer =
      library.Take(library.OfflineMessagePickUp(request.c_str(), TolvexCallKey::OfflineMessagePickUp));
  ASSERT_TRUE(answer);
  std::optional<TJson> items = GetSuperObject(*answer);
  ASSERT_TRUE(items && items->is_array() && items->size() == 1) << *answer;
  EXPECT_EQ(TryBase64Decode(AsText((*items)[0])), std::optional<std::string>(kEmbedded));
}

}  // namespace
