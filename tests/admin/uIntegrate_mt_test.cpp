// Portal entries through the back-office data server: rows, pictures under data/webimg, the list
// and one picture. Other test processes share the pictures folder, so every case uses names of its
// own (the end-to-end test looks at whole folders).
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/PortalEntries.h"
#include "runtime/base/ZipStream.h"
#include "tests/admin/ManagerServerRig.h"

namespace {

using namespace adminrig;
namespace fs = std::filesystem;

// GetGUIDStr puts a brace in front, so substr(1, 8) skips it and takes the first eight digits. A
// stem of "victim" becomes "victim-", those digits and ".bmp", which keeps names apart between
// processes that share the folder.
std::string Unique(const std::string& Stem) {
  std::string guid = GetGUIDStr();
  return Stem + "-" + guid.substr(1, 8) + ".bmp";
}

// Each test starts from an empty integrate table and talks to the server as a logged-in client.
// Files are not found by scanning: TearDown removes just the names in FMade, so a test that makes
// a file, or lets the server make one, has to get its name in there.
class IntegrateTest : public ManagerServerTest {
 protected:
  void SetUp() override {
    ManagerServerTest::SetUp();
    // A skipped base SetUp leaves nothing to work on. TearDown runs even then, with no client and
    // an empty FMade.
    if (IsSkipped()) return;
    FDb->ExecScript("delete from integrate");
    FClient = LoggedIn();
    // File names are appended to FDir as they are, so it has to end in a separator.
    FDir = portal::PicturesDir();
  }
  void TearDown() override {
    FClient.reset();
    // Removing a file that is not there is no error, so a name may be listed before its file
    // exists, twice, or for a file the server has already deleted.
    for (const std::string& name : FMade) fs::remove(FDir + name);
    ManagerServerTest::TearDown();
  }

  // The answer of "SetIntegrageteInfo" as JSON ({} when it is none).
  TJson Set(const TJson& Web, std::string_view Picture = {}) {
    // The entry travels as JSON text in the head "web", the picture as the body of the same call.
    // An empty Picture means that none is sent.
    auto f = FClient->Call("SetIntegrageteInfo", {{"web", JsonToText(Web)}}, Picture);
    if (!f) return EmptySuperObject();
    EXPECT_EQ(f->Cmd, "");
    std::optional<TJson> answer = GetSuperObject(AsText(f->Heads, "result"));
    if (answer) {
      const std::string pic = AsText(*answer, "guid") + ".bmp";
      // The server names a new picture after the entry's guid, so that name is listed whenever a
      // guid comes back, even if no file was made. A picture stored under a "picname" of the
      // test's own is not covered and must be listed by the test.
      if (answer->contains("guid")) FMade.push_back(pic);
    }
    return answer.value_or(EmptySuperObject());
  }
  // A new entry of company 1 with a picture of these bytes: its guid.
  std::string AddWithPicture(const std::string& Bytes, const TJson& Extra = TJson::object()) {
    TJson web = {{"tag", 1}, {"caption", "Portal"}, {"url", "http://example.test/"}, {"eid", 1}, {"styleid", 2}};
    // Extra wins over the defaults above, key by key.
    web.update(Extra);
    // Pictures are sent compressed and stored inflated, which is why the tests compare the stored
    // file with the plain bytes.
    TJson answer = Set(web, ZCompress(Bytes));
    EXPECT_EQ(AsText(answer, "result"), "成功") << answer;
    return AsText(answer, "guid");
  }
  void MakeFile(const std::string& Name, const std::string& Bytes) {
    // A failed assertion leaves this helper only: the name is not listed and the calling test runs
    // on.
    ASSERT_TRUE(WriteFileAtomic(FDir + Name, Bytes));
    FMade.push_back(Name);
  }
  // The marker tells a missing file from an empty one.
  std::string File(const std::string& Name) { return ReadFileBytes(FDir + Name).value_or("<missing>"); }
  static std::string Column(const std::string& Guid, const std::string& Col) {
    return QueryText("select " + Col + " from integrate where guid = '" + Guid + "'");
  }
  // The stream answer of a reading command, inflated when it came as "ZIP"; "<none>" without 200.
  std::string Read(const std::string& Cmd, const TJson& Web, bool* Zipped = nullptr) {
    auto f = FClient->Call(Cmd, {{"web", JsonToText(Web)}});
    if (ResponseNo(f) != 200) return "<none>";
    const bool zip = AsText(f->Heads, "Content-Encoding") == "ZIP";
    if (Zipped) *Zipped = zip;
    return zip ? ZInflate(f->Body).value_or("<bad zip>") : f->Body;
  }

  std::unique_ptr<TClient> FClient;
  std::string FDir;
  std::vector<std::string> FMade;
};

TEST_F(IntegrateTest, AddWithoutAndWithAPicture) {
  // The request's "tag" picks the action: 1 adds, 2 changes, 3 deletes. The style to store comes
  // in "styleid".
  TJson plain = Set({{"tag", 1}, {"caption", "门户"}, {"url", "http://a.test/"}, {"display", 1}, {"eid", 1},
                     {"deptid", "3"}, {"styleid", 4}, {"messagestyleid", 0}, {"sortnumber", 2}});
  const std::string guid = AsText(plain, "guid");
  EXPECT_EQ(JsonToText(plain), R"({"result":"\u6210\u529f","guid":")" + guid + "\"}");
  // 32 digits, four hyphens and two braces make 38.
  EXPECT_EQ(guid.size(), 38u);
  EXPECT_EQ(Column(guid, "picname"), "default.bmp");
  // The address is stored as Base64, "eid" becomes companyid and "styleid" 4 becomes tag. One
  // concat checks seven columns, and since it turns NULL as soon as one of them is NULL, it also
  // shows that each has a value.
  EXPECT_EQ(Column(guid, "concat(caption, '|', url, '|', display, '|', companyid, '|', deptid, '|', tag, '|', sortnumber)"),
            "门户|aHR0cDovL2EudGVzdC8=|1|1|3|4|2");
  EXPECT_NE(Column(guid, "createtime"), "");
  EXPECT_FALSE(fs::exists(FDir + guid + ".bmp"));

  const std::string bytes(5000, 'p');
  const std::string withPicture = AddWithPicture(bytes);
  EXPECT_EQ(Column(withPicture, "picname"), withPicture + ".bmp");
  EXPECT_EQ(File(withPicture + ".bmp"), bytes);
  EXPECT_EQ(Column(withPicture, "tag"), "2") << "tag is the style";
}

// An old picture may be deleted once no row names it any more. Which file that is comes from the
// row as stored, not from the request's "oldpicname".
TEST_F(IntegrateTest, ChangeReplacesTheRowsOwnPictureOnly) {
  const std::string a = AddWithPicture("picture A");
  // Another entry uses A's picture; a file the row never referenced is named as "oldpicname".
  const std::string shared = a + ".bmp";
  // Written past the server, so that two rows name one file, which the add command would not
  // produce: it names each picture after its own guid.
  FDb->ExecScript("insert into integrate (guid, picname, companyid, tag) values ('other', '" + shared + "', 1, 0)");
  const std::string victim = Unique("victim");
  MakeFile(victim, "victim");

  const std::string next = Unique("next");
  FMade.push_back(next);
  TJson change = {{"tag", 2}, {"guid", a}, {"caption", "Changed"}, {"url", "u"}, {"picname", next}, {"oldpicname", victim}};
  EXPECT_EQ(AsText(Set(change, ZCompress("picture B")), "result"), "成功");
  EXPECT_EQ(File(next), "picture B");
  EXPECT_EQ(File(shared), "picture A") << "another entry still uses it";
  EXPECT_EQ(File(victim), "victim") << "only the row's own picture is a candidate";
  EXPECT_EQ(Column(a, "concat(caption, '|', picname)"), "Changed|" + next);

  // The other entry moves on too: now nobody uses the shared picture.
  const std::string third = Unique("third");
  FMade.push_back(third);
  // Row a already names next and this call moves "other" to third, so the last reference to the
  // shared file goes and the file with it.
  EXPECT_EQ(AsText(Set({{"tag", 2}, {"guid", "other"}, {"picname", third}}, ZCompress("picture C")), "result"), "成功");
  EXPECT_FALSE(fs::exists(FDir + shared));
  EXPECT_EQ(File(third), "picture C");

  // Without a body, and with "default.bmp", no file is touched.
  EXPECT_EQ(AsText(Set({{"tag", 2}, {"guid", a}, {"picname", third}}), "result"), "成功");
  EXPECT_EQ(File(next), "picture B");
  EXPECT_EQ(AsText(Set({{"tag", 2}, {"guid", a}, {"picname", "default.bmp"}}, ZCompress("not stored")), "result"), "成功");
  // Only inequality can be checked: the default picture may or may not exist in the shared folder,
  // with unknown content.
  EXPECT_NE(File("default.bmp"), "not stored");
  EXPECT_EQ(File(next), "picture B");
  EXPECT_EQ(Column(a, "picname"), "default.bmp");

  // A change of an entry that is not there succeeds with nothing to change: no row, no file.
  const std::string ghost = Unique("ghost");
  // The guid is echoed back although no row has it, so a success does not prove that an entry
  // exists.
  EXPECT_EQ(JsonToText(Set({{"tag", 2}, {"guid", "{none}"}, {"picname", ghost}}, ZCompress("x"))),
            R"({"result":"\u6210\u529f","guid":"{none}"})");
  EXPECT_FALSE(fs::exists(FDir + ghost));
  EXPECT_EQ(Column("{none}", "guid"), "<none>");
}

TEST_F(IntegrateTest, AnEmptyPictureNameIsStoredAndTouchesNoFile) {
  const std::string a = AddWithPicture("picture A");
  // Two names, each without and with a body, make four rounds. In the first the row still names
  // a's picture, so that round shows that an empty name does not get the old file deleted. A body
  // sent along is dropped.
  for (const std::string& name : {std::string(""), std::string("   ")}) {
    for (const std::string& body : {std::string(), ZCompress("not stored")}) {
      SCOPED_TRACE("\"" + name + "\" body " + std::to_string(body.size()));
      EXPECT_EQ(JsonToText(Set({{"tag", 2}, {"guid", a}, {"caption", "No picture"}, {"picname", name}}, body)),
                R"({"result":"\u6210\u529f","guid":")" + a + "\"}");
      // The brackets make blanks visible: three blanks are stored as three, not trimmed to
      // nothing.
      EXPECT_EQ(Column(a, "concat('[', picname, ']', caption)"), "[" + name + "]No picture");
      EXPECT_EQ(File(a + ".bmp"), "picture A");
    }
  }
}

TEST_F(IntegrateTest, DeleteRemovesTheRowAndItsUnusedPicture) {
  const std::string a = AddWithPicture("picture A");
  const std::string b = AddWithPicture("picture B");
  // Now both rows name b's picture and no row names a's. Deleting a must therefore spare both
  // files: the first is still in use, the second is not the one in the deleted row.
  FDb->ExecScript("update integrate set picname = '" + b + ".bmp' where guid = '" + a + "'");
  EXPECT_EQ(JsonToText(Set({{"tag", 3}, {"guid", a}, {"picname", "default.bmp"}})), R"({"result":"\u6210\u529f"})");
  EXPECT_EQ(Column(a, "guid"), "<none>");
  EXPECT_EQ(File(b + ".bmp"), "picture B") << "entry B still uses it";
  EXPECT_EQ(File(a + ".bmp"), "picture A") << "A's row no longer referenced it";
  EXPECT_EQ(AsText(Set({{"tag", 3}, {"guid", b}}), "result"), "成功");
  // With row a gone, b held the last reference, so this time the file goes too.
  EXPECT_FALSE(fs::exists(FDir + b + ".bmp"));
  EXPECT_EQ(AsText(Set({{"tag", 3}, {"guid", b}}), "result"), "成功") << "already gone";
  // An entry with the default picture leaves every file alone (the default picture is shared:
  // made here when missing and left in place).
  if (!fs::exists(FDir + "default.bmp")) WriteFileAtomic(FDir + "default.bmp", "shared default");
  // Compared with what was there before, as the file may come from elsewhere with any content.
  const std::string before = File("default.bmp");
  const std::string plain = AsText(Set({{"tag", 1}, {"eid", 1}}), "guid");
  EXPECT_EQ(AsText(Set({{"tag", 3}, {"guid", plain}, {"picname", "default.bmp"}}), "result"), "成功");
  EXPECT_EQ(File("default.bmp"), before);
}

TEST_F(IntegrateTest, ListIsOrderedAndLongAddressesComeBack) {
  std::string longUrl = "http://portal.test/路径?q=";
  while (longUrl.size() < 300) longUrl += "0123456789";
  const std::string a = AsText(Set({{"tag", 1}, {"caption", "a"}, {"url", longUrl}, {"eid", 1}, {"styleid", 2}, {"sortnumber", 1}}), "guid");
  const std::string b = AsText(Set({{"tag", 1}, {"caption", "b"}, {"eid", 1}, {"styleid", 1}, {"sortnumber", 9}}), "guid");
  const std::string c = AsText(Set({{"tag", 1}, {"caption", "c"}, {"eid", 1}, {"styleid", 2}, {"sortnumber", 0}}), "guid");
  const std::string d = AsText(Set({{"tag", 1}, {"caption", "d"}, {"eid", 1}, {"styleid", 2}, {"sortnumber", 1}}), "guid");
  // An entry of company 2, which must not show up in company 1's list.
  Set({{"tag", 1}, {"caption", "elsewhere"}, {"eid", 2}});
  // a and d differ in their creation time only.
  FDb->ExecScript("update integrate set createtime = '2026-01-02 00:00:00' where guid = '" + a + "';"
                  "update integrate set createtime = '2026-01-01 00:00:00' where guid = '" + d + "'");
  const std::string stored = Column(a, "url");
  EXPECT_EQ(stored.substr(76, 2), "\r\n") << "Base64 in lines of 76";

  const std::string list = Read("GetIntegragePic", {{"eid", 1}});
  std::optional<TJson> entries = GetSuperObject(list);
  ASSERT_TRUE(entries && entries->is_array()) << list;
  std::string order;
  for (const TJson& e : *entries) order += AsText(e, "caption");
  // Style first, then sort number, then creation time: b has style 1 and leads in spite of its
  // sort number 9, c has 0, and of d and a, both 1, d is the older.
  EXPECT_EQ(order, "bcda");
  // The last entry is a. Its address is decoded again, "tag" carries the style, and the fields the
  // add left out read as 0. The texts are compared, so the order of the keys counts as well.
  EXPECT_EQ(JsonToText((*entries)[3]), JsonToText({{"guid", a}, {"caption", "a"}, {"url", longUrl}, {"picname", "default.bmp"},
                                           {"display", 0}, {"tag", 2}, {"sortnumber", 1}, {"messagestyleid", 0}}));
  EXPECT_EQ(list, portal::GetIntegragePicAsJsonStr(R"({"eid":1})"));
  EXPECT_EQ(Read("GetIntegragePic", {{"eid", 7}}), "[]");
  // JSON that does not parse is answered with -1, unlike a company without entries, which gets 200
  // and "[]".
  EXPECT_EQ(ResponseNo(FClient->Call("GetIntegragePic", {{"web", "{eid"}})), -1);
}

TEST_F(IntegrateTest, PictureFilesComeBackCompressedFrom1025Bytes) {
  const std::string small = Unique("small"), big = Unique("big");
  MakeFile(small, std::string(1024, 's'));
  MakeFile(big, std::string(1025, 'b'));
  // Starts as true, so that the false expected below can only come from the answer.
  bool zipped = true;
  EXPECT_EQ(Read("GetIntegragePicFile", {{"picname", small}}, &zipped), std::string(1024, 's'));
  EXPECT_FALSE(zipped);
  EXPECT_EQ(Read("GetIntegragePicFile", {{"picname", big}}, &zipped), std::string(1025, 'b'));
  EXPECT_TRUE(zipped);
  EXPECT_EQ(Read("GetIntegragePicFile", {{"picname", Unique("missing")}}), "");
  // Only regular files are read.
  const std::string folder = Unique("folder");
  fs::create_directory(FDir + folder);
  EXPECT_EQ(Read("GetIntegragePicFile", {{"picname", folder}}), "");
  fs::remove(FDir + folder);
  EXPECT_EQ(ResponseNo(FClient->Call("GetIntegragePicFile", {{"web", ""}})), -1);
}

TEST_F(IntegrateTest, UnsafePictureNamesTouchNothing) {
  // A file beside the pictures folder, and a link inside it that leads there.
  const std::string outsideName = Unique("outside");
  const std::string outside = DataDir() + outsideName;
  ASSERT_TRUE(WriteFileAtomic(outside, "outside"));
  const std::string link = Unique("link");
  fs::create_symlink(outside, FDir + link);
  // Removing the link in TearDown does not touch the file it leads to.
  FMade.push_back(link);
  const std::string a = AddWithPicture("picture A");

  // The length of 3 is needed for the last name, as the text would otherwise end at its zero byte.
  for (const std::string& name : {"../" + outsideName, std::string("."), std::string(".."), "a/" + outsideName,
                                  "..\\" + outsideName, std::string("x\0y", 3)}) {
    SCOPED_TRACE(name);
    // A changed row would keep the name: refused whole.
    EXPECT_EQ(AsText(Set({{"tag", 2}, {"guid", a}, {"picname", name}}, ZCompress("evil")), "result"), "失败");
    // The old name is never a file to work on: the row's own picture is.
    EXPECT_EQ(AsText(Set({{"tag", 2}, {"guid", a}, {"picname", a + ".bmp"}, {"oldpicname", name}}, ZCompress("A2")),
                     "result"),
              "成功");
    // A delete refuses the file work only: the row goes, its picture stays where it is.
    const std::string b = AddWithPicture("picture B");
    EXPECT_EQ(JsonToText(Set({{"tag", 3}, {"guid", b}, {"picname", name}})), R"({"result":"\u6210\u529f"})");
    EXPECT_EQ(Column(b, "guid"), "<none>");
    EXPECT_EQ(File(b + ".bmp"), "picture B");
    EXPECT_EQ(Read("GetIntegragePicFile", {{"picname", name}}), "");
  }
  // The link is a plain name, but its picture would lie outside: never written, deleted or read.
  EXPECT_NE(AsText(Set({{"tag", 2}, {"guid", a}, {"picname", link}}, ZCompress("evil")), "result"), "成功");
  EXPECT_EQ(AsText(Set({{"tag", 2}, {"guid", a}, {"picname", a + ".bmp"}, {"oldpicname", link}}, ZCompress("A2")),
                   "result"),
            "成功");
  EXPECT_EQ(Read("GetIntegragePicFile", {{"picname", link}}), "");
  EXPECT_EQ(ReadFileBytes(outside).value_or(""), "outside");
  EXPECT_EQ(Column(a, "picname"), a + ".bmp");
  EXPECT_EQ(File(a + ".bmp"), "A2");
  // TearDown works inside the pictures folder only, so this file has to be removed here.
  fs::remove(outside);
}

TEST_F(IntegrateTest, ABadPictureStreamStoresNothing) {
  // One byte more than the inflate limit. Zeros compress so well that the body sent stays small,
  // so it is the inflated size that gets it refused.
  const std::string bomb = ZCompress(std::string(GetMaxInflateSize() + 1, '\0'), 9);
  std::string cut = ZCompress(std::string(100000, 'x') + GetGUIDStr());
  // A zlib stream ends in a four-byte checksum, so losing eight bytes costs it that and the end of
  // its data. It starts well and fails only at its end.
  cut.resize(cut.size() - 8);
  for (const std::string& body : {std::string("not zlib at all"), bomb, cut}) {
    TJson answer = Set({{"tag", 1}, {"caption", "bad"}, {"eid", 1}}, body);
    EXPECT_NE(AsText(answer, "result"), "成功");
    EXPECT_FALSE(answer.contains("guid"));
  }
  // SetUp emptied the table, so a count of 0 means that none of the three adds left a row.
  EXPECT_EQ(QueryInt("select count(*) from integrate"), 0);
  // Neither a change.
  const std::string a = AddWithPicture("picture A");
  EXPECT_NE(AsText(Set({{"tag", 2}, {"guid", a}, {"caption", "x"}, {"picname", a + ".bmp"}}, "garbage"), "result"), "成功");
  // The caption came with the bad picture and must not be saved without it.
  EXPECT_EQ(Column(a, "caption"), "Portal");
  EXPECT_EQ(File(a + ".bmp"), "picture A");
}

TEST_F(IntegrateTest, NoJsonOrAnotherTagIsRefused) {
  for (const std::string& web : {std::string(""), std::string("{tag:1"), std::string("[1]"), JsonToText({{"tag", 4}}),
                                 JsonToText({{"caption", "no tag"}})}) {
    // Called directly, since Set would turn the text into valid JSON first. The body is a good
    // picture, so the refusal is due to the JSON alone.
    auto f = FClient->Call("SetIntegrageteInfo", {{"web", web}}, ZCompress("x"));
    ASSERT_TRUE(f);
    EXPECT_EQ(AsText(f->Heads, "result"), R"({"result":"\u5931\u8d25"})") << web;
  }
  EXPECT_EQ(QueryInt("select count(*) from integrate"), 0);
}

}  // namespace
