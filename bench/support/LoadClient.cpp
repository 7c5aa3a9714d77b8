/*
 * Runs servers and client load in one process: the rig starts router, login server and domain main
 * server on a temporary database and library copy, and clients talk to them in text frames over
 * loopback. LoginClient turns a user index into a logged-in socket, which a fan-out run then uses
 * as sender or member. There the sending thread stamps each message, reader threads turn stamps
 * into latencies, and the per-member counters tie both sides together, because the sender may run
 * only a window ahead of the slowest member. OpenReport belongs before StartRig, as it diverts
 * standard output and raises the descriptor limit the servers share.
 */
#include "bench/support/LoadClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/domain/IMDoMainServer.h"
#include "core/frame/imServerEntironment.h"
#include "core/frame/uTolvex.h"
#include "core/login/IMLoginServer.h"
#include "core/router/IMDoMainRouter.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestEnv.h"

namespace benchload {

namespace {
constexpr auto kModeSettle = std::chrono::milliseconds(1500);  // config.ini is re-read after this
constexpr rlim_t kBenchOpenFiles = 65536;  // servers and clients of one bench process together
}  // namespace

// Sender and readers share this process and this clock, so subtracting a stamp from a later
// reading gives a true delay.
int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Index 7 is user "bench20007" with id 20007 and password "pw20007". InsertUsers writes rows from
// these same functions, so a login works for indexes below the count given to TRig::Start.
std::string UserName(int i) { return "bench" + std::to_string(kFirstUserId + i); }
int64_t UserId(int i) { return kFirstUserId + i; }
std::string UserPassword(int i) { return "pw" + std::to_string(kFirstUserId + i); }

int ConnectTo(int Port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Small frames must leave at once; held back to be merged with later ones, they would add
  // waiting time to the measured latencies.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int Fd, std::string_view Bytes) {
  while (!Bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole bench, servers included.
    ssize_t n = ::send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      // Matters for non-blocking sockets with a full buffer; on the blocking ones from ConnectTo,
      // send itself waits.
      if (n < 0 && errno == EAGAIN) {
        pollfd p{Fd, POLLOUT, 0};
        ::poll(&p, 1, kWaitMs);
        continue;
      }
      return false;
    }
    Bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The number in the first line counts the body alone: a body "hello" under "MSG" starts with "MSG
// 5". The heads text must hold no raw line break, since Take ends it at the next one.
std::string Frame(std::string_view Cmd, const TJson& Heads, std::string_view Body) {
  std::string f(Cmd);
  f.append(" ").append(std::to_string(Body.size())).append("\r\n");
  f.append(JsonToText(Heads)).append("\r\n");
  f.append(Body);
  return f;
}

std::string StampNow() {
  char stamp[kStampDigits + 1];
  // Zero padding gives 1234567 as "00000000000001234567". An int64_t has at most 19 digits, so 20
  // always suffice, and BodyStamp can tell a stamp by its length.
  std::snprintf(stamp, sizeof stamp, "%020lld", static_cast<long long>(NowNs()));
  return std::string(stamp, kStampDigits);
}

bool TReader::Fill(int Fd, int WaitMs) {
  if (WaitMs >= 0) {
    pollfd p{Fd, POLLIN, 0};
    // A timeout returns true like a successful read, so callers that wait for something keep their
    // own deadline, as Expect does.
    if (::poll(&p, 1, WaitMs) <= 0) return true;
  }
  // On the heap, not the stack: a client thread's stack is cached by the C library after the
  // thread ends and would show in the churn figure as the process's resident memory.
  thread_local std::vector<char> buf(65536);
  // After a successful poll a plain recv does not block; without a poll, MSG_DONTWAIT keeps a
  // blocking socket from stalling the thread.
  ssize_t n = ::recv(Fd, buf.data(), buf.size(), WaitMs >= 0 ? 0 : MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  FBuffer.append(buf.data(), static_cast<size_t>(n));
  return true;
}

std::optional<TFrameView> TReader::Take() {
  // Consumed bytes are dropped here and not when a frame is returned, because its views point into
  // the buffer. Waiting until they exceed half of it (60 of 100, not 40) saves moving the rest for
  // every frame.
  if (FStart > 0 && FStart * 2 > FBuffer.size()) {
    FBuffer.erase(0, FStart);
    FStart = 0;
  }
  std::string_view b(FBuffer);
  b.remove_prefix(FStart);
  size_t l1 = b.find("\r\n");
  if (l1 == std::string_view::npos) return std::nullopt;
  size_t l2 = b.find("\r\n", l1 + 2);
  if (l2 == std::string_view::npos) return std::nullopt;
  size_t blank = b.substr(0, l1).find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  size_t length = std::strtoul(std::string(b.substr(blank + 1, l1 - blank - 1)).c_str(), nullptr, 10);
  // For "MSG 5\r\n{}\r\nhello", l1 is 5, l2 is 9 and length 5, so the frame takes 9 + 2 + 5 = 16
  // bytes. With fewer present nothing is consumed, and a later Take starts over at the same place.
  if (b.size() < l2 + 2 + length) return std::nullopt;
  TFrameView f{b.substr(0, blank), b.substr(l1 + 2, l2 - l1 - 2), b.substr(l2 + 2, length)};
  FStart += l2 + 2 + length;
  return f;
}

std::optional<std::string> TReader::Expect(int Fd, std::string_view Cmd) {
  auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    // Frames with other commands that come first are discarded; those behind the match stay
    // buffered. The heads are copied because the view would not outlive the next read.
    while (auto f = Take())
      if (f->Cmd == Cmd) return std::string(f->Heads);
    // Slices of 100 ms let the deadline be checked even when the connection is silent.
    if (Clock::now() > deadline || !Fill(Fd, 100)) return std::nullopt;
  }
}

// Also drops a partly received frame, so it suits connections whose input is thrown away, like the
// sender's in RunFanout; a later Take could start in the middle of a frame.
void TReader::Clear() {
  FBuffer.clear();
  FBuffer.shrink_to_fit();
  FStart = 0;
}

int LoginClient(int Port, int User, bool Register) {
  int fd = ConnectTo(Port);
  if (fd < 0) return -1;
  TReader r;
  auto challengeHeads = r.Expect(fd, "Challenge");
  std::optional<TJson> ch = challengeHeads ? GetSuperObject(*challengeHeads) : std::nullopt;
  if (!ch) {
    ::close(fd);
    return -1;
  }
  std::string challenge = AsText(*ch, "ChallengeCode");
  TJson h = EmptySuperObject();
  h["UserName"] = UserName(User);
  // The inner digest is what InsertUsers stores as the password; the challenge makes the ticket
  // differ per connection.
  h["Ticket"] = StringMd5(StringMd5(UserPassword(User)) + challenge);
  h["CompanyID"] = testenv::seed::kCompanyId;
  h["CCode"] = TIMDoMainServer::ClientLoginProof(challenge);
  auto rsp = SendAll(fd, Frame("LOGIN", h)) ? r.Expect(fd, "LOGINRSP") : std::nullopt;
  auto rj = rsp ? GetSuperObject(*rsp) : std::nullopt;
  // The default of -1 makes a reply without an "Error" field count as a refusal.
  if (!rj || AsInteger(*rj, "Error", -1) != 0) {
    ::close(fd);
    return -1;
  }
  if (Register) {
    TJson reg = EmptySuperObject();
    // REG names the user by number, "20007", where LOGIN used "bench20007".
    reg["UserName"] = std::to_string(UserId(User));
    reg["Version"] = "1.0";
    auto rr = SendAll(fd, Frame("REG", reg)) ? r.Expect(fd, "REGRSP") : std::nullopt;
    auto rrj = rr ? GetSuperObject(*rr) : std::nullopt;
    if (!rrj || AsInteger(*rrj, "Error", -1) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

double Percentile(std::vector<int64_t>& V, double Q) {
  if (V.empty()) return 0;
  // The index is rounded down: 100 values at Q 0.99 give 98.01, so element 98 in sorted order.
  // nth_element puts just that one in place, which is cheaper than a full sort.
  size_t k = std::min(V.size() - 1, static_cast<size_t>(Q * (V.size() - 1)));
  std::nth_element(V.begin(), V.begin() + static_cast<long>(k), V.end());
  return V[k] / 1e6;
}

// Defined here because the header only forward-declares the server types, and destroying a
// unique_ptr needs the complete type.
TRig::TRig() = default;
TRig::~TRig() { Stop(); }

bool TRig::Start(int Users) {
  SysLog().SetConsoleEcho(false);
  SetKeysFile(testenv::MakeTempDir("benchim-keys") + "/keys.ini");
  SetServerEnvironment(false, -1);
  FDb = std::make_unique<testenv::TestDatabase>(false);
  FDb->LoadSeed();
  InsertUsers(Users);
  FDir = testenv::MakeTempDir("benchim-library");
  // The library gets a folder of its own with db.ini and config.ini beside it, so mode changes
  // touch only this copy. The files must be in place before the library is loaded.
  std::filesystem::copy_file(KELVRA_LIBRARY_PATH, FDir + "/libTolvex.so");
  std::filesystem::copy_file(FDb->IniPath(), FDir + "/db.ini");
  TPubConfiger config(FDir + "/config.ini");
  config.SetInteger("LoginMode", "ValidateMode", 0);
  config.SetInteger("loginserver", "check", 0);
  config.SetInteger("IMAnalyse", "loginanalyse", 0);
  LoadDataLibrary(FDir + "/libTolvex.so");

  FRouter = std::make_unique<TIMDomainRouter>();
  FRouter->SetBindIP("127.0.0.1");
  // Port 0 lets the system pick a free one. It is known only after Run, so the router must be
  // running before the login and domain servers are given BindPort().
  FRouter->SetBindPort(0);
  if (!FRouter->Run("MainRoter")) return false;
  FLogin = std::make_unique<TImLoignServer>("127.0.0.1", FRouter->BindPort());
  FServer = std::make_unique<TIMDoMainServer>();
  FServer->SetBindIP("127.0.0.1");
  FServer->SetBindPort(0);
  FServer->SetDoMainRouter("127.0.0.1", FRouter->BindPort());
  // No presence server: its agent retries quietly; deliveries don't depend on it.
  FServer->SetPresenceServer("127.0.0.1", testenv::PickFreePort());
  FServer->SetIdentityDir(testenv::MakeTempDir("benchim-server") + "/");
  if (!FServer->Run("DomainMainServer")) return false;
  // Run returns before the links to the router are up. The condition is evaluated again below
  // because that, not the wait, decides the result.
  WaitSecondsUntil(
      [&] { return FServer->RouterAgent().Active() && FServer->RouterDevice().IsReady() && FLogin->DeviceRouter()->IsReady(); },
      kWaitMs);
  return FServer->RouterAgent().Active() && FServer->RouterDevice().IsReady() && FLogin->DeviceRouter()->IsReady();
}

void TRig::SetMode(int Mode) {
  TPubConfiger(FDir + "/config.ini").SetInteger("LoginMode", "ValidateMode", Mode);
  std::this_thread::sleep_for(kModeSettle);
}

int TRig::Port() const { return FServer->BoundPort(); }
int TRig::RouterPort() const { return FRouter->BindPort(); }

// Takes things down in reverse order of Start, the database last. Resetting an empty pointer does
// nothing, so a second call or one after a failed Start is harmless.
void TRig::Stop() {
  FServer.reset();
  FLogin.reset();
  FRouter.reset();
  FDb.reset();
}

void TRig::InsertUsers(int Users) {
  // Batches bound the length of one statement: 1200 users become inserts of 500, 500 and 200 rows.
  constexpr int kBatch = 500;
  for (int from = 0; from < Users; from += kBatch) {
    std::string employees =
        "INSERT INTO employee (userid, username, password, workcode, realname, mail, mobile, createtime) VALUES ";
    std::string members = "INSERT INTO deptemp (userid, deptid, companyid, sortnum) VALUES ";
    for (int i = from; i < std::min(Users, from + kBatch); ++i) {
      std::string id = std::to_string(UserId(i));
      std::string sep = i == from ? "" : ",";
      employees += sep + "(" + id + ",'" + UserName(i) + "','" + StringMd5(UserPassword(i)) + "','B" + id +
                   "','Bench " + id + "','b" + id + "@kelvra.test','139" + id + "','2026-01-05 09:00:00')";
      members += sep + "(" + id + ",'2',1," + std::to_string(i + 10) + ")";
    }
    FDb->ExecScript(employees + ";\n" + members + ";\n");
  }
}

bool TPhases::Wanted(const char* Phase) const {
  return FNames.empty() || std::find(FNames.begin(), FNames.end(), Phase) != FNames.end();
}

bool TPhases::Named(const char* Phase) const {
  return std::find(FNames.begin(), FNames.end(), Phase) != FNames.end();
}

FILE* OpenReport(const char* Name) {
  if (!testenv::TestDatabase::Available()) {
    std::printf("%s: skipped, no database (eval \"$(bash scripts/db.sh env)\")\n", Name);
    return nullptr;
  }
  // The console is duplicated before descriptor 1 is pointed at /dev/null; the other way round the
  // report would vanish too.
  FILE* report = ::fdopen(::dup(1), "w");
  int devNull = ::open("/dev/null", O_WRONLY);
  ::dup2(devNull, 1);
  ::close(devNull);
  // The bench's clients share the servers' descriptor table, and a server keeps a closed
  // connection's descriptor for its close delay: at 10k logins/s that alone is 10k descriptors. Where
  // the bench may, it raises the hard limit as an operator would for a server, so its own socket()
  // calls do not fail and spin.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raising the hard limit needs privileges. If it is refused at a hard limit of 4096, the code
  // below still lifts the soft limit to 4096.
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kBenchOpenFiles) {
    rlimit raised{kBenchOpenFiles, kBenchOpenFiles};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return report;
  }
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  return report;
}

int64_t OpenFileLimit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<int64_t>(lim.rlim_cur);
}

bool StartRig(TRig& Rig, int Users, FILE* Report, const char* Name) {
  try {
    if (Rig.Start(Users)) return true;
    std::fprintf(Report, "%s: the servers did not start\n", Name);
  } catch (const std::exception& e) {
    std::fprintf(Report, "%s: setup failed: %s\n", Name, e.what());
  }
  return false;
}

namespace {

// With counts 40, 38 and 41 the result is 38. Relaxed loads suffice because the counters only pace
// the sender and publish no other data.
int64_t SlowestMember(const TFanout& G) {
  int64_t least = INT64_MAX;
  for (const auto& r : G.Received) least = std::min(least, r->load(std::memory_order_relaxed));
  return least;
}

}  // namespace

std::optional<int64_t> BodyStamp(const TFrameView& Frame) {
  if (Frame.Cmd != "MSG" || Frame.Body.size() != kStampDigits) return std::nullopt;
  return std::strtoll(std::string(Frame.Body).c_str(), nullptr, 10);
}

TFanoutResult RunFanout(TFanout& G, double RatePerSecond, std::chrono::seconds Run) {
  // Sent starts at 0 for each run, so counts left from an earlier run would widen the window.
  for (auto& r : G.Received) r->store(0);
  TFanoutResult result;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<std::thread> readers;
  for (int t = 0; t < G.Readers; ++t)
    readers.emplace_back([&, t] {
      std::vector<size_t> mine;
      // Members are dealt out in turn: with 10 members and 4 readers, thread 0 gets 0, 4 and 8.
      // Each socket and its TReader thus belong to one thread.
      for (size_t i = t; i < G.Members.size(); i += G.Readers) mine.push_back(i);
      // An epoll set of the thread's own: each wait costs what is ready, not what is watched.
      const int ready = ::epoll_create1(EPOLL_CLOEXEC);
      for (size_t k = 0; k < mine.size(); ++k) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = k;
        ::epoll_ctl(ready, EPOLL_CTL_ADD, G.Members[mine[k]], &ev);
      }
      // epoll_wait rejects an event count of zero, which a thread without members would otherwise
      // pass.
      std::vector<epoll_event> events(std::max<size_t>(mine.size(), 1));
      std::vector<TReader> in(mine.size());
      std::vector<int64_t> latency;
      bool broken = false;
      while (!stop.load(std::memory_order_relaxed) && !broken) {
        // The 1 ms timeout lets an idle thread notice stop.
        const int n = ::epoll_wait(ready, events.data(), static_cast<int>(events.size()), 1);
        for (int e = 0; e < n && !broken; ++e) {
          const size_t k = events[e].data.u64;
          if (!in[k].Fill(G.Members[mine[k]], -1)) {
            broken = true;
            break;
          }
          // Taken once, before parsing, so the time spent in Take and OnCopy is not charged to the
          // later frames of the same read.
          int64_t now = NowNs(), got = 0;
          while (auto f = in[k].Take()) {
            std::optional<int64_t> stamp = G.StampOf(*f);
            if (!stamp) continue;
            ++got;
            latency.push_back(now - *stamp);
            if (G.OnCopy) G.OnCopy(mine[k], *stamp);
          }
          G.Received[mine[k]]->fetch_add(got, std::memory_order_relaxed);
        }
      }
      ::close(ready);
      std::lock_guard g(lock);
      result.LatencyNs.insert(result.LatencyNs.end(), latency.begin(), latency.end());
      result.Broken |= broken;
    });
  auto start = Clock::now();
  TReader senderIn;
  while (Clock::now() - start < Run && !result.Broken) {
    // With a window of 16, 50 sent and the slowest member at 40, 6 more may go out. A rate lowers
    // this further: at 100 per second, after 2 s and 195 sent, 5 are due.
    int64_t allowed = G.Window - (result.Sent - SlowestMember(G));
    if (RatePerSecond > 0)
      allowed = std::min<int64_t>(
          allowed, static_cast<int64_t>(std::chrono::duration<double>(Clock::now() - start).count() * RatePerSecond) -
                       result.Sent);
    if (allowed <= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      // The sender's own incoming frames are read and dropped while it is held back, so they do
      // not pile up in its socket.
      if (!senderIn.Fill(G.Sender, -1)) result.Broken = true;
      senderIn.Clear();
      continue;
    }
    if (!SendAll(G.Sender, G.Message(StampNow()))) result.Broken = true;
    ++result.Sent;
  }
  // Measured before the wait for late copies, so a rate derived from it covers the sending time
  // alone.
  result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Copies still on their way belong to this run.
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (SlowestMember(G) < result.Sent && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Set only after that wait, or readers would quit with copies unread. Joining them first makes
  // the sum of the counters final.
  stop = true;
  for (auto& th : readers) th.join();
  for (auto& r : G.Received) result.Copies += r->load();
  return result;
}

}  // namespace benchload
