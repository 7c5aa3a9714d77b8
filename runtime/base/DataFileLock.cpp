#include "runtime/base/DataFileLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"

namespace {

// Bytes of a lock file that keys map onto, and the in-process mutexes: a collision only makes
// two keys wait for each other. The byte depends on the key alone: processes may name the same
// lock file by different paths (a data/ folder reached through a link).
constexpr uint32_t kLockSlots = 4096;

uint32_t SlotOf(std::string_view Key) { return StdHashValue(Key) % kLockSlots; }

std::mutex& InProcessLock(uint32_t Slot) {
  static std::array<std::mutex, kLockSlots> locks;
  return locks[Slot];
}

}  // namespace

std::string TDataFileLock::LockFileOf(std::string_view Folder) {
  while (Folder.size() > 1 && Folder.back() == '/') Folder.remove_suffix(1);
  return std::string(Folder) + ".lock";
}

TDataFileLock::TDataFileLock(std::string_view Folder, std::string_view Key) {
  const std::string file = LockFileOf(Folder);
  const uint32_t slot = SlotOf(Key);
  FInProcess = std::unique_lock<std::mutex>(InProcessLock(slot));
  const std::string dir = ExtractFilePath(file);
  int fd = -1;
  if (dir.empty() || ForceDirectories(dir)) fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    SysLog().LogByTime("DataFileLock: cannot open " + file + ": " + std::strerror(errno));
    return;
  }
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(slot);
  range.l_len = 1;
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLKW, &range);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    SysLog().LogByTime("DataFileLock: cannot lock " + file + ": " + std::strerror(errno));
    ::close(fd);
    return;
  }
  FDescriptor = fd;
}

TDataFileLock::~TDataFileLock() {
  // Closing the descriptor releases the byte; the in-process mutex goes after it.
  if (FDescriptor >= 0) ::close(FDescriptor);
}
