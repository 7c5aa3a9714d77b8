// A user's own data through the built library's generic request entry: address book, contact
// records, the company's name map, cards, details, face pictures, password changes, message
// records and the message account.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/ZipStream.h"
#include "runtime/db/DbQuery.h"
#include "tests/library/DbHandleRecorder.h"
#include "tests/library/TolvexLibrary.h"
#include "tests/support/TestDatabase.h"

namespace fs = std::filesystem;
using testenv::seed::kAliceId;
using testenv::seed::kBobId;

namespace {

// Sends requests through the library's generic entry and compares the heads and data of the
// answers, then looks at what they left in the data folder, the database and the log. Book, Info
// and Password build the request heads, rec_ sends them, and Value, Count and FileText read the
// results behind the library's back. Refusals come in two forms that the tests keep apart: no
// answer at all, as for a bad user id, or an answer whose result field is "0" or empty, as for a
// wrong password.
const std::string kAlice = std::to_string(kAliceId);

// The placeholder keeps a missing file apart from an empty one and shows up readably in a failed
// comparison.
std::string FileText(const std::string& path) { return ReadFileBytes(path).value_or("<missing>"); }

std::size_t FilesIn(const std::string& folder) {
  // With the error code a missing folder counts as 0 and does not throw. The concurrent picture
  // test relies on that, since the face folder may not exist there.
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Gives one part more than there are separators. For "Backend;Development" the separator is found
// at 7, "Backend" is stored, the search resumes at 8 and the rest becomes the last part. Empty
// text gives one empty part.
std::vector<std::string> SplitText(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

struct UserDataName {
  static constexpr const char* kName = "userdata";
};

class UserDataTest : public TLibraryRequestTest<UserDataName> {
 protected:
  // One text value of the database.
  std::string Value(const std::string& sql) const {
    TDbQuery q(db_->Connect());
    q.Open(sql);
    // No row and an empty column must not look alike, since several tests expect an empty value.
    // The query runs on a connection apart from the library's, so it sees what the library has
    // committed.
    return q.Eof() ? std::string("<no row>") : q.Fields(0).AsString();
  }
  // The placeholder for a missing row is not a number, so stoll throws and the test fails where it
  // might otherwise have read a zero.
  int64_t Count(const std::string& sql) const { return std::stoll(Value(sql)); }
};

// ---------------------------------------------------------------- address book

TJson Book(TJson more) {
  TJson heads = {{"requesttype", "GetSetAddressBook"}, {"userid", kAlice}};
  // Values in more replace the defaults, which is how the test of refused ids sends its own
  // userid.
  heads.update(more);
  return heads;
}

TEST_F(UserDataTest, AddressBookUploadDigestAndRefresh) {
  auto none = rec_->One(Book({{"requesttag", 0}}));
  // With no book stored, requesttag 0 gets the bare status. The same state with requesttag 1 is
  // answered by SynRqt, which asks the client for its book.
  EXPECT_EQ(none.Heads, TJson({{"ResponseNo", 200}}));
  EXPECT_TRUE(none.Data.empty());
  EXPECT_EQ(rec_->One(Book({{"requesttag", 1}, {"MD5", ""}})).Heads["requestarg"], "SynRqt");

  const std::string book = "{\"contacts\": [ {\"name\": \"Zhang \\u4e09\"}, 2 ]}";
  auto up = rec_->One(Book({{"requesttag", 1}, {"requestarg", "SynRsp"}, {"MD5", "x"}}), ZCompress(book));
  EXPECT_EQ(up.Heads, TJson({{"ResponseNo", 200}, {"requestarg", ""}}));
  EXPECT_EQ(up.Data, book);
  // The digest covers the inflated text, not the compressed upload, and the "x" sent as MD5 has no
  // influence on it.
  const std::string digest = BufferMd5(book.data(), book.size());
  EXPECT_EQ(FileText(Data("AddressBook/" + kAlice + "/" + kAlice)), book);
  EXPECT_EQ(GetSuperObject(FileText(Data("AddressBook/" + kAlice + "/md5_" + kAlice))),
            TJson({{"md5", digest}, {"userid", kAlice}}));

  // An equal digest means both sides hold the same book, so no data is sent. A different one leads
  // to SynRqt again.
  auto same = rec_->One(Book({{"requesttag", 1}, {"MD5", digest}}));
  EXPECT_EQ(same.Heads, TJson({{"ResponseNo", 200}}));
  EXPECT_TRUE(same.Data.empty());
  EXPECT_EQ(rec_->One(Book({{"requesttag", 1}, {"MD5", StringMd5("other")}})).Heads["requestarg"], "SynRqt");

  auto refresh = rec_->One(Book({{"requesttag", 0}}));
  EXPECT_EQ(refresh.Heads["requestarg"], "Refresh");
  EXPECT_EQ(refresh.Data, R"({"contacts":[{"name":"Zhang \u4e09"},2]})") << "compact, escaped";

  // A stored book that is not JSON goes out as it is.
  WriteTestFile(Data("AddressBook/" + kAlice + "/" + kAlice), "not json <at all>");
  EXPECT_EQ(rec_->One(Book({{"requesttag", 0}})).Data, "not json <at all>");
}

TEST_F(UserDataTest, BadUploadsLeaveTheOldBook) {
  const std::string book = R"({"contacts":[1]})";
  // A good upload sets the baseline. These heads carry no requesttag, so requestarg alone marks
  // them as an upload.
  rec_->One(Book({{"requestarg", "SynRsp"}}), ZCompress(book));
  const std::string bookPath = Data("AddressBook/" + kAlice + "/" + kAlice);
  const std::string md5Path = Data("AddressBook/" + kAlice + "/md5_" + kAlice);
  const std::string md5Before = FileText(md5Path);

  // Half of this stream still begins as valid zlib data, so the truncated case checks that output
  // inflated before the break is not saved.
  const std::string whole = ZCompress(std::string(5000, 'b'));
  // The capped case inflates to 16 * 1024 * 1024 + 1 = 16777217 zero bytes, one more than 16 MiB.
  // Zeros compress to a small upload, so the limit has to apply to the inflated size.
  struct Case {
    const char* Why;
    std::string Upload;
  } cases[] = {
      {"garbage", "this is not a zlib stream"},
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"over the inflate cap", ZCompress(std::string(16 * 1024 * 1024 + 1, '\0'))},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Why);
    EXPECT_TRUE(rec_->Call(Book({{"requestarg", "SynRsp"}}), c.Upload).empty());
    EXPECT_EQ(FileText(bookPath), book);
    // Book and digest have to stay a pair. A new digest beside the old book would tell a client
    // that it is up to date when it is not.
    EXPECT_EQ(FileText(md5Path), md5Before);
  }
  // The client gets no answer to a bad upload, so the log is where the failure shows.
  EXPECT_NE(lib_->LogText().find("UserAddressListBase save Error:"), std::string::npos);
}

TEST_F(UserDataTest, UnsafeUserIdsGetNoAnswerAndNoFolder) {
  // The id becomes a folder name, so it has to be a plain positive number in its shortest form.
  // Path parts, zero, a leading zero, a sign, a blank and empty text are each refused.
  for (const char* uid : {"../x", "0", "010001", "", "-1", "10001/..", " 10001"}) {
    SCOPED_TRACE(uid);
    EXPECT_TRUE(rec_->Call(Book({{"userid", uid}, {"requesttag", 0}})).empty());
    // The body is a proper compressed upload, which leaves the id as the reason for the refusal.
    EXPECT_TRUE(rec_->Call(Book({{"userid", uid}, {"requestarg", "SynRsp"}}), ZCompress("{}")).empty());
  }
  EXPECT_FALSE(fs::exists(Data("AddressBook"))) << "no folder for a refused id";
  // Seen from the AddressBook folder, "../x" would end up here.
  EXPECT_FALSE(fs::exists(Data("x")));
}

// ---------------------------------------------------------------- names, cards, contacts

TEST_F(UserDataTest, CompanyNameMapAndItsDigest) {
  auto map = rec_->One({{"requesttype", "UIDRealName"}, {"companyid", 1}, {"MD5", ""}});
  EXPECT_EQ(map.Heads, TJson({{"requestvalue", 1}, {"ResponseNo", 200}}));
  // The digest sent further down is taken over exactly this text, so key order and spacing matter
  // as well as the names.
  const std::string expected =
      JsonToText(TJson{{"10001", "Alice Archer"}, {"10002", "Bob Builder"}, {"10003", "陈卡萝"}, {"10004", "Dave Dunn"}});
  EXPECT_EQ(map.Data, expected);

  // Request types match in any letter case.
  auto same = rec_->One({{"requesttype", "uidrealname"}, {"companyid", "1"}, {"MD5", StringMd5(expected)}});
  // The company was sent as the text "1" this time and still comes back as the number 1.
  EXPECT_EQ(same.Heads, TJson({{"requestvalue", 1}, {"ResponseNo", 200}}));
  EXPECT_TRUE(same.Data.empty());
  // An unknown company gets an empty object, not silence.
  EXPECT_EQ(rec_->One({{"requesttype", "UIDRealName"}, {"companyid", 77}}).Data, "{}");
}

TEST_F(UserDataTest, UserCards) {
  auto bob = rec_->One({{"requesttype", "GetUserVCard"}, {"requestvalue", std::to_string(kBobId)}});
  EXPECT_EQ(bob.Heads, TJson({{"requestvalue", std::to_string(kBobId)}, {"ResponseNo", 200}}));
  std::optional<TJson> card = GetSuperObject(bob.Data);
  ASSERT_TRUE(card) << bob.Data;
  // A vector keeps the order, so the sequence of the card's fields is checked along with their
  // names.
  std::vector<std::string> keys;
  for (auto it = card->begin(); it != card->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"caption", "realname", "duty", "sex", "mobile", "telphone", "fax", "email",
                                            "desc", "dept"}));
  EXPECT_EQ((*card)["caption"], testenv::seed::kCompanyName);
  EXPECT_EQ((*card)["realname"], "Bob Builder");
  EXPECT_EQ((*card)["email"], "bob@kelvra.test");
  std::vector<std::string> depts = SplitText(AsText(*card, "dept"), ';');
  // The departments are compared as a set because their order within the joined text is not fixed.
  EXPECT_EQ(std::set<std::string>(depts.begin(), depts.end()), (std::set<std::string>{"Backend", "Development"}));

  // 99999 is a valid id without a user and comes back unchanged. "abc" is not a number and comes
  // back as "0". Both still get status 200, with empty data in place of a card.
  for (auto [asked, answered] : {std::pair{"99999", "99999"}, std::pair{"abc", "0"}}) {
    auto unknown = rec_->One({{"requesttype", "GetUserVCard"}, {"requestvalue", asked}});
    EXPECT_EQ(unknown.Heads, TJson({{"requestvalue", answered}, {"ResponseNo", 200}}));
    EXPECT_TRUE(unknown.Data.empty());
  }
}

TEST_F(UserDataTest, ContactRecordsOfAnIdList) {
  auto two = rec_->One({{"requesttype", "GetFriendsBase"}, {"useridlist", "10001,10003"}});
  EXPECT_EQ(two.Heads, TJson({{"ResponseNo", 200}}));
  std::optional<TJson> list = GetSuperObject(two.Data);
  // The first operand guards the second: an answer that did not parse has no list to measure.
  ASSERT_TRUE(list && list->size() == 2) << two.Data;
  std::set<std::string> names;
  for (const TJson& c : *list) names.insert(AsText(c, "nm"));
  EXPECT_EQ(names, (std::set<std::string>{"Alice Archer", "陈卡萝"}));
  // One malformed entry refuses the whole list, even when the ids before it are good. An empty
  // list gets no answer here, although GetFriendBase itself returns "[]" for it.
  for (const char* bad : {"", "10001,1 or 1=1", "10001;10002"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(rec_->Call({{"requesttype", "GetFriendsBase"}, {"useridlist", bad}}).empty());
  }
}

// ---------------------------------------------------------------- details

TJson Info(const char* type, const char* fun, TJson arg = EmptySuperObject(), int64_t uid = kAliceId) {
  // requesttype selects the request and requestfun the operation within it. The user id goes out
  // as a number here, whereas Book sends it as text.
  return {{"requesttype", type}, {"requestfun", fun}, {"userid", uid}, {"requestarg", arg}};
}

TEST_F(UserDataTest, DetailsAreReadAndChanged) {
  auto read = rec_->One(Info("GetUserInfo", "GetUserBaseInfo"));
  EXPECT_EQ(AsText(read.Heads, "realname"), "Alice Archer");
  EXPECT_EQ(AsText(read.Heads, "dept"), "Development");
  EXPECT_EQ(AsText(read.Heads, "GetUserInfo_Result"), "1");
  // The result field exists in the heads alone, so it is taken out of a copy before heads and data
  // are compared.
  TJson inData = read.Heads;
  inData.erase("GetUserInfo_Result");
  EXPECT_EQ(GetSuperObject(read.Data), inData) << "the data holds the same details";

  // The input mixes outer blanks, quotes, a non-ASCII letter and an age that is not a number, and
  // it leaves out the birthday.
  const std::string details =
      R"({"realname":"  Alice A. ","sex":"F","age":"forty","descs":"likes \"tea\"","city":"Köln","mail":"a@x"})";
  auto set = rec_->One(Info("SetUserInfo", "SetUserBaseInfo"), details);
  EXPECT_EQ(AsText(set.Heads, "SetUserInfo_Result"), "1");
  EXPECT_EQ(set.Data, details) << "echo";
  // The absent birthday is stored as 1970-01-01, and the age "forty" as 0.
  EXPECT_EQ(Value("select birthday from employee where userid = 10001"), "1970-01-01");
  EXPECT_EQ(Value("select age from employee where userid = 10001"), "0");
  EXPECT_EQ(Value("select description from employee where userid = 10001"), "likes \"tea\"");
  auto again = rec_->One(Info("GetUserInfo", "GetUserBaseInfo"));
  EXPECT_EQ(AsText(again.Heads, "realname"), "  Alice A. ") << "values as stored, untrimmed";
  EXPECT_EQ(AsText(again.Heads, "city"), "Köln");
  EXPECT_EQ(AsText(again.Heads, "descs"), "likes \"tea\"");
  EXPECT_NE(lib_->LogText().find("TEmployee.GetModifyBaseInfoSql:update employee set"), std::string::npos);

  // Unusable details are answered with result 0, unlike a bad address book upload, which gets no
  // answer. The name read afterwards shows that the row was left alone.
  for (const char* bad : {"", "not json", "[1,2]"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(AsText(rec_->One(Info("SetUserInfo", "SetUserBaseInfo"), bad).Heads, "SetUserInfo_Result"), "0");
  }
  EXPECT_EQ(Value("select realname from employee where userid = 10001"), "  Alice A. ");

  // An unknown user has no details; an unknown function gets its heads back.
  auto unknown = rec_->One(Info("GetUserInfo", "GetUserBaseInfo", EmptySuperObject(), 99999));
  // The result is "1" even for a user who does not exist, so the missing detail fields are the
  // sign to look for.
  EXPECT_EQ(unknown.Heads, TJson({{"dept", ""}, {"GetUserInfo_Result", "1"}}));
  TJson other = Info("GetUserInfo", "NoSuchFunction");
  EXPECT_EQ(rec_->One(other).Heads, other);
}

// ---------------------------------------------------------------- face pictures

TEST_F(UserDataTest, FacePictureStoredReplacedAndRead) {
  auto first = rec_->One(Info("SetUserInfo", "SetUserFaceInfo", {{"subfix", ".png"}}), "first-picture");
  const std::string name1 = AsText(first.Heads, "SetUserInfo_Result");
  // The generated part of the name has 38 characters, so ".png" makes 42, and whatever follows
  // position 38 is the suffix.
  ASSERT_EQ(name1.size(), 38u + 4) << name1;
  EXPECT_EQ(name1.substr(38), ".png");
  EXPECT_EQ(FileText(Data("face/" + name1)), "first-picture");
  EXPECT_EQ(Value("select faceid from employee where userid = 10001"), name1);

  // An empty suffix, one with path parts and an overlong one are each replaced by ".jpg". "gif" is
  // kept as given, without a dot being added, so that name simply ends in gif.
  struct Suffix {
    const char* Given;
    const char* Stored;
  } suffixes[] = {{"", ".jpg"}, {"/../../x", ".jpg"}, {".toolongsuffix", ".jpg"}, {"gif", "gif"}};
  std::string current = name1;
  for (const Suffix& s : suffixes) {
    SCOPED_TRACE(s.Given);
    auto next = rec_->One(Info("SetUserInfo", "SetUserFaceInfo", {{"subfix", s.Given}}), "picture-" + current);
    std::string name = AsText(next.Heads, "SetUserInfo_Result");
    // The check has to stop the test here, because substr(38) throws on a shorter name.
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.substr(38), s.Stored);
    EXPECT_FALSE(fs::exists(Data("face/" + current))) << "the replaced picture is deleted";
    EXPECT_EQ(FileText(Data("face/" + name)), "picture-" + current);
    // current moves on last: until then it names the replaced picture, which the checks above need
    // both for the deleted file and for the expected content.
    current = name;
  }
  // Five uploads leave one file.
  EXPECT_EQ(FilesIn(Data("face")), 1u);

  // The client's picture is current: its name comes back and no picture.
  auto held = rec_->One(Info("GetUserInfo", "GetUserFaceInfo", {{"GetUserInfo_FileName", current}}));
  EXPECT_EQ(AsText(held.Heads, "GetUserInfo_FileName"), current);
  EXPECT_FALSE(held.Heads.contains("GetUserInfo_Result"));
  EXPECT_TRUE(held.Data.empty());
  // A stale or no name: the current name and the picture.
  for (const TJson& arg : {TJson{{"GetUserInfo_FileName", name1}}, EmptySuperObject()}) {
    auto fetched = rec_->One(Info("GetUserInfo", "GetUserFaceInfo", arg));
    // The roles of the two fields are swapped against the case before: the name is now in the
    // result field and the file name field is empty.
    EXPECT_EQ(AsText(fetched.Heads, "GetUserInfo_Result"), current);
    EXPECT_EQ(AsText(fetched.Heads, "GetUserInfo_FileName"), "");
    EXPECT_EQ(fetched.Data, FileText(Data("face/" + current)));
  }
  // Nothing to store, or nobody to store it for: no name, no file left behind.
  EXPECT_EQ(AsText(rec_->One(Info("SetUserInfo", "SetUserFaceInfo")).Heads, "SetUserInfo_Result"), "");
  // User 99999 has no row to update, so the uploaded picture must not stay in the folder. The
  // count below still finds the one earlier file.
  auto nobody = rec_->One(Info("SetUserInfo", "SetUserFaceInfo", EmptySuperObject(), 99999), "orphan");
  EXPECT_EQ(AsText(nobody.Heads, "SetUserInfo_Result"), "");
  EXPECT_EQ(FilesIn(Data("face")), 1u);
  EXPECT_EQ(Value("select faceid from employee where userid = 10001"), current);
}

// The old name comes from the database: one that leads out of the folder is never opened, only
// recorded; a picture that cannot be written changes nothing.
TEST_F(UserDataTest, UnsafeOldFaceAndWriteFailure) {
  WriteTestFile(lib_->Dir() + "/outside.jpg", "not the library's");
  db_->ExecScript("update employee set faceid = '../outside.jpg' where userid = 10001");
  auto stored = rec_->One(Info("SetUserInfo", "SetUserFaceInfo"), "new-picture");
  std::string name = AsText(stored.Heads, "SetUserInfo_Result");
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(FileText(lib_->Dir() + "/outside.jpg"), "not the library's");
  // group_concat joins all rows into one value, so an unexpected second entry would show up here
  // too.
  EXPECT_EQ(Value("select group_concat(faceid) from emp_face_del"), "../outside.jpg");
  // Reading it back never follows such a name either.
  db_->ExecScript("update employee set faceid = '../outside.jpg' where userid = 10001");
  auto read = rec_->One(Info("GetUserInfo", "GetUserFaceInfo"));
  EXPECT_EQ(AsText(read.Heads, "GetUserInfo_Result"), "../outside.jpg");
  EXPECT_TRUE(read.Data.empty());

  // The row names the first stored picture again, giving the failed upload a known value to leave
  // unchanged.
  db_->ExecScript("update employee set faceid = '" + name + "' where userid = 10001");
  fs::remove_all(Data("face"));
  // A plain file in the folder's place makes the write fail whatever rights the test runs with,
  // which removing permissions would not do for root.
  WriteTestFile(Data("face"), "a file where the folder should be");
  auto failed = rec_->One(Info("SetUserInfo", "SetUserFaceInfo"), "cannot-be-written");
  EXPECT_EQ(AsText(failed.Heads, "SetUserInfo_Result"), "");
  EXPECT_EQ(Value("select faceid from employee where userid = 10001"), name);
}

// A picture changed by someone else between the read of the old name and the update: this one
// is dropped with its file, the other stays.
TEST_F(UserDataTest, ConcurrentFaceChangeLosesNothing) {
  // holder has to outlive lock, which is given the bare pointer.
  auto holder = db_->Connect();
  TDbQuery lock(holder.get());
  lock.StartTransaction();
  // The row stays locked until the commit. A plain select elsewhere can still read the old name,
  // but an update of the row has to wait, and that opens the gap this test needs.
  lock.Open("select faceid from employee where userid = 10001 for update");

  std::optional<TDbAnswer> answer;
  // The request needs its own thread because it blocks on the row lock that this thread holds. The
  // answer is written there and read after the join, so it needs no lock of its own.
  std::thread request([&] {
    auto answers = rec_->Call(Info("SetUserInfo", "SetUserFaceInfo"), "racing-picture");
    if (answers.size() == 1) answer = answers[0];
  });
  // Once the library's update waits for the row, the other change commits first. Only this test's
  // database counts: tests running beside it make the same update in theirs.
  TDbQuery probe(db_->Connect());
  bool waiting = false;
  // Up to 3000 rounds with pauses of 10 ms give the library about 30 seconds to reach its update.
  for (int i = 0; i < 3000 && !waiting; ++i) {
    probe.Open("select count(*) from information_schema.processlist where db = database() and info like 'update employee set faceid%'");
    waiting = probe.Fields(0).AsInteger() > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This must not end the test at once: returning with the thread still joinable would terminate
  // the program, and the row would not have been released for it.
  EXPECT_TRUE(waiting) << "the library never waited for the row";
  lock.ExecSQL("update employee set faceid = 'theirs.jpg' where userid = 10001");
  lock.Commit();
  request.join();

  ASSERT_TRUE(answer);
  EXPECT_EQ(AsText(answer->Heads, "SetUserInfo_Result"), "");
  EXPECT_EQ(Value("select faceid from employee where userid = 10001"), "theirs.jpg");
  EXPECT_EQ(FilesIn(Data("face")), 0u) << "no orphan picture";
}

// ---------------------------------------------------------------- password

TJson Password(const std::string& oldps, const std::string& ps, std::optional<std::string> orgps) {
  TJson arg = {{"oldps", oldps}, {"ps", ps}};
  // orgps is the plain new password in Base64. It is left out entirely when not given, which
  // differs from sending it empty.
  if (orgps) arg["orgps"] = Base64Encode(*orgps);
  return Info("SetUserInfo", "SetUserPassWordInfo", arg);
}

TEST_F(UserDataTest, PasswordChangeComparesExactlyAndTellsTheMailPlugin) {
  // The test folder gets the plug-in just when the build has it, so its absence has to stop the
  // test here.
  ASSERT_TRUE(fs::exists(lib_->Dir() + "/winmail_plugin.dll")) << "the mail plug-in stand-in is built with the library";
  const std::string mailLog = lib_->Dir() + "/MailUser.log";
  const std::string stored = testenv::seed::kAlicePasswordStored;
  std::string lower = stored;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Common MySQL collations treat texts as equal when they differ in letter case or trailing
  // blanks. The first two values would pass such a comparison, so they show that the old password
  // is compared exactly.
  for (const std::string& wrong : {lower, stored + " ", std::string("wrong"), std::string()}) {
    SCOPED_TRACE(wrong);
    auto a = rec_->One(Password(wrong, "NEW", "new-pw"));
    EXPECT_EQ(AsText(a.Heads, "SetUserInfo_Result"), "0");
    EXPECT_EQ(Value("select password from employee where userid = 10001"), stored);
  }
  EXPECT_FALSE(fs::exists(mailLog)) << "nothing pushed";

  // Without the plain text nothing goes to the mail plug-in; the change is made all the same.
  auto changed = rec_->One(Password(stored, "NEW-DIGEST", std::nullopt));
  EXPECT_EQ(AsText(changed.Heads, "SetUserInfo_Result"), "1");
  // The value of ps is stored as sent, so the next change has to give NEW-DIGEST as the old
  // password.
  EXPECT_EQ(Value("select password from employee where userid = 10001"), "NEW-DIGEST");
  EXPECT_NE(lib_->LogText().find("PushuserToWinMail skipped"), std::string::npos);
  EXPECT_EQ(changed.Heads["requestarg"], TJson::object()) << "passwords are not sent back";
  EXPECT_FALSE(fs::exists(mailLog));

  // With it the plug-in gets the user once, action 5, both passwords the new plain one.
  lib_->SetConfig("WinMailServer", "domain", "kelvra.test");
  // The name contains characters with a meaning in XML. They must reach the plug-in as &amp;, &lt;
  // and &gt;.
  db_->ExecScript("update employee set realname = 'Alice & <Co>' where userid = 10001");
  auto pushed = rec_->One(Password("NEW-DIGEST", "X", "new-pw"));
  EXPECT_EQ(AsText(pushed.Heads, "SetUserInfo_Result"), "1");
  EXPECT_EQ(ReadFileBytes(mailLog),
            std::optional<std::string>(
                "accepted <?xml version=\"1.0\" encoding=\"UTF-8\"?><user><action>5</action>"
                "<mailaddress>127.0.0.1:6080</mailaddress><realname>Alice &amp; &lt;Co&gt;</realname>"
                "<username>alice@kelvra.test</username><password>***</password><newpassword>***</newpassword>"
                "</user>\n"));
  // The default port went back into config.ini: the one the back office writes too.
  EXPECT_EQ(TPubConfiger(lib_->Dir() + "/config.ini").GetInteger("WinMailServer", "port", -1), 6080);
  const std::string log = lib_->LogText();
  EXPECT_NE(log.find(" TEmployee.PushuserToWinMail RetrunValue:0"), std::string::npos);
  // The log is searched for both forms of the password, the plain one and the Base64 one that was
  // sent.
  EXPECT_EQ(log.find("new-pw"), std::string::npos);
  EXPECT_EQ(log.find(Base64Encode("new-pw")), std::string::npos);
}

// ---------------------------------------------------------------- message records

TEST_F(UserDataTest, MessageRecordsInBatches) {
  TJson records = TJson::array();
  // The quotes in the content test the escaping, and the changing msgtype tells records apart: the
  // last one has i = 44, and 44 % 3 = 2 is what the check on the highest id expects.
  for (int i = 0; i < 45; ++i)
    records.push_back({{"mail", "a@x"}, {"content", "line " + std::to_string(i) + " 'quoted'"}, {"dt", "2026-01-05"},
                       {"msgtype", i % 3}, {"recmail", "b@x"}});
  auto stored = rec_->One({{"requesttype", "SetMsnMessage"}}, JsonToText(records));
  EXPECT_EQ(stored.Heads, TJson({{"SetMsnMessage", "成功"}}));
  EXPECT_EQ(stored.Data, JsonToText(records));
  EXPECT_EQ(Count("select count(*) from msn"), 45);
  // With 45 rows, a span of 44 leaves no room for a gap between distinct ids.
  EXPECT_EQ(Count("select max(id) - min(id) from msn"), 44) << "consecutive ids";
  EXPECT_EQ(Value("select messagecontent from msn order by id limit 1"), "line 0 'quoted'");
  EXPECT_EQ(Value("select messagetype from msn order by id desc limit 1"), "2");

  // An empty body is answered with an empty result. A malformed one gets no answer.
  EXPECT_EQ(rec_->One({{"requesttype", "SetMsnMessage"}}).Heads, TJson({{"SetMsnMessage", ""}}));
  // In the last text the first record is usable, but the 3 behind it refuses the whole request.
  // The unchanged count shows that the first was not stored either.
  for (const char* bad : {"not json", R"({"mail":1})", R"([{"mail":"a"}, 3])"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(rec_->Call({{"requesttype", "SetMsnMessage"}}, bad).empty());
  }
  EXPECT_EQ(Count("select count(*) from msn"), 45);

  // No id to be had: nothing of the request is stored.
  db_->ExecScript("delete from global_value where typeid = 9");
  EXPECT_TRUE(rec_->Call({{"requesttype", "SetMsnMessage"}}, JsonToText(records)).empty());
  EXPECT_EQ(Count("select count(*) from msn"), 45);
}

TEST_F(UserDataTest, MonitoredMessageTimes) {
  // The time is a count of days whose fraction is the time of day: 45000 is 2023-03-15, .5 makes
  // it 12:00 and .25 makes it 06:00. A number sent as text is accepted. Negative, far too large,
  // non-numeric and null values are stored as empty text, and the message is kept all the same.
  struct Case {
    TJson MsgTime;
    const char* Stored;
  } cases[] = {{45000.5, "2023-03-15 12:00:00"}, {"45000.25", "2023-03-15 06:00:00"}, {-1, ""},
               {1e12, ""},                        {"soon", ""},                          {TJson(), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(JsonToText(c.MsgTime));
    // Emptying the table lets the queries below do without a condition, as the one row belongs to
    // the current case.
    db_->ExecScript("delete from MsgMonitor");
    TJson heads = {{"requesttype", "MsgRecordMonitor"}, {"MsgId", "m-1"}, {"MsgContent", "hi"}, {"SendUID", kAliceId},
                   {"RevUID", "10002"}, {"companyid", 1}, {"MsgTime", c.MsgTime}};
    auto a = rec_->One(heads, "body");
    EXPECT_EQ(a.Heads, TJson({{"SetMsnMessage", "成功"}}));
    EXPECT_EQ(a.Data, "body");
    EXPECT_EQ(Value("select msgtime from MsgMonitor"), c.Stored);
    // The sender was sent as a number and the receiver as text, and both are stored alike.
    EXPECT_EQ(Value("select concat(msgid, '|', senduserid, '|', revuserid, '|', companyid) from MsgMonitor"),
              "m-1|10001|10002|1");
    // The creation time cannot be predicted, so its length is checked: a date, a blank and a time
    // to the second make 19 characters.
    EXPECT_EQ(Value("select length(createtime) from MsgMonitor"), "19");
  }
}

TEST_F(UserDataTest, MessageAccount) {
  TJson ask = {{"requesttype", "GetMsnNumber"}, {"userid", kAlice}, {"md5", ""}};
  // There is no account file yet, so the heads hold the status alone.
  EXPECT_EQ(rec_->One(ask, "echo").Heads, TJson({{"ResponseNo", 200}}));
  const TJson record = {{"msncode", "m-10001"}, {"msnps", "secret"}};
  // The file is written indented, while the digest further down is taken over the compact text. A
  // match therefore shows that the library compares the parsed record and not the file's bytes.
  WriteTestFile(Data("Msn/" + kAlice + ".txt"), JsonToTextIndented(record));
  auto full = rec_->One(ask, "echo");
  TJson expected = record;
  expected["ResponseNo"] = 200;
  EXPECT_EQ(full.Heads, expected);
  EXPECT_EQ(full.Data, "echo");
  ask["md5"] = StringMd5(JsonToText(record));
  // With a matching digest the account fields are left out, and 304 says that the client's copy is
  // current.
  EXPECT_EQ(rec_->One(ask).Heads, TJson({{"ResponseNo", 304}}));
  // The id becomes a file name. An account file for 10001 exists and the digest still matches, so
  // the form of the id is what gets these requests no answer.
  for (const char* uid : {"../10001", "010001", "0", ""}) {
    ask["userid"] = uid;
    EXPECT_TRUE(rec_->Call(ask).empty()) << uid;
  }
}

}  // namespace
