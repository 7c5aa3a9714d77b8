// Back-office servers of several kelvra processes on the nodes of a real Galera cluster (started by
// scripts/galera.sh; the tests skip without it): concurrent writes through three nodes, crossing
// department moves through two, a node killed and a node cut off from the cluster while writes run.
// The tests change the cluster's nodes: run them one at a time (scripts/test.sh does).
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/e2e/ClusterRig.h"

namespace {

using e2e::Result;
using TClock = std::chrono::steady_clock;

// What the issue asks of a lost node: writes answered again within this.
constexpr auto kRecoveryLimit = std::chrono::seconds(10);
// How long writes run after a node is lost.
constexpr auto kWritesAfterLoss = std::chrono::seconds(14);
constexpr int kNodes = e2e::kClusterNodes;

using e2e::TCluster;
using TManager = e2e::TClusterManager;

bool IsId(const std::string& Answer) {
  return !Answer.empty() && Answer.find_first_not_of("0123456789") == std::string::npos;
}

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<TCluster> cluster = TCluster::FromEnv();
    if (!cluster) GTEST_SKIP() << "no cluster: run eval \"$(bash scripts/galera.sh start)\"";
    FCluster = *cluster;
    FCluster.UseNodeOneForTestDatabases();
    FDb = std::make_unique<testenv::TestDatabase>(false);
    FDb->LoadSeed();
    // Every node has applied the seed before a kelvra logs in through it.
    for (int n = 1; n <= kNodes; ++n) ASSERT_EQ(Count(n, "select count(*) from manager_user"), 1) << "node " << n;
  }
  void TearDown() override {
    FManagers.clear();
    // A node a test took down is brought back for the next test.
    for (int n : FDownNodes) EXPECT_TRUE(FCluster.Run("start-node " + std::to_string(n)));
    for (int n : FIsolatedNodes) EXPECT_TRUE(FCluster.Run("isolate " + std::to_string(n) + " 0"));
    FDb.reset();
  }

  const TManager& StartManager(int Node) {
    FManagers.push_back(TManager::Start(FCluster, FDb->Params(), Node));
    EXPECT_TRUE(FManagers.back().Started()) << FManagers.back().Process->Output();
    return FManagers.back();
  }

  // A logged-in client of Manager (the test stops when the login fails).
  static std::unique_ptr<e2e::TManagerClient> LoggedIn(const TManager& Manager) {
    auto c = Manager.LoggedIn();
    EXPECT_TRUE(c) << "login refused";
    return c;
  }

  // A query on node Node that waits for every commit the cluster made before it.
  std::string Rows(int Node, const std::string& Sql) {
    TDbConnParams p = FDb->Params();
    p.Host = FCluster.HostOf(Node);
    p.Port = FCluster.PortOf(Node);
    TDbConnection con(p);
    TDbQuery q(&con);
    q.Open("SET STATEMENT wsrep_sync_wait=1 FOR " + Sql);
    std::string text;
    for (; !q.Eof(); q.Next()) {
      for (std::size_t i = 0; i < q.FieldCount(); ++i) text += (i ? "|" : "") + q.Fields(i).AsString();
      text += "\n";
    }
    return text;
  }
  int64_t Count(int Node, const std::string& Sql) { return std::atoll(Rows(Node, Sql).c_str()); }

  // Adds employees through Manager until Until says stop; every answer is recorded, with the
  // longest time between two successful answers.
  struct TWriteLog {
    std::vector<std::string> Answers;
    std::chrono::milliseconds LongestGap{0};
  };
  static TWriteLog AddEmployeesUntil(const TManager& Manager, const std::atomic<bool>& Stop) {
    TWriteLog log;
    auto c = LoggedIn(Manager);
    if (!c) return log;
    auto last = TClock::now();
    for (int i = 0; !Stop; ++i) {
      log.Answers.push_back(Result(c->Call(
          "EmployeeAdd", {{"username", "w" + std::to_string(i)}, {"eid", "1"}, {"dept", "2"}, {"realname", "W"}})));
      const auto now = TClock::now();
      if (IsId(log.Answers.back())) {
        log.LongestGap = std::max(log.LongestGap, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
        last = now;
      }
    }
    return log;
  }

  // Writes through Manager while Loss(): every answer a new id, service back within the limit,
  // and every employee answered stored once.
  void WritesSurvive(const TManager& Manager, const std::function<void()>& Loss, int CheckNode) {
    std::atomic<bool> stop{false};
    std::vector<TWriteLog> logs(2);
    std::vector<std::thread> writers;
    for (auto& log : logs) writers.emplace_back([&] { log = AddEmployeesUntil(Manager, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Loss();
    std::this_thread::sleep_for(kWritesAfterLoss);
    stop = true;
    for (auto& w : writers) w.join();

    std::set<std::string> ids;
    for (const TWriteLog& log : logs) {
      for (const std::string& answer : log.Answers) {
        EXPECT_TRUE(IsId(answer)) << answer;
        if (IsId(answer)) {
          EXPECT_TRUE(ids.insert(answer).second) << "id " << answer << " answered twice";
        }
      }
      EXPECT_LT(log.LongestGap, kRecoveryLimit);
      std::printf("writes %zu, longest wait for an answer %lld ms\n", log.Answers.size(),
                  static_cast<long long>(log.LongestGap.count()));
    }
    ASSERT_GT(ids.size(), 10u);
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "" : ",") + id;
    EXPECT_EQ(Count(CheckNode, "select count(*) from employee where userid in (" + list + ")"),
              static_cast<int64_t>(ids.size()));
    EXPECT_EQ(Count(CheckNode, "select count(*) from deptemp where userid in (" + list + ")"),
              static_cast<int64_t>(ids.size()));
  }

  // Pairs of requests, the two of each pair sent at once through two kelvra on two nodes; the
  // answers of each pair.
  struct TRequest {
    std::string Cmd;
    TJson Heads;
  };
  using TRequestOf = std::function<TRequest(int Pair)>;
  std::vector<std::pair<std::string, std::string>> RunPairs(int Pairs, const TRequestOf& First,
                                                            const TRequestOf& Second) {
    auto c1 = LoggedIn(StartManager(1));
    auto c2 = LoggedIn(StartManager(2));
    std::vector<std::pair<std::string, std::string>> answers;
    if (!c1 || !c2) return answers;
    for (int i = 0; i < Pairs; ++i) {
      const TRequest r1 = First(i), r2 = Second(i);
      std::string a1, a2;
      std::barrier start(2);
      std::thread t1([&] {
        start.arrive_and_wait();
        a1 = Result(c1->Call(r1.Cmd, r1.Heads));
      });
      std::thread t2([&] {
        start.arrive_and_wait();
        a2 = Result(c2->Call(r2.Cmd, r2.Heads));
      });
      t1.join();
      t2.join();
      answers.emplace_back(a1, a2);
    }
    return answers;
  }

  // Users kFirstPairUser + 0 .. Count - 1, each a member of Development (2) and Sales (3) of company 1.
  static constexpr int kFirstPairUser = 50000;
  void AddUsersInTwoDepartments(int Users) {
    std::string users, members;
    for (int i = 0; i < Users; ++i) {
      const std::string id = std::to_string(kFirstPairUser + i);
      users += std::string(i ? "," : "") + "(" + id + ",'p" + id + "','P')";
      members += std::string(i ? "," : "") + "(" + id + ",'2',1,0),(" + id + ",'3',1,0)";
    }
    FDb->ExecScript("insert into employee (userid, username, realname) values " + users +
                    "; insert into deptemp (userid, deptid, companyid, sortnum) values " + members);
    ASSERT_EQ(Count(2, "select count(*) from deptemp where userid >= " + std::to_string(kFirstPairUser)), 2 * Users);
  }

  TCluster FCluster;
  std::unique_ptr<testenv::TestDatabase> FDb;
  std::deque<TManager> FManagers;  // references stay valid as managers are added
  std::vector<int> FDownNodes, FIsolatedNodes;
};

TEST_F(ClusterTest, WritesThroughThreeNodesAllSucceedOnce) {
  constexpr int kThreads = 4;   // per command and process
  constexpr int kWrites = 8;    // per thread
  struct TCommand {
    const char* Name;
    std::function<TJson(int, int)> Heads;  // (thread, i)
    const char* Table;                      // where the answered id is stored
    const char* Key;
  };
  const TCommand commands[] = {
      {"EmployeeAdd",
       [](int t, int i) {
         return TJson{{"username", "u" + std::to_string(t) + "_" + std::to_string(i)}, {"eid", "1"}, {"dept", "2"}};
       },
       "employee", "userid"},
      {"DepartmentAdd",
       [](int t, int i) {
         return TJson{{"name", "d" + std::to_string(t) + "_" + std::to_string(i)}, {"superdept", "1"}, {"eid", "1"}};
       },
       "dept", "deptid"},
      {"setrole",
       [](int t, int i) {
         return TJson{{"json", JsonToText({{"tag", 1}, {"caption", "r" + std::to_string(t) + "_" + std::to_string(i)},
                                           {"companyid", 1}, {"des", ""}})}};
       },
       "role", "roleid"},
  };
  for (int n = 1; n <= kNodes; ++n) StartManager(n);

  std::map<std::string, std::vector<std::string>> answers;  // command -> every answer
  std::mutex lock;
  std::vector<std::thread> threads;
  for (const TManager& m : FManagers)
    for (const TCommand& cmd : commands)
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          auto c = LoggedIn(m);
          if (!c) return;
          std::vector<std::string> mine;
          for (int i = 0; i < kWrites; ++i) mine.push_back(Result(c->Call(cmd.Name, cmd.Heads(t, i))));
          std::lock_guard<std::mutex> g(lock);
          answers[cmd.Name].insert(answers[cmd.Name].end(), mine.begin(), mine.end());
        });
  for (auto& t : threads) t.join();

  for (const TCommand& cmd : commands) {
    const std::vector<std::string>& got = answers[cmd.Name];
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kNodes * kThreads * kWrites)) << cmd.Name;
    std::set<std::string> ids;
    for (const std::string& a : got) {
      EXPECT_TRUE(IsId(a)) << cmd.Name << " answered " << a;
      if (IsId(a)) {
        EXPECT_TRUE(ids.insert(a).second) << cmd.Name << " gave id " << a << " twice";
      }
    }
    std::string list;
    for (const std::string& id : ids) list += (list.empty() ? "'" : ",'") + id + "'";
    // Every row once, seen from each node.
    for (int n = 1; n <= kNodes; ++n)
      EXPECT_EQ(Count(n, std::string("select count(*) from ") + cmd.Table + " where " + cmd.Key + " in (" + list + ")"),
                static_cast<int64_t>(ids.size()))
          << cmd.Name << " on node " << n;
  }
}

TEST_F(ClusterTest, CrossingDepartmentMovesThroughTwoNodesMakeNoLoop) {
  constexpr int kPairs = 30;
  // Departments a<i> and b<i>, both under the root department "1".
  std::string depts;
  for (int i = 0; i < kPairs; ++i)
    depts += std::string(i ? "," : "") + "('a" + std::to_string(i) + "','A',1,'1',0),('b" + std::to_string(i) +
             "','B',1,'1',0)";
  FDb->ExecScript("insert into dept (deptid, caption, companyid, superid, sortnum) values " + depts);
  ASSERT_EQ(Count(2, "select count(*) from dept where deptid like 'a%' or deptid like 'b%'"), 2 * kPairs);
  const auto answers = RunPairs(
      kPairs,
      [](int i) {
        return TRequest{"DepartmentEdit", {{"dept", "a" + std::to_string(i)}, {"name", ""},
                                           {"superdept", "b" + std::to_string(i)}, {"eid", "1"}}};
      },
      [](int i) {
        return TRequest{"DepartmentEdit", {{"dept", "b" + std::to_string(i)}, {"name", ""},
                                           {"superdept", "a" + std::to_string(i)}, {"eid", "1"}}};
      });
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kPairs));
  int bothRefused = 0;
  for (int i = 0; i < kPairs; ++i) {
    const auto& [answer1, answer2] = answers[i];
    EXPECT_TRUE(answer1 == "成功" || answer1 == "失败") << answer1;
    EXPECT_TRUE(answer2 == "成功" || answer2 == "失败") << answer2;
    EXPECT_FALSE(answer1 == "成功" && answer2 == "成功") << "pair " << i << ": both moves answered success";
    if (answer1 != "成功" && answer2 != "成功") ++bothRefused;
  }
  // Serial: the second move of each pair sees the first and is refused; none is lost to both.
  EXPECT_EQ(bothRefused, 0);

  // No department lies below itself, seen from any node.
  for (int n = 1; n <= kNodes; ++n) {
    std::map<std::string, std::string> parent;
    const std::string rows = Rows(n, "select deptid, superid from dept where companyid = 1");
    for (std::size_t pos = 0; pos < rows.size();) {
      std::size_t end = rows.find('\n', pos);
      const std::string line = rows.substr(pos, end - pos);
      parent[line.substr(0, line.find('|'))] = line.substr(line.find('|') + 1);
      pos = end + 1;
    }
    for (const auto& [dept, up] : parent) {
      std::string at = dept;
      for (std::size_t steps = 0; parent.count(at); ++steps) {
        ASSERT_LE(steps, parent.size()) << "department " << dept << " is in a loop (node " << n << ")";
        at = parent[at];
      }
    }
  }
}

// Each pair takes a user out of his two departments, one through each node: as one after the
// other, the second finds no membership left and removes him.
TEST_F(ClusterTest, LastMembershipsEndedThroughTwoNodesRemoveTheUser) {
  constexpr int kPairs = 30;
  AddUsersInTwoDepartments(kPairs);
  auto leave = [](const char* Dept) {
    return [Dept](int i) {
      return TRequest{"EmployeeDeleteByID",
                      {{"userid", std::to_string(kFirstPairUser + i)}, {"eid", "1"}, {"dept", Dept}, {"tag", "0"}}};
    };
  };
  const auto answers = RunPairs(kPairs, leave("2"), leave("3"));
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kPairs));
  for (const auto& [answer1, answer2] : answers) {
    // "9": the user was removed with his last membership.
    const std::multiset<std::string> got{answer1, answer2};
    EXPECT_EQ(got, (std::multiset<std::string>{"成功", "9"})) << answer1 << " / " << answer2;
  }
  const std::string ours = " where userid >= " + std::to_string(kFirstPairUser);
  for (int n = 1; n <= kNodes; ++n) {
    EXPECT_EQ(Count(n, "select count(*) from employee" + ours), 0) << "users left without a membership, node " << n;
    EXPECT_EQ(Count(n, "select count(*) from deptemp" + ours), 0) << "node " << n;
  }
}

// The same role given to the same user through two nodes at once is given once.
TEST_F(ClusterTest, ARoleGivenThroughTwoNodesAtOnceIsHeldOnce) {
  constexpr int kPairs = 30;
  AddUsersInTwoDepartments(kPairs);
  auto give = [](int i) {
    return TRequest{"setemp_role", {{"json", JsonToText({{"tag", 1}, {"roleid", 1}, {"companyid", 1}, {"dtag", 0},
                                                         {"user", {{{"u", kFirstPairUser + i}}}}})}}};
  };
  const auto answers = RunPairs(kPairs, give, give);
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kPairs));
  for (const auto& [answer1, answer2] : answers) {
    EXPECT_EQ(answer1, "成功");
    EXPECT_EQ(answer2, "成功");
  }
  for (int n = 1; n <= kNodes; ++n)
    EXPECT_EQ(Rows(n, "select count(*), count(distinct userid) from emp_role where roleid = 1 and userid >= " +
                          std::to_string(kFirstPairUser)),
              std::to_string(kPairs) + "|" + std::to_string(kPairs) + "\n")
        << "node " << n;
}

TEST_F(ClusterTest, AKilledNodeIsLeftAndNoWriteIsLost) {
  const TManager& m = StartManager(1);
  WritesSurvive(m, [&] {
    ASSERT_TRUE(FCluster.Run("kill 1"));
    FDownNodes.push_back(1);
  }, 2);
}

TEST_F(ClusterTest, ANodeCutOffFromTheClusterIsLeft) {
  const TManager& m = StartManager(3);
  WritesSurvive(m, [&] {
    ASSERT_TRUE(FCluster.Run("isolate 3 1"));
    FIsolatedNodes.push_back(3);
  }, 1);
}

}  // namespace
