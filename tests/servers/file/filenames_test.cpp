// Names from clients to paths: the upload folder of an id, download names and stored names, with
// pieces counted in characters and every piece a plain name.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "servers/file/FileNames.h"

namespace {

const std::string kBase = "/srv/kelvra/data/OfflineFileBag";

std::string Shown(const std::optional<std::string>& p) { return p ? *p : "(none)"; }

TEST(FileNames, UploadFolderOfAnId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0123456789", kBase + "/0123/45/67/89"},
      {"{A1B2C3D4-0000}", kBase + "/{A1B/2C/3D/4-0000}"},
      // Characters, not bytes: ten CJK characters make ten pieces' worth.
      {"文件服务器上传编号一二", kBase + "/文件服务/器上/传编/号一二"},
      {"012345678", "(none)"},            // 9 characters
      {"文件服务器上传编号", "(none)"},   // 9 characters, 27 bytes
      {"abcd..ef..", "(none)"},           // would be the bag itself
      {"abcdefgh..", "(none)"},
      {"abcd/efghij", "(none)"},
      {"abcd\\efghij", "(none)"},
      {std::string("abcdefgh\0ij", 11), "(none)"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(Shown(filenames::GetSaveFilePath(kBase, id)), want) << id;
}

TEST(FileNames, DownloadPathOfAName) {
  const std::string folder = kBase + "/0123/45/67/89ab";
  struct Case {
    std::string name;
    bool dir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"0123456789ab", false, folder},
      {"0123456789ab/", true, folder},
      {"0123456789ab/x/y.txt", false, folder + "/x/y.txt"},
      {"0123456789ab/x/", true, folder + "/x"},
      {"0123456789ab/x/", false, "(none)"},
      {"0123456789ab/../../../../x", false, "(none)"},
      {"0123456789ab/x/../y", false, "(none)"},
      {"0123456789ab//y", false, "(none)"},
      {"short/x", false, "(none)"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(Shown(filenames::GetDownloadFullPath(kBase, k.name, k.dir)), k.want) << k.name;
}

TEST(FileNames, StoredFileOfAName) {
  const std::string store = "/srv/kelvra/data/OffLineFile";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abcdefghi", store + "/abcd/ef/gh/abcdefghi"},
      {"abcdefghi.png", store + "/abcd/ef/gh/abcdefghi.png"},
      {"abcdefgh", "(none)"},
      {"abcd..fghi", "(none)"},
      {"ab/cdefghij", "(none)"},
      {"..", "(none)"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(Shown(filenames::GetFileSavePath(store, name)), want) << name;
}

}  // namespace
