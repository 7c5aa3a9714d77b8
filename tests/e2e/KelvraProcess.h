// Runs the real kelvra in a run folder of its own (kelvra, libTolvex.so, config.ini with free
// loopback ports, db.ini of a fresh test database, keys.ini), with its console on pipes.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "tests/support/TestEnv.h"

namespace e2e {

// Generous: only a broken server makes a test wait this long.
constexpr int kWaitMs = 30000;
// Deployment key the clients share with the domain main server (written to keys.ini).
inline const std::string kLoginProofText =
    "9A1B2C3D-1111-4222-8333-9444555666779A1B2C3D-1111-4222-8333-944455566678"
    "9A1B2C3D-1111-4222-8333-9444555666799A1B2C3D-1111-4222-8333-94445556667A"
    "-9A1B2C3D-1111-4222-8333-94445556667B";

// Relay proof (72 characters) and update proof (144) the run folder's keys.ini holds.
inline const std::string kRelayProofText =
    "5E0F1A2B-3C4D-4E5F-8A9B-0C1D2E3F40516E0F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4052";
inline const std::string kUpdateProofText =
    "7A0F1A2B-3C4D-4E5F-8A9B-0C1D2E3F40617A0F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4062"
    "7A0F1A2B-3C4D-4E5F-8A9B-0C1D2E3F40637A0F1A2B-3C4D-4E5F-8A9B-0C1D2E3F4064";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when something accepts TCP connections on 127.0.0.1:port.
// The last Bytes bytes of Text, marked as cut when longer: a failed test's report stays readable.
inline std::string TailOf(const std::string& Text, size_t Bytes) {
  return Text.size() > Bytes ? "...\n" + Text.substr(Text.size() - Bytes) : Text;
}

inline bool Listens(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

struct TRunFolder {
  std::string Dir;
  int RouterPort = 0;
  int PresencePort = 0;
  int ImPort = 0;
  // Application servers: only their port keys are written, so their "ip" default "." is still
  // written back by the program.
  int DataPort = 0;
  int GroupChatPort = 0;
  int RelayPort = 0;  // the relay's TCP and UDP port (one number, free for both)
  int FilePort = 0;
  int PicturePort = 0;
  int UpdatePort = 0;
  int ManagerPort = 0;

  // dbIni: the db.ini to copy (empty: none).
  TRunFolder(const std::string& name, const std::string& dbIni) {
    namespace fs = std::filesystem;
    Dir = testenv::MakeTempDir(name);
    testenv::LinkOrCopyFile(KELVRA_PROGRAM_PATH, Dir + "/kelvra");
    testenv::LinkOrCopyFile(KELVRA_LIBRARY_PATH, Dir + "/libTolvex.so");
    // The LDAP plug-in is deployed beside the library, when it was built.
    fs::path plugin = fs::path(KELVRA_LIBRARY_PATH).parent_path() / "ldap.dll";
    if (fs::exists(plugin)) testenv::LinkOrCopyFile(plugin.string(), Dir + "/ldap.dll");
    if (!dbIni.empty()) {
      fs::copy_file(dbIni, Dir + "/db.ini");
      fs::permissions(Dir + "/db.ini", fs::perms::owner_read | fs::perms::owner_write);
    }
    RouterPort = testenv::PickFreePort();
    PresencePort = testenv::PickFreePort();
    ImPort = testenv::PickFreePort();
    TPubConfiger cfg(Dir + "/config.ini");
    cfg.SetString("router", "ip", "127.0.0.1");
    cfg.SetInteger("router", "port", RouterPort);
    cfg.SetString("PresenceServer", "ip", "127.0.0.1");
    cfg.SetInteger("PresenceServer", "port", PresencePort);
    cfg.SetString("imserver", "ip", "127.0.0.1");
    cfg.SetInteger("imserver", "port", ImPort);
    DataPort = testenv::PickFreePort();
    GroupChatPort = testenv::PickFreePort();
    RelayPort = testenv::PickFreeTcpUdpPort();
    FilePort = testenv::PickFreePort();
    PicturePort = testenv::PickFreePort();
    UpdatePort = testenv::PickFreePort();
    ManagerPort = testenv::PickFreePort();
    cfg.SetInteger("DataServer", "port", DataPort);
    cfg.SetInteger("GroupChatServer", "port", GroupChatPort);
    cfg.SetInteger("relayserver", "tcpport", RelayPort);
    cfg.SetInteger("relayserver", "udpport", RelayPort);
    cfg.SetInteger("FileServer", "port", FilePort);
    cfg.SetInteger("PictureServer", "port", PicturePort);
    cfg.SetInteger("UpdateServer", "port", UpdatePort);
    cfg.SetInteger("DataBaseMainServer", "port", ManagerPort);
    // Plain database check of the login, no login analysis.
    cfg.SetInteger("LoginMode", "ValidateMode", 0);
    cfg.SetInteger("loginserver", "check", 0);
    cfg.SetInteger("IMAnalyse", "loginanalyse", 0);
    TPubConfiger keys(Dir + "/keys.ini");
    keys.SetPrivateFile(true);
    keys.SetString("Keys", "ClientLoginProofText", kLoginProofText);
    keys.SetString("Keys", "RelayProofText", kRelayProofText);
    keys.SetString("Keys", "UpdateProofText", kUpdateProofText);
  }
  // keys.ini of the run folder, for clients that need its keys (the login proof's cipher IV).
  std::string KeysFile() const { return Dir + "/keys.ini"; }

  std::string ConfigText() const { return ReadFile(Dir + "/config.ini"); }
  // Every day file of the log folder, oldest first (a run may cross midnight).
  std::string LogText() const {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Dir + "/kelvra.log", ec)) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files) all += ReadFile(f);
    return all;
  }
};

class TKelvraProcess {
 public:
  // program: what runs in dir (default: the run folder's kelvra).
  TKelvraProcess(const std::string& dir, std::vector<std::string> args = {}, std::string program = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    // Everything the child needs is made before fork: the test process has threads.
    ::unsetenv("DB_HOST");  // the run folder's db.ini is what counts
    if (program.empty()) program = dir + "/kelvra";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    FPid = ::fork();
    if (FPid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      // As a console starts it: Ctrl-C reaches it even when this runner was started with SIGINT ignored.
      ::signal(SIGINT, SIG_DFL);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    FStdin = in[1];
    FStdout = out[0];
    FReader = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(FStdout, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(FLock);
        FOutput.append(buf, static_cast<size_t>(n));
      }
      FOutputEnded = true;
    });
  }
  ~TKelvraProcess() {
    Kill();
    CloseStdin();
    if (FReader.joinable()) FReader.join();
    if (FStdout >= 0) ::close(FStdout);
  }
  TKelvraProcess(const TKelvraProcess&) = delete;
  TKelvraProcess& operator=(const TKelvraProcess&) = delete;

  pid_t Pid() const { return FPid; }
  std::string Output() {
    std::lock_guard<std::mutex> g(FLock);
    return FOutput;
  }
  bool WaitOutput(const std::string& text, int ms = kWaitMs) {
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, ms);
  }
  // The start-up ended and the console waits.
  bool WaitStarted() { return WaitOutput("Press q to quit server."); }

  void SendLine(const std::string& line) {
    std::string l = line + "\n";
    if (FStdin >= 0) (void)!::write(FStdin, l.data(), l.size());
  }
  void CloseStdin() {
    if (FStdin >= 0) ::close(FStdin);
    FStdin = -1;
  }
  // The exit code once the process ended within ms (nullopt: still running or killed by a signal).
  std::optional<int> WaitExit(int ms = kWaitMs) {
    WaitUntil([&] { return Reap(); }, ms);
    if (!FReaped) return std::nullopt;
    // Everything it wrote before it ended is in Output() from here on.
    WaitUntil([&] { return FOutputEnded.load(); }, ms);
    if (!FExited) return std::nullopt;
    return FExitCode;
  }
  bool Running() { return !Reap(); }
  // The signal that ended the process, 0 when it did not end by one (or not yet); after WaitExit,
  // its output is complete.
  int TermSignal() {
    Reap();
    return FSignal;
  }
  // For a failed test's report: whether the process still runs, or how it ended, and the last
  // Tail bytes it wrote.
  std::string Report(size_t Tail) {
    std::string state = !Reap()     ? "still running"
                        : FExited   ? "exited with " + std::to_string(FExitCode)
                        : FSignal   ? "killed by signal " + std::to_string(FSignal) + " (" + ::strsignal(FSignal) + ")"
                                    : "ended";
    return "kelvra (pid " + std::to_string(FPid) + ") " + state + "; its output:\n" + TailOf(Output(), Tail);
  }
  // Ends the process with "q", which first writes out every log line it still holds: a test that
  // looks for what is, or is not, in the log reads it complete afterwards. True once it exited.
  bool Quit(int ms = kWaitMs) {
    SendLine("q");
    return WaitExit(ms).has_value();
  }
  // Resident memory of the process in bytes (VmRSS), 0 when it cannot be read.
  int64_t ResidentBytes() {
    std::string status = ReadFile("/proc/" + std::to_string(FPid) + "/status");
    size_t p = status.find("VmRSS:");
    if (p == std::string::npos) return 0;
    return std::atoll(status.c_str() + p + 6) * 1024;
  }
  // Processor time the process has used so far (user and system), in ms; -1 when it cannot be read.
  int64_t CpuMs() {
    std::string stat = ReadFile("/proc/" + std::to_string(FPid) + "/stat");
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream fields(stat.substr(p + 2));
    std::string field;
    int64_t utime = -1, stime = -1;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    if (utime < 0 || stime < 0) return -1;
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
  }
  // State letter of the main thread in /proc ('S' sleeping, 'R' running, ...).
  char MainThreadState() {
    std::string stat = ReadFile("/proc/" + std::to_string(FPid) + "/task/" + std::to_string(FPid) + "/stat");
    size_t p = stat.rfind(')');
    return p == std::string::npos || p + 2 >= stat.size() ? '?' : stat[p + 2];
  }
  // The process's descriptor for its end of the loopback TCP connection between its port
  // LocalPort and PeerPort, -1 when it has none.
  int SocketOf(int LocalPort, int PeerPort) {
    const std::string proc = "/proc/" + std::to_string(FPid);
    std::istringstream table(ReadFile(proc + "/net/tcp"));
    std::string line, inode;
    std::getline(table, line);  // column names
    while (inode.empty() && std::getline(table, line)) {
      // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
      std::istringstream fields(line);
      std::string slot, local, remote, rest;
      fields >> slot >> local >> remote;
      for (int i = 0; i < 6; ++i) fields >> rest;
      const auto port = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
      if (port(local) == LocalPort && port(remote) == PeerPort) fields >> inode;
    }
    if (inode.empty()) return -1;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec))
      if (std::filesystem::read_symlink(e.path(), ec).string() == "socket:[" + inode + "]")
        return std::stoi(e.path().filename().string());
    return -1;
  }
  void Kill() {
    if (FPid > 0 && !Reap()) {
      ::kill(FPid, SIGKILL);
      int st = 0;
      ::waitpid(FPid, &st, 0);
      FReaped = true;
    }
  }

  template <typename F>
  static bool WaitUntil(F&& pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

 private:
  // True once the process has ended (and was reaped).
  bool Reap() {
    if (FReaped) return true;
    if (FPid <= 0) return true;
    int st = 0;
    pid_t r = ::waitpid(FPid, &st, WNOHANG);
    if (r != FPid) return false;
    FReaped = true;
    if (WIFEXITED(st)) {
      FExited = true;
      FExitCode = WEXITSTATUS(st);
    }
    if (WIFSIGNALED(st)) FSignal = WTERMSIG(st);
    return true;
  }

  pid_t FPid = -1;
  int FStdin = -1;
  int FStdout = -1;
  bool FReaped = false;
  bool FExited = false;
  int FExitCode = -1;
  int FSignal = 0;
  std::thread FReader;
  std::atomic<bool> FOutputEnded{false};
  std::mutex FLock;
  std::string FOutput;
};

// Position of each text in order, or npos from the first one missing or out of order.
inline bool InOrder(const std::string& text, const std::vector<std::string>& items) {
  size_t pos = 0;
  for (const auto& item : items) {
    size_t p = text.find(item, pos);
    if (p == std::string::npos) return false;
    pos = p + item.size();
  }
  return true;
}

// The lines of section [name] of an ini text ("key=value").
inline std::vector<std::string> IniSection(const std::string& text, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inside = line == "[" + name + "]";
      continue;
    }
    if (inside && !line.empty()) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace e2e
