// The back office's view details of a view over 10,000 employees (10,000 user nodes under 100
// department nodes, 1,000 rights of their own), built in-process and asked for over a logged-in
// connection (answered compressed); the members of a department of 10,000; and a replace of the
// whole view in one transaction. Needs the private database (eval "$(bash scripts/db.sh start)").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "admin/groupjson.h"
#include "admin/view.h"
#include "bench/admin/AdminBenchRig.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace {

using namespace adminbench;

constexpr int kEmployees = 10000;
constexpr int kDepts = 100;
constexpr int kRights = 1000;
constexpr int kFirstUser = 30000;
constexpr int kViewId = 500;

// Rows in multi-row inserts of this many.
constexpr int kInsertBatch = 1000;

void InsertRows(const std::string& Head, int Count, const std::function<std::string(int)>& Row) {
  auto q = DbQryPool().Pop();
  for (int at = 0; at < Count; at += kInsertBatch) {
    std::string sql = Head;
    for (int i = at; i < std::min(Count, at + kInsertBatch); ++i) sql.append(i > at ? "," : "").append(Row(i));
    q->ExecSQL(sql);  // fixed rows of the benchmark, no outside value
  }
}

// The view as the administration client sends it for a replace.
std::string ReplaceJson() {
  auto numbered = [](const char* Prefix, int N) { return std::string(Prefix).append(std::to_string(N)); };
  TJson depts = TJson::array(), users = TJson::array();
  for (int d = 0; d < kDepts; ++d)
    depts.push_back({{"vid", d + 1}, {"pid", "0"}, {"vn", numbered("部门 ", d)}, {"sort", d}, {"ty", -2},
                     {"did", numbered("b", d)}, {"cid", 1}});
  for (int i = 0; i < kEmployees; ++i)
    users.push_back({{"rt", i < kRights ? 3 : 1}, {"uid", kFirstUser + i}, {"cid", 1}, {"sort", i}, {"id", kDepts + 1 + i},
                     {"ty", -4}, {"pid", std::to_string(1 + i % kDepts)}});
  return JsonToText(
      {{"vid", kViewId}, {"n", "全体 / everyone"}, {"right", 1}, {"tag", 2}, {"cid", 1}, {"depts", depts}, {"users", users}});
}

TRig& Rig() {
  static auto* rig = new TRig("bench-views", [] {  // lives to the end of the process
    InsertRows("insert into employee (userid, username, realname) values ", kEmployees, [](int i) {
      return "(" + std::to_string(kFirstUser + i) + ",'u" + std::to_string(i) + "','员工 Employee " + std::to_string(i) + "')";
    });
    InsertRows("insert into deptemp (userid, deptid, companyid, sortnum) values ", kEmployees,
               [](int i) { return "(" + std::to_string(kFirstUser + i) + ",'big',1," + std::to_string(i % 50) + ")"; });
    if (admin::Tview().view_handle(ReplaceJson()) != "成功") throw std::runtime_error("the view was not stored");
  });
  return *rig;
}

bool Ready(benchmark::State& state) {
  if (Rig().Error.empty()) return true;
  state.SkipWithError(Rig().Error.c_str());
  return false;
}

// The module alone: the builder's queries and the escaped text.
void BM_ViewsDetailBuild(benchmark::State& state) {
  if (!Ready(state)) return;
  std::size_t bytes = 0;
  for (auto _ : state) bytes = admin::TGroupJson().GetViewsDetail(std::to_string(kViewId)).size();
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// Through the server: request, build, compress, answer.
void BM_ViewsDetailCommand(benchmark::State& state) {
  if (!Ready(state)) return;
  auto c = Rig().LoggedIn();
  if (!c) return state.SkipWithError("no login");
  std::size_t bytes = 0;
  for (auto _ : state) {
    c->Send("GetViewsDetail", {{"viewid", std::to_string(kViewId)}});
    auto f = c->Next();
    if (!f || AsInteger(f->Heads, "ResponseNo", 0) != 200) return state.SkipWithError("no answer");
    bytes = f->Body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_DeptEmployeeCommand(benchmark::State& state) {
  if (!Ready(state)) return;
  auto c = Rig().LoggedIn();
  if (!c) return state.SkipWithError("no login");
  for (auto _ : state)
    if (!Answered(*c, "GetDeptEmployee", {{"dept", "big"}, {"eid", "1"}}, "GetDeptEmployee"))
      return state.SkipWithError("no answer");
}

// 10,100 nodes and 1,000 rights deleted and stored again, one transaction.
void BM_ViewReplace(benchmark::State& state) {
  if (!Ready(state)) return;
  const std::string json = ReplaceJson();
  for (auto _ : state)
    if (admin::Tview().view_handle(json) != "成功") return state.SkipWithError("the replace failed");
}

BENCHMARK(BM_ViewsDetailBuild)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewsDetailCommand)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeptEmployeeCommand)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewReplace)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
