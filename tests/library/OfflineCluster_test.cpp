// Recipients confirming the same offline messages at once through different nodes of a real Galera
// cluster (started by scripts/galera.sh; the test skips without it): each recipient is a process
// of its own with the library's database on another node, and no content may outlive its last
// recipient.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/base/SuperObjectEx.h"
#include "runtime/db/DbQuery.h"
#include "tests/library/TolvexLibrary.h"
#include "tests/support/DbServerEnv.h"
#include "tests/support/TestDatabase.h"

namespace {

constexpr int kMessages = 60;
constexpr int kRecipients = 4;

std::vector<std::string> Split(const std::string& Text) {
  std::vector<std::string> parts;
  for (std::size_t pos = 0; pos < Text.size();) {
    std::size_t end = std::min(Text.find(',', pos), Text.size());
    parts.push_back(Text.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

TEST(OfflineCluster, ConfirmsThroughTwoNodesLeaveNoContentWithoutRecipients) {
  const std::vector<std::string> hosts = Split(testenv::DbEnv("KELVRA_GALERA_HOSTS"));
  if (hosts.size() < 2) GTEST_SKIP() << "no cluster: run eval \"$(bash scripts/galera.sh start)\"";
  const std::string host = hosts[0].substr(0, hosts[0].find(':'));
  ::setenv("KELVRA_DB_HOST", host.c_str(), 1);
  ::setenv("KELVRA_DB_PORT", hosts[0].substr(hosts[0].find(':') + 1).c_str(), 1);
  ::setenv("KELVRA_DB_USER", testenv::DbEnv("KELVRA_GALERA_USER").c_str(), 1);
  ::setenv("KELVRA_DB_PASSWORD", testenv::DbEnv("KELVRA_GALERA_PASSWORD").c_str(), 1);
  testenv::TestDatabase db(false);

  std::string contents = "insert into offlinemessage_content (msgid, content, createtime, orderid) values ";
  std::string relations = "insert into offlinemessage_relation (msgid, userid, flag) values ";
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = "m" + std::to_string(i);
    contents += (i ? ",('" : "('") + id + "','c','2025-01-01 10:00:00'," + std::to_string(i) + ")";
    for (int u = 1; u <= kRecipients; ++u)
      relations += std::string(i || u > 1 ? ",('" : "('") + id + "'," + std::to_string(u) + ",0)";
  }
  db.ExecScript(contents + ";" + relations);

  // Recipient u reaches the cluster through node 1 or 2 first, by turns.
  std::vector<std::string> inis;
  for (int node = 0; node < 2; ++node) {
    const TDbConnParams p = db.Params();
    const std::string path = db.Folder() + "/db" + std::to_string(node) + ".ini";
    std::ofstream(path) << "[Database]\nHost=" << hosts[node] << "," << hosts[1 - node] << "\nUID=" << p.User
                        << "\nDatabase=" << p.Database << "\nPWDecrypt=0\nPassword=" << p.Password << "\n";
    inis.push_back(path);
  }
  // One process per recipient (made before any thread): the library is loaded once per process.
  std::vector<pid_t> children;
  for (int u = 1; u <= kRecipients; ++u) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int failures = 0;
      try {
        TolvexLibrary lib("offline-cluster-" + std::to_string(u), inis[u % 2]);
        // One message a call, all recipients in the same order: the confirms of one message meet.
        for (int i = 0; i < kMessages; ++i) {
          const std::string text = JsonToText(TJson{{"userid", u}, {"msgid", {"m" + std::to_string(i)}}});
          lib.OfflineMessageConfirm(text.c_str(), TolvexCallKey::OfflineMessageConfirm);
        }
        // A confirm that failed after its last try says so in the library's log.
        if (lib.LogText().find("OfflineMessageConfirm") != std::string::npos) failures = 1;
      } catch (...) {
        failures = 100;
      }
      ::_exit(failures);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a confirm failed: " << status;
  }

  for (const std::string& node : {hosts[0], hosts[1]}) {
    TDbConnParams p = db.Params();
    p.Host = node.substr(0, node.find(':'));
    p.Port = std::atoi(node.c_str() + node.find(':') + 1);
    TDbConnection con(p);
    TDbQuery q(&con);
    q.Open("SET STATEMENT wsrep_sync_wait=1 FOR select (select count(*) from offlinemessage_content),"
           " (select count(*) from offlinemessage_relation)");
    EXPECT_EQ(q.Fields(0).AsInt64(), 0) << "contents left on " << node;
    EXPECT_EQ(q.Fields(1).AsInt64(), 0) << "recipients left on " << node;
  }
}

}  // namespace
