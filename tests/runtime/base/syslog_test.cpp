// Daily log: line format, counter, day file next to the executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/base/TimeUtilsEx.h"
#include "tests/support/TestEnv.h"

namespace {

// Exercises the log from the format of one line to its behaviour under load, at shutdown and when
// its files disappear. Lines go into a queue that a writer empties into a file named after the
// day, so the tests call Flush, Shutdown or wait before they read that file back through this
// helper. An unreadable file counts as empty text here, which lets a test poll before the file
// exists. Most tests use their own log object and temporary folder; the others work on the log
// shared by the whole process.
std::string FileText(const std::string& f) { return ReadFileBytes(f).value_or(""); }

TEST(SysLog, StampedLinesInTheDayFileNextToTheExecutable) {
  TSysLog& log = SysLog();
  log.SetConsoleEcho(false);
  // Folder named after the executable, next to it; file named after today's date.
  const std::string folder = ExeDir() + "runtime_base_syslog_test.log/";
  EXPECT_EQ(log.LogDir(), "runtime_base_syslog_test.log");
  EXPECT_EQ(log.TodayFileName(), folder + LocalDateText() + ".log");
  EXPECT_TRUE(std::regex_match(LocalDateText(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
  std::filesystem::remove_all(folder);  // also shows the folder is made again when removed

  // The counter goes up by one for each stamped line, so the value read here predicts the next two
  // tags.
  int64_t before = SysTag.load();
  log.LogByTime("[IMServer] 用户 connected");
  log.LogByTime("ends with a line feed\n");
  log.Log("raw");
  log.Flush();
  std::string text = FileText(log.TodayFileName());
  std::regex line1(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] tag:)" + std::to_string(before + 1) +
                   R"(  \[IMServer\] 用户 connected  \n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, line1)) << text;
  // The folder was removed above, so the first stamped line must open the file.
  EXPECT_EQ(m.position(0), 0);
  // A stamped line ends with two spaces and a line feed even when its text brings a line feed of
  // its own, which leaves a line of two spaces.
  EXPECT_NE(text.find("tag:" + std::to_string(before + 2) + "  ends with a line feed\n  \n"), std::string::npos);
  // Log writes the text as it is, with no stamp and no line feed, so the file ends in "raw".
  EXPECT_TRUE(text.size() >= 3 && text.compare(text.size() - 3, 3, "raw") == 0) << text;
}

// More than the writer's queue holds: callers wait for room, and every line arrives whole, once,
// in its thread's order.
TEST(SysLog, LinesOfManyThreadsStayWholeAndInOrderWhenTheQueueFills) {
  std::string base = testenv::MakeTempDir("syslog");
  TSysLog log;
  log.SetConsoleEcho(false);
  log.SetBaseDir(base);
  log.SetLogDir("kelvra.log");
  constexpr int kThreads = 8, kLines = 700;
  const std::string payload(4000, 'x');
  // 8 threads times 700 lines times 4000 bytes is 22,400,000 bytes. If the queue limit is raised
  // beyond half of that, this stops the build instead of letting the test lose its point.
  static_assert(kThreads * kLines * 4000 > 2 * TSysLog::kQueueMaxBytes);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.LogByTime(std::to_string(t) + ":" + std::to_string(i) + ":" + payload);
    });
  for (auto& th : threads) th.join();
  log.Flush();
  std::string text = FileText(base + "/kelvra.log/" + LocalDateText() + ".log");
  std::regex line(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] tag:\d+  (\d+):(\d+):x{4000}  )");
  // Holds the line number expected next from each thread, so a lost, repeated or swapped line
  // shows up as a mismatch.
  std::vector<int> next(kThreads, 0);
  size_t lines = 0, start = 0;
  std::smatch m;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
    // The match results point into this string, so it needs a name and must live as long as m is
    // read.
    const std::string one = text.substr(start, nl - start);
    ASSERT_TRUE(std::regex_match(one, m, line)) << lines;
    const int t = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// Nobody asks for a flush: the writer still writes within its interval.
TEST(SysLog, ALineReachesTheFileWithoutAFlush) {
  std::string base = testenv::MakeTempDir("syslog-interval");
  TSysLog log;
  log.SetConsoleEcho(false);
  log.SetBaseDir(base);
  log.LogByTime("on its own");
  // The ten seconds only bound a failing run; the loop ends as soon as the line shows up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (FileText(log.TodayFileName()).find("on its own") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(FileText(log.TodayFileName()).find("on its own  \n"), std::string::npos);
}

TEST(SysLog, ShutdownWritesOutTheQueueAndLaterLinesAreWrittenAtOnce) {
  std::string base = testenv::MakeTempDir("syslog-shutdown");
  TSysLog log;
  log.SetConsoleEcho(false);
  log.SetBaseDir(base);
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    log.Log("queued " + std::to_string(i) + "\n");
    expected += "queued " + std::to_string(i) + "\n";
  }
  log.Shutdown();
  // Read without a Flush: Shutdown itself must have written all 1000 lines in order.
  EXPECT_EQ(FileText(log.TodayFileName()), expected);
  log.Log("after\n");
  EXPECT_EQ(FileText(log.TodayFileName()), expected + "after\n");
}

// The process's log at a normal exit: what is still queued is written before the process ends.
TEST(SysLog, ANormalExitLosesNoLine) {
  // The threadsafe style starts the test program afresh for the child. After a plain fork only the
  // calling thread would exist there, and a log writer's thread would be missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it takes the folder the parent made.
  const char* inherited = std::getenv("KELVRA_SYSLOG_EXIT_DIR");
  // Parent and child must agree on the folder, because the parent counts the lines the child
  // wrote.
  const std::string base = inherited ? inherited : testenv::MakeTempDir("syslog-exit");
  ::setenv("KELVRA_SYSLOG_EXIT_DIR", base.c_str(), 1);
  // The child leaves through std::exit without a flush. That call still runs exit handlers and
  // static destructors, which is the last chance for queued lines to reach the file.
  EXPECT_EXIT(
      {
        SysLog().SetConsoleEcho(false);
        SysLog().SetBaseDir(base);
        for (int i = 0; i < 5000; ++i) SysLog().Log("line " + std::to_string(i) + "\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(base)) text = FileText(e.path().string() + "/" + LocalDateText() + ".log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5000);
  EXPECT_NE(text.find("line 4999\n"), std::string::npos);
}

TEST(SysLog, AFileRemovedOrRenamedWhileOpenIsMadeAgain) {
  std::string base = testenv::MakeTempDir("syslog-rotate");
  TSysLog log;
  log.SetConsoleEcho(false);
  log.SetBaseDir(base);
  log.SetLogDir("kelvra.log");
  // With an interval of 0 the test does not have to wait before the log looks at its file again.
  log.SetFileCheckInterval(0);
  const std::string file = log.TodayFileName();
  log.Log("first\n");
  log.Flush();
  ASSERT_EQ(FileText(file), "first\n");
  std::filesystem::remove(file);
  log.Log("after removal\n");
  log.Flush();
  EXPECT_EQ(FileText(file), "after removal\n");
  std::filesystem::rename(file, file + ".1");
  log.Log("after rename\n");
  log.Flush();
  EXPECT_EQ(FileText(file), "after rename\n");
  // The renamed file must keep only its old line; a log still writing to the file it had open
  // would have added the new one here.
  EXPECT_EQ(FileText(file + ".1"), "after removal\n");
  std::filesystem::remove_all(base + "/kelvra.log");
  log.Log("after folder removal\n");
  log.Flush();
  EXPECT_EQ(FileText(file), "after folder removal\n");
}

TEST(SysLog, AnUnwritableFolderLosesTheLineQuietly) {
  std::string base = testenv::MakeTempDir("syslog-bad");
  TSysLog log;
  log.SetConsoleEcho(false);
  // This path becomes a regular file on the next line, so no log folder can be made beneath it.
  log.SetBaseDir(base + "/file");
  ASSERT_TRUE(WriteStringToFile(base + "/file", "not a folder", false));
  EXPECT_NO_THROW(log.LogByTime("lost"));
  EXPECT_NO_THROW(log.Flush());
  // The direct call reports the failure through its result, whereas the queued calls above drop
  // the line without throwing.
  EXPECT_FALSE(log.LogToFile(base + "/file/x.log", "lost"));
}

}  // namespace
