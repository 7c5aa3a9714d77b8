// Message-record search of the back office over 1,000,000 records: the first and the 1,000th page
// of an address that ~9.5 % of the records name (as sender or receiver), the first page of an
// address no record names (the whole table is read), and the count by sender. The plan of the page
// statement is printed once (which index serves it). Needs the private database
// (eval "$(bash scripts/db.sh start)"); skipped without it.
//   bench_admin_msn [--records=N] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "admin/Msn.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/MySqlConPool_FireDAC.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestEnv.h"

namespace {

int64_t gRecords = 1000000;
// 20 addresses; a record's sender and receiver are two of them, and every 10th record is of type 1.
constexpr int kAddresses = 20;
constexpr const char* kBusyAddress = "user7@";

struct TRig {
  std::unique_ptr<testenv::TestDatabase> Db;
  std::string Error;

  TRig() {
    if (!testenv::TestDatabase::Available()) {
      Error = "no database: run eval \"$(bash scripts/db.sh start)\"";
      return;
    }
    try {
      Db = std::make_unique<testenv::TestDatabase>();
      const std::string dir = testenv::MakeTempDir("bench-msn");
      SysLog().SetBaseDir(dir + "/");
      SysLog().SetConsoleEcho(false);
      const std::string n = std::to_string(kAddresses);
      // In steps of 100,000 records, so no one statement holds the whole table.
      for (int64_t from = 1; from <= gRecords; from += 100000) {
        const int64_t to = std::min(gRecords, from + 99999);
        Db->ExecScript(
            "insert into msn (id, messagemail, messagecontent, messagedatetime, messagetype, RecMail)"
            " select seq, concat('user', seq % " + n + ", '@kelvra.test'), concat('message ', seq, ' ', repeat('x', 120)),"
            " date_format(timestampadd(second, seq * 30, '2025-01-01'), '%Y-%m-%d %H:%i:%s'), if(seq % 10 = 0, 1, 0),"
            " concat('user', (seq * 7 + 3) % " + n + ", '@kelvra.test') from seq_" + std::to_string(from) + "_to_" +
            std::to_string(to));
      }
      Db->ExecScript("analyze table msn");
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }
};

TRig& Rig() {
  static auto* rig = new TRig();  // lives to the end of the process
  return *rig;
}

std::string Request(const std::string& Mail, int64_t Page) {
  return R"({"mail":")" + Mail + R"(","page":)" + std::to_string(Page) + "}";
}

// The plan of the page statement as the server shows it.
void PrintPlan(int64_t Page) {
  auto q = DbQryPool().Pop();
  q->SetSQL(
      "explain select id, messagemail, messagecontent, messagedatetime, messagetype, RecMail from msn"
      " where messagetype = 0 and (messagemail like :p escape '\\\\' or RecMail like :p escape '\\\\')"
      " order by id limit :off, 30");
  q->ParamByName("p").SetString(std::string("%") + kBusyAddress + "%");
  q->ParamByName("off").SetInt64((Page - 1) * 30);
  std::printf("plan of page %lld:", static_cast<long long>(Page));
  for (q->Open(); !q->Eof(); q->Next())
    for (const char* f : {"type", "key", "rows", "Extra"})
      std::printf(" %s=%s", f, q->FieldByName(f).AsString().c_str());
  std::printf("\n");
}

void Page(benchmark::State& state, const std::string& Mail) {
  if (!Rig().Error.empty()) return state.SkipWithError(Rig().Error.c_str());
  const std::string json = Request(Mail, state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = admin::TMsn().GetMsnRecrode(json);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  if (bytes < 3 && Mail == kBusyAddress) state.SkipWithError("the page is empty");
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_PageOfABusyAddress(benchmark::State& state) { Page(state, kBusyAddress); }
void BM_PageOfAnUnknownAddress(benchmark::State& state) { Page(state, "nobody@"); }

void BM_CountBySender(benchmark::State& state) {
  if (!Rig().Error.empty()) return state.SkipWithError(Rig().Error.c_str());
  const std::string json = std::string(R"({"tag":0,"mail":")") + kBusyAddress + R"("})";
  for (auto _ : state) benchmark::DoNotOptimize(admin::TMsn().GetMsnRecCount(json));
}

BENCHMARK(BM_PageOfABusyAddress)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageOfAnUnknownAddress)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CountBySender)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--records=", 10) == 0)
      gRecords = std::max<int64_t>(1000, std::atoll(argv[i] + 10));
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (Rig().Error.empty()) {
    std::printf("%lld records\n", static_cast<long long>(gRecords));
    PrintPlan(1);
    PrintPlan(1000);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
