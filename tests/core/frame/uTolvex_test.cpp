// The run-time binding of libTolvex: fallbacks of unbound exports, the load failure, and the real
// program started where the library is not.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tests/core/DatabaseLibrary.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestEnv.h"
#include "core/frame/uTolvex.h"

namespace fs = std::filesystem;

namespace {

// A library that loads but has none of the exports.
constexpr const char* kLibraryWithoutExports = "libz.so.1";
// Only a hung program makes the test wait this long.
constexpr int kProgramWaitMs = 30000;

// Finds the file behind a library name by asking the loader where one of its symbols lives; empty
// if the library or the symbol is not found. The path is copied before dlclose, since the loader
// owns the text.
std::string LibraryFileOf(const char* soname) {
  void* h = dlopen(soname, RTLD_LAZY);
  if (!h) return {};
  Dl_info info{};
  void* sym = dlsym(h, "zlibVersion");
  std::string path = sym && dladdr(sym, &info) && info.dli_fname ? info.dli_fname : "";
  dlclose(h);
  return path;
}

// Runs the program in its own folder from another working directory, stdin kept open.
struct TProgramRun {
  // Stays -1 unless the program ended by itself; a program killed by a signal leaves Exited false
  // too.
  int ExitCode = -1;
  bool Exited = false;
  std::string Output;  // stdout and stderr
};

// Starts the program in a child process, collects its output until it closes it or time runs out,
// then waits for its end and kills it if it is still running. If a pipe or the fork fails, the
// result keeps its defaults, which read as not exited.
TProgramRun RunProgram(const std::string& Program, const std::string& WorkDir) {
  TProgramRun run;
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return run;
  pid_t pid = fork();
  if (pid < 0) return run;  // never kill or wait on -1: that names every process
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // The child gives up its copy of the write end, so the parent alone decides how long stdin
    // stays open.
    close(in[1]);
    close(out[0]);
    // The codes 126 and 127 mark a failure before the program itself ran. _exit ends the child
    // without running the exit handlers or flushing the buffers it inherited from the test
    // process.
    if (chdir(WorkDir.c_str()) != 0) _exit(126);
    execl(Program.c_str(), Program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // Without this the parent would hold a writer of the pipe itself, and read would never report
  // the end of the output.
  close(out[1]);
  // One deadline for both reading and waiting, so the two together stay within the limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramWaitMs);
  char buf[4096];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    // Zero means time ran out and a negative value an error; both end the reading.
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.Output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  pid_t done = 0;
  // Closed output does not mean that the process has ended, so its state is polled: waitpid with
  // WNOHANG answers 0 while it is still running.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done == pid) {
    run.Exited = WIFEXITED(status);
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    // Still running: it did not end at the failed load.
    kill(pid, SIGKILL);
    // SIGKILL cannot be ignored, so this wait ends; it also collects the child, which would
    // otherwise remain as a zombie.
    waitpid(pid, &status, 0);
  }
  // Closed only now: a program waiting for input would have seen no end of file and been reported
  // as still running.
  close(in[1]);
  close(out[0]);
  return run;
}

class LibraryBinding : public ::testing::Test {
 protected:
  // The binding is shared by the whole process and a second load does nothing, so a library left
  // loaded would decide the outcome of the next test.
  void TearDown() override { UnloadDataLibrary(); }
};

TEST_F(LibraryBinding, WrappersOfALibraryWithoutTheExportsAnswerTheirFallbacks) {
  LoadDataLibrary(kLibraryWithoutExports);
  ASSERT_TRUE(DataLibraryLoaded());
  const char* k = "key";
  const std::function<char*()> textCalls[] = {
      [&] { return ValidateUserEx("{}", TolvexCallKey::ValidateUserEx); },
      [&] { return GetCompanysAndViews(1, k); },
      [&] { return GetViewsDetail(1, k); },
      [&] { return GetCompanyTree(1, 0, k); },
      [&] { return GetDeptTree("1", 1, 0, k); },
      [&] { return GetDeptEmployee("1", 1, 0, k); },
      [&] { return GetFriendsDetail("[1]", k); },
      [&] { return GetEmployeesByDeptEID("[]", k); },
      [&] { return OfflineMessagePickUp("{}", k); },
  };
  for (const auto& call : textCalls) EXPECT_EQ(call(), nullptr);
  EXPECT_EQ(GetUserTotal(TolvexCallKey::GetUserTotal), 0);
  EXPECT_EQ(GetGlobalID(1), 0);
  // Calls without a result simply do nothing.
  char context[] = "ctx";
  DllFreeMem(nullptr);
  dbhandle("{}", nullptr, 0, context);
  SetDbHandleCallback(nullptr);
  OfflineFileConfirm("{}");
  OfflineFileStoreRelation("{}");
  OfflineMessageStore("{}", k);
  OfflineMessageConfirm("{}", k);
  RefreshUserCache(TolvexCallKey::RefreshUserCache);
  EXPECT_TRUE(DataLibraryLoaded());
}

TEST_F(LibraryBinding, WrappersReachTheDirectoryAndOfflineExportsOfTheBuiltLibrary) {
  KELVRA_REQUIRE_DB();
  testenv::TestDatabase db(false);
  db.LoadSeed();
  LoadDatabaseLibrary(db, "binding-real");
  // Takes ownership of the returned block and copies its text out. Null becomes "<null>", so an
  // empty answer, as GetFriendsDetail gives for an empty list, can be told from none.
  auto text = [](char* block) {
    TLibraryText owned(block);
    return std::string(owned ? owned.get() : "<null>");
  };
  EXPECT_EQ(text(GetCompanysAndViews(10001, TolvexCallKey::GetCompanysAndViews)).substr(0, 10), R"({"views":[)");
  EXPECT_EQ(text(GetViewsDetail(1, TolvexCallKey::GetViewsDetail)), R"({"rights":[],"nodes":[]})");
  EXPECT_EQ(text(GetCompanyTree(1, 0, TolvexCallKey::GetCompanyTree)).substr(0, 9), R"({"dept":[)");
  EXPECT_EQ(text(GetDeptTree("4", 1, 0, TolvexCallKey::GetDeptTree)),
            R"({"dept":[{"id":"4","name":"Backend","parent":"2","sortnum":1}],"employeeanddept":[{"ud":10002,"dd":"4","sn":1}]})");
  EXPECT_EQ(text(GetDeptEmployee("4", 1, 0, TolvexCallKey::GetDeptEmployee)).substr(0, 24), R"({"employee":[{"id":10002)");
  EXPECT_EQ(text(GetFriendsDetail("[]", TolvexCallKey::GetFriendsDetail)), "");
  EXPECT_EQ(text(GetEmployeesByDeptEID(R"([{"eid":1,"id":"4"}])", TolvexCallKey::GetEmployeesByDeptEID)),
            R"([{"eid":1,"id":"4","bds":[10002]}])");
  // These calls build on each other: the stored "hi" is picked up in encoded form, and once b1 is
  // confirmed the same user's list is empty.
  OfflineMessageStore(R"({"msgid":"b1","content":"hi","createtime":46000.5,"orderid":1,"userid":["10001"]})",
                      TolvexCallKey::OfflineMessageStore);
  EXPECT_EQ(text(OfflineMessagePickUp(R"({"userid":10001})", TolvexCallKey::OfflineMessagePickUp)), R"(["aGk="])");
  OfflineMessageConfirm(R"({"userid":10001,"msgid":["b1"]})", TolvexCallKey::OfflineMessageConfirm);
  EXPECT_EQ(text(OfflineMessagePickUp(R"({"userid":10001})", TolvexCallKey::OfflineMessagePickUp)), "[]");
}

TEST_F(LibraryBinding, LookUpAnswersTheEntryOrNull) {
  void* h = dlopen(kLibraryWithoutExports, RTLD_LAZY);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(GetLibraryProc(h, "zlibVersion"), nullptr);
  EXPECT_EQ(GetLibraryProc(h, "GetGlobalID"), nullptr);
  // A null handle needs its own answer: glibc's dlsym takes null as the default search scope and
  // could find the symbol in a library the process already has.
  EXPECT_EQ(GetLibraryProc(nullptr, "zlibVersion"), nullptr);
  dlclose(h);
}

TEST_F(LibraryBinding, LoadFailureNamesThePathAndLeavesNothingLoaded) {
  std::string missing = testenv::MakeTempDir("binding-missing") + "/libTolvex.so";
  try {
    LoadDataLibrary(missing);
    FAIL() << "loaded a missing library";
  } catch (const ETolvexLoadError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to load " + missing);
  }
  EXPECT_FALSE(DataLibraryLoaded());
}

TEST_F(LibraryBinding, SecondLoadDoesNothing) {
  LoadDataLibrary(kLibraryWithoutExports);
  // The path does not exist, so the lack of an exception proves that it was not even tried. The
  // same path throws once the first library is unloaded.
  EXPECT_NO_THROW(LoadDataLibrary("/nonexistent/libTolvex.so"));
  EXPECT_TRUE(DataLibraryLoaded());
  UnloadDataLibrary();
  EXPECT_FALSE(DataLibraryLoaded());
  EXPECT_THROW(LoadDataLibrary("/nonexistent/libTolvex.so"), ETolvexLoadError);
}

TEST_F(LibraryBinding, DefaultPathIsTakenFromTheWorkingDirectory) {
  std::string zlib = LibraryFileOf(kLibraryWithoutExports);
  ASSERT_FALSE(zlib.empty());
  std::string empty = testenv::MakeTempDir("binding-cwd-empty");
  std::string holding = testenv::MakeTempDir("binding-cwd-lib");
  // Any loadable library will do under the expected name, since only where the file is looked for
  // matters here.
  fs::copy_file(zlib, holding + "/libTolvex.so");
  fs::path before = fs::current_path();

  fs::current_path(empty);
  try {
    LoadDataLibrary();
    // ADD_FAILURE lets the test go on, where FAIL would return at once and leave the whole process
    // in the temporary folder.
    ADD_FAILURE() << "loaded from a folder without the library";
  } catch (const ETolvexLoadError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to load ./libTolvex.so");
  }
  fs::current_path(holding);
  EXPECT_NO_THROW(LoadDataLibrary());
  // Restored before the last check, as later tests share the working directory.
  fs::current_path(before);
  EXPECT_TRUE(DataLibraryLoaded());
}

TEST(KelvraProgram, StartedElsewhereReportsTheLoadFailureAndListensOnNothing) {
  // The program in a folder of its own: whatever it reads or writes next to itself lands there.
  std::string programDir = testenv::MakeTempDir("kelvra-elsewhere-bin");
  // Neither this folder nor the program's own holds the library, so the load fails wherever it is
  // looked for between the two.
  std::string workDir = testenv::MakeTempDir("kelvra-elsewhere-cwd");
  fs::copy_file(KELVRA_PROGRAM_PATH, programDir + "/kelvra");
  fs::permissions(programDir + "/kelvra", fs::perms::owner_all);

  TProgramRun run = RunProgram(programDir + "/kelvra", workDir);
  EXPECT_TRUE(run.Exited) << "still running with stdin open:\n" << run.Output;
  EXPECT_NE(run.ExitCode, 0);
  // The message also rules out a program that never started: exit code 127 would pass the check
  // above, but without this text.
  EXPECT_NE(run.Output.find("Failed to load ./libTolvex.so"), std::string::npos) << run.Output;
  // No server started: none read its settings (which writes config.ini) nor logged success.
  EXPECT_FALSE(fs::exists(programDir + "/config.ini"));
  EXPECT_EQ(run.Output.find("成功"), std::string::npos) << run.Output;
}

}  // namespace
