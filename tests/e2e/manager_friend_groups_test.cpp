// Default friend groups across servers of one kelvra: the back office adds a new user to a friend
// list the data server already holds in memory, and the data server's next answer has it.
#include <gtest/gtest.h>

#include "common/FriendGroupFile.h"
#include "runtime/base/ZipStream.h"
#include "tests/e2e/KelvraClient.h"

namespace {

namespace fgf = friendgroupfile;
using e2e::kAlice;
using e2e::kDave;

class ManagerFriendGroupsE2e : public e2e::TKelvraTest {
 protected:
  std::string RunName() const override { return "manager-friends"; }
  void Configure(TPubConfiger&) override { e2e::WriteManagerKey(*FRun); }

  // Alice's friend groups as the data server answers them through the router.
  TJson GroupsOf(e2e::TClient& Alice) {
    Alice.Send("MSG", TJson{{"Flag", 0}, {"Bodys", TJson::array({"IMDynamicDataAppServer"})}},
               e2e::PacketText("GrpFrdGet", TJson{{"UID", kAlice.IdText()}}));
    auto m = Alice.Next();
    if (!m || m->Cmd != "MSG") return "<no answer>";
    std::string body = m->Body;
    auto f = testenv::TakeTextFrame(body);
    if (!f) return "<no frame>";
    std::string plain = AsText(f->Heads, "Content-Encoding") == "ZIP" ? ZInflate(f->Body).value_or("") : f->Body;
    return GetSuperObject(plain).value_or(TJson("<not json>"));
  }
};

TEST_F(ManagerFriendGroupsE2e, TheDataServerSeesTheBackOfficesChangeAtItsNextRead) {
  auto alice = Online(kAlice);
  ASSERT_EQ(GroupsOf(*alice), fgf::DefaultList(fgf::kCommonContactsGroup)) << "now held in the data server's memory";

  testenv::TTextClient manager(FRun->ManagerPort, e2e::kWaitMs);
  manager.Send("LogIn", e2e::ManagerLogInHeads());
  auto login = manager.Next();
  ASSERT_TRUE(login && AsInteger(login->Heads, "ResponseNo", 0) == 200);
  manager.Send("DisposePubFun", {{"request", JsonToText({{"cmd", "UserFriendInit"}, {"fuserid", kDave.IdText()}})}});
  auto answer = manager.Next();
  ASSERT_TRUE(answer);
  EXPECT_EQ(AsText(answer->Heads, "result"), R"({"result":"OK"})");

  TJson expected = fgf::DefaultList(fgf::kCommonContactsGroup);
  expected[0]["bd"].push_back(kDave.IdText());
  EXPECT_EQ(GroupsOf(*alice), expected);
}

}  // namespace
