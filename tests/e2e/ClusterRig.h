// The Galera cluster that scripts/galera.sh starts, as its environment names it (KELVRA_GALERA_*),
// and kelvra processes serving "manager" on it through a host list: shared by the cluster tests
// and the cluster benchmark.
#pragma once
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/ManagerProcess.h"
#include "tests/support/DbServerEnv.h"

namespace e2e {

constexpr int kClusterNodes = 3;

struct TCluster {
  std::vector<std::string> Hosts;  // "127.0.0.1:4400", ...
  std::string User, Password, Script;

  static std::optional<TCluster> FromEnv() {
    TCluster c;
    const std::string hosts = testenv::DbEnv("KELVRA_GALERA_HOSTS");
    c.User = testenv::DbEnv("KELVRA_GALERA_USER");
    c.Password = testenv::DbEnv("KELVRA_GALERA_PASSWORD");
    c.Script = testenv::DbEnv("KELVRA_GALERA_SCRIPT");
    for (std::size_t pos = 0; pos < hosts.size();) {
      std::size_t end = std::min(hosts.find(',', pos), hosts.size());
      c.Hosts.push_back(hosts.substr(pos, end - pos));
      pos = end + 1;
    }
    if (c.Hosts.size() != kClusterNodes || c.User.empty() || c.Script.empty()) return std::nullopt;
    return c;
  }
  std::string HostOf(int Node) const { return Hosts[Node - 1].substr(0, Hosts[Node - 1].find(':')); }
  int PortOf(int Node) const { return std::atoi(Hosts[Node - 1].c_str() + Hosts[Node - 1].find(':') + 1); }
  // The host list with Node first, the others after it in order.
  std::string ListFrom(int Node) const {
    std::string list = Hosts[Node - 1];
    for (int n = 1; n <= kClusterNodes; ++n)
      if (n != Node) list += "," + Hosts[n - 1];
    return list;
  }
  // Points the test database helpers (KELVRA_DB_*) at node 1: databases are made there.
  void UseNodeOneForTestDatabases() const {
    ::setenv("KELVRA_DB_HOST", HostOf(1).c_str(), 1);
    ::setenv("KELVRA_DB_PORT", std::to_string(PortOf(1)).c_str(), 1);
    ::setenv("KELVRA_DB_USER", User.c_str(), 1);
    ::setenv("KELVRA_DB_PASSWORD", Password.c_str(), 1);
  }
  // Runs scripts/galera.sh with Args; true when it succeeded.
  bool Run(const std::string& Args) const { return std::system(("bash '" + Script + "' " + Args).c_str()) == 0; }
};

// One kelvra serving "manager" on Database through the cluster's host list starting at Node.
struct TClusterManager {
  std::unique_ptr<TRunFolder> Run;
  std::unique_ptr<TKelvraProcess> Process;

  static TClusterManager Start(const TCluster& Cluster, const TDbConnParams& Database, int Node) {
    TClusterManager m;
    m.Run = ManagerRunFolder("");
    std::ofstream(m.Run->Dir + "/db.ini", std::ios::trunc)
        << "[Database]\nHost=" << Cluster.ListFrom(Node) << "\nUID=" << Database.User
        << "\nDatabase=" << Database.Database << "\nDataBaseType=MySQL\nPWDecrypt=0\nPassword=" << Database.Password
        << "\n";
    // Every client of the tests logs in from 127.0.0.1, a dozen at once.
    TPubConfiger(m.Run->Dir + "/config.ini").SetInteger("DataBaseMainServer", "LogInFreeFailures", 1000);
    m.Process = std::make_unique<TKelvraProcess>(m.Run->Dir, std::vector<std::string>{"manager"});
    return m;
  }
  bool Started() const { return Process->WaitStarted(); }
  // A client logged in as the seed's manager; nothing when the login is refused.
  std::unique_ptr<TManagerClient> LoggedIn() const {
    auto c = std::make_unique<TManagerClient>(Run->ManagerPort);
    if (ResponseNo(c->Call("LogIn", ManagerLogInHeads(testenv::seed::kManagerPassword))) != 200) return nullptr;
    return c;
  }
};

}  // namespace e2e
