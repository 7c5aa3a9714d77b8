// A data server in process against a stand-in router (tests/core/FakeRouter.h) and the stand-in
// library (TolvexStub): direct clients get their ticket answered by the test, router requests come
// from any sender name, and everything the server sends through the router is readable.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/frame/imServerEntironment.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/ZipStream.h"
#include "servers/data/IMDynamicDataSimpleSvr.h"
#include "tests/core/FakeRouter.h"
#include "tests/servers/data/TolvexStub.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TextClient.h"

namespace datarig {

constexpr int kWaitMs = 20000;
constexpr const char* kPromulgator = "DomainServerA";

// A text packet in its frame.
inline std::string Frame(const std::string& Cmd, const TJson& Heads, const std::string& Body = {}) {
  return Cmd + " " + std::to_string(Body.size()) + "\r\n" + JsonToText(Heads) + "\r\n" + Body;
}

// A body as the client reads it: inflated when it came as "ZIP".
inline std::string PlainBody(const TJson& Heads, const std::string& Body) {
  if (AsText(Heads, "Content-Encoding") != "ZIP") return Body;
  return ZInflate(Body).value_or("<corrupt zip>");
}

// What the server sent through the router.
struct TRouted {
  TStringArray ToBodys;
  TStringArray ToGroups;
  std::string Cmd;
  TJson Heads;
  std::string Body;  // as sent
};

// Settings of a test server: its own data folder, a quick timer.
inline TDataServerSettings TestSettings(const std::string& Name) {
  TDataServerSettings s;
  s.DataDir = testenv::MakeTempDir(Name) + "/data/";
  s.TimerIntervalMs = 100;
  s.UserTotalIntervalMs = 100000;
  return s;
}

class TRig {
 public:
  explicit TRig(TDataServerSettings Settings) {
    SetServerEnvironment(false, -1);
    fakerouter::UseRouterKeyText(testenv::MakeTempDir("datarig-keys"), std::string(144, 'D'));
    TTolvexStub::Instance().Reset();
    Server = std::make_unique<TIMDynamicDataServer>("127.0.0.1", Router.Port(), &Engine, std::move(Settings));
    EXPECT_TRUE(Router.WaitUntil([&] { return Server->DeviceRouter()->IsReady(); }));
    EXPECT_TRUE(Server->Run("127.0.0.1", 0, kDynamicDataListenerContext));
  }
  ~TRig() {
    Server.reset();
    Engine.Close();
  }

  TTolvexStub& Stub() { return TTolvexStub::Instance(); }

  // A client whose connection holds a valid ticket of User: its first packet ("First", heads as
  // given) carries the ticket, which the test answers through the router.
  std::unique_ptr<testenv::TTextClient> Connect(int64_t User, const std::string& First = "Hello",
                                                TJson Heads = EmptySuperObject()) {
    auto c = std::make_unique<testenv::TTextClient>(Server->BoundPort(), kWaitMs);
    EXPECT_TRUE(c->Connected());
    const std::string ticket = "{T-" + std::to_string(++FTickets) + "}";
    Heads["Ticket_Promulgator"] = kPromulgator;
    Heads["Ticket_ID"] = ticket;
    Heads["Ticket_Psw"] = "pw";
    Heads["Ticket_SN"] = 1;
    c->Send(First, Heads);
    std::optional<TJson> check;
    EXPECT_TRUE(Router.WaitUntil([&] { return (check = TicketCheck(ticket)).has_value(); }));
    if (check) AnswerTicket((*check)["Request-Session"], 0, std::to_string(User));
    return c;
  }
  // The "TicketValidate" the server sent for a ticket id, or nullopt.
  std::optional<TJson> TicketCheck(const std::string& TicketId) {
    for (const TRouted& r : Routed())
      if (r.Cmd == "TicketValidate" && AsText(r.Heads, "UID") == TicketId) return r.Heads;
    return std::nullopt;
  }
  void AnswerTicket(const TJson& Session, int32_t Result, const std::string& UserId) {
    FromRouter(kPromulgator, "TicketValidateResult",
               TJson{{"Request-Session", Session}, {"result", Result}, {"UserId", UserId}});
  }

  // A request through the router from From.
  void FromRouter(const std::string& From, const std::string& Cmd, const TJson& Heads, const std::string& Body = {}) {
    Router.SendRouterMessage(0, TCMDRouterMessage{0, From, 0, {std::string(kDynamicDataServerDeviceName)}, {}},
                             Frame(Cmd, Heads, Body));
  }

  std::vector<TRouted> Routed() {
    std::vector<TRouted> out;
    for (const fakerouter::Frame& f : Router.FramesOf(0, kRouterCmdMessage)) {
      auto msg = fakerouter::ReadRecord<TCMDRouterMessage>(
          f.Head, [](TSharedMemory& m) { return Stream2TCMDRouterMessage(m); });
      TIMPacketRef p(StringToIMPacket(f.Content));
      if (!p) continue;
      out.push_back({msg.ToBodys, msg.ToGroups, p->GetCmd(), p->GetHeads(),
                     p->HasContent() ? p->GetContent()->AsString() : std::string()});
    }
    return out;
  }
  // Router messages of one command sent to To (a body or a group).
  std::vector<TRouted> RoutedTo(const std::string& To, const std::string& Cmd) {
    std::vector<TRouted> out;
    for (TRouted& r : Routed()) {
      bool addressed = std::find(r.ToBodys.begin(), r.ToBodys.end(), To) != r.ToBodys.end() ||
                       std::find(r.ToGroups.begin(), r.ToGroups.end(), To) != r.ToGroups.end();
      if (addressed && r.Cmd == Cmd) out.push_back(std::move(r));
    }
    return out;
  }
  // Waits until Count messages of Cmd went to To; the last of them.
  std::optional<TRouted> WaitRouted(const std::string& To, const std::string& Cmd, size_t Count = 1) {
    std::optional<TRouted> last;
    Router.WaitUntil([&] {
      auto all = RoutedTo(To, Cmd);
      if (all.size() < Count) return false;
      last = all[Count - 1];
      return true;
    });
    return last;
  }

  std::string FileOf(int64_t User) { return Server->GetUserGrpDataFilePath(std::to_string(User)); }

  TSvrCompletionPortEngine Engine{2};
  fakerouter::FakeRouter Router;
  std::unique_ptr<TIMDynamicDataServer> Server;

 private:
  std::atomic<int> FTickets{0};
};

}  // namespace datarig
