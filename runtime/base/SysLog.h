// The daily log: "<exe name>.log/yyyy-mm-dd.log" next to the executable, echoed to the console.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// Process-wide line counter; the first stamped line of a run carries 1.
extern std::atomic<int64_t> SysTag;

class TSysLog {
 public:
  TSysLog();
  TSysLog(const TSysLog&) = delete;
  TSysLog& operator=(const TSysLog&) = delete;

  // "[hh:mm:ss.zzz] tag:N  msg  \n" handed to Log.
  void LogByTime(std::string_view msg);
  // msg plus a line end to the console; msg as it stands appended to today's file. Never throws.
  void Log(std::string_view msg);
  // Appends msg to fileName (created when missing) in one write; false when that failed.
  bool LogToFile(const std::string& fileName, std::string_view msg);

  // Name of the log folder (default "<exe name without extension>.log").
  std::string LogDir();
  void SetLogDir(std::string dir);
  // Folder that holds the log folder (default ExeDir()); with a trailing '/'.
  std::string BaseDir();
  void SetBaseDir(std::string dir);
  // Full path of today's file.
  std::string TodayFileName();
  void SetConsoleEcho(bool on) { FConsoleEcho.store(on, std::memory_order_relaxed); }
  // How often the open day file is checked for having been removed or renamed (0: every line).
  void SetFileCheckInterval(uint32_t ms) { FFileCheckInterval.store(ms, std::memory_order_relaxed); }

 private:
  struct TDayFile;
  std::string FolderPath();
  std::shared_ptr<TDayFile> DayFile(bool reopen);
  std::mutex FLock;  // guards the names only; a line is one write() and needs no lock
  std::mutex FFileLock;  // guards FFile; the write itself runs on a copied reference
  std::shared_ptr<TDayFile> FFile;
  std::atomic<uint64_t> FNameGeneration{0};  // bumped when the folder names change
  std::atomic<int64_t> FNextFileCheck{0};    // monotonic ms of the next removed/renamed check
  std::atomic<uint32_t> FFileCheckInterval;
  std::string FLogDir;
  std::string FBaseDir;
  std::string FLogFileNameFormat = "yyyy-mm-dd";
  std::atomic<bool> FConsoleEcho{true};
};

// The process's log (the library has its own instance in its own copy of this unit).
TSysLog& SysLog();
