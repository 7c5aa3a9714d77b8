// The daily log.
#include "runtime/base/SysLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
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

// Set on a log's writer thread.
thread_local bool InLogWriter = false;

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

TSysLog::~TSysLog() { Shutdown(); }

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
  try {
    if (Enqueue(std::move(line))) return;
  } catch (...) {
    // No room could be made for the line (memory): it is written here instead.
  }
  WriteNow(line);
}

void TSysLog::Log(std::string_view msg) {
  try {
    if (Enqueue(std::string(msg))) return;
  } catch (...) {
  }
  WriteNow(msg);
}

void TSysLog::WriteNow(std::string_view msg) {
  try {
    if (FConsoleEcho.load(std::memory_order_relaxed)) {
      std::string echo;
      echo.reserve(msg.size() + 1);
      echo += msg;
      echo += '\n';
      WriteLine(STDOUT_FILENO, echo);
    }
    WriteToFile(msg.data(), msg.size());
  } catch (...) {
    // Callers log from their own error handling; a lost line must not become their failure.
  }
}

void TSysLog::WriteToFile(const char* data, size_t size) {
  std::shared_ptr<TDayFile> file = DayFile(false);
  if (file && WriteLine(file->fd, std::string_view(data, size))) return;
  // The folder may be missing (first line, removed while running) or the descriptor broken:
  // open afresh, creating the folder, and retry once.
  file = DayFile(true);
  if (file) WriteLine(file->fd, std::string_view(data, size));
}

bool TSysLog::Enqueue(std::string&& line) {
  // The writer's own lines (none today) would wait for room only it can make.
  if (InLogWriter) return false;
  const size_t cost = line.size() + sizeof(std::string);
  std::unique_lock<std::mutex> lock(FQueueLock);
  if (!FAsync) return false;
  if (FStop) {
    // Ending: the lines queued before this one are written first.
    FProgress.wait(lock, [&] { return !FWriterRunning; });
    return false;
  }
  if (!FWriterRunning) {
    FWriter = std::thread([this] { WriterLoop(); });
    FWriterRunning = true;
  }
  if (FQueueBytes + cost > kQueueMaxBytes && !FQueue.empty()) {
    // Full: wait for the writer to take the queue (no line is dropped).
    ++FWaiters;
    FWriterWake.notify_one();
    FProgress.wait(lock, [&] { return FQueueBytes + cost <= kQueueMaxBytes || FQueue.empty() || !FWriterRunning; });
    --FWaiters;
    if (!FWriterRunning) return false;
  }
  FQueue.push_back(std::move(line));
  FQueueBytes += cost;
  ++FQueuedCount;
  // One wake-up per batch: a writer already awake takes this line with the others.
  if (FWriterIdle) {
    FWriterIdle = false;
    FWriterWake.notify_one();
  }
  return true;
}

void TSysLog::Flush() {
  std::unique_lock<std::mutex> lock(FQueueLock);
  const uint64_t target = FQueuedCount;
  if (!FWriterRunning || FWrittenCount >= target) return;
  ++FWaiters;
  FWriterWake.notify_one();
  FProgress.wait(lock, [&] { return FWrittenCount >= target || !FWriterRunning; });
  --FWaiters;
}

void TSysLog::Shutdown() {
  std::thread writer;
  {
    std::lock_guard<std::mutex> lock(FQueueLock);
    FStop = true;
    writer = std::move(FWriter);
  }
  FWriterWake.notify_one();
  // The writer leaves once the queue is empty; lines handed in meanwhile are still taken.
  if (!writer.joinable()) return;
  if (writer.get_id() == std::this_thread::get_id())
    writer.detach();
  else
    writer.join();
}

void TSysLog::SetAsync(bool on) {
  if (!on) Shutdown();
  std::lock_guard<std::mutex> lock(FQueueLock);
  FAsync = on;
  if (on) FStop = false;
}

void TSysLog::WriterLoop() {
  InLogWriter = true;
  std::vector<std::string> batch;
  std::unique_lock<std::mutex> lock(FQueueLock);
  for (;;) {
    if (FQueue.empty()) {
      if (FStop) break;
      FWriterIdle = true;
      FWriterWake.wait(lock);
      FWriterIdle = false;
      continue;
    }
    // Let lines gather for one interval, unless somebody waits or there is plenty already.
    if (FWaiters == 0 && !FStop && FQueueBytes < kEagerWriteBytes) {
      FWriterWake.wait_for(lock, std::chrono::milliseconds(kFlushIntervalMs),
                           [&] { return FWaiters > 0 || FStop || FQueueBytes >= kEagerWriteBytes; });
    }
    batch.swap(FQueue);
    FQueueBytes = 0;
    const uint64_t taken = FQueuedCount;
    lock.unlock();
    FProgress.notify_all();  // room again
    WriteBatch(batch);
    batch.clear();
    lock.lock();
    FWrittenCount = taken;
    FProgress.notify_all();
  }
  FWriterRunning = false;
  lock.unlock();
  FProgress.notify_all();
}

void TSysLog::WriteBatch(std::vector<std::string>& batch) {
  std::string out;
  try {
    if (FConsoleEcho.load(std::memory_order_relaxed)) {
      for (size_t i = 0; i < batch.size();) {
        out.clear();
        for (; i < batch.size() && (out.empty() || out.size() + batch[i].size() < kMaxWriteBytes); ++i) {
          out += batch[i];
          out += '\n';
        }
        WriteLine(STDOUT_FILENO, out);
      }
    }
    // Whole lines only in each write, so other writers of the file (the library's log, another
    // process) never split one.
    for (size_t i = 0; i < batch.size();) {
      if (batch[i].size() >= kMaxWriteBytes) {
        WriteToFile(batch[i].data(), batch[i].size());
        ++i;
        continue;
      }
      out.clear();
      for (; i < batch.size() && out.size() + batch[i].size() <= kMaxWriteBytes; ++i) out += batch[i];
      WriteToFile(out.data(), out.size());
    }
  } catch (...) {
    // Out of memory for the joined lines: each goes on its own.
    for (const std::string& line : batch) WriteNow(line);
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
  // Never destroyed: threads may still log while the process ends. At exit what is queued is
  // written out, and lines logged after that are written by their callers.
  static TSysLog* log = [] {
    auto* made = new TSysLog();
    std::atexit([] { SysLog().Shutdown(); });
    return made;
  }();
  return *log;
}
