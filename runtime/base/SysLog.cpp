// The daily log.
#include "runtime/base/SysLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "runtime/base/PubFun.h"
#include "runtime/base/TimeUtilsEx.h"

std::atomic<int64_t> SysTag{0};

namespace {

constexpr mode_t kLogFileMode = 0644;
// The day file stays open; once a second it is checked for having been removed or renamed
// (log rotation), so lines go to a file an operator can see.
constexpr uint32_t kDayFileCheckIntervalMs = 1000;

// One write() per line: O_APPEND makes concurrent writers (threads, the library's own log, other
// processes) land whole lines; a short write is completed but never throws.
bool WriteLine(int fd, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return true;
}

int64_t ClockMs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// An open day file; closed when the last line written through it is done.
struct TSysLog::TDayFile {
  int fd = -1;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t dayEndMs = 0;  // realtime ms of the next local midnight
  uint64_t generation = 0;

  TDayFile() = default;
  TDayFile(const TDayFile&) = delete;
  TDayFile& operator=(const TDayFile&) = delete;
  ~TDayFile() {
    if (fd >= 0) ::close(fd);
  }
  // False when the name no longer leads to this file (removed, renamed, replaced).
  bool StillNamed() const {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }
};

TSysLog::TSysLog() : FFileCheckInterval(kDayFileCheckIntervalMs) {}

std::string TSysLog::LogDir() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FLogDir.empty()) FLogDir = ExtractFileNameWithOutExt(ExePath()) + ".log";
  return FLogDir;
}

void TSysLog::SetLogDir(std::string dir) {
  std::lock_guard<std::mutex> lock(FLock);
  FLogDir = std::move(dir);
  FNameGeneration.fetch_add(1, std::memory_order_release);
}

std::string TSysLog::BaseDir() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FBaseDir.empty()) FBaseDir = ExeDir();
  return FBaseDir;
}

void TSysLog::SetBaseDir(std::string dir) {
  AdjustDirNameWithSepChar(dir);
  std::lock_guard<std::mutex> lock(FLock);
  FBaseDir = std::move(dir);
  FNameGeneration.fetch_add(1, std::memory_order_release);
}

std::string TSysLog::FolderPath() { return BaseDir() + LogDir() + "/"; }

std::string TSysLog::TodayFileName() { return FolderPath() + LocalDateText() + ".log"; }

void TSysLog::LogByTime(std::string_view msg) {
  int64_t tag = SysTag.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string stamp = LocalTimeOfDayText();
  std::string line;
  line.reserve(msg.size() + stamp.size() + 32);
  line += '[';
  line += stamp;
  line += "] tag:";
  line += std::to_string(tag);
  line += "  ";
  line += msg;
  line += "  \n";
  Log(line);
}

void TSysLog::Log(std::string_view msg) {
  try {
    if (FConsoleEcho.load(std::memory_order_relaxed)) {
      std::string echo;
      echo.reserve(msg.size() + 1);
      echo += msg;
      echo += '\n';
      WriteLine(STDOUT_FILENO, echo);
    }
    std::shared_ptr<TDayFile> file = DayFile(false);
    if (file && WriteLine(file->fd, msg)) return;
    // The folder may be missing (first line, removed while running) or the descriptor broken:
    // open afresh, creating the folder, and retry once.
    file = DayFile(true);
    if (file) WriteLine(file->fd, msg);
  } catch (...) {
    // Callers log from their own error handling; a lost line must not become their failure.
  }
}

std::shared_ptr<TSysLog::TDayFile> TSysLog::DayFile(bool reopen) {
  std::shared_ptr<TDayFile> file;
  {
    std::lock_guard<std::mutex> lock(FFileLock);
    file = FFile;
  }
  const uint64_t generation = FNameGeneration.load(std::memory_order_acquire);
  if (!reopen && file && file->generation == generation && ClockMs(CLOCK_REALTIME) < file->dayEndMs) {
    const int64_t now = ClockMs(CLOCK_MONOTONIC_COARSE);
    int64_t due = FNextFileCheck.load(std::memory_order_relaxed);
    // One thread a period pays for the check; the others keep writing to the open file.
    if (now < due ||
        !FNextFileCheck.compare_exchange_strong(due, now + FFileCheckInterval.load(std::memory_order_relaxed),
                                                std::memory_order_relaxed))
      return file;
    if (file->StillNamed()) return file;
  }

  auto fresh = std::make_shared<TDayFile>();
  fresh->generation = generation;
  const time_t now = ::time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  tm midnight = local;
  midnight.tm_mday += 1;
  midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
  midnight.tm_isdst = -1;
  fresh->dayEndMs = static_cast<int64_t>(mktime(&midnight)) * 1000;
  const std::string folder = FolderPath();
  fresh->path = folder + date + ".log";
  auto open = [&] {
    return ::open(fresh->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  };
  fresh->fd = open();
  if (fresh->fd < 0 && ForceDirectories(folder)) fresh->fd = open();
  struct stat st{};
  if (fresh->fd < 0 || ::fstat(fresh->fd, &st) != 0) return nullptr;
  fresh->dev = st.st_dev;
  fresh->ino = st.st_ino;
  std::lock_guard<std::mutex> lock(FFileLock);
  FFile = fresh;
  return fresh;
}

bool TSysLog::LogToFile(const std::string& fileName, std::string_view msg) {
  int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return false;
  bool ok = WriteLine(fd, msg);
  ::close(fd);
  return ok;
}

TSysLog& SysLog() {
  // Never destroyed: threads may still log while the process ends.
  static TSysLog* log = new TSysLog();
  return *log;
}
