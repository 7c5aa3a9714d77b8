// Password guessing from one address: 8 connections from 127.0.0.1 send "LogIn" with wrong
// passwords as fast as they are answered (reconnecting whenever the server closes one), while a
// logged-in connection sends "GetEnterPriseID" every 10 ms. The back-office server runs in this
// process with its default settings against the private database (eval "$(bash scripts/db.sh start)").
//
//   bench_admin_guess [seconds=30] [connections=8] [name=digest]
//
// "digest" is a manager whose password is stored as a salted digest (as a changed password is),
// "admin" the seed's manager with a clear-text row.
//
// Prints the answered tries per second, the password checks per second (the failures the server
// logged as checked, "LogIn refused from"), and the round trip of the other connection's command.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/admin/AdminBenchRig.h"
#include "runtime/base/PasswordHash.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace {

using namespace adminbench;
using Clock = std::chrono::steady_clock;

size_t CountLines(const std::string& Text, const std::string& Needle) {
  size_t n = 0;
  for (size_t p = Text.find(Needle); p != std::string::npos; p = Text.find(Needle, p + Needle.size())) ++n;
  return n;
}

double Percentile(std::vector<double> V, double P) {
  if (V.empty()) return 0;
  std::sort(V.begin(), V.end());
  return V[std::min(V.size() - 1, static_cast<size_t>(P * static_cast<double>(V.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int connections = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
  const std::string name = argc > 3 ? argv[3] : "digest";
  TRig rig("bench-guess", [] {
    auto q = DbQryPool().Pop();
    q->SetSQL("insert into manager_user (logname, password, companyid) values ('digest', :p, 1)");
    q->ParamByName("p").SetString(HashStoredPassword("digest-pw"));
    q->ExecSQL();
  });
  if (!rig.Error.empty()) {
    std::fprintf(stderr, "%s\n", rig.Error.c_str());
    return 1;
  }
  const int port = rig.Server->BoundPort();
  auto served = rig.LoggedIn();
  if (!served) {
    std::fprintf(stderr, "the manager cannot log in\n");
    return 1;
  }
  const std::string logBefore = ReadFileBytes(SysLog().TodayFileName()).value_or("");
  const std::string checked = "LogIn refused from ";

  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + std::chrono::seconds(seconds);
  std::atomic<int64_t> answered{0}, connects{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < connections; ++i)
    guessers.emplace_back([&, i] {
      int64_t n = 0;
      while (Clock::now() < end) {
        testenv::TTextClient c(port, kWaitMs);
        connects.fetch_add(1);
        for (;;) {
          c.Send("LogIn", LogInHeads(name, "guess-" + std::to_string(i) + "-" + std::to_string(n++)));
          auto f = c.Next();
          if (!f) break;
          answered.fetch_add(1);
          if (Clock::now() >= end) break;
        }
      }
    });

  std::vector<double> roundTripsMs;
  while (Clock::now() < end) {
    const Clock::time_point sent = Clock::now();
    if (!Answered(*served, "GetEnterPriseID", TJson::object(), "GetEnterPriseID")) {
      std::fprintf(stderr, "the logged-in connection is no longer answered\n");
      break;
    }
    roundTripsMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::thread& t : guessers) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const std::string log = ReadFileBytes(SysLog().TodayFileName()).value_or("");
  const size_t checks = CountLines(log, checked) - CountLines(logBefore, checked);

  std::printf("one address, %d connections, manager \"%s\", %.1f s (%lld connections made)\n", connections,
              name.c_str(), elapsed, static_cast<long long>(connects.load()));
  std::printf("  tries answered      %8.1f /s\n", static_cast<double>(answered.load()) / elapsed);
  std::printf("  passwords checked   %8.2f /s (%zu in all)\n", static_cast<double>(checks) / elapsed, checks);
  std::printf("  other connection    p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu commands)\n",
              Percentile(roundTripsMs, 0.5), Percentile(roundTripsMs, 0.99), Percentile(roundTripsMs, 1.0),
              roundTripsMs.size());
  return 0;
}
