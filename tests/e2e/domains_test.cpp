// A distributed installation through real processes: a root router and two domains, each a kelvra
// of its own (folder, config.ini, database). What comes down from the root never speaks for a user
// of the receiving domain, and once the link to the root is back after a drop, each domain's
// presence server brings the others up to date.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/frame/imServerEntironment.h"
#include "tests/core/RouterTestPeer.h"
#include "tests/e2e/KelvraClient.h"

namespace {

using e2e::TClient;
using e2e::TKelvraProcess;
using e2e::TRunFolder;
using e2e::TUser;

// User ids carry their domain in the top 8 bits.
constexpr int64_t kDomainIdStep = 16777216;
// Keys every installation of one system shares: domain routers prove themselves to the root
// with the router key; the clients' login proof is enciphered with the IV.
const std::string kRouterKey = [] {
  std::string key;
  while (key.size() < 144) key += "0123456789ABCDEF";
  return key.substr(0, 144);
}();
constexpr const char* kCipherIV = "00112233445566778899AABBCCDDEEFF";
// How long a domain may take to show another's changes once the root is back.
constexpr int kResyncMs = 30000;
constexpr int kChatWaitMs = 500;

void ShareKeys(const TRunFolder& Run) {
  TPubConfiger keys(Run.KeysFile());
  keys.SetPrivateFile(true);
  keys.SetString("Keys", std::string(kRouterKeyQueryTextName), kRouterKey);
  keys.SetString("Keys", std::string(kPasswordCipherIVKey), kCipherIV);
}

// The presence records of a "States-Response" body: user name -> feeling.
std::map<std::string, std::string> Presences(std::string_view Body) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  auto shortString = [&](std::string& to) {
    if (i >= Body.size()) return false;
    size_t n = static_cast<unsigned char>(Body[i++]);
    if (i + n > Body.size()) return false;
    to.assign(Body.substr(i, n));
    i += n;
    return true;
  };
  while (i < Body.size() && Body[i] == 0) {
    ++i;
    std::string name, ex, feeling;
    bool ended = false;
    while (!ended && i < Body.size()) {
      switch (static_cast<unsigned char>(Body[i++])) {
        case 1:
          ended = !shortString(name);
          break;
        case 2:
          ++i;
          break;
        case 3:
          ended = !shortString(ex);
          break;
        case 4:
          ended = !shortString(feeling);
          break;
        case 5:
          i += 8;
          break;
        case 255:
          out[name] = feeling;
          ended = true;
          break;
        default:
          break;
      }
    }
  }
  return out;
}

struct TDomain {
  int32_t Number = 0;
  std::unique_ptr<testenv::TestDatabase> Db;
  std::unique_ptr<TRunFolder> Run;
  std::unique_ptr<TKelvraProcess> Process;
  // The seed's user as this domain holds him.
  TUser User(const TUser& U) const { return {U.Name, U.Password, U.Id + Number * kDomainIdStep}; }
};

class DomainsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    FRoot = std::make_unique<TRunFolder>("root", "");
    ShareKeys(*FRoot);
    StartRoot();
    for (int32_t n : {1, 2}) FDomains.push_back(StartDomain(n));
    SetKeysFile(FRoot->KeysFile());
  }
  void TearDown() override {
    FDomains.clear();
    FRootProcess.reset();
    SetKeysFile("");
  }

  // The root is a plain router: every domain router connects to it as an agent.
  void StartRoot() {
    FRootProcess = std::make_unique<TKelvraProcess>(FRoot->Dir, std::vector<std::string>{"router"});
    ASSERT_TRUE(FRootProcess->WaitStarted()) << FRootProcess->Output();
  }
  std::unique_ptr<TDomain> StartDomain(int32_t Number) {
    auto d = std::make_unique<TDomain>();
    d->Number = Number;
    d->Db = std::make_unique<testenv::TestDatabase>(false);
    d->Db->LoadSeed();
    // One database per domain: its users in the domain's id range, the counter past them.
    const std::string step = std::to_string(Number * kDomainIdStep);
    d->Db->ExecScript("UPDATE employee SET userid = userid + " + step + "; UPDATE deptemp SET userid = userid + " +
                      step + "; UPDATE global_value SET keyvalue = keyvalue + " + step + " WHERE typeid = 1");
    d->Run = std::make_unique<TRunFolder>("domain" + std::to_string(Number), d->Db->IniPath());
    ShareKeys(*d->Run);
    {
      TPubConfiger cfg(d->Run->Dir + "/config.ini");
      cfg.SetInteger("Environment", "Distributed", 1);
      cfg.SetInteger("Environment", "Domain", Number);
      cfg.SetString("router", "UpperRouterHost", "127.0.0.1");
      cfg.SetInteger("router", "UpperRouterPort", FRoot->RouterPort);
    }
    d->Process = std::make_unique<TKelvraProcess>(d->Run->Dir);
    EXPECT_TRUE(d->Process->WaitStarted()) << d->Process->Output();
    return d;
  }
  TDomain& Domain(int32_t Number) { return *FDomains[static_cast<size_t>(Number - 1)]; }

  std::unique_ptr<TClient> Online(int32_t Number, const TUser& U, const std::string& Feeling = "here") {
    auto c = e2e::OnlineAt(Domain(Number).Run->ImPort, Domain(Number).User(U));
    c->Send("PresenceRegister", EmptySuperObject(), e2e::PresenceRecord(Domain(Number).User(U).IdText(), 1, Feeling));
    return c;
  }

  // What Viewer's domain shows of the users: user id -> feeling.
  static std::map<std::string, std::string> Shown(TClient& Viewer, const std::vector<std::string>& Users) {
    Viewer.Send("States-Request", TJson{{"bodys", Users}});
    for (;;) {
      auto [from, pkt] = Viewer.Delivered();
      if (!pkt) return {};
      if (from != "SystemPresenceServer" || pkt->GetCmd() != "States-Response") continue;
      if (!pkt->CompressCheckWhenRead() || !pkt->HasContent()) return {};
      return Presences(pkt->GetContent()->View());
    }
  }
  // True once Viewer's domain shows exactly Online of the users (within Ms).
  static bool ShowsOnline(TClient& Viewer, const std::vector<std::string>& Users, const std::set<std::string>& Online,
                          int Ms) {
    return TKelvraProcess::WaitUntil(
        [&] {
          std::set<std::string> shown;
          for (const auto& [name, feeling] : Shown(Viewer, Users)) shown.insert(name);
          if (shown == Online) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
          return false;
        },
        Ms);
  }
  // A chat from one domain to the other, repeated until it arrives: both links to the root are up.
  // Late copies of it are read away.
  static bool Reaches(TClient& From, TClient& To, const TUser& ToUser, const TUser& FromUser) {
    const bool reached = TKelvraProcess::WaitUntil(
        [&] {
          From.SendTo(ToUser.IdText(), "are you there?");
          auto f = To.NextExcept({"EMP_OTCNTUPT"}, kChatWaitMs);
          return f && f->Cmd == "MSG" && AsText(f->Heads, "From") == FromUser.IdText();
        },
        e2e::kWaitMs);
    while (To.NextExcept({"EMP_OTCNTUPT"}, kChatWaitMs)) {
    }
    return reached;
  }

  std::unique_ptr<TRunFolder> FRoot;
  std::unique_ptr<TKelvraProcess> FRootProcess;
  std::vector<std::unique_ptr<TDomain>> FDomains;
};

// A peer that got into the root with the router key and speaks as a third domain.
class TRogueDomain : public routertest::TPeer {
 public:
  explicit TRogueDomain(int RootPort) : TPeer(RootPort) {}
  // Down to domain To's router: a router message as its own router would pass it on.
  void Inject(int32_t To, int32_t SysFlag, const std::string& From, const TStringArray& Bodies,
              const TStringArray& Groups, const std::string& Content) {
    const std::string inner =
        routertest::MessageFrame({SysFlag, From, kRouterMessageTextPacket, Bodies, Groups}, Content);
    Send(routertest::MessageFrame({kRouterSysFlagNormal, Name(), kRouterMessageBinaryFrame, {std::to_string(To)}, {}},
                                  inner));
  }
};

TEST_F(DomainsTest, FromTheRootNobodySpeaksForAUserOfTheReceivingDomain) {
  const TUser alice1 = Domain(1).User(e2e::kAlice), alice2 = Domain(2).User(e2e::kAlice);
  const TUser bob1 = Domain(1).User(e2e::kBob), bob2 = Domain(2).User(e2e::kBob);
  const TUser carol1 = Domain(1).User(e2e::kCarol);
  // The rogue's own user, of domain 3.
  const std::string user3 = std::to_string(3 * kDomainIdStep + 1);
  auto a1 = Online(1, e2e::kAlice);
  auto a2 = Online(2, e2e::kAlice, "alice's own");
  auto b2 = Online(2, e2e::kBob);
  // A user of domain 1 reaches domain 2 as himself.
  ASSERT_TRUE(Reaches(*a1, *a2, alice2, alice1));

  TRogueDomain rogue(FRoot->RouterPort);
  ASSERT_TRUE(rogue.Login(kRouterClientAgent, "3").value_or(false));
  struct Case {
    int32_t sysFlag;
    std::string from;
    bool delivered;
  };
  const std::vector<Case> cases = {
      {kRouterSysFlagNormal, bob2.IdText(), false},
      {kRouterSysFlagNormal, bob2.IdText() + "@2", false},
      {kRouterSysFlagDomainAgents, bob2.IdText(), false},
      {kRouterSysFlagNormal, bob1.IdText(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " SysFlag " + std::to_string(c.sysFlag));
    const TStringArray to = c.sysFlag == kRouterSysFlagNormal ? TStringArray{alice2.IdText()} : TStringArray{};
    rogue.Inject(2, c.sysFlag, c.from, to, {}, "forged? " + c.from);
    // Down the same road after it: once it arrives, the one before has been handled.
    rogue.Inject(2, kRouterSysFlagNormal, carol1.IdText(), {alice2.IdText()}, {}, "marker");
    if (c.delivered) {
      auto f = a2->NextExcept({"EMP_OTCNTUPT"});
      ASSERT_TRUE(f);
      EXPECT_EQ(AsText(f->Heads, "From"), c.from);
      EXPECT_EQ(f->Body, "forged? " + c.from);
    }
    auto marker = a2->NextExcept({"EMP_OTCNTUPT"});
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->Body, "marker");
  }
  EXPECT_TRUE(TKelvraProcess::WaitUntil(
      [&] { return Domain(2).Run->LogText().find("本域用户[" + bob2.IdText() + "]") != std::string::npos; },
      e2e::kWaitMs));

  // Presence notices naming alice of domain 2: neither her record replaced nor her taken offline.
  const TJson forged{{"nm", alice2.IdText()}, {"PSvrID", "{rogue}"}, {"PTM", 46000.0}, {"ol", false}};
  TJson offline = forged;
  offline["ol"] = true;
  const TStringArray group{std::string(kPresenceServerGroup)};
  rogue.Inject(2, kRouterSysFlagNormal, "SystemPresenceServer", {}, group,
               e2e::PacketText("DomainPNF", forged, e2e::PresenceRecord(alice2.IdText(), 1, "forged")));
  rogue.Inject(2, kRouterSysFlagNormal, "SystemPresenceServer", {}, group, e2e::PacketText("DomainPNF", offline));
  // A notice about a user of another domain still passes, after them.
  TJson own = forged;
  own["nm"] = user3;
  rogue.Inject(2, kRouterSysFlagNormal, "SystemPresenceServer", {}, group,
               e2e::PacketText("DomainPNF", own, e2e::PresenceRecord(user3, 1, "of domain 3")));
  ASSERT_TRUE(ShowsOnline(*b2, {user3}, {user3}, e2e::kWaitMs));
  const auto shown = Shown(*b2, {alice2.IdText()});
  ASSERT_EQ(shown.count(alice2.IdText()), 1u);
  EXPECT_EQ(shown.at(alice2.IdText()), "alice's own");
  EXPECT_TRUE(TKelvraProcess::WaitUntil(
      [&] { return Domain(2).Run->LogText().find("naming " + alice2.IdText()) != std::string::npos; }, e2e::kWaitMs));
}

TEST_F(DomainsTest, AfterTheRootComesBackEachDomainShowsTheOthersAsTheyAre) {
  const TUser alice1 = Domain(1).User(e2e::kAlice), bob1 = Domain(1).User(e2e::kBob);
  const TUser carol1 = Domain(1).User(e2e::kCarol);
  const TUser alice2 = Domain(2).User(e2e::kAlice), bob2 = Domain(2).User(e2e::kBob);
  const TUser carol2 = Domain(2).User(e2e::kCarol);
  auto a1 = Online(1, e2e::kAlice);
  auto a2 = Online(2, e2e::kAlice);
  ASSERT_TRUE(Reaches(*a1, *a2, alice2, alice1));
  ASSERT_TRUE(Reaches(*a2, *a1, alice1, alice2));
  auto b1 = Online(1, e2e::kBob);
  auto b2 = Online(2, e2e::kBob);
  const std::vector<std::string> of1{alice1.IdText(), bob1.IdText(), carol1.IdText()};
  const std::vector<std::string> of2{alice2.IdText(), bob2.IdText(), carol2.IdText()};
  ASSERT_TRUE(ShowsOnline(*a2, of1, {alice1.IdText(), bob1.IdText()}, e2e::kWaitMs));
  ASSERT_TRUE(ShowsOnline(*a1, of2, {alice2.IdText(), bob2.IdText()}, e2e::kWaitMs));

  // The root goes; meanwhile bob leaves and carol comes in each domain, as each domain itself shows.
  FRootProcess->Kill();
  b1.reset();
  b2.reset();
  auto c1 = Online(1, e2e::kCarol);
  auto c2 = Online(2, e2e::kCarol);
  ASSERT_TRUE(ShowsOnline(*a1, of1, {alice1.IdText(), carol1.IdText()}, e2e::kWaitMs));
  ASSERT_TRUE(ShowsOnline(*a2, of2, {alice2.IdText(), carol2.IdText()}, e2e::kWaitMs));

  StartRoot();
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(ShowsOnline(*a2, of1, {alice1.IdText(), carol1.IdText()}, kResyncMs));
  EXPECT_TRUE(ShowsOnline(*a1, of2, {alice2.IdText(), carol2.IdText()}, kResyncMs));
  EXPECT_LE(std::chrono::steady_clock::now() - back, std::chrono::milliseconds(kResyncMs));
}

}  // namespace
