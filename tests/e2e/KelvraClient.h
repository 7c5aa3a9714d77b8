// Clients of the real kelvra for the end-to-end tests: users of the seed data, and a fixture that
// starts the process on a fresh database and brings users online (logged in and registered).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/db/DbQuery.h"
#include "runtime/packet/IMPacket.h"
#include "runtime/packet/NetParser.h"
#include "tests/e2e/KelvraProcess.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextClient.h"

namespace e2e {

// A client that passes over the count updates the server sends on its own.
class TClient : public testenv::TTextClient {
 public:
  explicit TClient(int Port) : TTextClient(Port, kWaitMs) {}
  std::optional<testenv::TTextFrame> Next() { return NextExcept({"EMP_OTCNTUPT"}); }
  // The next delivered message: its sender and the wrapped text packet (null when none came).
  std::pair<std::string, TIMPacketRef> Delivered() {
    auto f = Next();
    if (!f || f->Cmd != "MSG") return {"", TIMPacketRef()};
    return {AsText(f->Heads, "From"), TIMPacketRef(StringToIMPacket(f->Body))};
  }
  // "MSG" to one user or server (a server's name): Body is what it receives.
  void SendTo(const std::string& Name, const std::string& Body) {
    Send("MSG", TJson{{"Flag", 0}, {"Bodys", TJson::array({Name})}}, Body);
  }

  // Heads carrying this login's ticket, for a direct connection to an application server; each
  // use with the next sequence number. (The login carried no "pw": the ticket password is empty.)
  TJson Ticketed(TJson Heads) {
    Heads["Ticket_Promulgator"] = ServerName;
    Heads["Ticket_ID"] = Challenge;
    Heads["Ticket_Psw"] = "";
    Heads["Ticket_SN"] = ++TicketSequence;
    return Heads;
  }

  // From the greeting: the connection's id (the ticket id for the application servers) and the
  // server's name (the ticket's promulgator).
  std::string Challenge;
  std::string ServerName;
  int64_t TicketSequence = 0;
};

struct TUser {
  const char* Name;
  const char* Password;
  int64_t Id;
  std::string IdText() const { return std::to_string(Id); }
};
inline const TUser kAlice{"alice", "alice-pw", testenv::seed::kAliceId};
inline const TUser kBob{"bob", "bob-pw", testenv::seed::kBobId};
inline const TUser kCarol{"carol", "carol-pw", testenv::seed::kCarolId};
inline const TUser kDave{"dave", "dave-pw", testenv::seed::kDaveId};

inline constexpr const char* kMessageServer = "SystemMessageServer";
// How long a test waits for the offline store: past the message server's 20 s time-out and its
// next sweep, with room for a slow machine.
inline constexpr int kStoreWaitMs = 90000;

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

// The back office's manager login: its key goes into the run folder's keys.ini before the process
// starts; the heads of "LogIn" encipher the password with it.
inline constexpr const char* kManagerKey = "FEDCBA9876543210FEDCBA98765432106F1C2B3A-4D5E-4F60-8172-93A4B5C6D7E8";
inline void WriteManagerKey(const TRunFolder& Run) {
  TPubConfiger keys(Run.KeysFile());
  keys.SetPrivateFile(true);
  keys.SetString("Keys", keys::kManagerPasswordKey, kManagerKey);
}
inline TJson ManagerLogInHeads(const std::string& Password = testenv::seed::kManagerPassword) {
  return {{"CompanyID", testenv::seed::kCompanyId},
          {"UserName", testenv::seed::kManagerName},
          {"PassWord", AesEncrytString(Password, kManagerKey)}};
}

// "LOGIN" heads of a user of the seed company answering the greeting's challenge.
inline TJson ClientLoginHeads(const TUser& U, const std::string& Challenge) {
  TJson login = EmptySuperObject();
  login["UserName"] = U.Name;
  login["Ticket"] = StringMd5(StringMd5(U.Password) + Challenge);
  login["CompanyID"] = testenv::seed::kCompanyId;
  login["CCode"] = StringMd5(AesEncrytString(Challenge, kLoginProofText));
  return login;
}
// Connected to the domain main server on Port, past the greeting: the challenge is returned.
inline std::unique_ptr<TClient> ConnectedAt(int Port, std::string& Challenge) {
  auto c = std::make_unique<TClient>(Port);
  EXPECT_TRUE(c->Connected());
  while (auto f = c->Next()) {
    if (f->Cmd == "Challenge") {
      Challenge = AsText(f->Heads, "ChallengeCode");
      c->Challenge = Challenge;
      c->ServerName = AsText(f->Heads, "ServerName");
      break;
    }
  }
  EXPECT_FALSE(Challenge.empty());
  return c;
}
// Connected to the domain main server on Port, logged in and registered. Challenge (when given)
// gets the login challenge: the connection's id there, which is the id of the client's ticket.
inline std::unique_ptr<TClient> OnlineAt(int Port, const TUser& U, std::string* Challenge = nullptr) {
  std::string challenge;
  auto c = ConnectedAt(Port, challenge);
  if (Challenge) *Challenge = challenge;
  c->Send("LOGIN", ClientLoginHeads(U, challenge));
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

class TKelvraTest : public ::testing::Test {
 protected:
  static constexpr size_t kReportTail = 8000;  // bytes of output and of log in a failure's report
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    FDb = std::make_unique<testenv::TestDatabase>(false);
    FDb->LoadSeed();
    FRun = std::make_unique<TRunFolder>(RunName(), FDb->IniPath());
    {
      TPubConfiger cfg(FRun->Dir + "/config.ini");
      Configure(cfg);
    }
    // The client's proof enciphers with the installation's IV: both sides read this keys.ini.
    SetKeysFile(FRun->KeysFile());
    FKelvra = std::make_unique<TKelvraProcess>(FRun->Dir, Servers());
    ASSERT_TRUE(FKelvra->WaitStarted()) << FKelvra->Output();
    // A server that could not listen would leave its clients to whatever else holds the port.
    ASSERT_EQ(FKelvra->Output().find("Server failed to start"), std::string::npos) << FKelvra->Output();
  }
  void TearDown() override {
    if (HasFailure() && FKelvra) {
      std::cout << FKelvra->Report(kReportTail) << "\nits log:\n" << TailOf(FRun->LogText(), kReportTail)
                << "\nrun folder: " << FRun->Dir << std::endl;
    }
    FKelvra.reset();
    FDb.reset();
    SetKeysFile("");
  }
  virtual std::string RunName() const { return "kelvra"; }
  // The start-up rows to run (the process's argument); all of them when empty.
  virtual std::vector<std::string> Servers() const { return {}; }
  // Settings of the run folder's config.ini before the process starts.
  virtual void Configure(TPubConfiger&) {}

  // Connected, past the greeting: the challenge is returned.
  std::unique_ptr<TClient> Connected(std::string& Challenge) { return ConnectedAt(FRun->ImPort, Challenge); }
  static TJson LoginHeads(const TUser& U, const std::string& Challenge) { return ClientLoginHeads(U, Challenge); }
  // Connected, logged in and registered (see OnlineAt).
  std::unique_ptr<TClient> Online(const TUser& U, std::string* Challenge = nullptr) {
    return OnlineAt(FRun->ImPort, U, Challenge);
  }
  // The offline store: relation rows not yet picked up as "msgid:userid", and a message's content.
  std::multiset<std::string> RelationRows() {
    TDbQuery q(FDb->Connect());
    q.SetSQL("select msgid, userid from offlinemessage_relation where flag = 0");
    std::multiset<std::string> rows;
    for (q.Open(); !q.Eof(); q.Next())
      rows.insert(q.FieldByName("msgid").AsString() + ":" + std::to_string(q.FieldByName("userid").AsInt64()));
    return rows;
  }
  std::optional<std::string> StoredContent(const std::string& MsgId) {
    TDbQuery q(FDb->Connect());
    q.SetSQL("select content from offlinemessage_content where msgid = :id");
    q.ParamByName("id").SetString(MsgId);
    q.Open();
    if (q.Eof()) return std::nullopt;
    return q.FieldByName("content").AsString();
  }
  static void Chat(TClient& From, const TUser& To, const std::string& Text) {
    From.Send("MSG", TJson{{"Flag", 0}, {"Bodys", TJson::array({To.IdText()})}}, Text);
  }

  std::unique_ptr<testenv::TestDatabase> FDb;
  std::unique_ptr<TRunFolder> FRun;
  std::unique_ptr<TKelvraProcess> FKelvra;
};

}  // namespace e2e
