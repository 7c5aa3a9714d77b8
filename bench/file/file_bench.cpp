// File transfer benchmark on loopback, side by side with standard tools in one run:
//   download: a 1 GiB file from our file server ("FileLoad") versus from nginx serving the same
//             file (sendfile on, one worker);
//   upload:   the same bytes as one "FileUpLoad" body into the file server versus socat writing
//             the same stream to a file (with its own read size, and with ours);
//   memory:   the server process's resident memory, sampled while a 4 GiB file goes down and
//             4 GiB go up (two bodies of 2 GiB - 1, the largest a frame can announce).
// Our file server runs in a process of its own (this program with --serve): a main router, a
// stand-in domain main server that accepts every ticket, and the file server on its own engine.
// nginx and socat are started from their configuration in the work folder and ended here.
//
//   bench_file [--dir DIR] [--size-mib N] [--big-gib N] [--repeat N] [--parts "download upload memory"]
//              [--socat-block BYTES (socat's read size in the first comparison; default its own)]
// DIR (default: a new folder under the current one) holds the files and is removed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/frame/IMDeviceBase.h"
#include "core/router/IMDoMainRouter.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "servers/file/IMFileServer.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPromulgator = "BenchDomain";
constexpr const char* kUploadId = "benchupload0001";
constexpr const char* kUploadFolder = "data/OfflineFileBag/benc/hu/pl/oad0001";
constexpr size_t kRecvBuffer = 1 << 20;
constexpr int64_t kMaxFrameBody = 2147483647;  // a frame announces at most INT32_MAX bytes
constexpr int kRssSampleMs = 20;
constexpr int kStartWaitMs = 20000;

// Processes started here and still running: ended when the bench gives up.
std::vector<pid_t>& Children() {
  static std::vector<pid_t> pids;
  return pids;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_file: %s (%s)\n", what.c_str(), std::strerror(errno));
  for (pid_t pid : Children()) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::exit(1);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    Die("no free port");
  ::close(s);
  return ntohs(a.sin_port);
}

int Connect(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool WaitListening(int port) {
  for (int waited = 0; waited < kStartWaitMs; waited += 20) {
    int s = Connect(port);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void SendAll(int s, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) Die("send");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Count bytes of File from Offset to the socket.
void SendFileBytes(int s, int file, int64_t offset, int64_t count) {
  off_t off = offset;
  while (count > 0) {
    ssize_t n = ::sendfile(s, file, &off, static_cast<size_t>(std::min<int64_t>(count, 1 << 30)));
    if (n <= 0) Die("sendfile");
    count -= n;
  }
}

// A blocking reader of one connection.
class TReader {
 public:
  explicit TReader(int s) : FSocket(s), FBuf(kRecvBuffer) {}
  // Bytes up to and including Terminator.
  std::string ReadUntil(std::string_view terminator) {
    for (;;) {
      size_t p = FPending.find(terminator);
      if (p != std::string::npos) {
        std::string head = FPending.substr(0, p + terminator.size());
        FPending.erase(0, p + terminator.size());
        return head;
      }
      ssize_t n = ::recv(FSocket, FBuf.data(), FBuf.size(), 0);
      if (n <= 0) Die("connection ended early");
      FPending.append(FBuf.data(), static_cast<size_t>(n));
    }
  }
  // Reads and drops Count bytes.
  void Drain(int64_t count) {
    const int64_t held = std::min<int64_t>(count, static_cast<int64_t>(FPending.size()));
    FPending.erase(0, static_cast<size_t>(held));
    count -= held;
    while (count > 0) {
      ssize_t n = ::recv(FSocket, FBuf.data(), static_cast<size_t>(std::min<int64_t>(count, FBuf.size())), 0);
      if (n <= 0) Die("connection ended early");
      count -= n;
    }
  }
  // One text frame: its command and heads lines (the body is left unread) and its body length.
  std::string FrameHead(int64_t& length) {
    std::string head = ReadUntil("\r\n");
    head += ReadUntil("\r\n");
    length = std::stoll(head.substr(head.find(' ') + 1));
    return head;
  }

 private:
  int FSocket;
  std::vector<char> FBuf;
  std::string FPending;
};

std::string Frame(const std::string& cmd, const TJson& heads, int64_t length) {
  return cmd + " " + std::to_string(length) + "\r\n" + JsonToText(heads) + "\r\n";
}

// ---- the server side (--serve DIR) ----

// Stands in for the domain main server: every ticket is good.
class TTicketIssuer : public TIMDeviceBase {
 public:
  explicit TTicketIssuer(int routerPort)
      : TIMDeviceBase("127.0.0.1", routerPort, kPromulgator, kPromulgator, nullptr, EmptySuperArray()) {}
  ~TTicketIssuer() override { ShutdownDevice(); }

 protected:
  void OnPacket(TIMPacket* Pkt) override {
    if (Pkt->GetCmd() != "TicketValidate") return;
    TIMPacketRef rsp(new TIMPacket());
    rsp->SetCmd("TicketValidateResult");
    CopySession(Pkt->GetHeads(), rsp->GetHeads());
    rsp->GetHeads()["result"] = 0;
    rsp->GetHeads()["UserId"] = "1";
    SendPacket(Pkt->GetFrom(), rsp.get());
  }
};

int Serve(const std::string& dir) {
  SysLog().SetBaseDir(dir);
  SysLog().SetConsoleEcho(false);
  SetKeysFile(dir + "/keys.ini");
  TIMDomainRouter router;
  router.SetBindIP("127.0.0.1");
  router.SetBindPort(0);
  if (!router.Run("BenchRouter")) return 1;
  TTicketIssuer issuer(router.BindPort());
  TIMFileServer server("127.0.0.1", router.BindPort());
  server.SetDataDir(dir + "/data");
  if (!server.Run("127.0.0.1", 0, "IMFileServer")) return 1;
  for (int waited = 0; !issuer.DeviceRouter()->IsReady() || !server.DeviceRouter()->IsReady(); waited += 10) {
    if (waited > kStartWaitMs) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("READY %d\n", server.BoundPort());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(0);  // the servers live until the process ends
}

// ---- processes started here ----

class TChild {
 public:
  TChild() = default;
  explicit TChild(const std::vector<std::string>& argv, int stdinFd = -1, int stdoutFd = -1) {
    FPid = ::fork();
    if (FPid < 0) Die("fork");
    if (FPid == 0) {
      if (stdinFd >= 0) ::dup2(stdinFd, 0);
      if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      std::_Exit(127);
    }
    Children().push_back(FPid);
  }
  TChild(TChild&& o) noexcept : FPid(o.FPid) { o.FPid = -1; }
  TChild& operator=(TChild&& o) noexcept {
    std::swap(FPid, o.FPid);
    return *this;
  }
  ~TChild() { Stop(); }
  pid_t Pid() const { return FPid; }
  // Waits for the process to end by itself.
  void Wait() {
    if (FPid <= 0) return;
    ::waitpid(FPid, nullptr, 0);
    Forget();
  }
  void Stop() {
    if (FPid <= 0) return;
    ::kill(FPid, SIGTERM);
    ::waitpid(FPid, nullptr, 0);
    Forget();
  }

 private:
  void Forget() {
    std::erase(Children(), FPid);
    FPid = -1;
  }

  pid_t FPid = -1;
};

// Resident memory of a process, KiB.
int64_t RssKiB(pid_t pid) {
  std::string status = ReadStringFromFile("/proc/" + std::to_string(pid) + "/status");
  size_t p = status.find("VmRSS:");
  return p == std::string::npos ? -1 : std::atoll(status.c_str() + p + 6);
}

// Samples a process's resident memory while it runs.
class TRssWatch {
 public:
  explicit TRssWatch(pid_t pid) : FPid(pid), FBefore(RssKiB(pid)) {
    FMin = FMax = FBefore;
    FThread = std::thread([this] {
      while (!FStop.load()) {
        int64_t kib = RssKiB(FPid);
        FMin = std::min(FMin.load(), kib);
        FMax = std::max(FMax.load(), kib);
        std::this_thread::sleep_for(std::chrono::milliseconds(kRssSampleMs));
      }
    });
  }
  std::string Stop() {
    FStop = true;
    FThread.join();
    char line[160];
    std::snprintf(line, sizeof line, "RSS before %.1f MiB, during %.1f..%.1f MiB, after %.1f MiB", FBefore / 1024.0,
                  FMin / 1024.0, FMax / 1024.0, RssKiB(FPid) / 1024.0);
    return line;
  }

 private:
  pid_t FPid;
  int64_t FBefore;
  std::atomic<int64_t> FMin, FMax;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// ---- clients ----

// A connection to our file server past its ticket check (a first request answered).
int FileServerConnection(int port) {
  int s = Connect(port);
  if (s < 0) Die("connect to the file server");
  TJson heads = {{"Ticket_Promulgator", kPromulgator}, {"Ticket_ID", "bench"}, {"Ticket_Psw", ""}, {"Ticket_SN", 1},
                 {"FileName", "none"}};
  SendAll(s, Frame("FileLoad", heads, 0));
  TReader r(s);
  int64_t length = 0;
  std::string head = r.FrameHead(length);
  if (head.find("\"RspCode\":404") == std::string::npos || length != 0) Die("ticket check answered " + head);
  return s;
}

// Seconds to download Name with "FileLoad" (request to last byte).
double OursDownload(int port, const std::string& name, int64_t size) {
  int s = FileServerConnection(port);
  TReader r(s);
  auto start = std::chrono::steady_clock::now();
  SendAll(s, Frame("FileLoad", TJson{{"FileName", name}, {"Offset", 0}, {"Bytes", 0}}, 0));
  int64_t length = 0;
  std::string head = r.FrameHead(length);
  if (length != size) Die("FileLoad answered " + head);
  r.Drain(length);
  double t = Seconds(start);
  ::close(s);
  return t;
}

double NginxDownload(int port, const std::string& path, int64_t size) {
  int s = Connect(port);
  if (s < 0) Die("connect to nginx");
  TReader r(s);
  auto start = std::chrono::steady_clock::now();
  SendAll(s, "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
  std::string head = r.ReadUntil("\r\n\r\n");
  size_t p = head.find("Content-Length: ");
  if (p == std::string::npos || std::atoll(head.c_str() + p + 16) != size) Die("nginx answered " + head);
  r.Drain(size);
  double t = Seconds(start);
  ::close(s);
  return t;
}

// Uploads Count bytes of Source (from Offset) as Target in the upload; the seconds from the first
// body byte to the answer of "FileUpLoadEnd" (the file complete and in place).
double OursUpload(int port, int source, const std::vector<std::pair<std::string, int64_t>>& parts) {
  int s = FileServerConnection(port);
  TReader r(s);
  SendAll(s, Frame("FileUpLoadBegin", TJson{{"FGuid", kUploadId}}, 0));
  int64_t length = 0;
  r.FrameHead(length);
  auto start = std::chrono::steady_clock::now();
  int64_t offset = 0;
  for (const auto& [target, count] : parts) {
    SendAll(s, Frame("FileUpLoad", TJson{{"FNM", std::string(kUploadId) + "/" + target}}, count));
    SendFileBytes(s, source, offset, count);
    offset += count;
  }
  SendAll(s, Frame("FileUpLoadEnd", EmptySuperObject(), 0));
  std::string head = r.FrameHead(length);
  if (head.rfind("FileUpLoadEndRsp", 0) != 0) Die("upload answered " + head);
  double t = Seconds(start);
  ::close(s);
  return t;
}

// socat writing one connection's stream to Target; seconds from the first byte to its exit.
double SocatUpload(const std::string& target, int source, int64_t size, int64_t block) {
  int port = FreePort();
  std::vector<std::string> argv = {"socat", "-u"};
  if (block > 0) argv.insert(argv.end(), {"-b", std::to_string(block)});
  argv.push_back("TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr");
  argv.push_back("OPEN:" + target + ",creat,trunc");
  TChild socat(argv);
  int s = -1;  // socat serves one connection: no probe, the first that gets through is the transfer
  for (int waited = 0; s < 0 && waited < kStartWaitMs; waited += 5) {
    s = Connect(port);
    if (s < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (s < 0) Die("connect to socat");
  auto start = std::chrono::steady_clock::now();
  SendFileBytes(s, source, 0, size);
  ::shutdown(s, SHUT_WR);
  socat.Wait();
  double t = Seconds(start);
  ::close(s);
  if (GetFileSizeByFileName(target) != size) Die("socat wrote a short file");
  return t;
}

void MakeFile(const std::string& path, int64_t size) {
  if (GetFileSizeByFileName(path) == size) return;
  ForceDirectories(ExtractFilePath(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("create " + path);
  std::string block = std::string(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 4093) & 0xFF);
  for (int64_t done = 0; done < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, block.size()));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) Die("write " + path);
    done += n;
  }
  ::close(fd);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MiBps(int64_t bytes, double seconds) { return bytes / 1048576.0 / seconds; }

void Report(const char* what, int64_t bytes, const std::vector<double>& ours, const std::vector<double>& theirs,
            const char* them) {
  const double a = MiBps(bytes, Median(ours)), b = MiBps(bytes, Median(theirs));
  std::printf("%-9s ours %8.1f MiB/s   %-16s %8.1f MiB/s   ratio %.2f   (median of %zu)\n", what, a, them, b, a / b,
              ours.size());
}

std::string Uptime() {
  std::string load = ReadStringFromFile("/proc/loadavg");
  return load.substr(0, load.find(' ', load.find(' ', load.find(' ') + 1) + 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return Serve(argv[2]);
  std::string dir, parts = "download upload memory";
  int64_t sizeMiB = 1024, bigGiB = 4, socatBlock = 0;
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") dir = v;
    else if (k == "--size-mib") sizeMiB = std::atoll(v.c_str());
    else if (k == "--big-gib") bigGiB = std::atoll(v.c_str());
    else if (k == "--repeat") repeat = std::max(1, std::atoi(v.c_str()));
    else if (k == "--parts") parts = v;
    else if (k == "--socat-block") socatBlock = std::atoll(v.c_str());
  }
  ::signal(SIGPIPE, SIG_IGN);
  const bool ownDir = dir.empty();
  if (ownDir) {
    char tmpl[] = "bench-file-XXXXXX";
    if (!::mkdtemp(tmpl)) Die("mkdtemp");
    dir = fs::absolute(tmpl).string();
  }
  const int64_t size = sizeMiB << 20;
  const std::string source = dir + "/source.bin";
  MakeFile(source, size);
  int sourceFd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);

  // Our server, in a process of its own.
  int toServer[2], fromServer[2];
  if (::pipe2(toServer, O_CLOEXEC) != 0 || ::pipe2(fromServer, O_CLOEXEC) != 0) Die("pipe");
  TChild server({"/proc/self/exe", "--serve", dir}, toServer[0], fromServer[1]);
  ::close(toServer[0]);
  ::close(fromServer[1]);
  char line[64] = {};
  ssize_t got = ::read(fromServer[0], line, sizeof line - 1);
  int port = 0;
  if (got <= 0 || std::sscanf(line, "READY %d", &port) != 1) Die("the file server did not start");
  std::printf("load average before: %s; files of %lld MiB; %d runs each\n", Uptime().c_str(),
              static_cast<long long>(sizeMiB), repeat);

  // The download file lives in the bag; nginx serves the same inode.
  const std::string bagFile = dir + "/" + kUploadFolder + "/down.bin";
  ForceDirectories(ExtractFilePath(bagFile));
  ::unlink(bagFile.c_str());
  if (::link(source.c_str(), bagFile.c_str()) != 0) Die("link");

  if (parts.find("download") != std::string::npos) {
    const int nginxPort = FreePort();
    ForceDirectories(dir + "/www");
    ForceDirectories(dir + "/nginx-temp");
    ::unlink((dir + "/www/down.bin").c_str());
    if (::link(source.c_str(), (dir + "/www/down.bin").c_str()) != 0) Die("link");
    // Run as root, nginx would hand the files to a worker of user nobody, who may not reach them.
    const std::string user = ::geteuid() == 0 ? "user root root;\n" : "";
    const std::string conf = user + "worker_processes 1;\ndaemon off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                             "/nginx-error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                             "  sendfile on;\n  tcp_nopush on;\n  client_body_temp_path " + dir + "/nginx-temp;\n"
                             "  proxy_temp_path " + dir + "/nginx-temp;\n  fastcgi_temp_path " + dir + "/nginx-temp;\n"
                             "  uwsgi_temp_path " + dir + "/nginx-temp;\n  scgi_temp_path " + dir + "/nginx-temp;\n"
                             "  server { listen 127.0.0.1:" + std::to_string(nginxPort) + "; root " + dir +
                             "/www; }\n}\n";
    if (!WriteFileAtomic(dir + "/nginx.conf", conf)) Die("nginx.conf");
    TChild nginx({"nginx", "-p", dir, "-e", dir + "/nginx-error.log", "-c", dir + "/nginx.conf"});
    if (!WaitListening(nginxPort)) Die("nginx did not listen");
    OursDownload(port, std::string(kUploadId) + "/down.bin", size);  // warm both once
    NginxDownload(nginxPort, "/down.bin", size);
    std::vector<double> ours, theirs;
    for (int i = 0; i < repeat; ++i) {
      ours.push_back(OursDownload(port, std::string(kUploadId) + "/down.bin", size));
      theirs.push_back(NginxDownload(nginxPort, "/down.bin", size));
    }
    Report("download", size, ours, theirs, "nginx");
  }

  if (parts.find("upload") != std::string::npos) {
    std::vector<double> ours, theirs;
    // Each run writes a new file, removed after it is timed: no run pays for freeing an old one.
    // socat as it comes (8 KiB reads) and with reads as large as ours.
    std::vector<double> theirsLarge;
    for (int i = 0; i < repeat; ++i) {
      const std::string name = "up-" + std::to_string(i) + ".bin";
      ours.push_back(OursUpload(port, sourceFd, {{name, size}}));
      ::unlink((dir + "/" + kUploadFolder + "/" + name).c_str());
      theirs.push_back(SocatUpload(dir + "/socat.out", sourceFd, size, socatBlock));
      ::unlink((dir + "/socat.out").c_str());
      theirsLarge.push_back(SocatUpload(dir + "/socat.out", sourceFd, size, TIMServerPacketIO::kSinkPieceSize));
      ::unlink((dir + "/socat.out").c_str());
    }
    Report("upload", size, ours, theirs, "socat");
    Report("upload", size, ours, theirsLarge, ("socat -b " + std::to_string(TIMServerPacketIO::kSinkPieceSize)).c_str());
  }

  if (parts.find("memory") != std::string::npos) {
    const int64_t big = bigGiB << 30;
    const std::string bigSource = dir + "/big.bin";
    MakeFile(bigSource, big);
    const std::string bigInBag = dir + "/" + kUploadFolder + "/big.bin";
    ::unlink(bigInBag.c_str());
    if (::link(bigSource.c_str(), bigInBag.c_str()) != 0) Die("link");
    {
      TRssWatch watch(server.Pid());
      double t = OursDownload(port, std::string(kUploadId) + "/big.bin", big);
      std::printf("memory    %lld GiB down in one frame: %.1f MiB/s, %s\n", static_cast<long long>(bigGiB),
                  MiBps(big, t), watch.Stop().c_str());
    }
    int bigFd = ::open(bigSource.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::pair<std::string, int64_t>> pieces;
    for (int64_t left = big, n = 1; left > 0; ++n) {
      int64_t take = std::min(left, kMaxFrameBody);
      pieces.push_back({"big-up-" + std::to_string(n) + ".bin", take});
      left -= take;
    }
    {
      TRssWatch watch(server.Pid());
      double t = OursUpload(port, bigFd, pieces);
      std::printf("memory    %lld GiB up in %zu bodies: %.1f MiB/s, %s\n", static_cast<long long>(bigGiB),
                  pieces.size(), MiBps(big, t), watch.Stop().c_str());
    }
    ::close(bigFd);
  }
  std::printf("load average after: %s\n", Uptime().c_str());

  ::close(toServer[1]);  // the server ends with its input
  server.Wait();
  ::close(sourceFd);
  if (ownDir) fs::remove_all(dir);
  return 0;
}
