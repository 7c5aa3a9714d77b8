// Several processes of the library on one database, as a split installation runs them.
//
//   bench_shared ids [seconds] [threads] [block]
//       GetGlobalID of one type from `threads` threads in 1 and in 4 processes, each process its
//       own copy of the library: ids per second, and whether every id was handed out once and the
//       counter holds the highest (block: [GlobalID] BlockSize, default 1).
//   bench_shared store [seconds]
//       OfflineMessageStore of one-recipient messages from one thread: stores per second, checked
//       afterwards against the rows in the database; then the same with the database out of reach
//       (what the library keeps on disk meanwhile), checked against the records kept.
//
// Needs the database server of the tests (eval "$(bash scripts/db.sh start)"). The library is the
// built one next to the program's folder, or KELVRA_LIBRARY_PATH (to measure another build's).
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/BenchLibrary.h"
#include "library/TolvexApi.h"
#include "runtime/base/SuperObjectEx.h"
#include "tests/support/TcpProxy.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIdType = 50;
constexpr double kDay = 46000.5;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- a child process: one copy of the library, ids from several threads into a file

int ChildIds(const std::string& dir, int threads, double seconds, const std::string& out) {
  void* lib = ::dlopen((dir + "/libTolvex.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 1;
  auto getId = reinterpret_cast<TGetGlobalID>(::dlsym(lib, "GetGlobalID"));
  std::vector<std::vector<int32_t>> got(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      while (Clock::now() < end) got[static_cast<size_t>(t)].push_back(getId(kIdType));
    });
  for (auto& w : workers) w.join();
  std::ofstream file(out, std::ios::binary);
  for (const auto& part : got) file.write(reinterpret_cast<const char*>(part.data()), part.size() * sizeof(int32_t));
  return 0;
}

// ---- ids through N processes

void Ids(benchlib::TBenchLibrary& lib, double seconds, int threads, int block) {
  lib.Config().SetInteger("GlobalID", "BlockSize", block);
  std::printf("GetGlobalID, %d thread(s) per process, block %d, %.0f s each:\n", threads, block, seconds);
  for (int processes : {1, 4}) {
    TDbConnection con(lib.Params());
    con.ExecDirect("delete from global_value where typeid = " + std::to_string(kIdType));
    con.ExecDirect("insert into global_value (typeid, keyvalue) values (" + std::to_string(kIdType) + ", 0)");
    std::vector<pid_t> children;
    std::vector<std::string> files;
    const auto start = Clock::now();
    for (int p = 0; p < processes; ++p) {
      files.push_back(lib.Dir() + "/ids-" + std::to_string(p));
      const std::string self = ExePath(), t = std::to_string(threads), s = std::to_string(seconds);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execl(self.c_str(), self.c_str(), "child-ids", lib.Dir().c_str(), t.c_str(), s.c_str(), files.back().c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    const double elapsed = SecondsSince(start);
    std::unordered_set<int32_t> distinct;
    uint64_t total = 0, failed = 0;
    int32_t highest = 0;
    for (const std::string& f : files) {
      std::ifstream in(f, std::ios::binary);
      int32_t id;
      while (in.read(reinterpret_cast<char*>(&id), sizeof id)) {
        ++total;
        if (id == -1) {
          ++failed;
          continue;
        }
        distinct.insert(id);
        highest = std::max(highest, id);
      }
    }
    TDbQuery q(&con);
    q.Open("select keyvalue from global_value where typeid = " + std::to_string(kIdType));
    const int64_t stored = q.Fields(0).AsInt64();
    const uint64_t handed = total - failed;
    std::printf("  %d process(es): %8.0f ids/s  (%llu ids, %llu handed out twice, %llu failed; counter %lld, highest id %d)\n",
                processes, static_cast<double>(handed) / elapsed, static_cast<unsigned long long>(handed),
                static_cast<unsigned long long>(handed - distinct.size()), static_cast<unsigned long long>(failed),
                static_cast<long long>(stored), highest);
  }
}

// ---- offline stores, checked

int64_t StoredCount(benchlib::TBenchLibrary& lib, const std::string& prefix) {
  TDbConnection con(lib.Params());
  TDbQuery q(&con);
  q.SetSQL("select count(*) from offlinemessage_content where msgid like :p");
  q.ParamByName("p").SetString(prefix + "%");
  q.Open();
  return q.Fields(0).AsInt64();
}

size_t KeptCount(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = ::opendir((dir + "/data/OfflineSpool").c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

void Stores(benchlib::TBenchLibrary& lib, double seconds) {
  // The library reaches the database through a relay the bench can cut (set before its first call).
  testenv::TTcpProxy proxy(lib.Params().Port);
  TPubConfiger(lib.Dir() + "/db.ini").SetInteger("Database", "Port", proxy.Port());
  auto store = lib.Bind<TOfflineMessageStore>("OfflineMessageStore");
  const std::string content = "MSG 180\r\n{\"From\":\"10001\",\"To\":\"10002\"}\r\n" + std::string(180, 'm');
  // The record with its id cut out: the id goes in per message.
  const std::string rest = JsonToText(TJson{{"content", content}, {"createtime", kDay}, {"orderid", 1},
                                            {"userid", TJson::array({"10002"})}, {"sender", "10001"}})
                               .substr(1);
  auto run = [&](const std::string& prefix) {
    uint64_t calls = 0;
    benchlib::QuietConsole();
    const auto start = Clock::now();
    while (SecondsSince(start) < seconds) {
      const std::string record = "{\"msgid\":\"" + prefix + std::to_string(calls++) + "\"," + rest;
      store(record.c_str(), TolvexCallKey::OfflineMessageStore);
    }
    const double elapsed = SecondsSince(start);
    benchlib::RestoreConsole();
    return std::make_pair(calls, elapsed);
  };

  auto [calls, elapsed] = run("up-");
  const int64_t stored = StoredCount(lib, "up-");
  std::printf("OfflineMessageStore, database up:   %8.0f stores/s  (%llu calls, %lld stored, %lld lost)\n",
              static_cast<double>(calls) / elapsed, static_cast<unsigned long long>(calls),
              static_cast<long long>(stored), static_cast<long long>(static_cast<int64_t>(calls) - stored));

  proxy.Cut();
  auto [awayCalls, awayElapsed] = run("away-");
  const size_t kept = KeptCount(lib.Dir());
  std::printf("OfflineMessageStore, database away: %8.0f stores/s  (%llu calls, %zu kept on disk)\n",
              static_cast<double>(awayCalls) / awayElapsed, static_cast<unsigned long long>(awayCalls), kept);
  proxy.Restore();
  const auto back = Clock::now();
  benchlib::QuietConsole();
  while (KeptCount(lib.Dir()) > 0 && SecondsSince(back) < 10 * seconds + 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  benchlib::RestoreConsole();
  const double drained = SecondsSince(back);
  const int64_t storedAway = StoredCount(lib, "away-");
  std::printf("  once it is back: %lld of them stored within %.1f s (%.0f stores/s), %lld lost\n",
              static_cast<long long>(storedAway), drained, static_cast<double>(storedAway) / drained,
              static_cast<long long>(static_cast<int64_t>(awayCalls) - storedAway));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "child-ids" && argc == 6) return ChildIds(argv[2], std::atoi(argv[3]), std::atof(argv[4]), argv[5]);
  if (mode != "ids" && mode != "store") {
    std::fprintf(stderr, "usage: bench_shared ids [seconds] [threads] [block] | store [seconds]\n");
    return 2;
  }
  // The program lives two folders below the library.
  const std::string built = (std::filesystem::path(ExePath()).parent_path().parent_path().parent_path() / "libTolvex.so").string();
  if (benchlib::Env("KELVRA_LIBRARY_PATH").empty()) ::setenv("KELVRA_LIBRARY_PATH", built.c_str(), 1);
  benchlib::TBenchLibrary lib("shared", benchlib::LoadSchema);
  if (!lib.Error().empty()) {
    std::fprintf(stderr, "%s\n", lib.Error().c_str());
    return 1;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  if (mode == "ids") Ids(lib, seconds, argc > 3 ? std::atoi(argv[3]) : 4, argc > 4 ? std::atoi(argv[4]) : 1);
  if (mode == "store") Stores(lib, seconds);
  return 0;
}
