// The library's offline store and department members, through the built library's exports:
//   BM_Store/<recipients>          messages (and rows) stored per second by OfflineMessageStore;
//   BM_PlainInsert/<recipients>    the same rows by plain multi-row INSERTs through the MariaDB C
//                                  API in one transaction each, for comparison; the two run in
//                                  alternating rounds, and a last line per recipient count gives
//                                  the median ratio of their times;
//   BM_PickUp10k, BM_Confirm10k    one user's 10,000 stored messages picked up, and confirmed;
//   BM_DeptMembers10k/<depts>      the members JSON of a department of 10,000 employees in a
//                                  company of that many departments.
// Needs the database server of the tests (source /work/notes/db.env or scripts/db.sh); without
// it every benchmark is skipped. Build in Release.
#include <benchmark/benchmark.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/BenchLibrary.h"
#include "library/TolvexApi.h"
#include "runtime/base/SuperObjectEx.h"

namespace {

constexpr int kBigDeptMembers = 10000;
constexpr int kPickUpMessages = 10000;
constexpr int64_t kPickUpUser = 900001;
constexpr int kOtherDeptMembers = 5;
constexpr double kDay = 46000.5;
constexpr int kWarmUpMessages = 500;
// About what a short chat message takes as a whole text packet.
const std::string kContent =
    "MSG 180\r\n{\"From\":\"10001\",\"To\":\"10002\",\"MsgId\":\"{0F8FA8B4-6E3C-4E0A-9B61-2D7A5A1C3E44}\"}\r\n" +
    std::string(180, 'm');

class TBench {
 public:
  static TBench& Get() {
    static TBench bench;
    return bench;
  }
  const std::string& Error() const { return error_; }

  void Store(const std::string& record) { store_(record.c_str(), TolvexCallKey::OfflineMessageStore); }
  std::size_t PickUp(int64_t userid) {
    std::string request = "{\"userid\":" + std::to_string(userid) + "}";
    char* block = pickUp_(request.c_str(), TolvexCallKey::OfflineMessagePickUp);
    std::size_t size = block ? std::strlen(block) : 0;
    free_(block);
    return size;
  }
  void Confirm(const std::string& confirmation) { confirm_(confirmation.c_str(), TolvexCallKey::OfflineMessageConfirm); }
  std::size_t DeptMembers(int32_t companyid, const char* deptid) {
    char* block = members_(deptid, companyid, 0, TolvexCallKey::GetDeptEmployee);
    std::size_t size = block ? std::strlen(block) : 0;
    free_(block);
    return size;
  }

  // Plain SQL on the bench's own connection.
  void Exec(const std::string& sql) {
    if (mysql_real_query(raw_, sql.data(), sql.size()) != 0)
      throw std::runtime_error(std::string("raw query: ") + mysql_error(raw_));
    if (MYSQL_RES* res = mysql_store_result(raw_)) mysql_free_result(res);
  }
  std::string Escaped(const std::string& text) {
    std::string out(text.size() * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(raw_, out.data(), text.data(), text.size()));
    return out;
  }
  std::string NextId() { return "bench-" + std::to_string(++counter_); }

  ~TBench() {
    if (raw_) mysql_close(raw_);
  }

 private:
  TBench() : lib_("offline", benchlib::LoadSchema) {
    error_ = lib_.Error();
    if (!error_.empty()) return;
    try {
      Build();
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  void Build() {
    const TDbConnParams db = lib_.Params();
    raw_ = mysql_init(nullptr);
    if (!mysql_real_connect(raw_, db.Host.c_str(), db.User.c_str(), db.Password.c_str(), db.Database.c_str(),
                            static_cast<unsigned>(db.Port), nullptr, 0))
      throw std::runtime_error(std::string("connect: ") + mysql_error(raw_));
    mysql_set_character_set(raw_, "utf8mb4");
    lib_.Config().SetInteger("DataServer", "OfflineMessageToFile", 0);
    store_ = lib_.Bind<TOfflineMessageStore>("OfflineMessageStore");
    pickUp_ = lib_.Bind<TOfflineMessagePickUp>("OfflineMessagePickUp");
    confirm_ = lib_.Bind<TOfflineMessageConfirm>("OfflineMessageConfirm");
    members_ = lib_.Bind<TGetDeptEmployee>("GetDeptEmployee");
    free_ = lib_.Bind<TDllFreeMem>("DllFreeMem");

    // Warm both paths up (connections, prepared statements, the tables' first pages), so the
    // first benchmark of the run is not the one that pays for it.
    for (int i = 0; i < kWarmUpMessages; ++i) {
      const std::string id = NextId();
      Store("{\"msgid\":\"" + id + "\",\"content\":\"w\",\"createtime\":46000,\"userid\":[\"1\"]}");
      Exec("start transaction");
      Exec("insert into offlinemessage_content (msgid, content) values ('" + id + "-plain', 'w')");
      Exec("insert into offlinemessage_relation (msgid, userid, flag) values ('" + id + "-plain', 1, 0)");
      Exec("commit");
    }
  }

  benchlib::TBenchLibrary lib_;
  std::string error_;
  MYSQL* raw_ = nullptr;
  uint64_t counter_ = 0;
  TOfflineMessageStore store_ = nullptr;
  TOfflineMessagePickUp pickUp_ = nullptr;
  TOfflineMessageConfirm confirm_ = nullptr;
  TGetDeptEmployee members_ = nullptr;
  TDllFreeMem free_ = nullptr;
};

bool Ready(benchmark::State& state) { return benchlib::ReadyOrSkip(state, TBench::Get().Error()); }

std::vector<int64_t> Recipients(int64_t count) {
  std::vector<int64_t> ids;
  for (int64_t i = 0; i < count; ++i) ids.push_back(100000 + i);
  return ids;
}

void Rates(benchmark::State& state, int64_t recipients) {
  state.SetItemsProcessed(state.iterations());
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * (recipients + 1)), benchmark::Counter::kIsRate);
}

void BM_Store(benchmark::State& state) {
  if (!Ready(state)) return;
  auto& bench = TBench::Get();
  TJson users = EmptySuperArray();
  for (int64_t id : Recipients(state.range(0))) users.push_back(std::to_string(id));
  // The record with its id cut out: the id goes in per message.
  const std::string rest = JsonToText(TJson{{"content", kContent}, {"createtime", kDay}, {"orderid", 1},
                                            {"userid", users}, {"sender", "10001"}})
                               .substr(1);
  for (auto _ : state) bench.Store("{\"msgid\":\"" + bench.NextId() + "\"," + rest);
  Rates(state, state.range(0));
}

void BM_PlainInsert(benchmark::State& state) {
  if (!Ready(state)) return;
  auto& bench = TBench::Get();
  std::vector<int64_t> users = Recipients(state.range(0));
  const std::string content = bench.Escaped(kContent);
  for (auto _ : state) {
    const std::string msgid = bench.NextId();
    bench.Exec("start transaction");
    bench.Exec("insert into offlinemessage_content (msgid, content, createtime, orderid) values ('" + msgid + "','" +
               content + "','2025-12-09 12:00:00.000',1)");
    for (std::size_t at = 0; at < users.size(); at += 500) {
      std::string sql = "insert into offlinemessage_relation (msgid, userid, flag) values ";
      for (std::size_t i = at; i < users.size() && i < at + 500; ++i)
        sql.append(i == at ? "('" : ",('").append(msgid).append("',").append(std::to_string(users[i])).append(",0)");
      bench.Exec(sql);
    }
    bench.Exec("commit");
  }
  Rates(state, state.range(0));
}

// One user's kPickUpMessages messages, written directly; their ids.
TJson FillPickUpUser(TBench& bench) {
  TJson ids = EmptySuperArray();
  const std::string content = bench.Escaped(kContent);
  std::string contents, relations;
  for (int i = 0; i < kPickUpMessages; ++i) {
    std::string id = bench.NextId();
    ids.push_back(id);
    contents.append(contents.empty() ? "('" : ",('").append(id).append("','").append(content).append(
        "','2025-12-09 12:00:00'," + std::to_string(i) + ")");
    relations.append(relations.empty() ? "('" : ",('").append(id).append("'," + std::to_string(kPickUpUser) + ",0)");
  }
  bench.Exec("insert into offlinemessage_content (msgid, content, createtime, orderid) values " + contents);
  bench.Exec("insert into offlinemessage_relation (msgid, userid, flag) values " + relations);
  return ids;
}

void BM_PickUp10k(benchmark::State& state) {
  if (!Ready(state)) return;
  auto& bench = TBench::Get();
  TJson ids = FillPickUpUser(bench);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = bench.PickUp(kPickUpUser);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPickUpMessages), benchmark::Counter::kIsRate);
  bench.Confirm(JsonToText(TJson{{"userid", kPickUpUser}, {"msgid", ids}}));
}

void BM_Confirm10k(benchmark::State& state) {
  if (!Ready(state)) return;
  auto& bench = TBench::Get();
  for (auto _ : state) {
    state.PauseTiming();
    std::string confirmation = JsonToText(TJson{{"userid", kPickUpUser}, {"msgid", FillPickUpUser(bench)}});
    state.ResumeTiming();
    bench.Confirm(confirmation);
  }
  state.counters["messages/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPickUpMessages), benchmark::Counter::kIsRate);
}

// Company 1 with `departments` departments: "big" with 10,000 members, each other one with a few.
int filledDepartments = 0;
void FillDepartments(TBench& bench, int departments) {
  if (filledDepartments == 0) {
    std::string employees;
    for (int i = 0; i < kBigDeptMembers; ++i) {
      std::string id = std::to_string(200000 + i);
      employees.append(employees.empty() ? "(" : ",(")
          .append(id + ",'Employee " + id + "','1380000" + id + "','e" + id + "@kelvra.test','010-" + id + "')");
    }
    bench.Exec("insert into employee (userid, realname, mobile, mail, telphone) values " + employees);
    std::string members;
    for (int i = 0; i < kBigDeptMembers; ++i)
      members.append(members.empty() ? "(" : ",(").append(std::to_string(200000 + i) + ",'big',1," + std::to_string(i % 50) + ")");
    bench.Exec("insert into deptemp (userid, deptid, companyid, sortnum) values " + members);
    bench.Exec("insert into dept (deptid, caption, companyid, superid, sortnum) values ('big','Big',1,'0',1)");
    filledDepartments = 1;
  }
  while (filledDepartments < departments) {
    std::string depts, members;
    for (int n = 0; n < 1000 && filledDepartments < departments; ++n, ++filledDepartments) {
      std::string d = "d" + std::to_string(filledDepartments);
      depts.append(depts.empty() ? "('" : ",('").append(d + "','Dept','1','big',1)");
      for (int m = 0; m < kOtherDeptMembers; ++m)
        members.append(members.empty() ? "(" : ",(")
            .append(std::to_string(200000 + (filledDepartments * 7 + m) % kBigDeptMembers) + ",'" + d + "',1,1)");
    }
    bench.Exec("insert into dept (deptid, caption, companyid, superid, sortnum) values " + depts);
    bench.Exec("insert into deptemp (userid, deptid, companyid, sortnum) values " + members);
  }
  bench.Exec("analyze table dept, deptemp, employee");
}

void BM_DeptMembers10k(benchmark::State& state) {
  if (!Ready(state)) return;
  auto& bench = TBench::Get();
  FillDepartments(bench, static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) bytes = bench.DeptMembers(1, "big");
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// Side by side: each store size right before its plain insert, on tables of about the same size,
// in alternating rounds, so a swing of the shared database server falls on both sides alike.
constexpr int kSideBySideRounds = 5;
constexpr int64_t kRecipientCounts[] = {1, 10, 1000};

void RegisterSideBySide() {
  for (int round = 0; round < kSideBySideRounds; ++round)
    for (int64_t recipients : kRecipientCounts)
      for (auto [name, fn] : {std::pair{"BM_Store", &BM_Store}, std::pair{"BM_PlainInsert", &BM_PlainInsert}})
        benchmark::RegisterBenchmark(name, fn)
            ->Setup(benchlib::QuietState)
            ->Teardown(benchlib::LoudState)
            ->Arg(recipients)
            ->UseRealTime()
            ->MinTime(3);
}

// The console's lines, and after them the store's speed against the plain inserts per recipient
// count: each round's ratio of the plain insert's time to the store's, and their median.
class TSideBySideReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const bool store = name.rfind("BM_Store/", 0) == 0;
      if (run.error_occurred || (!store && name.rfind("BM_PlainInsert/", 0) != 0)) continue;
      const int64_t recipients = std::atoll(name.c_str() + name.find('/') + 1);
      (store ? FStore : FPlain)[recipients].push_back(run.GetAdjustedRealTime());
    }
  }
  void Finalize() override {
    for (const auto& [recipients, stores] : FStore) {
      const std::vector<double>& plains = FPlain[recipients];
      std::vector<double> ratios;
      for (size_t i = 0; i < stores.size() && i < plains.size(); ++i)
        if (stores[i] > 0) ratios.push_back(plains[i] / stores[i]);
      if (ratios.empty()) continue;
      std::string rounds;
      for (double r : ratios) rounds += (rounds.empty() ? "" : " ") + std::to_string(r).substr(0, 4);
      std::vector<double> sorted = ratios;
      std::sort(sorted.begin(), sorted.end());
      GetOutputStream() << "BM_Store/" << recipients << " vs BM_PlainInsert/" << recipients << ": "
                        << std::to_string(sorted[sorted.size() / 2]).substr(0, 4) << "x median of "
                        << ratios.size() << " alternating rounds (" << rounds << "; above 1 the store is faster)\n";
    }
    ConsoleReporter::Finalize();
  }

 private:
  std::map<int64_t, std::vector<double>> FStore, FPlain;
};

BENCHMARK(BM_PickUp10k)->Setup(benchlib::QuietState)->Teardown(benchlib::LoudState)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Confirm10k)->Setup(benchlib::QuietState)->Teardown(benchlib::LoudState)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_DeptMembers10k)
    ->Setup(benchlib::QuietState)
    ->Teardown(benchlib::LoudState)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace

// The console's options as the library's own console reporter takes them from the command line:
// colour when asked for (or, by default, on a terminal), columns only when asked for.
benchmark::ConsoleReporter::OutputOptions ConsoleOptions(int argc, char** argv) {
  bool color = ::isatty(STDOUT_FILENO) != 0, tabular = false;
  auto flag = [](std::string_view arg, std::string_view name, bool& value) {
    if (!arg.starts_with(name)) return;
    const std::string_view v = arg.substr(name.size());
    if (v == "true" || v == "yes" || v == "1") value = true;
    if (v == "false" || v == "no" || v == "0") value = false;
  };
  for (int i = 1; i < argc; ++i) {
    flag(argv[i], "--benchmark_color=", color);
    flag(argv[i], "--benchmark_counters_tabular=", tabular);
  }
  int options = benchmark::ConsoleReporter::OO_None;
  if (color) options |= benchmark::ConsoleReporter::OO_Color;
  if (tabular) options |= benchmark::ConsoleReporter::OO_Tabular;
  return static_cast<benchmark::ConsoleReporter::OutputOptions>(options);
}

int main(int argc, char** argv) {
  RegisterSideBySide();
  const benchmark::ConsoleReporter::OutputOptions options = ConsoleOptions(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TSideBySideReporter reporter(options);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
