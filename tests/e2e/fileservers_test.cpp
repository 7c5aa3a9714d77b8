// The two file servers in the real kelvra process, with tickets from a real login at the domain
// main server: uploads and downloads, refusals, connections without a good ticket, and what one
// user may make them hold.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "tests/e2e/KelvraClient.h"
#include "tests/support/TextClient.h"

namespace {

// The login's "pw" head: the domain main server records it as the ticket's password.
const std::string kTicketKey = "e2e-ticket-key";
const std::string kId = "0123456789abcdef";

bool Exists(const std::string& Path) {
  std::error_code ec;
  return std::filesystem::exists(Path, ec);
}

std::string Pattern(size_t Size) {
  std::string s(Size, '\0');
  for (size_t i = 0; i < Size; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

// The picture server's limits of one user, small enough to reach.
constexpr int kUploadMiBPerDay = 1;
constexpr int kConnectionsPerUser = 4;

class FileServersE2E : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "fileservers"; }
  void Configure(TPubConfiger& Cfg) override {
    Cfg.SetInteger("PictureServer", "UploadMiBPerUserPerDay", kUploadMiBPerDay);
    Cfg.SetInteger("PictureServer", "MaxConnectionsPerUser", kConnectionsPerUser);
  }
  void SetUp() override {
    e2e::TKelvraTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    FUser = Connected(FTicketId);
    TJson login = LoginHeads(e2e::kAlice, FTicketId);
    login["pw"] = kTicketKey;
    FUser->Send("LOGIN", login);
    auto rsp = FUser->Next();
    ASSERT_TRUE(rsp && rsp->Cmd == "LOGINRSP" && AsInteger(rsp->Heads, "Error", -1) == 0)
        << (rsp ? JsonToText(rsp->Heads) : "no answer");
    FPromulgator = TrimText(e2e::ReadFile(FRun->Dir + "/DoMainServer.ID"));
    ASSERT_FALSE(FPromulgator.empty());
  }
  void TearDown() override {
    FUser.reset();
    e2e::TKelvraTest::TearDown();
  }

  // Heads with the user's ticket, each use with the next sequence number.
  TJson Ticketed(TJson Heads, const std::string& Password = kTicketKey) {
    Heads["Ticket_Promulgator"] = FPromulgator;
    Heads["Ticket_ID"] = FTicketId;
    Heads["Ticket_Psw"] = Password;
    Heads["Ticket_SN"] = ++FSequence;
    return Heads;
  }
  std::unique_ptr<testenv::TTextClient> Connect(int Port) {
    return std::make_unique<testenv::TTextClient>(Port, e2e::kWaitMs);
  }
  std::string Data() { return FRun->Dir + "/data/"; }
  bool LogShows(const std::string& Text) {
    return e2e::TKelvraProcess::WaitUntil([&] { return FRun->LogText().find(Text) != std::string::npos; },
                                          e2e::kWaitMs);
  }
  // "FileLoad" of a stored name on C until it answers something but 404 (the upload that makes it
  // is under way or done); that answer.
  std::optional<testenv::TTextFrame> LoadOnceKnown(testenv::TTextClient& C, const std::string& Name) {
    std::optional<testenv::TTextFrame> r;
    for (int attempt = 0; attempt < 200; ++attempt) {
      C.Send("FileLoad", Ticketed(TJson{{"FileName", Name}, {"Offset", 0}, {"Bytes", 0}}));
      r = C.Next();
      if (!r || AsInteger(r->Heads, "RspCode") != 404) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }
  // The answer to a "SimpleFileUpload" of Body under Name on a connection of its own.
  int64_t SimpleUpload(const std::string& Name, const std::string& Body, TJson Ticket) {
    auto c = Connect(FRun->PicturePort);
    Ticket["FileName"] = Name;
    c->Send("SimpleFileUpload", Ticket, Body);
    auto r = c->Next();
    return r ? AsInteger(r->Heads, "code", -1) : -1;
  }

  std::unique_ptr<e2e::TClient> FUser;
  std::string FTicketId;  // the login connection's challenge
  std::string FPromulgator;
  int64_t FSequence = 0;
};

TEST_F(FileServersE2E, OfflineFileBagUploadAndDownload) {
  auto c = Connect(FRun->FilePort);
  c->Send("FileUpLoadBegin", Ticketed(TJson{{"FGuid", kId}, {"Uid", e2e::kAlice.IdText()}, {"FSZ", 1}}));
  auto r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Raw, "FileUpLoadBeginRsp 0\r\n{\"FGuid\":\"" + kId + "\"}\r\n");
  const std::string data = Pattern(1024 * 1024 + 17);
  c->Send("FileUpLoad", TJson{{"FNM", kId + "/x"}, {"dr", true}});
  c->Send("FileUpLoad", TJson{{"FNM", kId + "/x/a.bin"}}, data);
  c->Send("FileUpLoadEnd", EmptySuperObject());
  r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Cmd, "FileUpLoadEndRsp");
  EXPECT_EQ(ReadFileBytes(Data() + "OfflineFileBag/0123/45/67/89abcdef/x/a.bin"), data);

  c->Send("FileLoad", TJson{{"FileName", kId + "/x/a.bin"}, {"Offset", 1000}, {"Bytes", 5000}});
  r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(AsInteger(r->Heads, "RspCode"), 200);
  EXPECT_TRUE(r->Body == data.substr(1000, 5000));
  c->Send("DirList", TJson{{"Dir", kId + "/x"}});
  r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(AsText(r->Heads, "SvrDir"), "0123/45/67/89abcdef/x/");
  EXPECT_NE(r->Body.find("\"NM\":\"a.bin\""), std::string::npos);

  // The dotted id that would name the bag itself closes the connection; the upload stays.
  auto hostile = Connect(FRun->FilePort);
  hostile->Send("FileUpLoadBegin", Ticketed(TJson{{"FGuid", "abcd..ef.."}}));
  EXPECT_TRUE(hostile->WaitEof());
  EXPECT_TRUE(Exists(Data() + "OfflineFileBag/0123/45/67/89abcdef/x/a.bin"));
}

TEST_F(FileServersE2E, SimpleFileStoredOnceAndServed) {
  const std::string path = Data() + "OffLineFile/abcd/ef/gh/abcdefghi";
  auto c = Connect(FRun->PicturePort);
  c->Send("SimpleFileUpload", Ticketed(TJson{{"FileName", "abcdefghi"}, {"User", e2e::kAlice.IdText()}}), "picture");
  auto r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Raw, "SimpleFileUploadResponse 0\r\n{\"code\":200}\r\n");
  c->Send("FileLoad", TJson{{"FileName", "abcdefghi"}, {"Offset", 0}, {"Bytes", 0}});
  r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "picture");

  auto second = Connect(FRun->PicturePort);
  second->Send("SimpleFileUpload", Ticketed(TJson{{"FileName", "abcdefghi"}}), "other");
  r = second->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(AsInteger(r->Heads, "code"), 402);
  EXPECT_EQ(ReadFileBytes(path), "picture");

  // Cut off midway: no file is left under the name, which can be uploaded again.
  auto cut = Connect(FRun->PicturePort);
  cut->SendRaw("SimpleFileUpload 100000\r\n" +
               JsonToText(Ticketed(TJson{{"FileName", "zzzzyyxxw"}})) + "\r\n" + Pattern(40000));
  auto probe = Connect(FRun->PicturePort);
  r = LoadOnceKnown(*probe, "zzzzyyxxw");
  ASSERT_TRUE(r);
  EXPECT_EQ(AsInteger(r->Heads, "RspCode"), 505);
  cut->Close();
  EXPECT_TRUE(e2e::TKelvraProcess::WaitUntil([&] { return SimpleUpload("zzzzyyxxw", "whole", Ticketed({})) == 200; },
                                             e2e::kWaitMs));
  EXPECT_EQ(ReadFileBytes(Data() + "OffLineFile/zzzz/yy/xx/zzzzyyxxw"), "whole");
}

// A stored file being uploaded is neither served in part nor uploaded by another; once complete it
// is served whole.
TEST_F(FileServersE2E, SimpleFileIsServedOnlyWhenComplete) {
  const std::string name = "during001.bin";
  const std::string data = Pattern(100000);
  auto up = Connect(FRun->PicturePort);
  up->SendRaw("SimpleFileUpload 100000\r\n" + JsonToText(Ticketed(TJson{{"FileName", name}})) + "\r\n" +
              data.substr(0, 100));
  auto down = Connect(FRun->PicturePort);
  auto r = LoadOnceKnown(*down, name);
  ASSERT_TRUE(r);
  EXPECT_EQ(AsInteger(r->Heads, "RspCode"), 505);
  EXPECT_TRUE(r->Body.empty());
  EXPECT_EQ(SimpleUpload(name, "another", Ticketed({})), 402);

  up->SendRaw(data.substr(100));
  r = up->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(AsInteger(r->Heads, "code"), 200);
  down->Send("FileLoad", TJson{{"FileName", name}, {"Offset", 0}, {"Bytes", 0}});
  r = down->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(AsInteger(r->Heads, "RspCode"), 200);
  EXPECT_TRUE(r->Body == data);
}

// One user's uploads stop at the day's limit with the command's refusal; another user's go on.
TEST_F(FileServersE2E, UploadBytesOfOneUserADayAreBounded) {
  const std::string body = Pattern(400 * 1024);
  EXPECT_EQ(SimpleUpload("quota0001", body, Ticketed({})), 200);
  EXPECT_EQ(SimpleUpload("quota0002", body, Ticketed({})), 200);
  EXPECT_EQ(SimpleUpload("quota0003", body, Ticketed({})), 402);
  EXPECT_FALSE(Exists(Data() + "OffLineFile/quot/a0/00/quota0003"));
  EXPECT_TRUE(LogShows("UploadMiBPerUserPerDay limit of " + std::to_string(kUploadMiBPerDay) + " MiB reached"));
  auto bob = Online(e2e::kBob);
  EXPECT_EQ(SimpleUpload("quota0004", body, bob->Ticketed({})), 200);

  // A refused upload's connection reads nothing more and no longer counts among its user's: more
  // refusals than the user may hold connections leave room for a download.
  for (int i = 0; i < kConnectionsPerUser; ++i) EXPECT_EQ(SimpleUpload("quota0005", body, Ticketed({})), 402);
  auto c = Connect(FRun->PicturePort);
  c->Send("FileLoad", Ticketed(TJson{{"FileName", "quota0001"}, {"Offset", 0}, {"Bytes", 0}}));
  auto r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Body == body);
}

// A user holds a bounded number of proven connections; one that goes makes room.
TEST_F(FileServersE2E, ProvenConnectionsOfOneUserAreBounded) {
  auto proven = [&]() -> std::unique_ptr<testenv::TTextClient> {
    auto c = Connect(FRun->PicturePort);
    c->Send("FileLoad", Ticketed(TJson{{"FileName", "none00001"}}));
    auto r = c->Next();
    return r && AsInteger(r->Heads, "RspCode") == 404 ? std::move(c) : nullptr;
  };
  std::vector<std::unique_ptr<testenv::TTextClient>> held;
  for (int i = 0; i < kConnectionsPerUser; ++i) {
    held.push_back(proven());
    ASSERT_TRUE(held.back());
  }
  auto over = Connect(FRun->PicturePort);
  over->Send("FileLoad", Ticketed(TJson{{"FileName", "none00001"}}));
  EXPECT_TRUE(over->WaitEof());
  EXPECT_TRUE(over->Pending().empty());
  EXPECT_TRUE(LogShows("MaxConnectionsPerUser limit of " + std::to_string(kConnectionsPerUser)));
  held.front()->Close();
  EXPECT_TRUE(e2e::TKelvraProcess::WaitUntil([&] { return proven() != nullptr; }, e2e::kWaitMs));
}

// Without ticket heads, or with a ticket whose password is wrong, the connection closes unanswered.
TEST_F(FileServersE2E, ConnectionsWithoutAGoodTicketClose) {
  for (int port : {FRun->FilePort, FRun->PicturePort}) {
    SCOPED_TRACE(port);
    auto none = Connect(port);
    none->Send("FileLoad", TJson{{"FileName", kId}});
    EXPECT_TRUE(none->WaitEof());
    auto wrong = Connect(port);
    wrong->Send("FileLoad", Ticketed(TJson{{"FileName", kId}}, "not-the-key"));
    EXPECT_TRUE(wrong->WaitEof());
    EXPECT_TRUE(wrong->Pending().empty());
  }
}

// Below the floor of free disk no upload is taken, each refused with its command's answer.
class FileServersFullDiskE2E : public FileServersE2E {
 protected:
  void Configure(TPubConfiger& Cfg) override {
    for (const char* section : {"FileServer", "PictureServer"})
      Cfg.SetInteger(section, "MinFreeDiskMiB", kNoDiskIsThatLarge);
  }
  static constexpr int kNoDiskIsThatLarge = 2147483647;
};

TEST_F(FileServersFullDiskE2E, UploadsAreRefusedBelowTheFloor) {
  auto c = Connect(FRun->FilePort);
  c->Send("FileUpLoadBegin", Ticketed(TJson{{"FGuid", kId}}));
  auto r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Cmd, "FileUpLoadBeginRsp");
  c->Send("FileUpLoad", TJson{{"FNM", kId + "/a.bin"}}, "body");
  r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Cmd, "FileUpLoadServerError");
  EXPECT_EQ(SimpleUpload("abcdefghi", "body", Ticketed({})), 402);
  EXPECT_TRUE(LogShows("MinFreeDiskMiB limit"));
  EXPECT_FALSE(Exists(Data() + "OfflineFileBag/0123/45/67/89abcdef/a.bin"));
}

}  // namespace
