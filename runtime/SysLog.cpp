// The daily log.
#include "SysLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "PubFun.h"
#include "TimeUtilsEx.h"

std::atomic<int64_t> SysTag{0};

namespace {

constexpr mode_t kLogFileMode = 0644;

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

}  // namespace

TSysLog::TSysLog() = default;

std::string TSysLog::LogDir() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FLogDir.empty()) FLogDir = ExtractFileNameWithOutExt(ExePath()) + ".log";
  return FLogDir;
}

void TSysLog::SetLogDir(std::string dir) {
  std::lock_guard<std::mutex> lock(FLock);
  FLogDir = std::move(dir);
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
    std::string folder = FolderPath();
    std::string file = folder + LocalDateText() + ".log";
    if (!LogToFile(file, msg)) {
      // The folder may be missing (first line, or removed while running): create it and retry once.
      if (ForceDirectories(folder)) LogToFile(file, msg);
    }
  } catch (...) {
    // Callers log from their own error handling; a lost line must not become their failure.
  }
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
