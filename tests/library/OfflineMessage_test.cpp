// The offline message store through the built library, with contents in the table and in files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/db/DbQuery.h"
#include "tests/library/TolvexLibrary.h"
#include "tests/support/DbServerEnv.h"
#include "tests/support/TcpProxy.h"
#include "tests/support/TestDatabase.h"

namespace fs = std::filesystem;

namespace {

// The whole part counts days and the fraction is the time of day, so kDay + 1 is a day later and
// kDay - 0.25 is six hours earlier.
constexpr double kDay = 46000.5;  // a date-time of 2025

// Builds a complete record. Tests that need a missing or mistyped field write the JSON out by hand
// instead.
TJson Record(const std::string& msgid, const std::string& content, const TJson& users, double createtime = kDay,
             int orderid = 1) {
  return TJson{{"msgid", msgid},          {"content", content}, {"createtime", createtime},
               {"orderid", orderid},      {"userid", users},    {"sender", "10009"}};
}

// Each test runs twice: with false the contents stay in the table, with true they go to files. The
// database and the library are static and shared by all these tests, so a test may rely only on
// the state that SetUp leaves.
class OfflineMessageTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    // Without a database both pointers stay null. SetUp therefore has KELVRA_REQUIRE_DB ahead of
    // its first use of them.
    if (!testenv::TestDatabase::Available()) return;
    db_ = new testenv::TestDatabase(false);
    lib_ = new TolvexLibrary("offline", db_->IniPath());
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    KELVRA_REQUIRE_DB();
    // One library instance serves both modes, so the switch is written again before each test.
    // Rows and files are cleared as well, because the tests compare absolute counts.
    lib_->SetConfig("DataServer", "OfflineMessageToFile", ToFile() ? 1 : 0);
    db_->ExecScript("delete from offlinemessage_content; delete from offlinemessage_relation");
    fs::remove_all(Folder());
  }

  bool ToFile() const { return GetParam(); }
  static std::string Folder() { return lib_->Dir() + "/data/OfflineMsg"; }
  static std::string FileOf(const std::string& msgid) { return Folder() + "/" + msgid; }

  static void Store(const TJson& record) { lib_->OfflineMessageStore(JsonToText(record).c_str(), TolvexCallKey::OfflineMessageStore); }
  // Takes the request as raw text so that tests can also send malformed ones. A null answer from
  // the library comes back as nullopt, which differs from the text "[]" for a user without
  // messages.
  static std::optional<std::string> PickUpText(const std::string& request) {
    return lib_->Take(lib_->OfflineMessagePickUp(request.c_str(), TolvexCallKey::OfflineMessagePickUp));
  }
  // The contents served to the user, decoded.
  static std::vector<std::string> PickUp(int64_t userid) {
    std::optional<std::string> text = PickUpText(JsonToText(TJson{{"userid", userid}}));
    std::vector<std::string> contents;
    if (!text) {
      // The ASSERT macros need a function that returns void, so a bad answer is recorded here as a
      // failure and an empty list is returned.
      ADD_FAILURE() << "no pick-up answer";
      return contents;
    }
    auto parsed = GetSuperObject(*text);
    if (!parsed || !parsed->is_array()) {
      ADD_FAILURE() << "pick-up answer is not an array: " << text->substr(0, 100);
      return contents;
    }
    // An item that is not a string is kept as its JSON text in angle brackets, so {} becomes
    // "<{}>" and shows up in a failed comparison instead of throwing.
    for (const TJson& item : *parsed) contents.push_back(item.is_string() ? Base64Decode(item.get<std::string>()) : "<" + JsonToText(item) + ">");
    return contents;
  }
  static void Confirm(int64_t userid, const TJson& msgids) {
    lib_->OfflineMessageConfirm(JsonToText(TJson{{"userid", userid}, {"msgid", msgids}}).c_str(),
                                TolvexCallKey::OfflineMessageConfirm);
  }
  static int64_t Count(const std::string& sql) {
    // Counting on a connection of its own shows what the library has committed, not what it has
    // pending.
    auto con = db_->Connect();
    TDbQuery q(con.get());
    q.Open(sql);
    return q.Fields(0).AsInt64();
  }
  static int64_t Contents() { return Count("select count(*) from offlinemessage_content"); }
  static int64_t Relations() { return Count("select count(*) from offlinemessage_relation"); }

  static inline testenv::TestDatabase* db_ = nullptr;
  static inline TolvexLibrary* lib_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Modes, OfflineMessageTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Table"; });

TEST_P(OfflineMessageTest, StoredUntilTheLastRecipientConfirms) {
  // The content is 99 bytes long, which gives 132 Base64 characters, so one line break falls after
  // the 76th. The question marks start at offset 93, a multiple of three, so they encode to "Pz8/"
  // and the ">>>" after them to "Pj4+": both special characters of the alphabet occur. The
  // backslashes keep the question marks from forming trigraphs.
  const std::string content = "MSG 61\r\n{\"From\":\"10009\"}\r\n" + std::string(60, 'x') + " caf\xC3\xA9 \?\?\?>>>";
  Store(Record("m1", content, {"10001", "10002"}));
  EXPECT_EQ(Contents(), 1);
  EXPECT_EQ(Relations(), 2);
  EXPECT_EQ(fs::exists(FileOf("m1")), ToFile());
  if (ToFile()) {
    EXPECT_EQ(Count("select count(*) from offlinemessage_content where content = ''"), 1) << "content left empty";
    // The file holds the content as a finished JSON string, quotes included, the same text that
    // stands between the brackets of the pick-up answer below.
    EXPECT_EQ(ReadFileBytes(FileOf("m1")), JsonToText(TJson(Base64Encode(content))));
  }

  // The Base64 text has CR LF after every 76 characters and none at the end.
  const std::string expected = "[" + JsonToText(TJson(Base64Encode(content))) + "]";
  EXPECT_NE(expected.find("\\r\\n"), std::string::npos);
  // The user id may come as a number or as a string of digits, and both must give the same answer.
  EXPECT_EQ(PickUpText(R"({"userid":10001})"), expected);
  EXPECT_EQ(PickUpText(R"({"userid":"10001"})"), expected) << "picking up changes nothing";
  EXPECT_EQ(PickUp(10002), std::vector<std::string>{content});

  // This removes only the row of 10001. The content, and the file in file mode, must stay because
  // 10002 still has a row for the message.
  Confirm(10001, {"m1"});
  EXPECT_TRUE(PickUp(10001).empty());
  EXPECT_EQ(PickUp(10002), std::vector<std::string>{content});
  EXPECT_EQ(Contents(), 1);
  EXPECT_EQ(fs::exists(FileOf("m1")), ToFile());

  Confirm(10002, {"m1"});
  EXPECT_TRUE(PickUp(10002).empty());
  EXPECT_EQ(Contents(), 0);
  EXPECT_EQ(Relations(), 0);
  EXPECT_FALSE(fs::exists(FileOf("m1")));
}

// The store takes its idle connection without a check of its own: one the server dropped is
// found out by the transaction's start and replaced, and the message is stored all the same.
TEST_P(OfflineMessageTest, AStoreOnAConnectionTheServerDroppedStillStores) {
  Store(Record("before", "a", {"10001"}));  // the library's connection is now idle in its pool
  auto admin = db_->Connect();
  TDbQuery q(admin.get());
  // The admin connection leaves itself out of the list, otherwise the loop below would kill the
  // connection it is running on.
  q.SetSQL("select id from information_schema.processlist where db = database() and id <> connection_id()");
  std::vector<int64_t> others;
  // The ids are read to the end before the first KILL, since the query and the KILL statements
  // share one connection.
  for (q.Open(); !q.Eof(); q.Next()) others.push_back(q.Fields(0).AsInt64());
  ASSERT_FALSE(others.empty());
  for (int64_t id : others) admin->ExecDirect("KILL " + std::to_string(id));

  Store(Record("after", "b", {"10001"}, kDay, 2));
  EXPECT_EQ(PickUp(10001), (std::vector<std::string>{"a", "b"}));
  // Replacing the dropped connection must not show up as a store error in the log.
  EXPECT_EQ(lib_->LogText().find("OfflineMessageStore: Error"), std::string::npos);
}

TEST_P(OfflineMessageTest, ServedByCreateTimeThenOrderAndOncePerUser) {
  // The messages are stored in the reverse of the order they are served in. "early" has the
  // highest orderid but is six hours older, so it comes first; the other two share a time, and
  // there orderid decides.
  Store(Record("late-2", "b", {"10001"}, kDay, 2));
  // The same user is listed twice, yet "a" may be served only once.
  Store(Record("late-1", "a", {"10001", "10001"}, kDay, 1));
  Store(Record("early", "c", {"10001"}, kDay - 0.25, 9));
  EXPECT_EQ(PickUp(10001), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(PickUpText(R"({"userid":10002})"), "[]");

  Confirm(10001, {"late-1", "late-2", "early"});
  EXPECT_EQ(Contents(), 0);
  EXPECT_EQ(Relations(), 0);
}

TEST_P(OfflineMessageTest, ManyRecipientsAndEntriesThatAreNoUserIds) {
  TJson users = EmptySuperArray();
  for (int id = 1; id <= 1001; ++id) users.push_back(std::to_string(id));
  Store(Record("big", "to all", users));
  EXPECT_EQ(Relations(), 1001);
  // User 1001 is the last one in the list, so this also shows that its end was not cut off.
  EXPECT_EQ(PickUp(1001), std::vector<std::string>{"to all"});

  // Only "10001" and 10002 of these nine entries become recipients. Letters, a sign, a fraction, a
  // leading zero, a leading blank, null and a number that is too large are passed over one by one,
  // without refusing the record.
  Store(Record("some", "x", TJson::parse(R"(["10001", "abc", "-5", 7.5, "0123", 10002, " 7", null, "99999999999"])")));
  EXPECT_EQ(Count("select count(*) from offlinemessage_relation where msgid = 'some'"), 2);
  EXPECT_EQ(Count("select count(*) from offlinemessage_relation where msgid = 'some' and userid in (10001, 10002)"), 2);
  EXPECT_NE(lib_->LogText().find(R"(OfflineMessageStore: Error -recipient "abc" is not a user id)"), std::string::npos);

  // An empty recipient list is accepted: the content row is stored although no relation row points
  // to it.
  Store(Record("nobody", "y", EmptySuperArray()));
  EXPECT_EQ(Count("select count(*) from offlinemessage_content where msgid = 'nobody'"), 1);
}

TEST_P(OfflineMessageTest, ADuplicateIdIsRefusedAndTheFirstMessageStays) {
  Store(Record("dup", "first", {"10001"}));
  // The second record also names a new user. Had its relations been written in spite of the
  // refusal, 10002 would be served something and the relation count would exceed 1.
  Store(Record("dup", "second", {"10002", "10001"}, kDay + 1));
  EXPECT_EQ(PickUp(10001), std::vector<std::string>{"first"});
  EXPECT_TRUE(PickUp(10002).empty());
  EXPECT_EQ(Relations(), 1);
  EXPECT_NE(lib_->LogText().find(R"(OfflineMessageStore: Error -message id already stored: "dup")"), std::string::npos);

  // Ids are compared byte for byte: other letter case or a trailing blank is another message.
  Store(Record("DUP", "third", {"10001"}, kDay + 1));
  // A collation that ignores case or pads with blanks would take this id and the one before it for
  // "dup" and refuse both.
  Store(Record("dup ", "fourth", {"10001"}, kDay + 2));
  EXPECT_EQ(PickUp(10001), (std::vector<std::string>{"first", "third", "fourth"}));
}

TEST_P(OfflineMessageTest, RefusedRecordsStoreNothing) {
  // In order: an empty id, an id of 65 characters where 64 is the limit, no createtime, a
  // createtime too large and one too small, a createtime given as text, a userid that is not an
  // array, and an orderid beyond 32 bits.
  std::vector<TJson> refused = {
      Record("", "x", {"10001"}),
      Record(std::string(65, 'l'), "x", {"10001"}),
      TJson{{"msgid", "no-time"}, {"content", "x"}, {"userid", {"10001"}}},
      Record("t1", "x", {"10001"}, 1e10),
      Record("t2", "x", {"10001"}, -700000),
      TJson{{"msgid", "t3"}, {"content", "x"}, {"createtime", "46000"}, {"userid", {"10001"}}},
      TJson{{"msgid", "u1"}, {"content", "x"}, {"createtime", kDay}, {"userid", "10001"}},
      TJson{{"msgid", "o1"}, {"content", "x"}, {"createtime", kDay}, {"orderid", 1e12}, {"userid", {"10001"}}},
  };
  if (ToFile()) {
    // In file mode the id is also the file name, so ids that would lead out of the folder, into a
    // subfolder or to the folder itself must be refused.
    for (const char* id : {"../escaped", "a/b", ".", "..", "a\\b", "/abs"}) refused.push_back(Record(id, "x", {"10001"}));
    // The explicit length of 8 keeps the part after the zero byte; without it the id would be
    // plain "nul", which is a valid name.
    refused.push_back(Record(std::string("nul\0byte", 8), "x", {"10001"}));
  }
  for (const TJson& record : refused) Store(record);
  lib_->OfflineMessageStore("not json", TolvexCallKey::OfflineMessageStore);
  EXPECT_EQ(Contents(), 0);
  EXPECT_EQ(Relations(), 0);
  EXPECT_FALSE(fs::exists(lib_->Dir() + "/data/escaped"));
  // The folder may not exist yet, and is_empty throws on a missing path, so existence is tested
  // first.
  EXPECT_TRUE(!fs::exists(Folder()) || fs::is_empty(Folder()));

  // The longest id fits, in either mode; without files an id may hold a slash.
  Store(Record(std::string(64, 'l'), "long", {"10001"}));
  if (!ToFile()) Store(Record("a/b", "slash", {"10001"}));
  EXPECT_EQ(PickUp(10001).size(), ToFile() ? 1u : 2u);
}

TEST_P(OfflineMessageTest, AConfirmDeletesOnlyTheConfirmingUsersRows) {
  Store(Record("shared", "s", {"10001", "10002"}));
  Store(Record("only", "o", {"10001"}));
  // None of these three calls matches a row: 10003 receives neither message, the ids given for
  // 10001 are not stored, and 10002 sends an empty list. All three relation rows must survive.
  Confirm(10003, {"shared", "only"});
  Confirm(10001, {"unknown", "", std::string(65, 'z')});
  Confirm(10002, EmptySuperArray());
  EXPECT_EQ(Contents(), 2);
  EXPECT_EQ(Relations(), 3);
  EXPECT_EQ(fs::exists(FileOf("only")), ToFile());

  // Malformed confirmations change nothing and are logged.
  for (const char* bad : {"not json", R"({"userid":"x","msgid":["only"]})", R"({"userid":10001,"msgid":"only"})"})
    lib_->OfflineMessageConfirm(bad, TolvexCallKey::OfflineMessageConfirm);
  EXPECT_EQ(Relations(), 3);
  EXPECT_NE(lib_->LogText().find(" OfflineMessageConfirm: ERROR msgid is not an array sql:="), std::string::npos);

  // One call has to decide message by message: 10001 was the last recipient of "only", whose
  // content goes, while "shared" stays for 10002.
  Confirm(10001, {"only", "shared"});
  EXPECT_EQ(Contents(), 1);
  EXPECT_EQ(PickUp(10002), std::vector<std::string>{"s"});
}

TEST_P(OfflineMessageTest, AConfirmOfMoreIdsThanOneStatementTakes) {
  // 1,200 messages for one user, written directly.
  std::string contents = "insert into offlinemessage_content (msgid, content, createtime, orderid) values ";
  std::string relations = "insert into offlinemessage_relation (msgid, userid, flag) values ";
  TJson ids = EmptySuperArray();
  // Rows written this way have no content file, so in file mode the confirm must also cope with
  // files that are not there.
  for (int i = 0; i < 1200; ++i) {
    std::string id = "bulk-" + std::to_string(i);
    contents += (i ? ",('" : "('") + id + "','c','2025-01-01 10:00:00'," + std::to_string(i) + ")";
    relations += (i ? ",('" : "('") + id + "',10001,0)";
    ids.push_back(id);
  }
  // A second recipient for bulk-7 makes it the one message whose content must outlive the confirm.
  db_->ExecScript(contents + ";" + relations + ";insert into offlinemessage_relation values ('bulk-7', 10002, 0)");
  // An unknown id at the end of the list must not keep the 1200 known ones from being confirmed.
  ids.push_back("not-stored");
  Confirm(10001, ids);
  EXPECT_EQ(Contents(), 1);
  EXPECT_EQ(Relations(), 1);
  EXPECT_EQ(Count("select count(*) from offlinemessage_content where msgid = 'bulk-7'"), 1);
}

TEST_P(OfflineMessageTest, ThePickUpAnswerIsCappedOldestFirst) {
  // Each content is 4 MiB, about 5.4 MiB as Base64 text: two fit in 16 MiB, three do not.
  const std::string big(4 << 20, 'q');
  // The last character of each content is its number, so the loop below can read the serving order
  // from it and rebuild the id, for example "cap-3" from "3". Each message is a day younger than
  // the one before.
  for (int i = 0; i < 5; ++i) Store(Record("cap-" + std::to_string(i), big + char('0' + i), {"10001"}, kDay + i));
  ASSERT_EQ(Contents(), 5);
  std::vector<std::string> served;
  for (int round = 0; round < 3; ++round) {
    std::optional<std::string> text = PickUpText(R"({"userid":10001})");
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), 16u << 20);
    TJson confirm = EmptySuperArray();
    // Nothing has been confirmed since the call above, so this second pick-up serves the same
    // messages again.
    for (const std::string& c : PickUp(10001)) {
      served.push_back(c.substr(c.size() - 1));
      confirm.push_back("cap-" + c.substr(c.size() - 1));
    }
    EXPECT_EQ(confirm.size(), round < 2 ? 2u : 1u);
    // Confirming makes room for the next ones: the rounds serve 0 and 1, then 2 and 3, then 4.
    // Without it each round would return the first two again.
    Confirm(10001, confirm);
  }
  EXPECT_EQ(served, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_NE(lib_->LogText().find("OfflineMessagePickUp: answer limit reached for user 10001"), std::string::npos);
  EXPECT_EQ(Contents(), 0);
}

TEST_P(OfflineMessageTest, PickUpRequestsWithoutAUserIdAnswerNull) {
  // The answer is null and not "[]", so a caller can tell a bad request from a user who has no
  // messages.
  for (const char* bad : {"not json", "[]", "{}", R"({"userid":"ten"})", R"({"userid":1.5})"})
    EXPECT_EQ(PickUpText(bad), std::nullopt) << bad;
  EXPECT_NE(lib_->LogText().find("OfflineMessagePickUp, error "), std::string::npos);
}

TEST_P(OfflineMessageTest, WrongKeysDoNothing) {
  // A stored message gives the pick-up and the confirm below something they could return or delete
  // if a wrong key were accepted.
  Store(Record("k", "x", {"10001"}));
  const std::string before = lib_->LogText();
  const std::string record = JsonToText(Record("other", "x", {"10001"}));
  // A key that is valid for another function is refused just like a null or an unknown one.
  lib_->OfflineMessageStore(record.c_str(), TolvexCallKey::OfflineMessageConfirm);
  lib_->OfflineMessageStore(record.c_str(), nullptr);
  EXPECT_EQ(lib_->OfflineMessagePickUp(R"({"userid":10001})", TolvexCallKey::OfflineMessageStore), nullptr);
  lib_->OfflineMessageConfirm(R"({"userid":10001,"msgid":["k"]})", "{743e87b7-5e80-4de9-aa37-8b94083a24ee}");
  EXPECT_EQ(Contents(), 1);
  EXPECT_EQ(Relations(), 1);
  // Refused calls do not even write a log line, so the whole log is compared.
  EXPECT_EQ(lib_->LogText(), before);
}

// Files only: what an operator or a crash leaves in the folder.
TEST(OfflineMessageFiles, MissingOrDamagedFilesAndTheSwitchBetweenModes) {
  KELVRA_REQUIRE_DB();
  testenv::TestDatabase db(false);
  TolvexLibrary lib("offline-files", db.IniPath());
  // This test changes the mode halfway through, so it uses a library and a database of its own
  // instead of the fixture's.
  auto store = [&](const TJson& r) { lib.OfflineMessageStore(JsonToText(r).c_str(), TolvexCallKey::OfflineMessageStore); };
  auto pickUp = [&] {
    return *lib.Take(lib.OfflineMessagePickUp(R"({"userid":10001})", TolvexCallKey::OfflineMessagePickUp));
  };
  const std::string folder = lib.Dir() + "/data/OfflineMsg/";
  lib.SetConfig("DataServer", "OfflineMessageToFile", 0);
  // The four messages are a day apart, which fixes their order in the answers: in-table, gone,
  // damaged, kept.
  store(Record("in-table", "t", {"10001"}, kDay));
  lib.SetConfig("DataServer", "OfflineMessageToFile", 1);
  store(Record("gone", "g", {"10001"}, kDay + 1));
  store(Record("damaged", "d", {"10001"}, kDay + 2));
  store(Record("kept", "k", {"10001"}, kDay + 3));
  fs::remove(folder + "gone");
  std::ofstream(folder + "damaged", std::ios::trunc) << "{not json";
  // A table message has no file; a deleted file drops its message; a damaged one is {}.
  EXPECT_EQ(pickUp(), "[{}," + JsonToText(TJson(Base64Encode("k"))) + "]");

  // A file too large for the answer on its own is still served, alone.
  std::ofstream(folder + "damaged", std::ios::trunc) << '"' << std::string(17 << 20, 'A') << '"';
  // The answer is 17 MiB of A plus two quotes and two brackets, hence the 4. "kept" is not in it
  // and has to wait for a later pick-up.
  EXPECT_EQ(pickUp().size(), (17u << 20) + 4);

  // Back without files: file messages are served with their empty content.
  lib.SetConfig("DataServer", "OfflineMessageToFile", 0);
  // All four rows are still there, since picking up deletes nothing. Even "gone" is listed again,
  // because in this mode the files are not consulted.
  EXPECT_EQ(pickUp(), "[" + JsonToText(TJson(Base64Encode("t"))) + ",\"\",\"\",\"\"]");
}

// A commit that lands while its answer is lost, then no database to try again on: the record goes
// to the spool, and the content file written for it stays, since the message is stored.
TEST(OfflineMessageFiles, AStoreWhoseCommitAnswerIsLostKeepsItsContent) {
  KELVRA_REQUIRE_DB();
  testenv::TestDatabase db(false);
  testenv::TTcpProxy proxy(testenv::DbServerParams().Port);
  const std::string ini = testenv::MakeTempDir("offline-lost-commit") + "/db.ini";
  // The library gets a copy of the ini that points at the proxy, while db itself keeps its direct
  // way to the server.
  fs::copy_file(db.IniPath(), ini);
  {
    // The inner block ends the life of cfg before the library is given the ini.
    TPubConfiger cfg(ini);
    cfg.SetString("Database", "Host", "127.0.0.1");
    cfg.SetInteger("Database", "Port", proxy.Port());
  }
  TolvexLibrary lib("offline-lost-commit", ini);
  lib.SetConfig("DataServer", "OfflineMessageToFile", 1);
  auto store = [&](const TJson& r) { lib.OfflineMessageStore(JsonToText(r).c_str(), TolvexCallKey::OfflineMessageStore); };
  // A first store through the undisturbed proxy shows that the route works, and gives the pick-up
  // an older message to serve ahead of the second.
  store(Record("first", "a", {"10001"}, kDay));

  proxy.CutAfterClientSends("COMMIT");
  store(Record("lost-answer", "b", {"10001"}, kDay + 1));
  // The pick-up below goes through the same proxy and needs the database again.
  proxy.Restore();

  // To the library the store looks failed, but the row is committed. Had the file been removed,
  // file mode would drop the message from the answer.
  EXPECT_TRUE(fs::exists(lib.Dir() + "/data/OfflineMsg/lost-answer"));
  const std::string expected =
      "[" + JsonToText(TJson(Base64Encode("a"))) + "," + JsonToText(TJson(Base64Encode("b"))) + "]";
  // "b" must appear exactly once: neither lost with the cut connection nor stored a second time.
  EXPECT_EQ(*lib.Take(lib.OfflineMessagePickUp(R"({"userid":10001})", TolvexCallKey::OfflineMessagePickUp)), expected);
}

}  // namespace
