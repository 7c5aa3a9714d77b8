// The file server in process on a stand-in router: uploads of files and folders under an upload id,
// ranges back, listings and sizes, abandoned and cut uploads, and names from outside kept inside
// the bag.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/base/TimeUtilsEx.h"
#include "servers/file/IMFileServer.h"
#include "tests/servers/file/FileServerRig.h"

using namespace filetest;
using testenv::TTextClient;

namespace {

const std::string kId = "0123456789abcdef";
const std::string kIdFolder = "0123/45/67/89abcdef";

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FRig.Ready()); }

  std::string Bag() { return FRig.DataDir() + "OfflineFileBag/"; }
  std::string Folder(const std::string& Rel = kIdFolder) { return Bag() + Rel; }

  static void Begin(TTextClient& C, const std::string& Id) {
    C.Send("FileUpLoadBegin", TJson{{"FGuid", Id}, {"Files", TJson::array({"y.txt"})}, {"Uid", "77"}, {"utnm", "Tom"},
                                    {"FSZ", 10}, {"Remark", "r"}});
    auto r = C.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Cmd, "FileUpLoadBeginRsp");
    EXPECT_EQ(JsonToText(r->Heads), JsonToText(TJson{{"FGuid", Id}}));
  }
  static void Upload(TTextClient& C, const std::string& Fnm, const std::string& Body, TJson Heads = {}) {
    Heads["FNM"] = Fnm;
    C.Send("FileUpLoad", Heads, Body);
  }
  static void End(TTextClient& C) {
    C.Send("FileUpLoadEnd", EmptySuperObject());
    auto r = C.Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Cmd, "FileUpLoadEndRsp");
    EXPECT_EQ(JsonToText(r->Heads), "{\"OK\":true}");
  }
  static std::optional<testenv::TTextFrame> Load(TTextClient& C, const std::string& Name, int64_t Offset = 0,
                                                 int64_t Bytes = 0) {
    C.Send("FileLoad", TJson{{"FileName", Name}, {"Offset", Offset}, {"Bytes", Bytes}});
    return C.Next();
  }
  static int64_t CodeOf(const std::optional<testenv::TTextFrame>& F) { return F ? AsInteger(F->Heads, "RspCode") : -1; }
  static int64_t TotalSize(TTextClient& C, const TJson& Entries) {
    C.Send("FSGet", EmptySuperObject(), JsonToText(Entries));
    auto r = C.Next();
    return r && r->Cmd == "FSRsp" ? AsInteger(r->Heads, "TotalSize", -1) : -1;
  }
  // A completed upload of kId holding in.txt, made straight on disk.
  void MakeUpload() {
    WriteBytes(Folder() + "/in.txt", "inside");
  }

  TFileServerRig<TIMFileServer> FRig{"fileserver", "IMFileServer"};
};

TEST_F(FileServerTest, UploadThenDownloadListAndSize) {
  auto c = FRig.Validated();
  Begin(*c, kId);
  Upload(*c, kId + "/x", "", TJson{{"dr", true}});
  // Past the in-memory body limit; the first component of the name is not looked at.
  const std::string y = Pattern(3 * 1024 * 1024 + 5);
  Upload(*c, "anything/x/y.txt", y);
  Upload(*c, kId + "/top.bin", "0123456789");
  End(*c);
  EXPECT_EQ(Tree(Bag()), (std::vector<std::string>{"0123/", "0123/45/", "0123/45/67/", "0123/45/67/89abcdef/",
                                                    "0123/45/67/89abcdef/top.bin", "0123/45/67/89abcdef/x/",
                                                    "0123/45/67/89abcdef/x/y.txt"}));

  const TJson session = {{"k", 1}};
  c->Send("FileLoad", TJson{{"FileName", kId + "/x/y.txt"}, {"Offset", 100}, {"Bytes", 0}, {"Request-Session", session}});
  auto r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Cmd, "FileLoadRsp");
  EXPECT_EQ(JsonToText(r->Heads), JsonToText(TJson{{"Request-Session", session}, {"FileName", kId + "/x/y.txt"}, {"RspCode", 200}}));
  EXPECT_TRUE(SameBytes(r->Body, y.substr(100)));

  c->Send("DirList", TJson{{"Dir", kId}, {"Request-Session", session}});
  r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Cmd, "DirListRsp");
  EXPECT_EQ(JsonToText(r->Heads),
            JsonToText(TJson{{"Request-Session", session}, {"SvrDir", kIdFolder + "/"}, {"RspCode", 200}}));
  TJson list = GetSuperObject(r->Body).value_or(TJson());
  ASSERT_TRUE(list.is_array());
  std::sort(list.begin(), list.end(), [](const TJson& a, const TJson& b) { return AsText(a, "NM") < AsText(b, "NM"); });
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(AsText(list[0], "NM"), "top.bin");
  EXPECT_EQ(AsInteger(list[0], "SZ"), 10);
  EXPECT_NEAR(list[0]["LM"].get<double>(), NowLocal(), 1.0);  // a date-time number of today, local time
  EXPECT_EQ(JsonToText(list[1]), "{\"NM\":\"x\",\"DR\":true}");

  // A body that is not an array gets no answer: the next answer is the next request's.
  c->Send("FSGet", EmptySuperObject(), "{\"NM\":\"" + kId + "\"}");
  EXPECT_EQ(TotalSize(*c, TJson::array({TJson{{"NM", kId + "/x/y.txt"}, {"DR", false}},
                                        TJson{{"NM", kId + "/missing"}, {"DR", false}},
                                        TJson{{"NM", kId}, {"DR", true}}})),
            static_cast<int64_t>(2 * y.size() + 10));
}

// Ranges reaching outside the file are brought inside it; the frame length always equals the
// bytes that follow (each answer parses, and so does the next one).
TEST_F(FileServerTest, RangesAreBroughtInsideTheFile) {
  const std::string data = Pattern(1000);
  WriteBytes(Folder() + "/r.bin", data);
  struct Case {
    int64_t offset, bytes;
    size_t start, length;
  };
  const std::vector<Case> cases = {
      {-5, 10, 0, 10},    {2000, 0, 1000, 0}, {990, 50, 990, 10}, {0, 0, 0, 1000},
      {100, -3, 100, 900}, {1000, 5, 1000, 0}, {999, 1, 999, 1},
  };
  auto c = FRig.Validated();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.offset) + "," + std::to_string(k.bytes));
    auto r = Load(*c, kId + "/r.bin", k.offset, k.bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(CodeOf(r), 200);
    EXPECT_TRUE(r->Raw.starts_with("FileLoadRsp " + std::to_string(k.length) + "\r\n"));
    EXPECT_TRUE(SameBytes(r->Body, data.substr(k.start, k.length)));
  }
}

// Every path-like or hostile name stays inside the bag: downloads, listings and sizes of names that
// leave it find nothing, and only regular files are served.
TEST_F(FileServerTest, DownloadNamesStayInsideTheBag) {
  MakeUpload();
  const std::string secret = FRig.DataDir() + "secret.txt";
  WriteBytes(secret, "secret");
  ASSERT_EQ(::symlink(secret.c_str(), (Folder() + "/link").c_str()), 0);
  ASSERT_TRUE(ForceDirectories(Folder() + "/sub"));

  auto c = FRig.Validated();
  EXPECT_EQ(CodeOf(Load(*c, kId + "/in.txt")), 200);
  const std::vector<std::string> missing = {
      kId + "/../../../../../secret.txt", kId + "/link", kId + "/sub", kId, kId + "/./in.txt",
      kId + "/sub/../in.txt",           "abcd..ef../in.txt", "../secret.txt", "/etc/passwd",
      kId + "/in.txt/", kId + std::string("/in.txt\0x", 9), "",
  };
  for (const std::string& name : missing) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CodeOf(Load(*c, name)), 404);
  }
  for (const std::string& dir : std::vector<std::string>{"abcd..ef..", kId + "/../..", kId + "/link", "..", kId + "/in.txt"}) {
    SCOPED_TRACE(dir);
    c->Send("DirList", TJson{{"Dir", dir}});
    auto r = c->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(JsonToText(r->Heads), "{\"RspCode\":200}");
    EXPECT_EQ(r->Body, "[]");
  }
  EXPECT_EQ(TotalSize(*c, TJson::array({TJson{{"NM", "abcd..ef.."}, {"DR", true}},
                                        TJson{{"NM", kId + "/../../../.."}, {"DR", true}},
                                        TJson{{"NM", kId + "/link"}, {"DR", false}}})),
            0);
}

// Upload names leave nothing outside the connection's own upload folder; each refusal answers
// "FileUpLoadServerError" and the connection reads no further.
TEST_F(FileServerTest, UploadNamesStayInsideTheUploadFolder) {
  MakeUpload();
  const std::vector<std::string> before = Tree(FRig.DataDir());
  struct Case {
    const char* name;
    std::string fnm;
    TJson heads;
  };
  const std::vector<Case> cases = {
      {"parent steps", kId + "/x/../../../../../../escape.txt", {}},
      {"parent steps to a sibling upload", kId + "/../../../../fedc/ba/98/76543210/escape.txt", {}},
      {"no relative part", kId, {}},
      {"empty relative part", kId + "/", {}},
      {"absolute after the id", kId + "//etc/escape.txt", {}},
      {"backslash", kId + "/a\\..\\escape.txt", {}},
      {"zip body", kId + "/z.bin", TJson{{"Content-Encoding", "ZIP"}}},
      // A folder is made after its packet was read; the connection goes on reading.
      {"folder with parent steps", kId + "/../../../../escape", TJson{{"dr", true}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = FRig.Validated();
    Begin(*c, kId);
    Upload(*c, k.fnm, "body", k.heads);
    auto r = c->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Raw, "FileUpLoadServerError 0\r\n{}\r\n");
    if (AsBoolean(k.heads, "dr")) {
      End(*c);
    } else {
      c->Send("FileUpLoadEnd", EmptySuperObject());
      EXPECT_TRUE(c->Quiet());  // nothing more is read
    }
  }
  EXPECT_TRUE(FRig.WaitUntil([&] { return FRig.Server().UploadsInUse() == 0; }));
  EXPECT_EQ(Tree(FRig.DataDir()), before);
}

// An upload id whose pieces are not plain names closes the connection and makes nothing; the
// dotted id that would name the bag itself leaves every upload where it was.
TEST_F(FileServerTest, HostileUploadIdsCloseTheConnection) {
  MakeUpload();
  const std::vector<std::string> before = Tree(FRig.DataDir());
  const std::vector<std::string> ids = {
      "abcd..ef..", "abcdefghi", "abcd/efghijk", "abcd\\efghijk", "../../../../x", "abcdefgh\x01j",
      "abcdefgh..", "", "...........",
  };
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto c = FRig.Validated();
    c->Send("FileUpLoadBegin", TJson{{"FGuid", id}});
    EXPECT_TRUE(c->WaitEof());
    EXPECT_TRUE(c->Pending().empty());
  }
  EXPECT_TRUE(FRig.WaitUntil([&] { return FRig.Server().UploadsInUse() == 0 && FRig.Server().PendingRemovals() == 0; }));
  EXPECT_EQ(Tree(FRig.DataDir()), before);
}

// An upload abandoned by the connection that made it is removed; one that a connection completed
// survives another connection's abandoning the same id.
TEST_F(FileServerTest, AbandonedUploadIsRemovedCompletedOneSurvives) {
  auto idle = [&] { return FRig.Server().UploadsInUse() == 0 && FRig.Server().PendingRemovals() == 0; };
  {
    auto a = FRig.Validated();
    Begin(*a, "aaaaaaaaaa1");
    Upload(*a, "aaaaaaaaaa1/z/f.txt", "abc");
    EXPECT_EQ(CodeOf(Load(*a, "aaaaaaaaaa1/z/f.txt")), 200);
    ASSERT_TRUE(Exists(Folder("aaaa/aa/aa/aa1/z/f.txt")));
  }
  EXPECT_TRUE(FRig.WaitUntil([&] { return !Exists(Folder("aaaa/aa/aa/aa1")) && idle(); }));
  EXPECT_EQ(Tree(FRig.DataDir() + "OfflineFileBag.removing"), std::vector<std::string>{});

  {
    auto b = FRig.Validated();
    Begin(*b, kId);
    Upload(*b, kId + "/first.txt", "first");
    End(*b);
  }
  {
    auto c = FRig.Validated();
    Begin(*c, kId);
    Upload(*c, kId + "/second.txt", "second");
    EXPECT_EQ(CodeOf(Load(*c, kId + "/second.txt")), 200);
  }
  ASSERT_TRUE(FRig.WaitUntil(idle));
  EXPECT_EQ(ReadFileBytes(Folder() + "/first.txt"), "first");
  EXPECT_EQ(ReadFileBytes(Folder() + "/second.txt"), "second");
}

// A body cut off midway leaves neither the file nor a temporary one, and an earlier file of the
// same name stays as it was.
TEST_F(FileServerTest, CutUploadLeavesNoPartialFile) {
  auto a = FRig.Validated();
  Begin(*a, kId);
  Upload(*a, kId + "/kept.bin", "kept before");
  End(*a);
  a->SendRaw("FileUpLoad 1048576\r\n{\"FNM\":\"" + kId + "/cut.bin\"}\r\n" + Pattern(300000));
  a->Close();
  ASSERT_TRUE(FRig.WaitUntil([&] { return FRig.Server().ConnectionCount() == 0; }));
  EXPECT_EQ(Tree(Folder()), std::vector<std::string>{"kept.bin"});
  EXPECT_EQ(ReadFileBytes(Folder() + "/kept.bin"), "kept before");
}

// A download queued from the file as it was goes on sending exactly those bytes when the file is
// replaced meanwhile, here by an upload through the server itself.
TEST_F(FileServerTest, FileReplacedUnderAQueuedDownloadSendsConsistentBytes) {
  const std::string old = Pattern(48 * 1024 * 1024, 7);
  WriteBytes(Folder() + "/big.bin", old);
  auto reader = FRig.Validated();
  reader->Send("FileLoad", TJson{{"FileName", kId + "/big.bin"}});
  size_t length = 0;
  auto head = reader->NextHead(length);
  ASSERT_TRUE(head);
  ASSERT_EQ(length, old.size());

  auto writer = FRig.Validated();
  Begin(*writer, kId);
  Upload(*writer, kId + "/big.bin", "new and short");
  End(*writer);
  EXPECT_EQ(ReadFileBytes(Folder() + "/big.bin"), "new and short");

  EXPECT_TRUE(SameBytes(reader->ReadBytes(length, kWaitMs), old));
  EXPECT_EQ(CodeOf(Load(*reader, kId + "/big.bin")), 200);  // the next request is read once it was sent
}

// The first packet waits for the ticket and is then checked like any later one: a first upload has
// no upload folder yet. Without a good ticket the connection closes.
TEST_F(FileServerTest, FirstPacketAfterTheTicket) {
  {
    auto c = FRig.Connect();
    FRig.FirstPacket(*c, "FileUpLoad", TJson{{"FNM", kId + "/f.bin"}}, "body");
    auto r = c->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Raw, "FileUpLoadServerError 0\r\n{}\r\n");
  }
  {
    auto c = FRig.Connect();
    FRig.FirstPacket(*c, "FileLoad", TJson{{"FileName", kId + "/f.bin"}}, "", -1);
    EXPECT_TRUE(c->WaitEof());
    EXPECT_TRUE(c->Pending().empty());
  }
  {
    auto c = FRig.Connect();
    c->Send("FileLoad", TJson{{"FileName", kId + "/f.bin"}});
    EXPECT_TRUE(c->WaitEof());
    EXPECT_TRUE(c->Pending().empty());
  }
  EXPECT_FALSE(Exists(Bag()));
}

}  // namespace
