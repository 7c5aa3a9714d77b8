// Employees and departments through the real kelvra started with "manager": every command of the
// two modules and the merge module in its reply form, message files in the program's data folder,
// the [WinMailServer] settings written back, and the mail plug-in next to the program.
#include <filesystem>

#include "runtime/base/ZipStream.h"
#include "tests/e2e/ManagerProcess.h"

namespace {

namespace fs = std::filesystem;

using e2e::ManagerProcessTest;
using e2e::ResponseNo;
using e2e::Result;

constexpr const char* kPs = "TWFpbC1QYXNzLTk=";  // "Mail-Pass-9"

enum class TForm { PacketBack, NewPacket, Response };

class PeopleProcessTest : public ManagerProcessTest {
 protected:
  void SetUp() override {
    ManagerProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    FClient = LoggedIn();
  }
  void TearDown() override {
    FClient.reset();
    ManagerProcessTest::TearDown();
  }
  // The command's answer, checked to come in Form: "result" of a packet, or a Response body.
  std::string Run(const std::string& Cmd, TJson Heads, TForm Form) {
    Heads["Request-Session"] = {{"n", ++FSession}};
    auto f = FClient->Call(Cmd, Heads);
    if (!f) return "<none>";
    switch (Form) {
      case TForm::PacketBack:
        EXPECT_EQ(f->Cmd, Cmd);
        break;
      case TForm::NewPacket:
        EXPECT_EQ(f->Cmd, "") << Cmd;
        EXPECT_EQ(f->Heads.size(), 2u) << Cmd;
        break;
      case TForm::Response:
        EXPECT_EQ(ResponseNo(f), 200) << Cmd;
        return AsText(f->Heads, "Content-Encoding") == "ZIP" ? ZInflate(f->Body).value_or("<bad>") : f->Body;
    }
    EXPECT_EQ(f->Heads["Request-Session"], TJson({{"n", FSession}})) << Cmd;
    return f->Heads["result"].is_string() ? Result(f) : f->Heads["result"].dump();
  }
  std::string MsnFile(int User) const { return FRun->Dir + "/data/Msn/" + std::to_string(User) + ".txt"; }
  void PostMsn(int User) {
    EXPECT_EQ(Result(FClient->Call("DisposePubFun", {{"request", JsonToText({{"cmd", "MsnPost"},
                                                                              {"userid", std::to_string(User)},
                                                                              {"msncode", "c"},
                                                                              {"msnps", "p"}})}})),
              R"({"result":"1"})");
    EXPECT_TRUE(fs::exists(MsnFile(User)));
  }
  int64_t Count(const std::string& Sql) {
    auto con = FDb->Connect();
    TDbQuery q(con.get());
    q.Open("select count(*) from " + Sql);
    return q.Fields(0).AsInt64();
  }

  std::unique_ptr<e2e::TManagerClient> FClient;
  int FSession = 0;
};

TEST_F(PeopleProcessTest, EveryCommandInItsReplyForm) {
  using enum TForm;
  // Departments.
  EXPECT_EQ(Run("DepartmentAdd", {{"dept", ""}, {"name", "Ops"}, {"superdept", "1"}, {"eid", "1"}}, PacketBack), "5");
  EXPECT_EQ(Run("DepartmentEdit", {{"dept", "5"}, {"name", "Operations"}, {"superdept", "1"}, {"eid", "1"}}, PacketBack),
            "成功");
  EXPECT_EQ(Run("DepartmentSort", {{"eid", "1"}, {"superdept", "1"}, {"deptlist", "5,3,2"}, {"tag", 0}}, PacketBack),
            "成功");
  EXPECT_EQ(Run("GetDepartmentInfo", {{"eid", "1"}, {"dept", "1"}}, PacketBack),
            R"({"dept":[{"id":"5","sd":"1","cd":1,"cn":"Operations","st":1},{"id":"3","sd":"1","cd":1,"cn":"Sales","st":2},)"
            R"({"id":"2","sd":"1","cd":1,"cn":"Development","st":3}]})");
  EXPECT_NE(Run("GetDepartmentInfoStream", {{"eid", "1"}}, Response).find(R"("caption":"Operations")"), std::string::npos);

  // An employee in Operations, edited, listed and moved around.
  EXPECT_EQ(Run("EmployeeAdd", {{"username", "erin"}, {"password", "D1G357"}, {"eid", "1"}, {"dept", "5"},
                                {"realname", "Erin"}, {"ps", kPs}},
                PacketBack),
            "10005");
  EXPECT_EQ(Run("EmployeeEdit", {{"userid", "10005"}, {"username", "null"}, {"realname", "Erin Eve"}, {"duty", "Ops"}},
                PacketBack),
            "成功");
  EXPECT_EQ(Run("GetEmployeeInfo", {{"eid", "1"}, {"dept", "5"}}, Response), R"({"emp":[{"u":10005,"st":0}]})");
  EXPECT_EQ(Run("GetEmployeeInfoStream", {{"eid", "1"}, {"dept", "5"}}, Response),
            R"([{"id":10005,"rm":"Erin Eve","um":"erin","sort":0}])");
  EXPECT_NE(Run("GetEmployeeInfoByID", {{"userid", 10005}}, Response).find(R"("dt":"Ops")"), std::string::npos);
  EXPECT_EQ(Run("GetEmployeeNameByID", {{"userid", 10005}}, NewPacket), "erin");
  EXPECT_NE(Run("getusers", {{"eid", 1}}, Response).find(R"({"u":10005,"n":"erin","r":"Erin Eve"})"), std::string::npos);
  EXPECT_NE(Run("getusersStream", {{"eid", 1}}, Response).find(R"({"id":10005,"rm":"Erin Eve","um":"erin"})"),
            std::string::npos);
  EXPECT_EQ(Run("EmpInDepts", {{"eid", "1"}, {"userid", "10005"}, {"dept", "3"}, {"sort", "4"}, {"tag", "1"}}, PacketBack),
            "成功");
  EXPECT_EQ(Run("EmpUserNameCheck", {{"username", "erin"}, {"eid", "1"}}, PacketBack), "true");
  EXPECT_EQ(Run("GetEmpInDeptPowerid", {{"userid", "10005"}, {"dept", "3"}, {"eid", "1"}}, PacketBack), "4");
  EXPECT_EQ(Run("SetUserPowerID", {{"userid", "10005"}, {"dept", "3,5"}, {"eid", "1"}, {"powerid", "8"}}, NewPacket),
            "成功");
  EXPECT_EQ(Run("setuserpassword", {{"userid", "10005"}, {"password", "N3WD1G"}, {"ps", kPs}}, NewPacket), "成功");

  // Operations merged into Sales; Erin, in both, keeps his Operations row.
  EXPECT_EQ(Run("DepartmentIdUpdate", {{"eid", "1"}, {"desdept", "3"}, {"sourdept", "5"}}, PacketBack), "成功");
  // Both memberships, in the order the database returns them (the key's order since deptemp has one).
  const std::string depts = Run("EmpInDepts", {{"eid", "1"}, {"userid", "10005"}, {"tag", "0"}}, PacketBack);
  EXPECT_TRUE(depts == "5,3" || depts == "3,5") << depts;
  // Erin leaves the company; his message file goes with him.
  PostMsn(10005);
  EXPECT_EQ(Run("DeptEmpByUserListDelete", {{"eid", "1"}, {"userlist", "10005"}}, PacketBack), "成功");
  EXPECT_FALSE(fs::exists(MsnFile(10005)));
  EXPECT_EQ(Count("employee where userid = 10005"), 0);
  // Backend goes: Bob is kept (also in Development).
  EXPECT_EQ(Run("DepartmentIdDelete", {{"eid", "1"}, {"desdept", "4"}, {"sourdept", "4"}}, PacketBack),
            R"({"result":"\u6210\u529f","muluser":"10002:Qm9iIEJ1aWxkZXI=","deluser":""})");
  // Dave and Carol go, with their message files.
  PostMsn(10004);
  PostMsn(10003);
  EXPECT_EQ(Run("EmployeeDeleteByID", {{"userid", "10004"}, {"eid", "1"}, {"dept", "3"}, {"tag", "0"}}, PacketBack), "9");
  EXPECT_EQ(Run("DepartMentDelete", {{"dept", "3"}, {"eid", "1"}, {"tag", "1"}}, PacketBack), "成功");
  EXPECT_FALSE(fs::exists(MsnFile(10004)));
  EXPECT_FALSE(fs::exists(MsnFile(10003)));
  EXPECT_EQ(Count("employee"), 2);

  // The employee commands wrote the mail server's settings back; neither password left a trace.
  EXPECT_EQ(e2e::IniSection(FRun->ConfigText(), "WinMailServer"),
            (std::vector<std::string>{"domain=", "ip=127.0.0.1", "port=6080"}));
  ASSERT_TRUE(FKelvra->Quit());
  const std::string log = FRun->LogText();
  for (const char* secret : {kPs, "Mail-Pass-9", "N3WD1G", "D1G357"}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_NE(log.find("manager \"admin\" ran DepartMentDelete"), std::string::npos) << log;
}

// An id list that names a path reaches no file: the whole command is refused.
TEST_F(PeopleProcessTest, UserIdsThatAreNoIntegersTouchNoFile) {
  const std::string groups = FRun->Dir + "/data/groups/groups.txt";
  ASSERT_TRUE(WriteFileAtomic(groups, "[]"));
  PostMsn(10001);
  for (const char* ids : {"../groups/groups", "10001,x", "10001,../groups/groups"})
    for (const char* tag : {"0", "1"})
      EXPECT_EQ(Result(FClient->Call("EmployeeDeleteByID", {{"userid", ids}, {"eid", "1"}, {"dept", "2"}, {"tag", tag}})),
                "invalid integer in \"userid\"")
          << ids;
  EXPECT_TRUE(fs::exists(groups));
  EXPECT_TRUE(fs::exists(MsnFile(10001)));
  EXPECT_EQ(Count("deptemp"), 5);
}

// The program loads the plug-in for each employee command and never calls it.
TEST_F(PeopleProcessTest, CommandsWorkWithThePlugInNextToTheProgram) {
  fs::copy_file(fs::path(KELVRA_PROGRAM_PATH).parent_path() / "winmail_plugin.dll", FRun->Dir + "/winmail_plugin.dll");
  TPubConfiger(FRun->KeysFile()).SetString("Keys", "MailPluginCheckCode", "48213");
  EXPECT_EQ(Result(FClient->Call("EmployeeAdd", {{"username", "erin"}, {"eid", "1"}, {"dept", "2"}, {"ps", kPs}})),
            "10005");
  EXPECT_EQ(Result(FClient->Call("setuserpassword", {{"userid", "10005"}, {"password", "x"}, {"ps", kPs}})), "成功");
  EXPECT_EQ(Result(FClient->Call("EmployeeDeleteByID", {{"userid", "10005"}, {"eid", "1"}, {"dept", ""}, {"tag", "1"}})),
            "成功");
  EXPECT_EQ(Count("employee where userid = 10005"), 0);
  EXPECT_FALSE(fs::exists(FRun->Dir + "/MailUser.log"));
}

}  // namespace
