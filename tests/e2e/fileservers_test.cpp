// The two file servers in the real kelvra process, with tickets from a real login at the domain
// main server: uploads and downloads, refusals, and connections without a good ticket.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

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

class FileServersE2E : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "fileservers"; }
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

  // Cut off midway: no file is left under the name.
  auto cut = Connect(FRun->PicturePort);
  cut->SendRaw("SimpleFileUpload 100000\r\n" +
               JsonToText(Ticketed(TJson{{"FileName", "zzzzyyxxw"}})) + "\r\n" + Pattern(40000));
  EXPECT_TRUE(e2e::TKelvraProcess::WaitUntil([&] { return Exists(Data() + "OffLineFile/zzzz/yy/xx/zzzzyyxxw"); },
                                             e2e::kWaitMs));
  cut->Close();
  EXPECT_TRUE(e2e::TKelvraProcess::WaitUntil([&] { return !Exists(Data() + "OffLineFile/zzzz/yy/xx/zzzzyyxxw"); },
                                             e2e::kWaitMs));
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

}  // namespace
