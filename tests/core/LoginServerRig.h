// The real main router on loopback with the login validation server attached, and router clients
// that stand in for domain main servers: they send "UserValidate" and collect what comes back.
#pragma once
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/router/IMDoMainRouter.h"
#include "core/login/IMLoginServer.h"
#include "runtime/packet/IMPacket.h"
#include "core/frame/IMRouterAgent.h"
#include "core/frame/IMRouterDevice.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestEnv.h"

namespace logintest {

// Generous: only a broken server makes a test wait this long.
constexpr int32_t kWaitMs = 10000;

struct TAnswer {
  std::string Cmd;
  TJson Heads;
  TStringArray ToBodys;
};

// Text packets that arrived through the router, in arrival order.
class TInbox {
 public:
  void Take(const TStringArray& ToBodys, TSharedMemory* Content) {
    Content->SetPosition(0);
    TIMPacketRef pkt(StreamToIMPacket(Content));
    if (!pkt) return;
    std::lock_guard lock(FLock);
    FAnswers.push_back({pkt->GetCmd(), pkt->GetHeads(), ToBodys});
    FArrived.notify_all();
  }
  // The next answer not yet taken, or nullopt after kWaitMs.
  std::optional<TAnswer> Next() {
    std::unique_lock lock(FLock);
    if (!FArrived.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return FTaken < FAnswers.size(); }))
      return std::nullopt;
    return FAnswers[FTaken++];
  }

 private:
  std::mutex FLock;
  std::condition_variable FArrived;
  std::vector<TAnswer> FAnswers;
  size_t FTaken = 0;
};

// "UserValidate" as the domain main server builds it; Session goes into "Request-Session" "io".
inline TIMPacketRef UserValidatePacket(const std::string& User, int64_t CompanyId, const std::string& Digest,
                                       const std::string& Challenge, const std::string& Session) {
  TIMPacketRef pkt(new TIMPacket());
  pkt->SetCmd("UserValidate");
  TJson& h = pkt->GetHeads();
  h["username"] = User;
  h["password"] = Digest;
  h["ExInfo"] = "";
  h["ChallengeCode"] = Challenge;
  h["companyid"] = CompanyId;
  SetSessionStrValue(h, "io", Session);
  return pkt;
}

// A device on the router standing in for a domain main server.
class TRequester {
 public:
  TRequester(int32_t RouterPort, const std::string& Name) {
    FDevice.SetRouterHost("127.0.0.1");
    FDevice.SetRouterPort(RouterPort);
    FDevice.SetDeviceName(Name);
    FDevice.SetContext("LoginTestRequester");
    FDevice.SetOnPacket([this](int32_t, const std::string&, const TStringArray& ToBodys, const TStringArray&,
                               TSharedMemory* Content, int32_t) { FInbox.Take(ToBodys, Content); });
    FDevice.Run();
  }
  ~TRequester() { FDevice.Stop(); }

  bool WaitReady() {
    WaitSecondsUntil([&] { return FDevice.IsReady(); }, kWaitMs);
    return FDevice.IsReady();
  }
  void Send(TIMPacket* Pkt) { FDevice.SendPacket(Pkt, "SystemLoginServer"); }
  std::optional<TAnswer> Next() { return FInbox.Next(); }

 private:
  TIMRouterDevice FDevice;
  TInbox FInbox;
};

// Router and login validation server; the test's own keys.ini.
class LoginServerRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SysLog().SetConsoleEcho(false);
    SetKeysFile(testenv::MakeTempDir("login-keys") + "/keys.ini");
  }

  void SetUp() override {
    FRouter = std::make_unique<TIMDomainRouter>();
    FRouter->SetBindIP("127.0.0.1");
    FRouter->SetBindPort(0);
    ASSERT_TRUE(FRouter->Run("MainRoter"));
    FServer = std::make_unique<TImLoignServer>("127.0.0.1", FRouter->BindPort());
    WaitSecondsUntil([&] { return FServer->DeviceRouter()->IsReady(); }, kWaitMs);
    ASSERT_TRUE(FServer->DeviceRouter()->IsReady());
    EXPECT_EQ(FServer->DeviceRouter()->RegisterDeviceName(), "SystemLoginServer");
  }

  void TearDown() override {
    FServer.reset();
    FRouter.reset();
  }

  std::unique_ptr<TRequester> Requester(const std::string& Name) {
    auto r = std::make_unique<TRequester>(FRouter->BindPort(), Name);
    EXPECT_TRUE(r->WaitReady()) << Name;
    return r;
  }

  std::unique_ptr<TIMDomainRouter> FRouter;
  std::unique_ptr<TImLoignServer> FServer;
};

}  // namespace logintest
