// The library's generic request entry, through the built library's dbhandle and a C callback:
//   BM_BlurSearch/<hits>            "BlurSearchUserInfo" in a company of 100,000 employees, for a
//                                   name part that 1 and 1,000 of them carry;
//   BM_AddressBookUpload10k         "GetSetAddressBook" upload of a book of 10,000 contacts
//                                   (inflate, two atomic file writes, the book back as data);
//   BM_AddressBookDownload10k       the same book asked for with "requesttag" 0.
// Needs the database server of the tests (source /work/notes/db.env or scripts/db.sh); without
// it every benchmark is skipped. Build in Release.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/BenchLibrary.h"
#include "library/TolvexApi.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/ZipStream.h"

namespace {

constexpr int kEmployees = 100000;
constexpr int kBookContacts = 10000;
constexpr const char* kBookOwner = "10001";

// What the last answer carried.
struct TLastAnswer {
  std::size_t Heads = 0;
  std::size_t Data = 0;
};
TLastAnswer lastAnswer;
void Record(const char* heads, void*, int32_t size, char*) {
  lastAnswer.Heads = heads ? std::char_traits<char>::length(heads) : 0;
  lastAnswer.Data = size > 0 ? static_cast<std::size_t>(size) : 0;
}

// 100,000 employees "Employee <6 digits> <group>", each with one membership in company 1; the
// group word is "g<n mod 100>", so 1,000 employees share each one.
void Prepare(TDbConnection& con) {
  benchlib::LoadSchema(con);
  con.ExecDirect("set session max_recursive_iterations = 1000000");
  con.ExecDirect("insert into company (companyid, caption) values (1, 'Bench Co')");
  con.ExecDirect(
      "insert into employee (userid, username, realname, mobile) with recursive seq(n) as"
      " (select 1 union all select n + 1 from seq where n < " + std::to_string(kEmployees) +
      ") select 100000 + n, concat('u', n), concat('Employee ', lpad(n, 6, '0'), ' g', n mod 100), '13800000000'"
      " from seq");
  con.ExecDirect("insert into deptemp (userid, deptid, companyid, sortnum) select userid, '1', 1, 0 from employee");
  con.ExecDirect("analyze table employee, deptemp");
}

// The library loaded once for the whole run, with its request entry bound.
struct TRequestBench {
  TRequestBench() : Lib("requests", Prepare), Error(Lib.Error()) {
    if (!Error.empty()) return;
    try {
      Entry = Lib.Bind<Tdbhandle>("dbhandle");
      Lib.Bind<TSetDbHandleCallback>("SetDbHandleCallback")(&Record);
    } catch (const std::exception& e) {
      Error = e.what();
    }
  }
  void Call(const TJson& heads, const std::string& data = {}) {
    std::string text = JsonToText(heads);
    char context[] = "bench";
    Entry(text.c_str(), data.empty() ? nullptr : const_cast<char*>(data.data()), static_cast<int32_t>(data.size()),
          context);
  }

  benchlib::TBenchLibrary Lib;
  std::string Error;
  Tdbhandle Entry = nullptr;
};

TRequestBench& Bench() {
  static TRequestBench bench;
  return bench;
}

bool Ready(benchmark::State& state) { return benchlib::ReadyOrSkip(state, Bench().Error); }

void BM_BlurSearch(benchmark::State& state) {
  if (!Ready(state)) return;
  // One employee carries "Employee 042424 ", a thousand carry " g42".
  const TJson heads = {{"requesttype", "BlurSearchUserInfo"},
                       {"BlurSearchUserInfo", {{"realname", state.range(0) == 1 ? "Employee 042424 " : " g42"}, {"tag", 0}}}};
  for (auto _ : state) Bench().Call(heads);
  state.counters["answer bytes"] = static_cast<double>(lastAnswer.Data);
}

std::string BookOf10k() {
  TJson contacts = EmptySuperArray();
  for (int i = 0; i < kBookContacts; ++i)
    contacts.push_back({{"name", "Contact " + std::to_string(i)}, {"mobile", "1390000" + std::to_string(i)},
                        {"mail", "contact" + std::to_string(i) + "@example.com"}, {"group", "同事"}});
  return JsonToText(TJson{{"contacts", contacts}});
}

void BM_AddressBookUpload10k(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string book = BookOf10k();
  const std::string upload = ZCompress(book);
  const TJson heads = {{"requesttype", "GetSetAddressBook"}, {"userid", kBookOwner}, {"requesttag", 1},
                       {"requestarg", "SynRsp"}};
  for (auto _ : state) Bench().Call(heads, upload);
  if (lastAnswer.Data != book.size()) state.SkipWithError("the upload was not answered with the book");
  state.counters["book bytes"] = static_cast<double>(book.size());
  state.counters["upload bytes"] = static_cast<double>(upload.size());
}

void BM_AddressBookDownload10k(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string book = BookOf10k();
  Bench().Call({{"requesttype", "GetSetAddressBook"}, {"userid", kBookOwner}, {"requestarg", "SynRsp"}},
                     ZCompress(book));
  const TJson heads = {{"requesttype", "GetSetAddressBook"}, {"userid", kBookOwner}, {"requesttag", 0}};
  for (auto _ : state) Bench().Call(heads);
  if (lastAnswer.Data != book.size()) state.SkipWithError("the book did not come back");
  state.counters["book bytes"] = static_cast<double>(book.size());
}

BENCHMARK(BM_BlurSearch)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond)->Setup(benchlib::QuietState)->Teardown(benchlib::LoudState);
BENCHMARK(BM_AddressBookUpload10k)->Unit(benchmark::kMillisecond)->Setup(benchlib::QuietState)->Teardown(benchlib::LoudState);
BENCHMARK(BM_AddressBookDownload10k)->Unit(benchmark::kMillisecond)->Setup(benchlib::QuietState)->Teardown(benchlib::LoudState);

}  // namespace

BENCHMARK_MAIN();
