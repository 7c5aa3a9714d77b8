// The daily log: "<exe name>.log/yyyy-mm-dd.log" next to the executable, echoed to the console.
//
// Lines are handed to a writer thread of the log's own through a bounded queue, so a caller (a
// connection's accept, read or close) never waits for the disk: the writer puts every line it
// finds queued into the file with as few writes as it can, each carrying whole lines only, at the
// latest kFlushIntervalMs after the line was handed in. When kQueueMaxBytes wait unwritten the
// caller waits for room: no line is ever dropped, and lines keep their order. Flush waits until
// what was handed in is written; on exit the queue is written out and later lines are written by
// their callers.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Process-wide line counter; the first stamped line of a run carries 1.
extern std::atomic<int64_t> SysTag;

class TSysLog {
 public:
  // Bytes of lines (with their bookkeeping) that may wait for the writer before callers wait.
  static constexpr size_t kQueueMaxBytes = 8 * 1024 * 1024;
  // The longest a handed-in line waits before the writer writes it.
  static constexpr uint32_t kFlushIntervalMs = 100;
  // Queued bytes from which the writer writes at once instead of letting more gather.
  static constexpr size_t kEagerWriteBytes = 1024 * 1024;
  // Most bytes one write carries (whole lines; a longer line is written alone).
  static constexpr size_t kMaxWriteBytes = 1024 * 1024;

  TSysLog();
  // Writes out what is queued and ends the writer.
  ~TSysLog();
  TSysLog(const TSysLog&) = delete;
  TSysLog& operator=(const TSysLog&) = delete;

  // "[hh:mm:ss.zzz] tag:N  msg  \n" handed to Log.
  void LogByTime(std::string_view msg);
  // msg plus a line end to the console; msg as it stands appended to today's file. Never throws.
  void Log(std::string_view msg);
  // Appends msg to fileName (created when missing) in one write, at once; false when that failed.
  bool LogToFile(const std::string& fileName, std::string_view msg);
  // Returns once every line handed in before the call is written (console and file).
  void Flush();
  // Writes out what is queued and ends the writer; from then on each line is written by its
  // caller. For the end of the process (also run at exit for the process's log).
  void Shutdown();
  // Off: every line is written by its caller before Log returns (no writer thread). On by default.
  void SetAsync(bool on);

  // Name of the log folder (default "<exe name without extension>.log").
  std::string LogDir();
  void SetLogDir(std::string dir);
  // Folder that holds the log folder (default ExeDir()); with a trailing '/'.
  std::string BaseDir();
  void SetBaseDir(std::string dir);
  // Full path of today's file.
  std::string TodayFileName();
  void SetConsoleEcho(bool on) { FConsoleEcho.store(on, std::memory_order_relaxed); }
  // How often the open day file is checked for having been removed or renamed (0: every write).
  void SetFileCheckInterval(uint32_t ms) { FFileCheckInterval.store(ms, std::memory_order_relaxed); }

 private:
  struct TDayFile;
  std::string FolderPath();
  std::shared_ptr<TDayFile> DayFile(bool reopen);
  // Hands the line to the writer; false when the caller must write it itself.
  bool Enqueue(std::string&& line);
  void WriteNow(std::string_view msg);
  void WriteBatch(std::vector<std::string>& batch);
  void WriteToFile(const char* data, size_t size);
  void WriterLoop();

  std::mutex FLock;  // guards the names only
  std::mutex FFileLock;  // guards FFile; the write itself runs on a copied reference
  std::shared_ptr<TDayFile> FFile;
  std::atomic<uint64_t> FNameGeneration{0};  // bumped when the folder names change
  std::atomic<int64_t> FNextFileCheck{0};    // monotonic ms of the next removed/renamed check
  std::atomic<uint32_t> FFileCheckInterval;
  std::string FLogDir;
  std::string FBaseDir;
  std::string FLogFileNameFormat = "yyyy-mm-dd";
  std::atomic<bool> FConsoleEcho{true};

  // The queue to the writer, all guarded by FQueueLock.
  std::mutex FQueueLock;
  std::condition_variable FWriterWake;  // the writer waits for lines, a flush or the end
  std::condition_variable FProgress;    // callers wait for room or for their lines to be written
  std::vector<std::string> FQueue;
  size_t FQueueBytes = 0;
  uint64_t FQueuedCount = 0;   // lines handed in so far
  uint64_t FWrittenCount = 0;  // lines written so far
  int FWaiters = 0;            // callers waiting for room or a flush: the writer does not linger
  bool FAsync = true;
  bool FWriterRunning = false;
  bool FWriterIdle = false;  // the writer sleeps on an empty queue
  bool FStop = false;
  std::thread FWriter;
};

// The process's log (the library has its own instance in its own copy of this unit).
TSysLog& SysLog();
