// Back-office writes per second through one, two and three kelvra, each on its own node of the
// Galera cluster that scripts/galera.sh starts, and how many writes were answered with a failure.
//
//   eval "$(bash scripts/galera.sh start)"
//   build-rel/bench/cluster/bench_cluster_writes [seconds per run, default 10] [clients per kelvra, default 4]
//
// Each client is one logged-in connection that sends "EmployeeAdd", "DepartmentAdd" and a role add
// ("setrole" tag 1) by turns, each answer awaited before the next request.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/ClusterRig.h"

namespace {

using TClock = std::chrono::steady_clock;

// Filled by the main thread after the client threads have joined, so plain integers do here while
// the running counts are atomic.
struct TRunResult {
  int64_t Succeeded = 0;
  int64_t Failed = 0;
  // Runs from the start of the clock to the last join, so it is a little longer than the seconds
  // asked for. The rate divides by this value, because writes that finish late are counted too.
  double Seconds = 0;
  std::map<std::string, int64_t> Failures;  // what a failed write answered (or the failed step) -> times
};

// A successful add answers with the new id in decimal digits. "12" passes; an empty answer, "-1"
// or "12a" counts as a failure.
bool IsId(const std::string& Answer) {
  return !Answer.empty() && Answer.find_first_not_of("0123456789") == std::string::npos;
}

// Cmd is an output: it receives the command that belongs to the returned heads. Client 2 at I = 4
// gets Kind 4 % 3 = 1, so it adds the department "d2_4".
TJson Request(int Kind, int Client, int64_t I, std::string& Cmd) {
  const std::string tag = std::to_string(Client) + "_" + std::to_string(I);
  switch (Kind) {
    case 0:
      Cmd = "EmployeeAdd";
      return {{"username", "b" + tag}, {"eid", "1"}, {"dept", "2"}, {"realname", "Bench"}};
    case 1:
      Cmd = "DepartmentAdd";
      return {{"name", "d" + tag}, {"superdept", "1"}, {"eid", "1"}};
    default:
      Cmd = "setrole";
      return {{"json", JsonToText({{"tag", 1}, {"caption", "r" + tag}, {"companyid", 1}, {"des", ""}})}};
  }
}

TRunResult RunWith(const e2e::TCluster& Cluster, int Processes, int Clients, int Seconds) {
  // Each run gets a newly seeded database, so rows of an earlier run do not slow a later one. It
  // is declared before the managers and therefore outlives them.
  testenv::TestDatabase db(false);
  db.LoadSeed();
  std::deque<e2e::TClusterManager> managers;
  for (int n = 1; n <= Processes; ++n) {
    managers.push_back(e2e::TClusterManager::Start(Cluster, db.Params(), n));
    if (!managers.back().Started()) {
      std::fprintf(stderr, "kelvra on node %d did not start:\n%s\n", n, managers.back().Process->Output().c_str());
      std::exit(1);
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> succeeded{0}, failed{0};
  std::mutex failuresLock;
  std::map<std::string, int64_t> failures;
  // The atomic count needs no lock, but the map does, since several clients can fail at once.
  auto fail = [&](const std::string& What) {
    failed++;
    std::lock_guard<std::mutex> g(failuresLock);
    failures[What]++;
  };
  std::vector<std::thread> threads;
  for (const e2e::TClusterManager& m : managers)
    for (int c = 0; c < Clients; ++c)
      threads.emplace_back([&, c] {
        // A client that can't log in counts as one failure, whatever the length of the run, and
        // sends nothing.
        auto client = m.LoggedIn();
        if (!client) {
          fail("LogIn refused");
          return;
        }
        // The flag is looked at only between requests, so a write already sent is still awaited
        // and counted after stop is set.
        for (int64_t i = 0; !stop; ++i) {
          std::string cmd;
          TJson heads = Request(static_cast<int>(i % 3), c, i, cmd);
          const std::string answer = e2e::Result(client->Call(cmd, heads));
          if (IsId(answer))
            succeeded++;
          else
            fail(cmd + " answered \"" + answer + "\"");
        }
      });
  const auto start = TClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(Seconds));
  stop = true;
  for (auto& t : threads) t.join();
  TRunResult r;
  r.Seconds = std::chrono::duration<double>(TClock::now() - start).count();
  r.Succeeded = succeeded;
  r.Failed = failed;
  r.Failures = std::move(failures);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 4;
  std::optional<e2e::TCluster> cluster = e2e::TCluster::FromEnv();
  if (!cluster) {
    std::fprintf(stderr, "no cluster: run eval \"$(bash scripts/galera.sh start)\"\n");
    return 2;
  }
  cluster->UseNodeOneForTestDatabases();
  std::printf("%-8s %-8s %12s %10s %10s\n", "kelvra", "clients", "writes/s", "succeeded", "failed");
  // Rate of the run with one kelvra, the base of the last column: 300 writes/s against 200 prints
  // as 1.50x.
  double one = 0;
  for (int processes = 1; processes <= e2e::kClusterNodes; ++processes) {
    const TRunResult r = RunWith(*cluster, processes, clients, seconds);
    const double rate = r.Succeeded / r.Seconds;
    if (processes == 1) one = rate;
    std::printf("%-8d %-8d %12.1f %10lld %10lld   (%.2fx one)\n", processes, processes * clients, rate,
                static_cast<long long>(r.Succeeded), static_cast<long long>(r.Failed), one > 0 ? rate / one : 0.0);
    for (const auto& [what, times] : r.Failures)
      std::printf("         failed %lld times: %s\n", static_cast<long long>(times), what.c_str());
    // Shows each row as soon as its run ends, also when the output goes to a pipe.
    std::fflush(stdout);
  }
  return 0;
}
