/*
 * Writes an upload into a file apart from its target and gives it the target's name in Commit.
 * Create prefers a file without a name, which the kernel drops with its last descriptor, and falls
 * back to a named temporary one that the destructor unlinks unless it was committed. FTempName
 * tells the two apart: empty means unnamed.
 */
#include "servers/file/UploadSink.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/base/PubFun.h"

namespace {

constexpr int kUploadTempAttempts = 8;

}  // namespace

std::shared_ptr<TUploadSink> TUploadSink::Create(const std::string& Target, TOnEnd OnEnd) {
  const std::string dir = ExtractFilePath(Target);
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) return std::shared_ptr<TUploadSink>(new TUploadSink(fd, Target, "", std::move(OnEnd)));
  std::string temp = dir + std::string(kUploadTempPrefix) + "XXXXXX";
  // mkostemp fills in the X's in place and creates the file with mode 0600, hence the wider mode
  // set after it.
  fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  ::fchmod(fd, 0644);
  return std::shared_ptr<TUploadSink>(new TUploadSink(fd, Target, temp, std::move(OnEnd)));
}

TUploadSink::TUploadSink(int Fd, std::string Target, std::string Temp, TOnEnd OnEnd)
    : TIMContentSink(Fd), FTarget(std::move(Target)), FTempName(std::move(Temp)), FOnEnd(std::move(OnEnd)) {}

TUploadSink::~TUploadSink() {
  if (!FTempName.empty() && !FCommitted) ::unlink(FTempName.c_str());
  End();
}

void TUploadSink::End() {
  if (!FOnEnd) return;
  // Emptied before the call, so the callback runs once even though both Commit and the destructor
  // come here.
  TOnEnd onEnd = std::move(FOnEnd);
  FOnEnd = nullptr;
  onEnd(Written());
}

bool TUploadSink::Commit(bool Replace) {
  if (!Complete() || FCommitted) return false;
  if (Replace ? PutOver() : PlaceNew()) {
    FCommitted = true;
    End();
  }
  return FCommitted;
}

bool TUploadSink::PutOver() {
  // rename needs a source name. If the rename then fails, FTempName is set and the destructor
  // removes that file.
  if (FTempName.empty() && !LinkUnnamed()) return false;
  return ::rename(FTempName.c_str(), FTarget.c_str()) == 0;
}

bool TUploadSink::PlaceNew() {
  // A link fails where the name exists: the first complete upload of a name wins.
  if (FTempName.empty()) return LinkUnnamedAs(FTarget);
  if (::renameat2(AT_FDCWD, FTempName.c_str(), AT_FDCWD, FTarget.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL || ::link(FTempName.c_str(), FTarget.c_str()) != 0) return false;
  // A file system without that rename: the link did the same, and the temporary name goes.
  ::unlink(FTempName.c_str());
  return true;
}

bool TUploadSink::LinkUnnamedAs(const std::string& Name) {
  const std::string viaProc = "/proc/self/fd/" + std::to_string(Fd());
  // The first form can need a privilege; the /proc path reaches the same open file without it.
  // EEXIST is final, as the second try would meet the same name.
  return ::linkat(Fd(), "", AT_FDCWD, Name.c_str(), AT_EMPTY_PATH) == 0 ||
         (errno != EEXIST && ::linkat(AT_FDCWD, viaProc.c_str(), AT_FDCWD, Name.c_str(), AT_SYMLINK_FOLLOW) == 0);
}

bool TUploadSink::LinkUnnamed() {
  const std::string dir = ExtractFilePath(FTarget);
  for (int attempt = 0; attempt < kUploadTempAttempts; ++attempt) {
    std::string name = dir + std::string(kUploadTempPrefix) + RandomHex(6);
    if (LinkUnnamedAs(name)) {
      FTempName = std::move(name);
      return true;
    }
    // Another random name helps against a clash, not against other errors.
    if (errno != EEXIST) return false;
  }
  return false;
}
