// Start-up of the logical servers of one messaging domain inside this process, in a fixed order,
// each with its listening settings from config.ini and all attached to the main router on the
// local host.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace AppRun_Single {

// Pause after each started server.
inline constexpr int kPauseAfterStartMs = 100;
inline constexpr const char* kRouterHost = "127.0.0.1";
inline constexpr const char* kAllDoneLine = "全部服务成功运行完毕！";

// One row of the start-up table, for whoever wants to see what would start (the table itself
// lives in the source).
struct TStartRowInfo {
  std::string Selector;
  std::string SuccessLine;
  // False for a server that is not part of this build yet: its settings are written, nothing starts.
  bool Available = false;
};
std::vector<TStartRowInfo> StartTable();

// A server that did not start: its selector and where it meant to listen ("DataServer .:9301").
struct TStartFailure {
  std::string Selector;
  std::string Listen;
};

// What a start-up did. Servers that only connect to the router never fail here (they keep
// trying), so they do not count as listening servers.
struct TStartSummary {
  int ListenersStarted = 0;
  std::vector<TStartFailure> Failures;
  // Some selected listening server failed and none started: the process has nothing to serve.
  bool NothingStarted() const { return !Failures.empty() && ListenersStarted == 0; }
};

// Starts every row whose selector equals Selector exactly (every row for an empty one), pausing
// after each and logging its success line, or its failure line when its port could not be bound.
// Elapsed: milliseconds it took. Exceptions of a server's creation or start escape.
TStartSummary Run(uint32_t& Elapsed, std::string_view Selector);

// The console lines after the start-up: today's success line when nothing failed, else one line
// per failed server and a closing line that says whether the others run.
std::vector<std::string> ConsoleReport(const TStartSummary& Summary, uint32_t ElapsedMs);

// Elapsed / 1000 as the shortest decimal text ("2.315", "0.4", "3").
std::string SecondsText(uint32_t ElapsedMs);

}  // namespace AppRun_Single
