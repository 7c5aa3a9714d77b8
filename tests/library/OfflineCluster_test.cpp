// Recipients confirming the same offline messages at once through different nodes of a real Galera
// cluster (started by scripts/galera.sh; the test skips without it): each recipient is a process
// of its own with the library's database on another node, and no content may outlive its last
// recipient.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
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
  // The recipients' processes meet before each message, so its confirms go out at once.
  void* shared = ::mmap(nullptr, sizeof(pthread_barrier_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* meet = static_cast<pthread_barrier_t*>(shared);
  pthread_barrierattr_t attr;
  pthread_barrierattr_init(&attr);
  pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ASSERT_EQ(pthread_barrier_init(meet, &attr, kRecipients), 0);
  pthread_barrierattr_destroy(&attr);

  // One process per recipient (made before any thread): the library is loaded once per process.
  std::vector<pid_t> children;
  for (int u = 1; u <= kRecipients; ++u) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int failures = 0;
      std::unique_ptr<TolvexLibrary> lib;
      try {
        lib = std::make_unique<TolvexLibrary>("offline-cluster-" + std::to_string(u), inis[u % 2]);
      } catch (...) {
        failures = 100;
      }
      // One message a call; a process without its library still meets the others.
      for (int i = 0; i < kMessages; ++i) {
        pthread_barrier_wait(meet);
        if (!lib) continue;
        const std::string text = JsonToText(TJson{{"userid", u}, {"msgid", {"m" + std::to_string(i)}}});
        lib->OfflineMessageConfirm(text.c_str(), TolvexCallKey::OfflineMessageConfirm);
      }
      // A confirm that failed after its last try says so in the library's log.
      if (lib && lib->LogText().find("OfflineMessageConfirm") != std::string::npos) failures = 1;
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
  pthread_barrier_destroy(meet);
  ::munmap(shared, sizeof(pthread_barrier_t));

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
