// kelvra: hosts the logical servers of one messaging domain. The first argument selects one
// server by its selector word; without one every server starts.
#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>

#include "app/AppRun_Single.h"
#include "core/frame/uTolvex.h"
#include "runtime/base/ProcessLimits.h"
#include "runtime/base/SysLog.h"

namespace {

std::string ClassName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// Ends the process at once: the servers' threads are not stopped one by one.
[[noreturn]] void EndProcess(int code) {
  // The first caller ends the process; another one ("q" and a stop signal at once) waits here
  // rather than cut the first one's write-out of the log short.
  static std::mutex ending;
  ending.lock();
  // What the log writer still holds is written first: nothing logged is lost.
  SysLog().Shutdown();
  // The console only: flushing every stream would also wait for stdin, which the main thread
  // holds while it reads the console.
  std::cout.flush();
  std::fflush(stdout);
  std::_Exit(code);
}

// A stop signal ends the process as "q" does, its log written out first: SIGTERM (how a service
// manager stops a daemon) and SIGINT (Ctrl-C), unless the process was started with SIGINT ignored,
// as a shell starts a background job. The signals are blocked before any other thread exists, so
// every thread inherits the block and only the watcher takes them, outside a signal handler.
void WatchStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // An ignored signal is discarded, never waited for.
  std::signal(SIGTERM, SIG_DFL);
  struct sigaction interrupt {};
  if (::sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler != SIG_IGN) sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    EndProcess(0);
  }).detach();
}

// A fault ends the process as before, but says first where: the signal and the stack go to
// stderr, which is all a crash leaves an operator (the log writer's buffer is lost with it).
void ReportFatalSignal(int Signal) {
  constexpr int kFrames = 64;
  void* frames[kFrames];
  // Only async-signal-safe calls before the stack: the number is written out by hand.
  char number[12];
  char* p = number + sizeof number;
  unsigned value = static_cast<unsigned>(Signal);
  do *--p = static_cast<char>('0' + value % 10);
  while (value /= 10);
  const auto put = [](const char* text, size_t length) { (void)!::write(STDERR_FILENO, text, length); };
  constexpr std::string_view kHead = "kelvra: fatal signal ", kTail = ", stack:\n";
  put(kHead.data(), kHead.size());
  put(p, static_cast<size_t>(number + sizeof number - p));
  put(kTail.data(), kTail.size());
  ::backtrace_symbols_fd(frames, ::backtrace(frames, kFrames), STDERR_FILENO);
  ::raise(Signal);  // the handler was reset on entry: the default action ends the process
}

void ReportFatalSignals() {
  void* warm[1];
  ::backtrace(warm, 1);  // loads the unwinder now, not inside the handler
  struct sigaction fatal {};
  fatal.sa_handler = ReportFatalSignal;
  fatal.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&fatal.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signal, &fatal, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  RaiseOpenFileLimit();
  ReportFatalSignals();
  WatchStopSignals();
  LoadDataLibraryOrExit();
  // A console or log reader that went away must not end the servers.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::cout << "Cross-platform IM Server starting..." << std::endl;
    uint32_t elapsed = 0;
    const AppRun_Single::TStartSummary summary = AppRun_Single::Run(elapsed, argc > 1 ? argv[1] : "");
    // The start-up's log lines are in the file once the console says how it went.
    SysLog().Flush();
    for (const std::string& line : AppRun_Single::ConsoleReport(summary, elapsed)) std::cout << line << std::endl;
    // Every selected server that listens failed: nothing to serve, and a service manager must see it.
    if (summary.NothingStarted()) EndProcess(1);
    std::cout << "Press q to quit server." << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "q") EndProcess(0);
    }
    // No console (a service manager, input closed): keep serving until the process is killed.
    for (;;) ::pause();
  } catch (const std::exception& e) {
    std::cout << ClassName(typeid(e)) << ": " << e.what() << std::endl;
    EndProcess(1);
  } catch (...) {
    std::cout << "Exception: unknown exception" << std::endl;
    EndProcess(1);
  }
}
