// What the load clients of bench/ share: loopback sockets and text frames, logins of bench users
// against an in-process domain main server (main router, login validation on libTolvex, a fresh
// test database), and a run of one sender fanning out to the members of a group, with latencies.
// Needs the private database (eval "$(bash scripts/db.sh env)").
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/SuperObjectEx.h"

class TIMDomainRouter;
class TImLoignServer;
class TIMDoMainServer;
namespace testenv {
class TestDatabase;
}

namespace benchload {

using Clock = std::chrono::steady_clock;

constexpr int kFirstUserId = 20000;
constexpr int kWaitMs = 10000;
// A send stamp: nanoseconds of the steady clock, as fixed-width decimal text.
constexpr size_t kStampDigits = 20;

int64_t NowNs();
std::string UserName(int i);
int64_t UserId(int i);
std::string UserPassword(int i);

// A blocking loopback connection with TCP_NODELAY, or -1.
int ConnectTo(int Port);
// Writes everything (waiting while the socket is full); false on a broken connection.
bool SendAll(int Fd, std::string_view Bytes);
std::string Frame(std::string_view Cmd, const TJson& Heads, std::string_view Body = {});
// The stamp of the present moment.
std::string StampNow();

struct TFrameView {
  std::string_view Cmd, Heads, Body;
};

// Incoming bytes of one connection split into text frames "<cmd> <n>\r\n<heads>\r\n<n bytes>".
class TReader {
 public:
  // Reads what is there (Wait ms at most; -1: without waiting); false at end of stream or on error.
  bool Fill(int Fd, int WaitMs);
  // The next whole frame; valid until the next Take or Fill.
  std::optional<TFrameView> Take();
  // The next frame whose command is Cmd, waiting up to kWaitMs; the frame's heads as text.
  std::optional<std::string> Expect(int Fd, std::string_view Cmd);
  void Clear();

 private:
  std::string FBuffer;
  size_t FStart = 0;
};

// Connect, greeting, "LOGIN" answered with Error 0; optionally "REG". Returns the socket or -1.
int LoginClient(int Port, int User, bool Register);

// The Q-quantile of V in milliseconds (V is reordered).
double Percentile(std::vector<int64_t>& V, double Q);

// Main router, login validation server and one domain main server in this process, on a fresh
// test database holding the seed and Users bench users.
class TRig {
 public:
  TRig();
  ~TRig();
  bool Start(int Users);
  // Login validation mode of config.ini (re-read by the library after a moment).
  void SetMode(int Mode);
  // The domain main server's client port.
  int Port() const;
  int RouterPort() const;
  void Stop();

 private:
  void InsertUsers(int Users);

  std::unique_ptr<testenv::TestDatabase> FDb;
  std::string FDir;
  std::unique_ptr<TIMDomainRouter> FRouter;
  std::unique_ptr<TImLoignServer> FLogin;
  std::unique_ptr<TIMDoMainServer> FServer;
};

// One sender, the members of a group: Message(stamp) is what the sender writes for one message,
// StampOf(frame) the stamp a member reads back (nothing for frames of other kinds).
struct TFanout {
  int Sender = -1;
  std::vector<int> Members;
  std::vector<std::unique_ptr<std::atomic<int64_t>>> Received;  // per member: copies of this run
  std::function<std::string(std::string_view Stamp)> Message;
  std::function<std::optional<int64_t>(const TFrameView& Frame)> StampOf;
  // Called on a reader thread for each copy read (Member: index into Members), e.g. to confirm it.
  std::function<void(size_t Member, int64_t Stamp)> OnCopy;
  int Readers = 4;   // client threads reading the members' copies
  int Window = 16;   // messages not yet received by every member
};

struct TFanoutResult {
  int64_t Sent = 0, Copies = 0;
  double Seconds = 0;
  std::vector<int64_t> LatencyNs;
  bool Broken = false;
};

// Phases named on the command line; none named: every phase.
class TPhases {
 public:
  TPhases(int argc, char** argv) : FNames(argv + 1, argv + argc) {}
  bool Wanted(const char* Phase) const;
  // Only when named on the command line.
  bool Named(const char* Phase) const;

 private:
  std::vector<std::string> FNames;
};

// The start of the load client Name: null, after a line saying so, when no database is
// configured. Otherwise the report stream on the console; standard output then goes to
// /dev/null, so the servers' log lines stay off the report, and the open-file limit is raised as
// far as it goes.
FILE* OpenReport(const char* Name);
int64_t OpenFileLimit();
// Rig.Start(Users); false, with a line on Report, when the servers did not start.
bool StartRig(TRig& Rig, int Users, FILE* Report, const char* Name);

// RatePerSecond 0: as fast as the window allows; otherwise paced.
TFanoutResult RunFanout(TFanout& G, double RatePerSecond, std::chrono::seconds Run);
// The stamp of a frame whose body is the stamp itself.
std::optional<int64_t> BodyStamp(const TFrameView& Frame);

}  // namespace benchload
