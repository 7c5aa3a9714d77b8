// Roles, portal entries and message records through the real kelvra started with "manager" and a
// logged-in manager; the pictures land in the run folder's data/webimg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/ZipStream.h"
#include "tests/e2e/KelvraClient.h"
#include "tests/e2e/KelvraProcess.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextClient.h"

namespace {

namespace fs = std::filesystem;
namespace seed = testenv::seed;

// Configure stores this text in the run's keys file under kPasswordCipherIVKey: 32 hex digits, so
// 16 bytes.
constexpr const char* kCipherIV = "0F0E0D0C0B0A09080706050403020100";

std::string Result(const std::optional<testenv::TTextFrame>& F) { return F ? AsText(F->Heads, "result") : "<none>"; }
std::string Body(const std::optional<testenv::TTextFrame>& F) {
  if (!F || F->Cmd != "Response" || AsInteger(F->Heads, "ResponseNo", 0) != 200) return "<none>";
  // The body is inflated when its head says ZIP; a body that fails to inflate becomes a marker
  // that no expected text equals.
  return AsText(F->Heads, "Content-Encoding") == "ZIP" ? ZInflate(F->Body).value_or("<bad zip>") : F->Body;
}

// User records as the administration client sends them: 212 bytes each, the id first, the rest zero.
std::string UserRecords(std::initializer_list<int32_t> Ids) {
  // The id is copied into the first four bytes in the machine's own byte order. Three ids give 3 *
  // 212 = 636 bytes, with no count or separator between the records.
  std::string bytes;
  for (int32_t id : Ids) {
    std::string record(212, '\0');
    std::memcpy(record.data(), &id, sizeof id);
    bytes += record;
  }
  return bytes;
}

// Every file and folder under Dir with its size, sorted.
std::vector<std::string> Tree(const std::string& Dir) {
  std::vector<std::string> all;
  // With the error code, a folder that is missing or unreadable ends the walk instead of throwing.
  // A file is listed as "path:size" and a folder as "path/", so a new, removed or resized file
  // shows in a comparison, but new content of the same size does not.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(Dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    all.push_back(it->path().string() + (it->is_regular_file() ? ":" + std::to_string(it->file_size()) : "/"));
  // The order of a directory walk is unspecified; two snapshots compare equal only once they are
  // sorted.
  std::sort(all.begin(), all.end());
  return all;
}

class TClient : public testenv::TTextClient {
 public:
  explicit TClient(int Port) : TTextClient(Port, e2e::kWaitMs) {}
  // Takes the next frame on the connection as the answer, so no earlier command may still have an
  // unread reply when this is called.
  std::optional<testenv::TTextFrame> Call(const std::string& Cmd, const TJson& Heads, std::string_view Body = {}) {
    Send(Cmd, Heads, Body);
    return Next();
  }
};

class ManagerRightsPortalTest : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "manager-rights"; }
  std::vector<std::string> Servers() const override { return {"manager"}; }
  // The IV goes into the keys file of the run, so the configuration passed in stays unused.
  void Configure(TPubConfiger&) override {
    e2e::WriteManagerKey(*FRun);
    TPubConfiger keys(FRun->KeysFile());
    keys.SetString("Keys", kPasswordCipherIVKey, kCipherIV);
  }
  void SetUp() override {
    TKelvraTest::SetUp();
    // A fatal failure or skip inside the base SetUp returns from that function alone. Without this
    // check the login below would run on a fixture that is not set up.
    if (IsSkipped() || HasFatalFailure()) return;
    FClient = std::make_unique<TClient>(FRun->ManagerPort);
    auto login = FClient->Call("LogIn", e2e::ManagerLogInHeads());
    ASSERT_TRUE(login && AsInteger(login->Heads, "ResponseNo", 0) == 200);
  }
  void TearDown() override {
    // The connection is closed before the base class takes down what it set up.
    FClient.reset();
    TKelvraTest::TearDown();
  }
  // Reads the database over a connection of its own, so the tests check the stored rows and not
  // what the program reports about them. Sql must give at least one row, as count(*) does, because
  // the first field is read without a check.
  int64_t Count(const std::string& Sql) {
    auto con = FDb->Connect();
    TDbQuery q(con.get());
    q.Open(Sql);
    return q.Fields(0).AsInt64();
  }

  std::unique_ptr<TClient> FClient;
};

// The steps build on one another: the first "setrole" answers the new role's id, 1, and the later
// commands give that role rights, users and a limit before it is deleted.
TEST_F(ManagerRightsPortalTest, RolesRightsAssignmentsAndLimits) {
  FDb->ExecScript("insert into rights values (1, 'Files', 1, '', 1), (2, 'Meetings', 1, '', 2)");
  // These commands take their arguments as JSON text inside a single "json" head, not as separate
  // heads.
  auto json = [](const TJson& V) { return TJson{{"json", JsonToText(V)}}; };
  EXPECT_EQ(Result(FClient->Call("setrole", json({{"tag", 1}, {"caption", "Sales"}, {"companyid", 1}}))), "1");
  EXPECT_EQ(Body(FClient->Call("getrole", {{"id", "1"}})),
            R"({"roles":[{"roleid":"1","caption":"Sales","companyid":"1","des":""}]})");
  EXPECT_EQ(Result(FClient->Call("setrole_right", json({{"tag", 2}, {"roleid", 1}, {"companyid", 1},
                                                         {"rights", {{{"rightid", 1}}, {{"rightid", 2}}}}}))),
            "成功");
  // The question is asked from the other side: right 2 was given to role 1 just above, so role 1
  // is the answer.
  EXPECT_EQ(Body(FClient->Call("getroleinfobyright", {{"id", 2}, {"eid", 1}})), R"({"roles":[{"roleid":"1"}]})");
  // Alice and Bob by stream, and one user outside every department.
  EXPECT_EQ(Result(FClient->Call("setemp_roleStream", json({{"tag", 1}, {"roleid", 1}, {"companyid", 1}}),
                                 ZCompress(UserRecords({10001, 10002, 55555})))),
            "成功");
  // Three records were sent and two come back, 424 bytes: 55555 was dropped without failing the
  // command. The payload is a compressed stream of its own, so it is inflated here in addition to
  // what Body does for the transport.
  EXPECT_EQ(ZInflate(Body(FClient->Call("GetUsersByRoleIdStream", {{"id", 1}, {"eid", 1}}))),
            UserRecords({10001, 10002}));
  auto limit = FClient->Call("RoleRightLimit", {{"action", 1}, {"roleid", 1}, {"companyid", 1}, {"type", 1},
                                                {"limit", JsonToText({"files:5"})}});
  ASSERT_TRUE(limit);
  // This command answers in the frame's body, so Result, which reads the heads, would not find it.
  EXPECT_EQ(limit->Body, R"({"state":"\u6210\u529f"})");
  EXPECT_EQ(FClient->Call("RoleRightLimit", {{"action", 0}, {"roleid", 1}, {"companyid", 1}})->Body, R"(["files:5"])");
  EXPECT_EQ(Result(FClient->Call("setrole", json({{"tag", 3}, {"roleid", 1}}))), "成功");
  // Counts cannot be negative, so a sum of 0 means that the four tables are empty: deleting the
  // role also removed its rights, limit and users.
  EXPECT_EQ(Count("select (select count(*) from role) + (select count(*) from role_right) + "
                  "(select count(*) from role_limit) + (select count(*) from emp_role)"),
            0);
  // The program is ended before its log is read, so the log is complete.
  ASSERT_TRUE(FKelvra->Quit());
  EXPECT_NE(FRun->LogText().find("manager \"admin\" ran setemp_roleStream"), std::string::npos);
}

TEST_F(ManagerRightsPortalTest, PortalEntriesKeepTheirPicturesInsideWebimg) {
  const std::string data = FRun->Dir + "/data/";
  const std::string webimg = data + "webimg/";
  // The "result" head is itself JSON text. A missing or unreadable answer becomes an empty object,
  // so the test goes on to a failed lookup instead of dereferencing an empty optional.
  auto set = [&](const TJson& Web, std::string_view Picture = {}) {
    return GetSuperObject(Result(FClient->Call("SetIntegrageteInfo", {{"web", JsonToText(Web)}}, Picture)))
        .value_or(EmptySuperObject());
  };
  TJson added = set({{"tag", 1}, {"caption", "Wiki"}, {"url", "http://wiki.test/"}, {"eid", 1}}, ZCompress("PICTURE"));
  const std::string guid = AsText(added, "guid");
  ASSERT_EQ(AsText(added, "result"), "成功") << added;
  // The picture travels compressed and is stored inflated, in a file named after the guid of its
  // row.
  EXPECT_EQ(e2e::ReadFile(webimg + guid + ".bmp"), "PICTURE");
  EXPECT_EQ(Body(FClient->Call("GetIntegragePicFile", {{"web", JsonToText({{"picname", guid + ".bmp"}})}})), "PICTURE");
  const std::string list = Body(FClient->Call("GetIntegragePic", {{"web", R"({"eid":1})"}}));
  EXPECT_NE(list.find(R"("url":"http:\/\/wiki.test\/")"), std::string::npos) << list;

  // A stream that does not inflate, and names that would leave the folder: no row, no file.
  ASSERT_TRUE(WriteFileAtomic(data + "victim.bmp", "victim"));
  ASSERT_TRUE(WriteFileAtomic(webimg + "default.bmp", "default"));
  // Taken after the two files above are written and while the entry's own picture exists, so the
  // later comparison covers all three. Writing "EVIL" over "victim", for example, would change the
  // listed size from 6 to 4.
  const std::vector<std::string> before = Tree(data);
  EXPECT_NE(AsText(set({{"tag", 1}, {"caption", "Bad"}, {"eid", 1}}, "not a zlib stream"), "result"), "成功");
  // 17 << 20 is 17 MiB of zeros, which shrink to some kilobytes: the request is small and its size
  // shows only on inflating.
  EXPECT_NE(AsText(set({{"tag", 1}, {"caption", "Bomb"}, {"eid", 1}}, ZCompress(std::string(17 << 20, '\0'), 9)),
                   "result"),
            "成功");
  // Seen from webimg, "../victim.bmp" is the file written above in data, "." and ".." are folders,
  // and "../../kelvra" lies in the run folder itself.
  for (const char* name : {"../victim.bmp", ".", "..", "../../kelvra"}) {
    // A changed row would keep the name: refused whole.
    EXPECT_EQ(AsText(set({{"tag", 2}, {"guid", guid}, {"picname", name}}, ZCompress("EVIL")), "result"), "失败") << name;
    EXPECT_EQ(Body(FClient->Call("GetIntegragePicFile", {{"web", JsonToText({{"picname", name}})}})), "") << name;
  }
  // A delete naming such a file deletes the row and touches no file, its own picture included.
  EXPECT_EQ(AsText(set({{"tag", 3}, {"guid", guid}, {"picname", "../victim.bmp"}, {"oldpicname", "../victim.bmp"}}),
                   "result"),
            "成功");
  EXPECT_EQ(Count("select count(*) from integrate where guid = '" + guid + "'"), 0);
  EXPECT_EQ(Tree(data), before);
  // The refused entries are looked up by caption, since no guid is known for them.
  EXPECT_EQ(Count("select count(*) from integrate where caption in ('Bad', 'Bomb')"), 0);

  // An entry of the default picture goes without it.
  const std::string plain = AsText(set({{"tag", 1}, {"caption", "Plain"}, {"eid", 1}}), "guid");
  // Unlike the names above, "default.bmp" does lie inside webimg. It is spared for being the
  // default picture, not for where it is.
  EXPECT_EQ(AsText(set({{"tag", 3}, {"guid", plain}, {"picname", "default.bmp"}}), "result"), "成功");
  EXPECT_EQ(e2e::ReadFile(webimg + "default.bmp"), "default");
}

TEST_F(ManagerRightsPortalTest, MessageRecordsByPageAndCount) {
  // In an SQL "like" pattern an underscore matches any one character, so a plain search for a_b
  // would also find axb@x. Row 2 is there to catch that; row 1 matches by its second column and
  // row 3 by its last.
  FDb->ExecScript(
      "insert into msn values (1, 'a_b@x', 'one', '2026-02-02 10:00:00', 0, 'z'), (2, 'axb@x', 'two', "
      "'2026-02-03 10:00:00', 0, 'z'), (3, 'z', 'three', '2026-02-03 11:00:00', 0, 'a_b@x')");
  const std::string page = Body(FClient->Call("GetMsnRecrode", {{"json", R"({"mail":"a_b","page":1})"}}));
  EXPECT_NE(page.find(R"("id":"1")"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("id":"3")"), std::string::npos) << page;
  EXPECT_EQ(page.find(R"("id":"2")"), std::string::npos) << page;
  // Both matches fit on the first page, so the second is an empty array and not a failure.
  EXPECT_EQ(Body(FClient->Call("GetMsnRecrode", {{"json", R"({"mail":"a_b","page":2})"}})), "[]");
  auto count = FClient->Call("GetMsnRecCount", {{"json", R"({"tag":1,"dt":"2026-02-03"})"}});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->Cmd, "GetMsnRecCount");
  // Rows 2 and 3 are of that day, row 1 is of the day before. The count is a JSON number; the text
  // "2" would not compare equal.
  EXPECT_EQ(count->Heads["result"], TJson(2));
}

}  // namespace
