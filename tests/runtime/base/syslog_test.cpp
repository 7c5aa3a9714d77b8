// Daily log: line format, counter, day file next to the executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/base/TimeUtilsEx.h"
#include "tests/support/TestEnv.h"

namespace {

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

  int64_t before = SysTag.load();
  log.LogByTime("[IMServer] 用户 connected");
  log.LogByTime("ends with a line feed\n");
  log.Log("raw");
  std::string text = FileText(log.TodayFileName());
  std::regex line1(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] tag:)" + std::to_string(before + 1) +
                   R"(  \[IMServer\] 用户 connected  \n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, line1)) << text;
  EXPECT_EQ(m.position(0), 0);
  EXPECT_NE(text.find("tag:" + std::to_string(before + 2) + "  ends with a line feed\n  \n"), std::string::npos);
  EXPECT_TRUE(text.size() >= 3 && text.compare(text.size() - 3, 3, "raw") == 0) << text;
}

TEST(SysLog, LinesOfManyThreadsStayWhole) {
  std::string base = testenv::MakeTempDir("syslog");
  TSysLog log;
  log.SetConsoleEcho(false);
  log.SetBaseDir(base);
  log.SetLogDir("kelvra.log");
  const std::string payload(500, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) log.LogByTime(payload);
    });
  for (auto& th : threads) th.join();
  std::string text = FileText(base + "/kelvra.log/" + LocalDateText() + ".log");
  std::regex line(R"(\[\d{2}:\d{2}:\d{2}\.\d{3}\] tag:\d+  x{500}  )");
  size_t lines = 0, start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1, ++lines)
    EXPECT_TRUE(std::regex_match(text.substr(start, nl - start), line)) << lines;
  EXPECT_EQ(lines, 400u);
}

TEST(SysLog, AFileRemovedOrRenamedWhileOpenIsMadeAgain) {
  std::string base = testenv::MakeTempDir("syslog-rotate");
  TSysLog log;
  log.SetConsoleEcho(false);
  log.SetBaseDir(base);
  log.SetLogDir("kelvra.log");
  log.SetFileCheckInterval(0);
  const std::string file = log.TodayFileName();
  log.Log("first\n");
  ASSERT_EQ(FileText(file), "first\n");
  std::filesystem::remove(file);
  log.Log("after removal\n");
  EXPECT_EQ(FileText(file), "after removal\n");
  std::filesystem::rename(file, file + ".1");
  log.Log("after rename\n");
  EXPECT_EQ(FileText(file), "after rename\n");
  EXPECT_EQ(FileText(file + ".1"), "after removal\n");
  std::filesystem::remove_all(base + "/kelvra.log");
  log.Log("after folder removal\n");
  EXPECT_EQ(FileText(file), "after folder removal\n");
}

TEST(SysLog, AnUnwritableFolderLosesTheLineQuietly) {
  std::string base = testenv::MakeTempDir("syslog-bad");
  TSysLog log;
  log.SetConsoleEcho(false);
  log.SetBaseDir(base + "/file");
  ASSERT_TRUE(WriteStringToFile(base + "/file", "not a folder", false));
  EXPECT_NO_THROW(log.LogByTime("lost"));
  EXPECT_FALSE(log.LogToFile(base + "/file/x.log", "lost"));
}

}  // namespace
