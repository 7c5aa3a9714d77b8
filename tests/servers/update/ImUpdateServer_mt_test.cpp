// The update server's admission in-process, with its timer and the frees of connections on the
// watch thread: at most 50 working, the others admitted one by one, a waiting client that leaves
// never admitted, a second proof never counted; and the server destroyed with clients still on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "servers/update/ImUpdateServer.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TextClient.h"

using testenv::TTextClient;

namespace {

constexpr int kWaitMs = 20000;
const std::string kProof(144, 'U');

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string keys = testenv::MakeTempDir("update") + "/keys.ini";
    TPubConfiger cfg(keys);
    cfg.SetPrivateFile(true);
    cfg.SetString("Keys", "UpdateProofText", kProof);
    cfg.SetString("Keys", std::string(kPasswordCipherIVKey), "000102030405060708090A0B0C0D0E0F");
    SetKeysFile(keys);
    FServer = std::make_unique<TIMUpdateServer>("127.0.0.1", 0);
    ASSERT_TRUE(FServer->Run("127.0.0.1", 0, "IMUpdateServer"));
  }
  void TearDown() override {
    FServer.reset();
    SetKeysFile("");
  }

  // Connected and proven; Answer is what the server said to the proof.
  std::unique_ptr<TTextClient> Proven(std::string& Answer) {
    auto c = std::make_unique<TTextClient>(FServer->BoundPort(), kWaitMs);
    auto challenge = c->Next();
    EXPECT_TRUE(challenge && challenge->Cmd == "ChallengeKey");
    const std::string code = challenge ? AsText(challenge->Heads, "Code") : "";
    c->Send("ChanllengeRevert", {{"Code", StringMd5(AesEncrytString(code, kProof))}});
    auto f = c->Next();
    Answer = f ? f->Cmd : "";
    return c;
  }
  bool WaitFor(const std::function<bool()>& Pred) {
    const uint32_t start = GetTickCount();
    while (!Pred()) {
      if (TickCountBetweenNow(start) > static_cast<uint32_t>(kWaitMs)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::unique_ptr<TIMUpdateServer> FServer;
};

TEST_F(UpdateServerTest, AtMostFiftyWorkAndTheOthersAreAdmittedOneByOne) {
  std::vector<std::unique_ptr<TTextClient>> working;
  std::string answer;
  for (int i = 0; i < FServer->GetMaxWorkingCount(); ++i) {
    working.push_back(Proven(answer));
    ASSERT_EQ(answer, "BeginWork") << i;
  }
  working[3]->Send("ChanllengeRevert", {{"Code", "again"}});
  EXPECT_TRUE(working[3]->Quiet());
  EXPECT_EQ(FServer->WorkingCount(), 50);

  auto leaver = Proven(answer);
  EXPECT_EQ(answer, "BusyWait");
  auto first = Proven(answer);
  EXPECT_EQ(answer, "BusyWait");
  auto second = Proven(answer);
  EXPECT_EQ(answer, "BusyWait");
  EXPECT_EQ(FServer->WaitingCount(), 3u);
  leaver->Close();
  ASSERT_TRUE(WaitFor([&] { return FServer->WaitingCount() == 2; }));

  // Two places free: one admission per rescan, oldest first.
  working[0]->Close();
  working[1]->Close();
  auto begin = first->Next();
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->Cmd, "BeginWork");
  begin = second->Next();
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->Cmd, "BeginWork");
  EXPECT_EQ(FServer->WaitingCount(), 0u);
  EXPECT_EQ(FServer->WorkingCount(), 50);

  // Everyone leaves: the count goes back to 0.
  working.clear();
  first.reset();
  second.reset();
  EXPECT_TRUE(WaitFor([&] { return FServer->WorkingCount() == 0; }));
}

TEST_F(UpdateServerTest, DestroyedWithClientsOn) {
  std::vector<std::unique_ptr<TTextClient>> clients;
  std::string answer;
  for (int i = 0; i < FServer->GetMaxWorkingCount() + 3; ++i) clients.push_back(Proven(answer));
  EXPECT_EQ(FServer->WaitingCount(), 3u);
  clients.push_back(std::make_unique<TTextClient>(FServer->BoundPort(), kWaitMs));  // not proven
  FServer.reset();
  for (auto& c : clients) EXPECT_TRUE(c->WaitEof());
}

}  // namespace
