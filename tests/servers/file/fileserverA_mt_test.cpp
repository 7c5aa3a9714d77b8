// The simple file server in process on a stand-in router: a name is stored once, streamed to disk,
// served back in ranges; refused names and cut uploads leave nothing behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "servers/file/IMFileServerA.h"
#include "tests/servers/file/FileServerRig.h"

using namespace filetest;
using testenv::TTextClient;

namespace {

const std::string kName = "abcdefghi";
const std::string kStored = "abcd/ef/gh/abcdefghi";

class FileServerATest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(FRig.Ready()); }
  std::string Store() { return FRig.DataDir() + "OffLineFile/"; }

  static std::string UploadFrame(const std::string& Name, const std::string& Body, TJson Heads = {}) {
    Heads["FileName"] = Name;
    Heads["User"] = "77";
    return fakerouter::TextFrame("SimpleFileUpload", Heads, Body);
  }
  // The answer to an upload: its whole frame.
  static std::string Answer(TTextClient& C) {
    auto r = C.Next();
    return r ? r->Raw : "no answer";
  }
  static std::string Code(int code) {
    return "SimpleFileUploadResponse 0\r\n{\"code\":" + std::to_string(code) + "}\r\n";
  }

  TFileServerRig<TIMFileServerA> FRig{"fileserverA", "IMFileServerA"};
};

// The first packet of a connection is stored once its ticket is good, and comes back whole or in
// part with the session copied.
TEST_F(FileServerATest, FirstUploadIsStoredAndServed) {
  auto c = FRig.Connect();
  const std::string data = Pattern(2 * 1024 * 1024 + 3);  // past the in-memory body limit
  FRig.FirstPacket(*c, "SimpleFileUpload", TJson{{"FileName", kName}, {"User", "77"}}, data);
  EXPECT_EQ(Answer(*c), Code(200));
  EXPECT_TRUE(SameBytes(ReadFileBytes(Store() + kStored).value_or(""), data));

  const TJson session = {{"s", "x"}};
  c->Send("FileLoad", TJson{{"FileName", kName}, {"Offset", 0}, {"Bytes", 0}, {"Request-Session", session}});
  auto r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(JsonToText(r->Heads), JsonToText(TJson{{"Request-Session", session}, {"FileName", kName}, {"RspCode", 200}}));
  EXPECT_TRUE(SameBytes(r->Body, data));
  c->Send("FileLoad", TJson{{"FileName", kName}, {"Offset", 10}, {"Bytes", 5}});
  r = c->Next();
  ASSERT_TRUE(r);
  EXPECT_TRUE(SameBytes(r->Body, data.substr(10, 5)));
}

// A name is stored once: a second upload is refused before any of its body is read, and the file
// stays as it was.
TEST_F(FileServerATest, SecondUploadIsRefusedBeforeItsBody) {
  auto c = FRig.Validated();
  c->SendRaw(UploadFrame(kName, "first"));
  EXPECT_EQ(Answer(*c), Code(200));

  auto second = FRig.Validated();
  const std::string frame = UploadFrame(kName, "second!");
  second->SendRaw(frame.substr(0, frame.size() - 7));  // the heads, none of the body
  EXPECT_EQ(Answer(*second), Code(402));
  second->SendRaw("second!");
  EXPECT_TRUE(second->Quiet());  // nothing more is read
  EXPECT_EQ(ReadFileBytes(Store() + kStored), "first");
}

// Short and unsafe names are refused on upload and not found on download; nothing is made.
TEST_F(FileServerATest, ShortAndUnsafeNamesAreRefused) {
  const std::vector<std::string> names = {
      "abcdefgh", "abcd/efghij", "../../../../../etc/passwd", "abcd..efghi", "abc\\defghij", "abcdefgh\x01",
      "abcdefg\u00e9",  // 9 bytes, 8 characters
      "",  ".........",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto c = FRig.Validated();
    c->Send("FileLoad", TJson{{"FileName", name}});
    auto r = c->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(AsInteger(r->Heads, "RspCode"), 404);
    c->SendRaw(UploadFrame(name, "x"));
    EXPECT_EQ(Answer(*c), Code(402));
  }
  EXPECT_FALSE(Exists(FRig.DataDir() + "etc"));
  EXPECT_EQ(Tree(Store()), std::vector<std::string>{});
}

// An upload cut off before its last byte leaves no file, so the name can be uploaded again; a ZIP
// body is refused.
TEST_F(FileServerATest, CutUploadLeavesNoFileAndTheNameStaysFree) {
  {
    auto c = FRig.Validated();
    const std::string frame = UploadFrame(kName, Pattern(1000000));
    c->SendRaw(frame.substr(0, frame.size() / 2));
  }
  ASSERT_TRUE(FRig.WaitUntil([&] { return FRig.Server().ConnectionCount() == 0; }));
  EXPECT_FALSE(Exists(Store() + kStored));

  auto c = FRig.Validated();
  c->SendRaw(UploadFrame(kName, "zipped?", TJson{{"Content-Encoding", "ZIP"}}));
  EXPECT_EQ(Answer(*c), Code(402));
  auto again = FRig.Validated();
  again->SendRaw(UploadFrame(kName, "again"));
  EXPECT_EQ(Answer(*again), Code(200));
  EXPECT_EQ(ReadFileBytes(Store() + kStored), "again");
}

}  // namespace
