// A private OpenLDAP server for one test program: its own folder, a free loopback port, an mdb
// database holding one user. Stopped (by its process id) when the object goes away.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestEnv.h"

// Runs a real slapd as a child process for tests that need an LDAP server. Start writes the
// configuration and the user entries into a fresh folder, loads them with slapadd, then starts
// slapd and waits until its port accepts a connection. pid_ ties the steps together: it is
// positive while there is a child to stop and -1 otherwise, and Start, WaitReady and Stop all keep
// it so. Address is useful only after Start has returned an empty string, since the port is chosen
// there.
extern char** environ;

class SlapdServer {
 public:
  // The user's full name is built from these parts: uid=alice,ou=people,dc=kelvra,dc=test.
  static constexpr const char* kSuffix = "dc=kelvra,dc=test";
  static constexpr const char* kBase = "ou=people,dc=kelvra,dc=test";
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "s3cret-Pass";

  static bool Available() {
    return std::filesystem::exists(Slapd()) && std::filesystem::exists(Slapadd());
  }

  // Empty on success, otherwise what went wrong.
  std::string Start() {
    dir_ = testenv::MakeTempDir("slapd");
    std::filesystem::create_directories(dir_ + "/data");
    WriteFile(dir_ + "/slapd.conf", Config());
    WriteFile(dir_ + "/users.ldif", Users());
    // slapadd writes straight into the database files, so it has to finish before slapd opens
    // them.
    if (Run({Slapadd(), "-q", "-f", dir_ + "/slapd.conf", "-l", dir_ + "/users.ldif"}) != 0)
      return "slapadd failed";
    // The port may be taken between picking and binding: try a few.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      port_ = testenv::PickFreePort();
      std::string url = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
      // Passing -d, even with level 0, keeps slapd in the foreground. Otherwise it would detach
      // and the process behind pid_ would exit, which WaitReady takes for a failed start.
      pid_ = Spawn({Slapd(), "-d", "0", "-f", dir_ + "/slapd.conf", "-h", url}, dir_ + "/slapd.out");
      if (pid_ <= 0) return "slapd could not be started";
      if (WaitReady()) return {};
      // After a timeout this ends the child that is still running; if WaitReady saw it exit, pid_
      // is already -1 and nothing happens.
      Stop();
    }
    return "slapd did not come up";
  }

  void Stop() {
    // The guard matters because kill with -1 signals every process the user may signal. It also
    // makes a second call, such as the destructor's, do nothing.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  ~SlapdServer() { Stop(); }

  // The address as the library's "ldapip" setting holds it.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static constexpr int kStartAttempts = 3;
  static constexpr auto kReadyTimeout = std::chrono::seconds(15);

  static std::string Slapd() { return "/usr/sbin/slapd"; }
  static std::string Slapadd() { return "/usr/sbin/slapadd"; }

  static void WriteFile(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // slapadd reads it.
    std::ofstream(path, std::ios::binary) << text;
  }

  // slapd applies the first access rule that matches, so the userPassword rule must precede the
  // general one. It lets a client log in with the password but not read it.
  std::string Config() const {
    return "include /etc/ldap/schema/core.schema\n"
           "include /etc/ldap/schema/cosine.schema\n"
           "include /etc/ldap/schema/inetorgperson.schema\n"
           "modulepath /usr/lib/ldap\n"
           "moduleload back_mdb\n"
           "pidfile " + dir_ + "/slapd.pid\n"
           "argsfile " + dir_ + "/slapd.args\n"
           "database mdb\n"
           "maxsize 10485760\n"
           "suffix \"" + std::string(kSuffix) + "\"\n"
           "rootdn \"cn=admin," + std::string(kSuffix) + "\"\n"
           "directory " + dir_ + "/data\n"
           "access to attrs=userPassword by anonymous auth by * none\n"
           "access to * by * read\n";
  }

  // A parent entry must come before its children, and a blank line ends each entry.
  static std::string Users() {
    return std::string("dn: ") + kSuffix + "\nobjectClass: dcObject\nobjectClass: organization\n"
           "dc: kelvra\no: kelvra\n\n"
           "dn: " + kBase + "\nobjectClass: organizationalUnit\nou: people\n\n"
           "dn: uid=" + kUser + "," + kBase + "\nobjectClass: inetOrgPerson\nuid: " + kUser +
           "\ncn: Alice\nsn: Test\nuserPassword: " + kPassword + "\n";
  }

  static pid_t Spawn(const std::vector<std::string>& args, const std::string& output) {
    // The pointers refer to the strings in args, which outlive the call. posix_spawn does not
    // search PATH, so the first argument must be a full path.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened first because the next action copies it to standard error.
    // Appending keeps the output of earlier attempts.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  int Run(const std::vector<std::string>& args) {
    pid_t pid = Spawn(args, dir_ + "/slapadd.out");
    if (pid <= 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code and counts as -1, the same as one that could
    // not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool WaitReady() {
    auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // The child is checked before connecting, since another process holding the port would
      // accept the connection too. This call also reaps it, so pid_ must be cleared: the system
      // may reuse the number.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;  // exited, e.g. the port was taken
        return false;
      }
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      // A refused connection only means slapd is not listening yet; the loop tries again after 50
      // ms until the deadline.
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};
