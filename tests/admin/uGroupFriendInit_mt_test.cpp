// "UserFriendInit" through the back-office data server: the new user in everyone else's default
// friend group. Friend files live in the test programs' shared data folder, so each test process
// works on employees with ids of its own (the seed's employees are removed).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "admin/uGroupFriendInit.h"
#include "common/FriendGroupFile.h"
#include "tests/admin/ManagerServerRig.h"

namespace {

using namespace adminrig;
namespace fs = std::filesystem;

class GroupFriendTest : public ManagerServerTest {
 protected:
  void SetUp() override {
    ManagerServerTest::SetUp();
    if (IsSkipped()) return;
    FBase = 900000000 + static_cast<int64_t>(::getpid() % 100000) * 10;
    std::string values;
    for (int i = 1; i <= 4; ++i) values += (i > 1 ? ", (" : "(") + Id(i) + ", 'user" + std::to_string(i) + "')";
    FDb->ExecScript("delete from employee; insert into employee (userid, username) values " + values);
    for (int i = 1; i <= 4; ++i) fs::remove(Path(i));
    FClient = LoggedIn();
  }
  void TearDown() override {
    FClient.reset();
    if (FBase)
      for (int i = 1; i <= 4; ++i) {
        std::error_code ec;
        fs::remove_all(Path(i), ec);
        fs::remove(Path(i) + ".bad", ec);
      }
    ManagerServerTest::TearDown();
  }

  std::string Id(int I) const { return std::to_string(FBase + I); }
  std::string Path(int I) const { return *friendgroupfile::PathOf(Id(I)); }
  void Write(int I, const std::string& Text) { ASSERT_TRUE(WriteFileAtomic(Path(I), Text)); }
  std::string Read(int I) const { return ReadFileBytes(Path(I)).value_or("<missing>"); }
  std::string Init(const TJson& FUserId) {
    auto f = FClient->Call("DisposePubFun", {{"request", JsonToText({{"cmd", "UserFriendInit"}, {"fuserid", FUserId}})}});
    return f ? AsText(f->Heads, "result") : "<none>";
  }

  int64_t FBase = 0;
  std::unique_ptr<TClient> FClient;
};

constexpr const char* kOK = R"({"result":"OK"})";
constexpr const char* kFail = R"({"result":"Fail"})";
// "我的常用联系人" as the files hold it.
const std::string kGroup = R"("\u6211\u7684\u5e38\u7528\u8054\u7cfb\u4eba")";

TEST_F(GroupFriendTest, TheNewUserJoinsEveryoneElsesDefaultGroupOnce) {
  // User 1 has no file; 2 has groups "A" and "B"; 3 has the default group with 5 and "9"; 4 is new.
  Write(2, R"([{"nm":"A","bd":[1]},{"nm":"B","bd":[]}])");
  Write(3, R"([{"nm":"B","bd":[]},{"nm":)" + kGroup + R"(,"bd":[5,"9"]}])");
  Write(4, R"([{"nm":"mine","bd":[]}])");
  EXPECT_EQ(Init(Id(4)), kOK);
  const std::string id = "\"" + Id(4) + "\"";
  EXPECT_EQ(Read(1), "[{\"nm\":" + kGroup + ",\"bd\":[" + id + "]}]");
  EXPECT_EQ(Read(2), R"([{"nm":"A","bd":[1]},{"nm":"B","bd":[]},{"nm":)" + kGroup + ",\"bd\":[" + id + "]}]");
  EXPECT_EQ(Read(3), R"([{"nm":"B","bd":[]},{"nm":)" + kGroup + R"(,"bd":[5,"9",)" + id + "]}]");
  EXPECT_EQ(Read(4), R"([{"nm":"mine","bd":[]}])") << "the new user's own file";

  // Again, with the id as a number and with blanks: nothing more is added.
  const std::string before = Read(1) + Read(2) + Read(3) + Read(4);
  EXPECT_EQ(Init(FBase + 4), kOK);
  EXPECT_EQ(Init(" " + Id(4) + " "), kOK);
  EXPECT_EQ(Read(1) + Read(2) + Read(3) + Read(4), before);
  // A member stored as a number counts as the same id.
  Write(1, "[{\"nm\":" + kGroup + ",\"bd\":[" + Id(3) + "]}]");
  EXPECT_EQ(Init(Id(3)), kOK);
  EXPECT_EQ(Read(1), "[{\"nm\":" + kGroup + ",\"bd\":[" + Id(3) + "]}]");
}

TEST_F(GroupFriendTest, AnIdThatIsNoEmployeeChangesNothing) {
  Write(2, R"([{"nm":"A","bd":[]}])");
  for (const TJson& id : {TJson("abc"), TJson(""), TJson("0" + Id(4)), TJson("-" + Id(4)), TJson(Id(4) + "x"),
                          TJson(std::to_string(FBase + 9)), TJson(0), TJson::array()})
    EXPECT_EQ(Init(id), kFail) << id;
  EXPECT_FALSE(fs::exists(Path(1)));
  EXPECT_EQ(Read(2), R"([{"nm":"A","bd":[]}])");
}

TEST_F(GroupFriendTest, ACorruptFileIsKeptAsideAndAnUnreadableOneLeftAlone) {
  Write(1, "[{\"nm\":\"A\",");
  fs::create_directories(Path(2));  // a folder where the file should be: it cannot be read
  EXPECT_EQ(Init(Id(4)), kOK);
  EXPECT_EQ(ReadFileBytes(Path(1) + ".bad").value_or(""), "[{\"nm\":\"A\",");
  EXPECT_EQ(Read(1), "[{\"nm\":" + kGroup + ",\"bd\":[\"" + Id(4) + "\"]}]");
  EXPECT_TRUE(fs::is_directory(Path(2)));
  EXPECT_TRUE(fs::is_empty(Path(2)));
  EXPECT_EQ(Read(3), "[{\"nm\":" + kGroup + ",\"bd\":[\"" + Id(4) + "\"]}]") << "the others are done all the same";
  const std::string log = LogText();
  EXPECT_NE(log.find(Path(1) + " does not parse: kept as " + Path(1) + ".bad"), std::string::npos) << log;
  EXPECT_NE(log.find(Path(2) + " left as it is"), std::string::npos) << log;
}

TEST_F(GroupFriendTest, AListThatWouldPassTheBoundIsNotExtended) {
  std::string members;
  while (members.size() < admin::kMaxFriendListBytes - 40) members += (members.empty() ? "" : ",") + std::string("1234567");
  const std::string big = "[{\"nm\":\"A\",\"bd\":[" + members + "]}]";
  ASSERT_LE(big.size(), admin::kMaxFriendListBytes);
  Write(1, big);
  EXPECT_EQ(Init(Id(4)), kOK);
  EXPECT_EQ(Read(1), big);
  EXPECT_NE(Read(2), "<missing>");
  EXPECT_NE(LogText().find(Path(1) + " would pass 1048576 bytes"), std::string::npos);
}

TEST_F(GroupFriendTest, AListThatCannotBeWrittenAnswersFail) {
  Write(1, R"([{"nm":"a long group name that makes this list longer than the file size limit","bd":[]}])");
  Write(2, "[]");
  const std::string before = Read(1);
  // Files of this process may not grow past 128 bytes for the call: list 1 with the default group
  // would (about 160 bytes), list 2 with it would not (about 75).
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string answer = Init(Id(4));
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(answer, kFail);
  EXPECT_EQ(Read(1), before);
  EXPECT_EQ(Read(2), "[{\"nm\":" + kGroup + ",\"bd\":[\"" + Id(4) + "\"]}]") << "short enough";
}

}  // namespace
