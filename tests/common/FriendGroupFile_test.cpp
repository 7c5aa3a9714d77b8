// The friend-group file: its path, the load rules (missing, corrupt, unreadable), atomic saves
// that survive a writer killed mid-write, and the readers' tolerance of odd shapes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/FriendGroupFile.h"
#include "runtime/base/PubFun.h"
#include "tests/support/TestEnv.h"

namespace fgf = friendgroupfile;
namespace fs = std::filesystem;

namespace {

std::string Dir(const std::string& name) { return testenv::MakeTempDir(name) + "/"; }

void WriteRaw(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FriendGroupFile, PathIsBucketedByTheIdAndRefusesAnythingButACanonicalId) {
  const std::string dir = Dir("fgf-path");
  EXPECT_EQ(fgf::PathOf("10001", dir),
            dir + "UserFriends/" + std::to_string(StdHashCode("10001", 64)) + "/10001.txt");
  EXPECT_EQ(fgf::PathOf("10001"), DataDir() + "UserFriends/" + std::to_string(StdHashCode("10001", 64)) + "/10001.txt");
  for (const char* id : {"", "0", "010001", "-1", "+1", " 1", "1 ", "../1", "1/2", "1.txt", "abc", "2147483648"})
    EXPECT_FALSE(fgf::PathOf(id, dir).has_value()) << id;
}

TEST(FriendGroupFile, MissingFileGivesTheDefaultListWrittenAtOnce) {
  const std::string path = *fgf::PathOf("10001", Dir("fgf-missing"));
  fgf::TLoadResult r = fgf::Load(path, fgf::kCommonContactsGroup);
  EXPECT_EQ(r.State, fgf::TLoadState::Created);
  EXPECT_TRUE(r.Saved);
  EXPECT_EQ(r.List, fgf::DefaultList(fgf::kCommonContactsGroup));
  // Plain ASCII, compact, no byte-order mark.
  EXPECT_EQ(ReadFileBytes(path).value(), R"([{"nm":"\u6211\u7684\u5e38\u7528\u8054\u7cfb\u4eba","bd":[]}])");
  TFileStamp now;
  ASSERT_TRUE(TakeFileStamp(path, now));
  EXPECT_EQ(now, r.Stamp);

  fgf::TLoadResult again = fgf::Load(path, fgf::kFriendsGroup);
  EXPECT_EQ(again.State, fgf::TLoadState::Loaded);
  EXPECT_EQ(again.List, r.List) << "an existing file is read, not replaced by another default";
}

// A file that does not parse is kept under a ".bad" name (never one already taken), then the user
// starts again from the default list.
TEST(FriendGroupFile, CorruptFileIsMovedAsideBeforeTheDefaultIsWritten) {
  const std::string path = *fgf::PathOf("10002", Dir("fgf-corrupt"));
  const std::vector<std::string> corrupt = {"{not json", R"({"nm":"an object, not a list"})", "", "\xff\xfe"};
  for (size_t i = 0; i < corrupt.size(); ++i) {
    SCOPED_TRACE(i);
    WriteRaw(path, corrupt[i]);
    fgf::TLoadResult r = fgf::Load(path, fgf::kFriendsGroup);
    EXPECT_EQ(r.State, fgf::TLoadState::Created);
    const std::string aside = i == 0 ? path + ".bad" : path + ".bad." + std::to_string(i);
    EXPECT_EQ(r.MovedAside, aside);
    EXPECT_EQ(ReadFileBytes(aside).value(), corrupt[i]);
    EXPECT_EQ(fgf::ParseList(ReadFileBytes(path).value()), fgf::DefaultList(fgf::kFriendsGroup));
  }
}

// What cannot be read is never overwritten.
TEST(FriendGroupFile, UnreadableFileIsLeftAlone) {
  const std::string path = *fgf::PathOf("10003", Dir("fgf-unreadable"));
  fs::create_directories(path);  // a folder where the file should be: open works, read fails
  fgf::TLoadResult r = fgf::Load(path, fgf::kCommonContactsGroup);
  EXPECT_EQ(r.State, fgf::TLoadState::Unreadable);
  EXPECT_FALSE(r.Error.empty());
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path + ".bad"));
}

TEST(FriendGroupFile, ReadersTolerateOddShapes) {
  EXPECT_EQ(fgf::ParseList("\xEF\xBB\xBF[]"), TJson::array()) << "a byte-order mark of an older writer is skipped";
  EXPECT_FALSE(fgf::ParseList("[1,2").has_value());
  const TJson list = TJson::parse(R"([
    {"nm":"a","bd":[1,"2",1]},
    7,
    {"nm":"b","bd":"not an array"},
    {"nm":"c"},
    {"nm":"d","bd":[{"x":1},true]}
  ])");
  EXPECT_EQ(fgf::MemberTexts(list), TJson::parse(R"(["1","2","1","{\"x\":1}","true"])"));
  EXPECT_EQ(fgf::FindGroup(list, "b"), 2);
  EXPECT_EQ(fgf::FindGroup(list, "7"), -1) << "elements that are not groups never match";
  EXPECT_EQ(fgf::GroupMembers(list[2]), TJson::array());
  EXPECT_EQ(fgf::GroupMembers(list[0]), TJson::parse(R"([1,"2",1])"));
}

// A writer killed in the middle of a save leaves the old list or the new one, never a part.
TEST(FriendGroupFile, WriterKilledMidSaveLeavesAWholeList) {
  const std::string path = *fgf::PathOf("10004", Dir("fgf-crash"));
  auto big = [](const std::string& name) {
    TJson bd = TJson::array();
    for (int i = 0; i < 60000; ++i) bd.push_back(std::to_string(100000 + i));
    return TJson::array({TJson{{"nm", name}, {"bd", bd}}});
  };
  const std::string a = fgf::ListText(big("A")), b = fgf::ListText(big("B"));
  ASSERT_TRUE(fgf::Save(path, a));
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) fgf::Save(path, i % 2 ? a : b);
    }
    // Let it get well into its writes, then kill it wherever it is.
    TFileStamp first, now;
    ASSERT_TRUE(TakeFileStamp(path, first));
    for (int spins = 0; spins < 2000 && TakeFileStamp(path, now) && now == first; ++spins) ::usleep(1000);
    ::usleep(static_cast<useconds_t>(1000 * (round + 1)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string bytes = ReadFileBytes(path).value();
    EXPECT_TRUE(bytes == a || bytes == b) << "round " << round << ": " << bytes.size() << " bytes";
  }
}

TEST(FriendGroupFile, SaveReplacesTheFileAndReportsItsStamp) {
  const std::string path = *fgf::PathOf("10005", Dir("fgf-save"));
  TFileStamp first, second, now;
  ASSERT_TRUE(fgf::Save(path, "[]", &first));
  ASSERT_TRUE(fgf::Save(path, R"([{"nm":"x","bd":[]}])", &second));
  EXPECT_NE(first, second);
  ASSERT_TRUE(TakeFileStamp(path, now));
  EXPECT_EQ(now, second);
  // Its folder taken by a plain file: the save fails and says so.
  const std::string blocked = Dir("fgf-blocked") + "UserFriends";
  WriteRaw(blocked, "x");
  EXPECT_FALSE(fgf::Save(blocked + "/1/10001.txt", "[]"));
}

}  // namespace
