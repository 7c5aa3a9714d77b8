// A desktop client of the domain main server in end-to-end tests: logs in as a seeded user,
// registers, sends "MSG" to users and servers, and reads what is delivered to it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/packet/IMPacket.h"
#include "tests/e2e/KelvraProcess.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextClient.h"

namespace e2e {

struct TImUser {
  const char* Name;
  const char* Password;
  int64_t Id;
  std::string IdText() const { return std::to_string(Id); }
};
inline const TImUser kAlice{"alice", "alice-pw", testenv::seed::kAliceId};
inline const TImUser kBob{"bob", "bob-pw", testenv::seed::kBobId};
inline const TImUser kCarol{"carol", "carol-pw", testenv::seed::kCarolId};
inline const TImUser kDave{"dave", "dave-pw", testenv::seed::kDaveId};

// A text frame as a client writes it.
inline std::string PacketText(const std::string& Cmd, const TJson& Heads, const std::string& Body = {}) {
  return Cmd + " " + std::to_string(Body.size()) + "\r\n" + JsonToText(Heads) + "\r\n" + Body;
}

// A client that passes over the count updates the server sends on its own.
class TImClient : public testenv::TTextClient {
 public:
  explicit TImClient(int Port) : TTextClient(Port, kWaitMs) {}
  std::optional<testenv::TTextFrame> Next() { return NextExcept({"EMP_OTCNTUPT"}); }

  // "MSG" to one user or server; Body is what it receives.
  void SendTo(const std::string& Name, const std::string& Body) {
    Send("MSG", TJson{{"Flag", 0}, {"Bodys", TJson::array({Name})}}, Body);
  }
  // The next delivered message: its sender and the wrapped text packet.
  std::pair<std::string, TIMPacketRef> Delivered() {
    auto f = Next();
    if (!f || f->Cmd != "MSG") return {"", TIMPacketRef()};
    return {AsText(f->Heads, "From"), TIMPacketRef(StringToIMPacket(f->Body))};
  }

  // The login challenge: the connection's id at the domain main server, which is its ticket id.
  std::string Challenge;
};

// Connected to the domain main server's port, logged in and registered on the router. The
// run folder's keys.ini must be the process's keys file (the login proof enciphers with its IV).
inline std::unique_ptr<TImClient> ImOnline(int Port, const TImUser& U) {
  auto c = std::make_unique<TImClient>(Port);
  EXPECT_TRUE(c->Connected());
  std::string& challenge = c->Challenge;
  while (auto f = c->Next()) {
    if (f->Cmd == "Challenge") {
      challenge = AsText(f->Heads, "ChallengeCode");
      break;
    }
  }
  EXPECT_FALSE(challenge.empty());
  TJson login = EmptySuperObject();
  login["UserName"] = U.Name;
  login["Ticket"] = StringMd5(StringMd5(U.Password) + challenge);
  login["CompanyID"] = testenv::seed::kCompanyId;
  login["CCode"] = StringMd5(AesEncrytString(challenge, kLoginProofText));
  c->Send("LOGIN", login);
  auto rsp = c->Next();
  EXPECT_TRUE(rsp && rsp->Cmd == "LOGINRSP" && AsInteger(rsp->Heads, "Error", -1) == 0)
      << (rsp ? JsonToText(rsp->Heads) : "no answer");
  // The router may still be filing the domain main server's agent: "REG" is retried on 1001.
  for (int attempt = 0; attempt < 50; ++attempt) {
    c->Send("REG", TJson{{"UserName", U.IdText()}, {"Version", "1.0"}});
    auto reg = c->Next();
    EXPECT_TRUE(reg && reg->Cmd == "REGRSP");
    if (!reg || AsInteger(reg->Heads, "Error", -1) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return c;
}

}  // namespace e2e
