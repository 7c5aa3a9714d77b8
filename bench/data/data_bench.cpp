// Load client against an in-process data server on loopback (a stand-in router answers the ticket
// checks, a stand-in library gives fixed answers):
//   - directory answers: the library is asked each time, its answer compressed, digested and
//     cached, then sent whole (200) or not at all (304);
//   - friend details served from the answer cache, whole (200) or 304;
//   - friend-group changes ("GRPUPT", each an atomic file replacement with fsync), counted by the
//     "GrpFrdGet" answer that follows every batch on the user's queue;
// each on one connection and on 100 (100 users). Every connection keeps a window of requests in
// flight. Usage: bench_data [seconds per phase]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/frame/imServerEntironment.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "servers/data/IMDynamicDataSimpleSvr.h"
#include "tests/core/FakeRouter.h"
#include "tests/servers/data/TolvexStub.h"
#include "tests/support/TestEnv.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWindow = 16;          // requests in flight per connection
constexpr int kClientThreads = 4;    // threads driving the connections
constexpr int kManyConnections = 100;
constexpr int kChangeBatch = 8;      // "GRPUPT" per "GrpFrdGet" in the change phases
constexpr int kChangeBatches = 2;    // batches in flight per connection (18 commands < 64 per user)
constexpr int64_t kFirstUser = 30001;
// Milliseconds that a single wait for input may take while connections are opened.
constexpr int kWaitMs = 20000;
constexpr const char* kPromulgator = "BenchDomainServer";

// Wire form: command, blank, body length in bytes, line end, heads as JSON, line end, body.
// Without a body the first line reads "GrpFrdGet 0". TakeAnswer reads the same layout, so the two
// must change together.
std::string Frame(const std::string& Cmd, const TJson& Heads, const std::string& Body = {}) {
  return Cmd + " " + std::to_string(Body.size()) + "\r\n" + JsonToText(Heads) + "\r\n" + Body;
}

std::string Load() {
  std::string text = ReadStringFromFile("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// A company tree of 400 departments, as the library would answer it (about 30 KB).
std::string DirectoryAnswer() {
  TJson depts = TJson::array();
  // Integer division builds the tree: ids 1 to 8 get parent "0", ids 9 to 16 parent "1", and id
  // 400 parent "49" (399 / 8).
  for (int i = 0; i < 400; ++i)
    depts.push_back({{"id", std::to_string(i + 1)}, {"name", "部门 " + std::to_string(i + 1)},
                     {"parent", std::to_string(i / 8)}, {"sortnum", i}});
  return JsonToText(TJson{{"dept", depts}, {"companyid", 1}, {"companyname", "Bench Co"}});
}

// Contact details of 50 friends (about 7 KB).
std::string DetailsAnswer() {
  // Must give the same text on each call: the server's stub holds one copy, and main digests
  // another to ask for a 304.
  TJson employees = TJson::array();
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    employees.push_back({{"id", 40000 + i}, {"nm", std::string("同事 ") + n}, {"mobile", std::string("138000010") + n},
                         {"telphone", std::string("010-20") + n}, {"mail", std::string("u") + n + "@bench.test"},
                         {"exkey", std::to_string(40000 + i)}});
  }
  return JsonToText(TJson{{"employee", employees}});
}

// send may accept only a part of the bytes, so the rest is sent in further rounds. MSG_NOSIGNAL
// turns a connection closed by the peer into an error return instead of a SIGPIPE that would end
// the process.
bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The answer code of the first whole frame at the front of Buffer (removed), -1 when it is not
// whole yet.
int TakeAnswer(std::string& Buffer, size_t& Offset) {
  // The frame is skipped by moving Offset, not by erasing, so a run of small answers in one buffer
  // costs no copying; the caller erases the used front afterwards.
  size_t l1 = Buffer.find("\r\n", Offset);
  if (l1 == std::string::npos) return -1;
  size_t l2 = Buffer.find("\r\n", l1 + 2);
  if (l2 == std::string::npos) return -1;
  size_t blank = Buffer.find(' ', Offset);
  size_t length = std::strtoul(Buffer.c_str() + blank + 1, nullptr, 10);
  // Checked before Offset moves, so an incomplete frame stays untouched and is tried again after
  // the next read. With l2 = 40 and a length of 100 the frame ends at 142, and 142 bytes must be
  // there.
  if (Buffer.size() < l2 + 2 + length) return -1;
  static constexpr std::string_view kCode = "\"ResponseNo\":";
  size_t at = Buffer.find(kCode, l1);
  // Only a match before l2 counts, so the same text inside a body is not taken for the code. A
  // frame without a code gives 0, which still tells the caller that a frame was consumed.
  int code = at != std::string::npos && at < l2 ? std::atoi(Buffer.c_str() + at + kCode.size()) : 0;
  Offset = l2 + 2 + length;
  return code;
}

// In holds received bytes, and Offset is where the first frame not yet taken begins. Fd is a plain
// number without an owner: copies share the socket, and TBench::Close closes it.
struct TConn {
  int Fd = -1;
  int64_t User = 0;
  std::string In;
  size_t Offset = 0;
};

class TBench {
 public:
  TBench() {
    SetServerEnvironment(false, -1);
    fakerouter::UseRouterKeyText(testenv::MakeTempDir("bench-data-keys"), std::string(144, 'B'));
    TTolvexStub& stub = TTolvexStub::Instance();
    stub.SetRecording(false);
    FDirectory = DirectoryAnswer();
    stub.SetAnswer("GetCompanyTree", FDirectory);
    FDetails = DetailsAnswer();
    stub.SetAnswer("GetFriendsDetail", FDetails);
    TDataServerSettings s;
    s.DataDir = testenv::MakeTempDir("bench-data") + "/data/";
    FServer = std::make_unique<TIMDynamicDataServer>("127.0.0.1", FRouter.Port(), nullptr, s);
    // The link to the router has to be ready first, because the ticket checks in Open travel over
    // it. Port 0 lets the system choose a free port, which Open learns from BoundPort.
    if (!FRouter.WaitUntil([&] { return FServer->DeviceRouter()->IsReady(); }) ||
        !FServer->Run("127.0.0.1", 0, kDynamicDataListenerContext)) {
      std::fprintf(stderr, "the data server did not start\n");
      std::exit(1);
    }
  }

  const std::string& Directory() const { return FDirectory; }

  // N connections of users FirstUser.., each with its ticket checked and the group "team" set.
  std::vector<TConn> Open(int N, int64_t FirstUser) {
    std::vector<TConn> conns(static_cast<size_t>(N));
    for (int i = 0; i < N; ++i) {
      TConn& c = conns[static_cast<size_t>(i)];
      c.User = FirstUser + i;
      c.Fd = testenv::ConnectLoopback(FServer->BoundPort());
      // The counter goes on over all calls, so a ticket never repeats: the first Open uses {B-1},
      // the second {B-2} to {B-101}. The search below needs this, since it goes through all the
      // frames the router returns and stops at the first match.
      const std::string ticket = "{B-" + std::to_string(++FTickets) + "}";
      // The first command carries the ticket and also creates the group "team", which the
      // friend-details phases ask for later.
      SendAll(c.Fd, Frame("GRPUPT", TJson{{"UID", std::to_string(c.User)},
                                         {"GNM", "team"},
                                         {"BDS", {40001, 40002, 40003}},
                                         {"Ticket_Promulgator", kPromulgator},
                                         {"Ticket_ID", ticket},
                                         {"Ticket_Psw", "pw"},
                                         {"Ticket_SN", 1}}));
      TJson session;
      // Plays the ticket's issuer: waits until the server's check of this ticket reaches the
      // router, then keeps its session value, which the result has to carry back so that the
      // server can match the two.
      FRouter.WaitUntil([&] {
        for (const fakerouter::Frame& f : FRouter.FramesOf(0, kRouterCmdMessage)) {
          TIMPacketRef p(StringToIMPacket(f.Content));
          if (p && p->GetCmd() == "TicketValidate" && AsText(p->GetHeads(), "UID") == ticket) {
            session = p->GetHeads()["Request-Session"];
            return true;
          }
        }
        return false;
      });
      FRouter.SendRouterMessage(
          0, TCMDRouterMessage{0, kPromulgator, 0, {std::string(kDynamicDataServerDeviceName)}, {}},
          Frame("TicketValidateResult",
                TJson{{"Request-Session", session}, {"result", 0}, {"UserId", std::to_string(c.User)}}));
    }
    // Each connection answers once it holds its ticket.
    for (TConn& c : conns) {
      // Sent only after the tickets of all connections were answered. The first whole answer shows
      // that the connection works, so the measured phases contain no ticket checks.
      SendAll(c.Fd, Frame("GrpFrdGet", TJson{{"UID", std::to_string(c.User)}}));
      while (TakeAnswer(c.In, c.Offset) < 0) {
        char buf[65536];
        pollfd p{c.Fd, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) {
          std::fprintf(stderr, "a connection was not answered\n");
          std::exit(1);
        }
        ssize_t n = ::recv(c.Fd, buf, sizeof buf, 0);
        if (n <= 0) std::exit(1);
        c.In.append(buf, static_cast<size_t>(n));
      }
      // Each phase must start with an empty buffer, or old bytes would be read as its first
      // answer.
      c.In.clear();
      c.Offset = 0;
    }
    return conns;
  }

  // Every connection keeps Window copies of its request in flight for Seconds; each answer must
  // carry Code. Answers per second of all connections together.
  double Run(std::vector<TConn>& Conns, const std::function<std::string(const TConn&)>& Request, int Window, int Code,
             double Seconds) {
    // Shared by the client threads. A wrong code or a lost connection sets bad, which ends the
    // program after the join, so no rate is printed for a faulty phase.
    std::atomic<int64_t> answers{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    // Never more threads than connections: one connection gets one thread, 100 connections get
    // four threads with 25 each.
    const int threadCount = std::min<int>(kClientThreads, static_cast<int>(Conns.size()));
    const auto start = Clock::now();
    for (int t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
        std::vector<TConn*> mine;
        std::vector<std::string> requests;
        // Deals the connections out in strides: of four threads, thread 1 takes 1, 5, 9 up to 97.
        // No connection belongs to two threads, so TConn needs no lock.
        for (size_t i = static_cast<size_t>(t); i < Conns.size(); i += static_cast<size_t>(threadCount)) {
          mine.push_back(&Conns[i]);
          // Built once per connection and phase and then resent unchanged, which keeps JSON work
          // out of the loop. Request is called from several threads at once, so whatever it
          // changes must be atomic, as seq in main is.
          requests.push_back(Request(Conns[i]));
        }
        std::vector<int> inFlight(mine.size(), 0);
        for (size_t i = 0; i < mine.size(); ++i) {
          std::string burst;
          // The whole window goes out first; from then on a request is sent only for an answer
          // received, so the number in flight never passes Window.
          for (int w = 0; w < Window; ++w) burst += requests[i];
          SendAll(mine[i]->Fd, burst);
          inFlight[i] = Window;
        }
        std::vector<pollfd> fds(mine.size());
        char buf[262144];
        int64_t local = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          for (size_t i = 0; i < mine.size(); ++i) fds[i] = pollfd{mine[i]->Fd, POLLIN, 0};
          // The timeout of 100 ms lets the loop reach the clock check below even when no answer
          // arrives.
          if (::poll(fds.data(), fds.size(), 100) < 0) break;
          for (size_t i = 0; i < mine.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            TConn& c = *mine[i];
            ssize_t n = ::recv(c.Fd, buf, sizeof buf, 0);
            if (n <= 0) {
              bad = true;
              stop = true;
              break;
            }
            c.In.append(buf, static_cast<size_t>(n));
            std::string more;
            // One read can bring several answers, or only a part of one. Each whole answer adds
            // one request to more, and these go out in a single send: three answers, three new
            // requests.
            for (int code; (code = TakeAnswer(c.In, c.Offset)) >= 0;) {
              if (code != Code) bad = true;
              ++local;
              more += requests[i];
            }
            // Drops the frames taken and keeps the beginning of an incomplete one, which the next
            // read completes.
            c.In.erase(0, c.Offset);
            c.Offset = 0;
            if (!more.empty() && !stop.load(std::memory_order_relaxed)) SendAll(c.Fd, more);
          }
          // The first thread to see the time used up stops all of them.
          if (Clock::now() - start >= std::chrono::duration<double>(Seconds)) stop = true;
        }
        // Added once at the end, so the threads do not compete for the shared counter while being
        // measured.
        answers += local;
      });
    }
    for (auto& t : threads) t.join();
    // Taken before Drain, whose wait for silence must not lower the rate.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (bad) {
      std::fprintf(stderr, "an answer was not %d\n", Code);
      std::exit(1);
    }
    // Without this, late answers of one phase would be counted in the next, where a 200 left over
    // from the first directory phase would fail the check for 304.
    Drain(Conns);
    return static_cast<double>(answers.load()) / elapsed;
  }

  void Close(std::vector<TConn>& Conns) {
    for (TConn& c : Conns) ::close(c.Fd);
    Conns.clear();
  }

 private:
  // Answers still in flight are read and dropped before the next phase: until all are quiet.
  static void Drain(std::vector<TConn>& Conns) {
    std::vector<pollfd> fds;
    for (TConn& c : Conns) fds.push_back(pollfd{c.Fd, POLLIN, 0});
    char buf[65536];
    // Ends when no connection has had input for 300 ms. The bytes are thrown away unparsed, so the
    // buffers are cleared below: the rest of a half-received frame is gone.
    while (::poll(fds.data(), fds.size(), 300) > 0) {
      for (pollfd& p : fds)
        if (p.revents & POLLIN) (void)::recv(p.fd, buf, sizeof buf, 0);
    }
    for (TConn& c : Conns) {
      c.In.clear();
      c.Offset = 0;
    }
  }

  // Declared before FServer, so it is destroyed after it and the server has its router for as long
  // as it lives.
  fakerouter::FakeRouter FRouter;
  std::unique_ptr<TIMDynamicDataServer> FServer;
  std::string FDirectory;
  std::string FDetails;
  int FTickets = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  SysLog().SetConsoleEcho(false);
  TBench bench;
  // Digest of the very text the stub answers with. Sending it as "CttMd5" tells the server that
  // the client already has this content, which is what the 304 phases expect.
  const std::string md5 = StringMd5(bench.Directory());
  std::printf("data server load client, %.1f s a phase, window %d a connection, %d client threads, %d processors\n",
              seconds, kWindow, kClientThreads, SystemProcessorsCount());

  for (int n : {1, kManyConnections}) {
    // The single connection uses user 30001, the hundred use 31001 to 31100, so the second round
    // does not meet groups or queues of the first.
    std::vector<TConn> conns = bench.Open(n, kFirstUser + (n == 1 ? 0 : 1000));
    const char* label = n == 1 ? "1 connection" : "100 connections";
    auto directory = [&](bool known) {
      // Captures by copy, because known is a parameter of the outer lambda and is gone once the
      // inner one has been returned.
      return [=](const TConn&) {
        TJson h = {{"CompanyID", 1}, {"ViewID", 0}};
        if (known) h["CttMd5"] = md5;
        return Frame("GetCompanyTree", h);
      };
    };
    auto details = [&](bool known) {
      return [=](const TConn& c) {
        TJson h = {{"UID", std::to_string(c.User)}, {"GNM", "team"}};
        if (known) h["CttMd5"] = StringMd5(DetailsAnswer());
        return Frame("FrdsDtlGet", h);
      };
    };
    std::printf("load %s | directory, 200 (%zu-byte answer): %s: %.0f answers/s\n", Load().c_str(),
                bench.Directory().size(), label, bench.Run(conns, directory(false), kWindow, 200, seconds));
    std::printf("load %s | directory, 304: %s: %.0f answers/s\n", Load().c_str(), label,
                bench.Run(conns, directory(true), kWindow, 304, seconds));
    std::printf("load %s | friend details from the cache, 200 (%zu bytes): %s: %.0f answers/s\n", Load().c_str(),
                DetailsAnswer().size(), label, bench.Run(conns, details(false), kWindow, 200, seconds));
    std::printf("load %s | friend details from the cache, 304: %s: %.0f answers/s\n", Load().c_str(), label,
                bench.Run(conns, details(true), kWindow, 304, seconds));
    std::atomic<int64_t> seq{0};
    // Eight changes followed by one query, whose answer is the one Run counts. On the single
    // connection the batch names g0 to g7; with many connections the shared counter deals out g0
    // to g15 in turn.
    auto changes = [&](const TConn& c) {
      std::string batch;
      const std::string uid = std::to_string(c.User);
      for (int i = 0; i < kChangeBatch; ++i)
        batch += Frame("GRPUPT", TJson{{"UID", uid}, {"GNM", std::string("g") + std::to_string(seq++ % 16)}, {"BDS", {40001, i}}});
      return batch + Frame("GrpFrdGet", TJson{{"UID", uid}});
    };
    // Counts batches, not commands: 100 answers a second stand for 800 changes, hence the factor
    // kChangeBatch in the output.
    const double batches = bench.Run(conns, changes, kChangeBatches, 200, seconds);
    std::printf("load %s | friend-group changes (atomic file replacement with fsync): %s: %.0f changes/s\n",
                Load().c_str(), label, batches * kChangeBatch);
    bench.Close(conns);
  }
  return 0;
}
