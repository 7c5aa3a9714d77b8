// The update server's rules on their own: which part of a file a "FileLoad" gets, and which
// names lead into the update folder.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/base/PubFun.h"
#include "servers/update/ImUpdateServer.h"

namespace {

TEST(UpdateRangeTest, RangesAreCutAtTheEndAndRefusedWhenNegativeOrPastIt) {
  struct Case {
    int64_t Offset, Bytes, Size;
    bool Valid;
    int64_t Count;
  };
  for (const Case& c : std::vector<Case>{
           {0, 0, 1000, true, 1000},    // 0: to the end
           {100, 0, 1000, true, 900},
           {10, 20, 1000, true, 20},
           {990, 100, 1000, true, 10},  // cut at the end
           {0, INT64_MAX, 1000, true, 1000},
           {1000, 0, 1000, true, 0},    // at the end: nothing
           {1000, 5, 1000, true, 0},
           {1001, 0, 1000, false, 0},   // past the end
           {-1, 0, 1000, false, 0},
           {0, -1, 1000, false, 0},
           {0, 0, 0, true, 0},
       }) {
    TIMUpdateServer::TFileRange r = TIMUpdateServer::ClampRange(c.Offset, c.Bytes, c.Size);
    EXPECT_EQ(r.Valid, c.Valid) << c.Offset << " " << c.Bytes << " " << c.Size;
    if (!c.Valid) continue;
    EXPECT_EQ(r.Offset, c.Offset);
    EXPECT_EQ(r.Count, c.Count) << c.Offset << " " << c.Bytes << " " << c.Size;
  }
}

TEST(UpdatePathTest, OnlyPlainNamesInsideTheUpdateFolder) {
  const std::string base = DataDir() + "clientupdate/";
  EXPECT_EQ(TIMUpdateServer::GetDownloadFullPath("app.bin"), base + "app.bin");
  EXPECT_EQ(TIMUpdateServer::GetDownloadFullPath("v2/app.bin"), base + "v2/app.bin");
  for (const char* name : {"", "../config.ini", "/etc/passwd", "a/../../b", "./app.bin", "a\\b", "a//b"})
    EXPECT_EQ(TIMUpdateServer::GetDownloadFullPath(name), "") << name;
}

}  // namespace
