// A client of the real domain main server: connects, logs in with a seed user, registers, and keeps
// what it needs for a ticket to the application servers (the challenge is the ticket id, the
// server name its promulgator).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/packet/NetParser.h"
#include "runtime/base/SuperObjectEx.h"
#include "tests/e2e/KelvraProcess.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextClient.h"

namespace e2e {

struct TUser {
  const char* Name;
  const char* Password;
  int64_t Id;
  std::string IdText() const { return std::to_string(Id); }
};
inline const TUser kAlice{"alice", "alice-pw", testenv::seed::kAliceId};
inline const TUser kBob{"bob", "bob-pw", testenv::seed::kBobId};
inline const TUser kCarol{"carol", "carol-pw", testenv::seed::kCarolId};

// A text packet in its frame.
inline std::string PacketText(const std::string& Cmd, const TJson& Heads, const std::string& Body = {}) {
  return Cmd + " " + std::to_string(Body.size()) + "\r\n" + JsonToText(Heads) + "\r\n" + Body;
}

// A presence record: format byte, the tagged fields, the end tag.
inline std::string PresenceRecord(const std::string& Name, uint8_t State, const std::string& Feeling) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  StreamWriteByte(*m, 0);
  StreamWriteByte(*m, 1);
  StreamWriteShortString(*m, Name);
  StreamWriteByte(*m, 2);
  StreamWriteByte(*m, State);
  StreamWriteByte(*m, 3);
  StreamWriteShortString(*m, "");
  StreamWriteByte(*m, 4);
  StreamWriteShortString(*m, Feeling);
  StreamWriteByte(*m, 5);
  StreamWriteDateTime(*m, 0);
  StreamWriteByte(*m, 255);
  return m->AsString();
}

// A client that passes over the count updates the server sends on its own.
class TImClient : public testenv::TTextClient {
 public:
  explicit TImClient(int Port) : TTextClient(Port, kWaitMs) {}
  std::optional<testenv::TTextFrame> Next() { return NextExcept({"EMP_OTCNTUPT"}); }

  std::string Challenge;   // the connection's id: the ticket id
  std::string ServerName;  // the ticket's promulgator
  std::string TicketPassword;

  // The four ticket heads, with a sequence number of its own each time unless one is given.
  TJson Ticket(int64_t Sn = 0) {
    TJson t = EmptySuperObject();
    t["Ticket_Promulgator"] = ServerName;
    t["Ticket_ID"] = Challenge;
    t["Ticket_Psw"] = TicketPassword;
    t["Ticket_SN"] = Sn > 0 ? Sn : ++FSn;
    return t;
  }

 private:
  int64_t FSn = 0;
};

// Connected to the domain main server on Port, logged in as U and registered as a body. The
// ticket password is the "pw" the login carried.
inline std::unique_ptr<TImClient> Online(int Port, const TUser& U, const std::string& Pw = {}) {
  auto c = std::make_unique<TImClient>(Port);
  EXPECT_TRUE(c->Connected());
  while (auto f = c->Next()) {
    if (f->Cmd == "Challenge") {
      c->Challenge = AsText(f->Heads, "ChallengeCode");
      c->ServerName = AsText(f->Heads, "ServerName");
      break;
    }
  }
  EXPECT_FALSE(c->Challenge.empty());
  TJson login = EmptySuperObject();
  login["UserName"] = U.Name;
  login["Ticket"] = StringMd5(StringMd5(U.Password) + c->Challenge);
  login["CompanyID"] = testenv::seed::kCompanyId;
  login["CCode"] = StringMd5(AesEncrytString(c->Challenge, kLoginProofText));
  if (!Pw.empty()) login["pw"] = Pw;
  c->TicketPassword = Pw;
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

// A fresh seeded database and the real kelvra started on it from a run folder of its own; this
// process reads the run's keys.ini too (the login proof enciphers with the installation's IV).
class TSeededKelvraTest : public ::testing::Test {
 protected:
  // Keys are written to [Keys] of keys.ini before the start. Call from SetUp after KELVRA_REQUIRE_DB.
  void Start(const std::string& Name, const std::vector<std::pair<std::string, std::string>>& Keys = {}) {
    FDb = std::make_unique<testenv::TestDatabase>(false);
    FDb->LoadSeed();
    FRun = std::make_unique<TRunFolder>(Name, FDb->IniPath());
    TPubConfiger keys(FRun->KeysFile());
    keys.SetPrivateFile(true);
    for (const auto& [key, value] : Keys) keys.SetString("Keys", key, value);
    SetKeysFile(FRun->KeysFile());
    FKelvra = std::make_unique<TKelvraProcess>(FRun->Dir);
    ASSERT_TRUE(FKelvra->WaitStarted()) << FKelvra->Output();
  }
  void TearDown() override {
    FKelvra.reset();
    FDb.reset();
    SetKeysFile("");
  }

  std::unique_ptr<testenv::TestDatabase> FDb;
  std::unique_ptr<TRunFolder> FRun;
  std::unique_ptr<TKelvraProcess> FKelvra;
};

}  // namespace e2e
