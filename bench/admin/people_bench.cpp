// Employees and departments through the back-office data server in this process: deleting a
// department of 10,000 employees with their memberships, roles and user nodes ("DepartMentDelete"
// tag "1" and "DepartmentIdDelete"), deleting a 10,000-deep department chain, and adding employees
// one "EmployeeAdd" after the other. Each delete gets a freshly filled department, made while the
// clock is stopped. Needs the private database (eval "$(bash scripts/db.sh start)").
#include <benchmark/benchmark.h>

#include <string>

#include "bench/admin/AdminBenchRig.h"

namespace {

using adminbench::Call;
using adminbench::TRig;

TRig& Rig() {
  static auto* rig = new TRig("bench-people", [] {});  // lives to the end of the process
  return *rig;
}

constexpr int kEmployees = 10000;
constexpr int kChainDepth = 10000;
constexpr int64_t kFirstUser = 5000001;

// Department "big" of company 1 with kEmployees new users, each with a role and a user node; every
// tenth of them also belongs to Sales, so he is kept.
void FillBigDepartment() {
  const std::string last = std::to_string(kFirstUser + kEmployees - 1);
  const std::string range = "seq_" + std::to_string(kFirstUser) + "_to_" + last;
  Rig().Db->ExecScript(
      "insert into dept (deptid, caption, companyid, superid) values ('big', 'Big', 1, '1');"
      "insert into employee (userid, username, realname) select seq, concat('u', seq), concat('User ', seq) from " +
      range + "; insert into deptemp (userid, deptid, companyid, sortnum) select seq, 'big', 1, 0 from " + range +
      "; insert into deptemp (userid, deptid, companyid, sortnum) select seq, '3', 1, 0 from " + range +
      " where seq % 10 = 0; insert into emp_role (userid, roleid, companyid) select seq, 1, 1 from " + range +
      "; insert into view_node (nodeid, nodetype, nodedataid, viewid, companyid) select seq, 0, seq, 1, 1 from " +
      range + "; insert into view_ref (nodeid, parentnodeid, viewid, sortnum) select seq, '0', 1, 0 from " + range);
}

// What a delete left of the users kept in Sales, removed for the next round.
void ClearKeptUsers() {
  Rig().Db->ExecScript("delete from employee where userid >= " + std::to_string(kFirstUser) +
                       "; delete from deptemp where userid >= " + std::to_string(kFirstUser) +
                       "; delete from emp_role; delete from view_node; delete from view_ref");
}

void DeleteBig(benchmark::State& state, const std::string& Cmd, const TJson& Heads, const char* Expect) {
  if (!Rig().Error.empty()) return state.SkipWithError(Rig().Error.c_str());
  auto c = Rig().LoggedIn();
  if (!c) return state.SkipWithError("no login");
  for (auto _ : state) {
    state.PauseTiming();
    FillBigDepartment();
    state.ResumeTiming();
    auto f = Call(*c, Cmd, Heads);
    state.PauseTiming();
    const std::string result = f ? AsText(f->Heads, "result") : "<none>";
    if (result.find(Expect) == std::string::npos) return state.SkipWithError(result.c_str());
    ClearKeptUsers();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEmployees);
}

void BM_DepartMentDelete10000Employees(benchmark::State& state) {
  DeleteBig(state, "DepartMentDelete", {{"dept", "big"}, {"eid", "1"}, {"tag", "1"}}, "成功");
}
void BM_DepartmentIdDelete10000Employees(benchmark::State& state) {
  DeleteBig(state, "DepartmentIdDelete", {{"eid", "1"}, {"desdept", "big"}, {"sourdept", "big"}}, "\"deluser\"");
}

void BM_DepartMentDeleteChain(benchmark::State& state) {
  if (!Rig().Error.empty()) return state.SkipWithError(Rig().Error.c_str());
  auto c = Rig().LoggedIn();
  if (!c) return state.SkipWithError("no login");
  for (auto _ : state) {
    state.PauseTiming();
    Rig().Db->ExecScript(
        "insert into dept (deptid, caption, companyid, superid) select concat('c', seq), 'chain', 1, "
        "concat('c', seq - 1) from seq_1_to_" + std::to_string(kChainDepth));
    state.ResumeTiming();
    auto f = Call(*c, "DepartMentDelete", {{"dept", "c1"}, {"eid", "1"}, {"tag", "0"}});
    if (!f || AsText(f->Heads, "result") != "成功") return state.SkipWithError("delete failed");
  }
  state.SetItemsProcessed(state.iterations() * kChainDepth);
}

// One employee with two memberships per command; the counter hands out the ids.
void BM_EmployeeAdd(benchmark::State& state) {
  if (!Rig().Error.empty()) return state.SkipWithError(Rig().Error.c_str());
  auto c = Rig().LoggedIn();
  if (!c) return state.SkipWithError("no login");
  const TJson heads = {{"username", "bench"}, {"password", "5F807E1813957BD22B735FDD1349A961"},
                       {"workcode", "B1"},    {"eid", "1"},
                       {"dept", "2,3"},       {"realname", "Bench User"},
                       {"sex", "F"},          {"email", "bench@kelvra.test"},
                       {"mobile", "139"},     {"ps", "cHc="}};
  for (auto _ : state) {
    auto f = Call(*c, "EmployeeAdd", heads);
    if (!f || !IsCanonicalUserId(AsText(f->Heads, "result"))) return state.SkipWithError("add failed");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DepartMentDelete10000Employees)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DepartmentIdDelete10000Employees)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DepartMentDeleteChain)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
// 1,000 adds: the time per add times 1,000 is the time of all of them.
BENCHMARK(BM_EmployeeAdd)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
