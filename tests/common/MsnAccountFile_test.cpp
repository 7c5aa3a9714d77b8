// The message-account file: one file per canonical user id under data/Msn, private and atomic.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/MsnAccountFile.h"
#include "runtime/base/PubFun.h"

namespace {

TEST(MsnAccountFile, WritesReadsAndDeletesPrivately) {
  const TJson record = {{"msncode", "a@b"}, {"msnps", "secret"}};
  ASSERT_TRUE(msnfile::Write("424242", record));
  const std::string path = DataDir() + "Msn/424242.txt";
  EXPECT_EQ(msnfile::PathOf("424242"), path);
  EXPECT_EQ(ReadFileBytes(path).value(), R"({"msncode":"a@b","msnps":"secret"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions: 0600 lets the owner
  // read and write and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(msnfile::Read("424242"), R"({"msncode":"a@b","msnps":"secret"})");

  // Content that does not parse reads as "{}", while a file that does not exist reads as "", so a
  // caller can tell the two apart.
  ASSERT_TRUE(WriteFileAtomic(path, "not json"));
  EXPECT_EQ(msnfile::Read("424242"), "{}");
  EXPECT_TRUE(msnfile::Delete("424242"));
  EXPECT_EQ(msnfile::Read("424242"), "");
  EXPECT_TRUE(msnfile::Delete("424242")) << "nothing left to delete is not a failure";
}

// Each function checks the id itself. Read answers a refused id with "", just as it does a missing
// file, but Delete returns false here and true for a valid id without a file. 2147483648 is one
// above the largest 32-bit signed integer.
TEST(MsnAccountFile, RefusesIdsThatAreNotCanonical) {
  for (const char* id : {"../x", "0", "-1", "1.5", "", "010", " 1", "1/2", "2147483648"}) {
    EXPECT_FALSE(msnfile::PathOf(id).has_value()) << id;
    EXPECT_FALSE(msnfile::Write(id, TJson::object())) << id;
    EXPECT_EQ(msnfile::Read(id), "") << id;
    EXPECT_FALSE(msnfile::Delete(id)) << id;
  }
}

}  // namespace
