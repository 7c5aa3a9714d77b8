// The group record, its group file and the list file of the persistent groups.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/base/PubFun.h"
#include "servers/group/IMGroup.h"
#include "tests/support/TestEnv.h"

namespace {

// Takes the group record through its life: members and managers are set from JSON, the record is
// saved into a temporary directory and read back, and the list file's text is turned into ids and
// back. SampleGroup supplies a filled record where a test needs one, and Keys exposes the order of
// an object's members, which is part of what is checked. Tests that touch the disk make their own
// directory and append the slash themselves, because file names are joined to it by plain
// concatenation.
std::vector<std::string> Keys(const TJson& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o.items()) keys.push_back(k);
  return keys;
}

TIMGroup SampleGroup() {
  TIMGroup g;
  g.FGroupID = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  g.FGroupOwner = "10001";
  g.FGroupOwnerTrueName = "Alice Archer";
  // Non-ASCII letters, quotes and a slash force the writer to escape, which the ASCII check on the
  // saved file relies on.
  g.FGroupName = "开发组 \"quoted\" /slash";
  g.FGroupTopic = "topic";
  g.FGroupAffiche = "";
  g.FGroupType = 3;
  // The long fraction shows lost digits: the loaded time is compared for exact equality, with no
  // tolerance.
  g.FGroupCreateTime = 46021.5123456789;
  g.InitMember(TJson::array({"10001", "10002", "10003"}));
  g.InitManager(TJson::array({"10002"}));
  return g;
}

TEST(IMGroup, SavedFileIsAsciiIndentedJsonInKeyOrderAndLoadsBack) {
  std::string dir = testenv::MakeTempDir("imgroup-save") + "/";
  TIMGroup g = SampleGroup();
  ASSERT_TRUE(g.SaveToFile(dir));

  std::string text = *ReadFileBytes(*GetGroupFileName(dir, g.FGroupID));
  // The char must be unsigned here, since a signed one would turn bytes above 127 negative and let
  // them pass the check.
  for (unsigned char c : text) ASSERT_LT(c, 128) << text;
  // A line break and two spaces before the name show that the file is indented by two spaces at
  // the first level.
  EXPECT_NE(text.find("\n  \"Type\""), std::string::npos) << text;
  std::optional<TJson> o = GetSuperObject(text);
  ASSERT_TRUE(o);
  EXPECT_EQ(Keys(*o), (std::vector<std::string>{"ID", "Type", "Owner", "Name", "Topic", "Affiche", "CreateTime",
                                                "Members", "Managers"}));
  // An empty text is still written as a member rather than left out.
  EXPECT_EQ(AsText(*o, "Affiche"), "");
  // The sample does set this name, so its absence shows that it is not saved; the loaded record
  // therefore has it empty.
  EXPECT_FALSE(FindMember(*o, "OwnerTrueName"));

  TIMGroup back;
  back.FIsTemporary = true;
  ASSERT_TRUE(back.LoadFromFile(g.FGroupID, dir));
  EXPECT_EQ(back.FGroupID, g.FGroupID);
  EXPECT_EQ(back.FGroupOwner, g.FGroupOwner);
  EXPECT_EQ(back.FGroupName, g.FGroupName);
  EXPECT_EQ(back.FGroupTopic, g.FGroupTopic);
  EXPECT_EQ(back.FGroupAffiche, g.FGroupAffiche);
  EXPECT_EQ(back.FGroupType, g.FGroupType);
  EXPECT_EQ(back.FGroupCreateTime, g.FGroupCreateTime);
  EXPECT_EQ(back.FGroupMembers, g.FGroupMembers);
  EXPECT_EQ(back.FGroupManagers, g.FGroupManagers);
  EXPECT_TRUE(back.IsMember("10003"));
  EXPECT_EQ(back.FGroupOwnerTrueName, "");
  EXPECT_TRUE(back.FIsTemporary) << "the flag is the caller's, the file does not carry it";
}

TEST(IMGroup, TheIdComesFromTheCallerNotFromTheFile) {
  std::string dir = testenv::MakeTempDir("imgroup-id") + "/";
  // The file names another id and has neither type nor creation time, so the id must stay "G1" and
  // the other two must end up as 0.
  ASSERT_TRUE(WriteFileAtomic(dir + "G1.txt", R"({"ID":"other","Name":"n","Members":["10001"]})"));
  TIMGroup g;
  ASSERT_TRUE(g.LoadFromFile("G1", dir));
  EXPECT_EQ(g.FGroupID, "G1");
  EXPECT_EQ(g.FGroupName, "n");
  EXPECT_EQ(g.FGroupType, 0);
  EXPECT_EQ(g.FGroupCreateTime, 0.0);
}

TEST(IMGroup, TemporaryGroupIsNeverWritten) {
  std::string dir = testenv::MakeTempDir("imgroup-temp") + "/";
  TIMGroup g = SampleGroup();
  g.FIsTemporary = true;
  EXPECT_FALSE(g.SaveToFile(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(IMGroup, GroupFileStates) {
  std::string dir = testenv::MakeTempDir("imgroup-states") + "/";
  ASSERT_TRUE(WriteFileAtomic(dir + "Broken.txt", "{\"Name\":"));
  ASSERT_TRUE(WriteFileAtomic(dir + "Array.txt", "[1,2]"));
  // A directory under the group's file name exists but cannot be read as a file, which must be
  // told apart from a missing one.
  std::filesystem::create_directory(dir + "Folder.txt");
  struct Case {
    const char* id;
    TGroupFileState state;
  };
  // "Array" holds valid JSON that is no object and still counts as NotJson. "../Escape" is refused
  // for its name, so it gives Unreadable and not Missing.
  for (const Case& c : {Case{"Missing", TGroupFileState::Missing}, Case{"Broken", TGroupFileState::NotJson},
                        Case{"Array", TGroupFileState::NotJson}, Case{"Folder", TGroupFileState::Unreadable},
                        Case{"../Escape", TGroupFileState::Unreadable}}) {
    TIMGroup g;
    EXPECT_EQ(g.LoadFromFileEx(c.id, dir), c.state) << c.id;
  }
  EXPECT_EQ(*ReadFileBytes(dir + "Broken.txt"), "{\"Name\":") << "a file that does not parse stays as it was";
}

TEST(IMGroup, MemberAndManagerRules) {
  TIMGroup g;
  g.InitMember(TJson::array({"10001", "10002", "10001"}));
  // The list keeps the repeated "10001" while the hash holds each id once: three entries against
  // two.
  EXPECT_EQ(g.FGroupMembers, (std::vector<std::string>{"10001", "10002", "10001"}));
  EXPECT_EQ(g.FGroupMembersHash.size(), 2u);

  EXPECT_FALSE(g.AddMember("10002"));
  EXPECT_TRUE(g.AddMember("10003"));
  EXPECT_FALSE(g.AddManager("10009")) << "not a member";
  EXPECT_TRUE(g.AddManager("10003"));
  EXPECT_FALSE(g.AddManager("10003")) << "already a manager";
  EXPECT_EQ(g.FGroupManagers, (std::vector<std::string>{"10003"}));

  g.RemoveMemeber("10003");
  EXPECT_FALSE(g.IsMember("10003"));
  EXPECT_FALSE(g.IsManager("10003")) << "a removed member is no manager";
  EXPECT_TRUE(g.FGroupManagers.empty());

  // With "10002" listed twice, one removal leaves one entry behind.
  g.InitManager(TJson::array({"10002", "10002"}));
  g.RemoveManager("10002");
  EXPECT_EQ(g.FGroupManagers, (std::vector<std::string>{"10002"})) << "the first entry only";
}

TEST(IMGroup, OnlyUserBodiesBecomeMembersOrManagers) {
  TIMGroup g;
  // Three of the nine entries stay. The number 10002 is taken as text and "10003@2" keeps its
  // suffix, but "10004@" with nothing after the sign, the empty text, the object, the negative
  // number and the server names and GUID are dropped.
  g.InitMember(TJson::array({"10001", "SystemMessageServer", "6A6D6ED4-6D3F-46AC-A5B2-891ADDE1EB79", 10002,
                             "10003@2", "", "10004@", TJson::object(), "-5"}));
  EXPECT_EQ(g.FGroupMembers, (std::vector<std::string>{"10001", "10002", "10003@2"}));
  g.InitManager(TJson::array({"10001", "SystemGroupChatServer"}));
  EXPECT_EQ(g.FGroupManagers, (std::vector<std::string>{"10001"}));
  EXPECT_FALSE(g.AddMember("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
  EXPECT_FALSE(g.IsMember("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
  // A value that is no array leaves the three members in place instead of clearing them.
  g.InitMember(TJson("not an array"));
  EXPECT_EQ(g.FGroupMembers.size(), 3u);
}

TEST(IMGroup, GroupInformationHasNoMembers) {
  TIMGroup g = SampleGroup();
  TJson info = g.GetGroupInfo();
  // The order differs from the saved file: Name and Managers come before Type, and the owner's
  // true name is added at the end.
  EXPECT_EQ(Keys(info), (std::vector<std::string>{"ID", "Name", "Managers", "Type", "Owner", "CreateTime", "Topic",
                                                  "Affiche", "OwnerTrueName"}));
  EXPECT_EQ(AsText(info, "OwnerTrueName"), "Alice Archer");
  EXPECT_EQ(info["Managers"], TJson::array({"10002"}));
}

TEST(IMGroupList, LinesBecomeIds) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  // A lone CR ends a line too, blank lines and trailing spaces go, and byte order marks are
  // removed even when repeated or on a later line. The literals are split before "A" because A is
  // a hex digit and would otherwise join the escape.
  const Case cases[] = {
      {"", {}},
      {"A\nB\n", {"A", "B"}},
      {"A\r\nB", {"A", "B"}},
      {"A\rB\r", {"A", "B"}},
      {"\xEF\xBB\xBF" "A\n\n  \nB \n", {"A", "B"}},
      {"\n\xEF\xBB\xBF\xEF\xBB\xBF" "A", {"A"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseGroupList(c.text), c.ids) << c.text;
    // Writing the ids and parsing them again must give the same list, including the empty one.
    EXPECT_EQ(ParseGroupList(GroupListText(c.ids)), c.ids);
  }
  EXPECT_EQ(GroupListText({"A", "B"}), "A\nB\n");
}

TEST(IMGroupList, IdsThatAreNoPlainFileNameGiveNoPath) {
  std::string dir = testenv::MakeTempDir("imgroup-names") + "/";
  // A backslash is refused like a slash, and an empty id gives no path either.
  for (const char* id : {"../x", "a/b", "/abs", "", "a\\b"}) EXPECT_FALSE(GetGroupFileName(dir, id)) << id;
  EXPECT_EQ(GetGroupFileName(dir, "{G}@2"), std::optional<std::string>(dir + "{G}@2.txt"));
  // The directory has no final slash here, so this function has to put one in.
  EXPECT_EQ(GetGroupsConfigFileName("/x/groups"), "/x/groups/groups.txt");
}

}  // namespace
