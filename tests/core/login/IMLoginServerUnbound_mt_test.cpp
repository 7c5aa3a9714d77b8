// The login validation server on the real router with a library that lacks ValidateUserEx: every
// answer is "Result" -1; requests from user bodies are refused.
#include <gtest/gtest.h>

#include "tests/core/LoginServerRig.h"
#include "core/frame/uTolvex.h"

using namespace logintest;

namespace {

class LoginServerUnboundTest : public LoginServerRig {
 protected:
  static void SetUpTestSuite() {
    LoginServerRig::SetUpTestSuite();
    // A loaded library without any of the exports.
    LoadDataLibrary("libz.so.1");
  }
};

TEST_F(LoginServerUnboundTest, NoAnswerFromTheLibraryGivesResultMinusOneWithTheSession) {
  auto dms = Requester("DomainMainA");
  dms->Send(UserValidatePacket("alice", 1, "ANY", "17", "17").get());
  auto answer = dms->Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Cmd, "UserValidateResult");
  EXPECT_EQ(answer->Heads, (TJson{{"Request-Session", {{"io", "17"}}}, {"Result", -1}}));
  EXPECT_EQ(answer->ToBodys, TStringArray{"DomainMainA"});
}

TEST_F(LoginServerUnboundTest, OtherCommandsGetNoAnswer) {
  auto dms = Requester("DomainMainB");
  TIMPacketRef other(new TIMPacket());
  other->SetCmd("TicketValidate");
  SetSessionStrValue(other->GetHeads(), "io", "first");
  dms->Send(other.get());
  dms->Send(UserValidatePacket("alice", 1, "ANY", "2", "second").get());
  // One worker handles both in order: the first answer that comes is the second request's.
  auto answer = dms->Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Cmd, "UserValidateResult");
  EXPECT_EQ(GetSessionStrValue(answer->Heads, "io"), "second");
}

TEST_F(LoginServerUnboundTest, RequestFromAUserBodyIsRefused) {
  TInbox inbox;
  std::mutex lock;
  bool bodyFiled = false;
  // Last, so it stops before what its handlers use goes away.
  TIMRouterAgent agent;
  agent.SetAgentName("DomainMainAgent");
  agent.SetRouterHost("127.0.0.1");
  agent.SetRouterPort(FRouter->BindPort());
  agent.SetOnAgentBodyRegister([&](TIMRouterAgent*, const std::string&, const std::string&, bool Ok, int32_t) {
    std::lock_guard l(lock);
    bodyFiled = Ok;
  });
  agent.SetOnPacket([&](int32_t, const std::string&, const TStringArray& ToBodys, const TStringArray&,
                        TSharedMemory* Content, int32_t) { inbox.Take(ToBodys, Content); });
  agent.Run();
  WaitSecondsUntil([&] { return agent.Active(); }, kWaitMs);
  ASSERT_TRUE(agent.Active());
  agent.RegisterBody("10001", GetGUIDStr(), "127.0.0.1", "1");
  WaitSecondsUntil(
      [&] {
        std::lock_guard l(lock);
        return bodyFiled;
      },
      kWaitMs);
  ASSERT_TRUE(bodyFiled);

  auto send = [&](const std::string& from, const std::string& session) {
    TSharedMemoryPtr data = TSharedMemoryPtr::New();
    UserValidatePacket("alice", 1, "ANY", "3", session)->WriteToStream(data.get());
    agent.SendMessage(data.get(), from, {"SystemLoginServer"}, {}, 0, kRouterMessageTextPacket);
  };
  send("10001", "from-user");
  send(agent.RegisterAgentName(), "from-agent");
  // Both travel the same links in order: an answer to the user's request would come first.
  auto answer = inbox.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(GetSessionStrValue(answer->Heads, "io"), "from-agent");
  EXPECT_EQ(answer->ToBodys, TStringArray{agent.RegisterAgentName()});
  agent.Stop();
}

}  // namespace
