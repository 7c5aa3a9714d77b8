// What one client can make the real kelvra hold, run against a kelvra build of choice (so the same
// client measures two builds):
//   unproven: connections that send an unfinished heads line of --heads bytes and then stay silent,
//             --connections of them on each of the data, group chat, file, picture and update
//             ports (a fresh process for each port): the process's resident memory before and 2 s
//             after, per connection, and how many the server closed;
//   quota:    one user uploads 8 MiB files to the picture server, each on a connection of its own,
//             until one is refused or --cap-mib are stored: bytes stored and seconds taken;
//   connections: one user's proven connections to the picture server, held open, until one is
//             closed or 300 are held;
//   groups:   persistent groups one user creates until one is not answered (or 300), and members
//             added 1,000 a request to one group until a request changes nothing (or 60,000).
// The run folder's config.ini sets [PictureServer] UploadMiBPerUserPerDay to --quota-mib (a build
// without the setting ignores it). Needs the private database (eval "$(bash scripts/db.sh env)").
//
//   bench_limits [--kelvra DIR (holding kelvra and libTolvex.so; default this build's)]
//                [--connections N] [--heads BYTES] [--quota-mib N] [--cap-mib N]
//                [--parts "unproven quota connections groups"]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/packet/IMPacket.h"
#include "tests/e2e/KelvraClient.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 20000;
constexpr int64_t kMiB = 1024 * 1024;
constexpr int kUploadMiB = 8;
constexpr int kMaxConnections = 300;
constexpr int kMaxGroups = 300;
constexpr int kMaxMembers = 60000;
constexpr int kMembersPerRequest = 1000;
constexpr int kFirstMemberId = 1000000;

double Seconds(Clock::time_point Since) { return std::chrono::duration<double>(Clock::now() - Since).count(); }

std::string Load() {
  std::string text = ReadStringFromFile("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// Replaces a run folder's program and library by those of another build.
void UseBuild(const std::string& Run, const std::string& Build) {
  for (const char* f : {"kelvra", "libTolvex.so"}) {
    fs::remove(Run + "/" + f);
    fs::copy_file(Build + "/" + f, Run + "/" + f);
    fs::permissions(Run + "/" + f, fs::perms::owner_all, fs::perm_options::add);
  }
}

// A logged-in user at the domain main server: the client whose login's ticket the others show.
std::unique_ptr<e2e::TClient> LogIn(int ImPort, const e2e::TUser& U) {
  auto c = std::make_unique<e2e::TClient>(ImPort);
  while (auto f = c->Next()) {
    if (f->Cmd != "Challenge") continue;
    c->Challenge = AsText(f->Heads, "ChallengeCode");
    c->ServerName = AsText(f->Heads, "ServerName");
    break;
  }
  TJson login{{"UserName", U.Name},
              {"Ticket", StringMd5(StringMd5(U.Password) + c->Challenge)},
              {"CompanyID", testenv::seed::kCompanyId},
              {"CCode", StringMd5(AesEncrytString(c->Challenge, e2e::kLoginProofText))}};
  c->Send("LOGIN", login);
  auto rsp = c->Next();
  if (!rsp || AsInteger(rsp->Heads, "Error", -1) != 0) return nullptr;
  c->Send("REG", TJson{{"UserName", U.IdText()}, {"Version", "1.0"}});
  c->Next();
  return c;
}

std::unique_ptr<e2e::TKelvraProcess> Start(const e2e::TRunFolder& Run) {
  auto kelvra = std::make_unique<e2e::TKelvraProcess>(Run.Dir);
  if (kelvra->WaitStarted()) return kelvra;
  std::fprintf(stderr, "bench_limits: kelvra did not start:\n%s\n", kelvra->Output().c_str());
  return nullptr;
}

bool Unproven(const e2e::TRunFolder& Run, int Connections, size_t Heads) {
  const struct {
    const char* Name;
    int Port;
  } ports[] = {{"data", Run.DataPort}, {"group chat", Run.GroupChatPort}, {"file", Run.FilePort},
               {"picture", Run.PicturePort}, {"update", Run.UpdatePort}};
  const std::string start = "FileLoad 0\r\n{\"FileName\":\"" + std::string(Heads, 'a');
  for (const auto& p : ports) {
    auto kelvra = Start(Run);
    if (!kelvra) return false;
    const int64_t before = kelvra->ResidentBytes();
    std::vector<std::unique_ptr<testenv::TTextClient>> held;
    for (int i = 0; i < Connections; ++i) {
      held.push_back(std::make_unique<testenv::TTextClient>(p.Port, kWaitMs));
      held.back()->SendRaw(start);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int64_t after = kelvra->ResidentBytes();
    int closed = 0;
    for (auto& c : held) closed += c->WaitEof(1) ? 1 : 0;
    std::printf("load %s | unproven, %-10s %d connections x %zu KiB of heads: resident %+.1f MiB (%.1f KiB a "
                "connection), %d closed by the server within 2 s\n",
                Load().c_str(), p.Name, Connections, Heads / 1024, static_cast<double>(after - before) / kMiB,
                static_cast<double>(after - before) / 1024.0 / Connections, closed);
  }
  return true;
}

// Answer code of one "SimpleFileUpload" of Body on a connection of its own (-1: none). The body
// goes out only while no answer has come: a refused upload's body is never read.
int64_t Upload(int Port, e2e::TClient& Owner, const std::string& Name, const std::string& Body) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(Port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const std::string frame = e2e::PacketText("SimpleFileUpload", Owner.Ticketed(TJson{{"FileName", Name}}), Body);
  size_t sent = 0;
  std::string answer;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (answer.find("}\r\n") == std::string::npos && Clock::now() < deadline) {
    pollfd p{s, static_cast<short>(POLLIN | (sent < frame.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) {
      char buf[4096];
      const ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    } else if (p.revents & POLLOUT) {
      const ssize_t n = ::send(s, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    } else {
      break;
    }
  }
  ::close(s);
  const size_t code = answer.find("\"code\":");
  return code == std::string::npos ? -1 : std::atoll(answer.c_str() + code + 7);
}

void Quota(const e2e::TRunFolder& Run, e2e::TClient& Alice, int64_t CapMiB) {
  const std::string body(kUploadMiB * kMiB, 'q');
  int64_t stored = 0;
  int64_t code = 200;
  const auto start = Clock::now();
  for (int i = 0; stored < CapMiB * kMiB; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "quota%06d", i);
    code = Upload(Run.PicturePort, Alice, name, body);
    if (code != 200) break;
    stored += static_cast<int64_t>(body.size());
  }
  std::printf("load %s | quota, one user: %.0f MiB stored in %.2f s in %d MiB uploads, then %s\n", Load().c_str(),
              static_cast<double>(stored) / kMiB, Seconds(start), kUploadMiB,
              code == 200 ? "the bench's cap" : ("answer " + std::to_string(code)).c_str());
}

void Connections(const e2e::TRunFolder& Run, e2e::TClient& Alice) {
  // The connections of the uploads before are gone by then.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::unique_ptr<testenv::TTextClient>> held;
  bool refused = false;
  while (!refused && static_cast<int>(held.size()) < kMaxConnections) {
    auto c = std::make_unique<testenv::TTextClient>(Run.PicturePort, kWaitMs);
    c->Send("FileLoad", Alice.Ticketed(TJson{{"FileName", "none00001"}}));
    auto r = c->Next();
    if (r && AsInteger(r->Heads, "RspCode") == 404)
      held.push_back(std::move(c));
    else
      refused = true;
  }
  std::printf("load %s | connections, one user: %zu proven connections held, then %s\n", Load().c_str(), held.size(),
              refused ? "closed by the server" : "the bench's cap");
}

// Sends a group request through the router and waits for its answer or the marker that follows.
std::vector<TIMPacketRef> AskGroups(e2e::TClient& C, const e2e::TUser& U, const std::string& Cmd, const TJson& Heads) {
  constexpr const char* kGroupServer = "SystemGroupChatServer";
  C.SendTo(kGroupServer, e2e::PacketText(Cmd, Heads));
  C.SendTo(kGroupServer, e2e::PacketText("UserGrpSearch", {{"UserID", U.IdText()}, {"Request-Session", "marker"}}));
  std::vector<TIMPacketRef> got;
  for (;;) {
    auto [from, pkt] = C.Delivered();
    if (!pkt || (pkt->GetCmd() == "UserGrpSearchRsp" && AsText(pkt->GetHeads(), "Request-Session") == "marker"))
      return got;
    got.push_back(pkt);
  }
}

void Groups(const e2e::TRunFolder& Run, e2e::TClient& Alice) {
  const std::string a = e2e::kAlice.IdText();
  // The group server's router device may still be logging in.
  for (int i = 0; i < 100 && AskGroups(Alice, e2e::kAlice, "UserGrpSearch", {{"UserID", a}}).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = Clock::now();
  int made = 0;
  std::string last;
  for (; made < kMaxGroups; ++made) {
    std::string id;
    for (const TIMPacketRef& p : AskGroups(Alice, e2e::kAlice, "GroupCreate", {{"Name", "g"}, {"Members", {a}}}))
      if (p->GetCmd() == "GroupCreateRsp") id = AsText(p->GetHeads(), "ID");
    if (id.empty()) break;
    last = id;
  }
  std::printf("load %s | groups, one owner: %d persistent groups made in %.2f s, then %s\n", Load().c_str(), made,
              Seconds(start), made < kMaxGroups ? "refused" : "the bench's cap");
  if (last.empty()) return;
  start = Clock::now();
  const std::string file = Run.Dir + "/data/groups/" + last + ".txt";
  int64_t members = 1;
  while (members < kMaxMembers) {
    TJson ids = TJson::array();
    for (int i = 0; i < kMembersPerRequest; ++i) ids.push_back(std::to_string(kFirstMemberId + members + i));
    const int64_t size = GetFileSizeByFileName(file);
    AskGroups(Alice, e2e::kAlice, "GroupAddMember", {{"ID", last}, {"Members", ids}});
    if (GetFileSizeByFileName(file) == size) break;
    members += kMembersPerRequest;
  }
  std::printf("load %s | groups, one group: %lld members (a %.0f KiB group file) in %.2f s, then %s\n", Load().c_str(),
              static_cast<long long>(members), static_cast<double>(GetFileSizeByFileName(file)) / 1024.0,
              Seconds(start), members < kMaxMembers ? "refused" : "the bench's cap");
}

}  // namespace

int main(int argc, char** argv) {
  std::string build, parts = "unproven quota connections groups";
  int connections = 200;
  size_t heads = 500 * 1024;
  int quotaMiB = 256;
  int64_t capMiB = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--kelvra") build = v;
    else if (k == "--connections") connections = std::atoi(v.c_str());
    else if (k == "--heads") heads = static_cast<size_t>(std::atoll(v.c_str()));
    else if (k == "--quota-mib") quotaMiB = std::atoi(v.c_str());
    else if (k == "--cap-mib") capMiB = std::atoll(v.c_str());
    else if (k == "--parts") parts = v;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!testenv::TestDatabase::Available()) {
    std::fprintf(stderr, "bench_limits: no database (eval \"$(bash scripts/db.sh env)\")\n");
    return 1;
  }
  testenv::TestDatabase db(false);
  db.LoadSeed();
  e2e::TRunFolder run("bench-limits", db.IniPath());
  if (!build.empty()) UseBuild(run.Dir, build);
  {
    TPubConfiger cfg(run.Dir + "/config.ini");
    cfg.SetInteger("PictureServer", "UploadMiBPerUserPerDay", quotaMiB);
  }
  SetKeysFile(run.KeysFile());
  std::printf("kelvra of %s; load %s\n", build.empty() ? "this build" : build.c_str(), Load().c_str());
  if (parts.find("unproven") != std::string::npos && !Unproven(run, connections, heads)) return 1;
  auto kelvra = Start(run);
  if (!kelvra) return 1;
  auto alice = LogIn(run.ImPort, e2e::kAlice);
  if (!alice) {
    std::fprintf(stderr, "bench_limits: alice could not log in\n");
    return 1;
  }
  if (parts.find("quota") != std::string::npos) Quota(run, *alice, capMiB);
  if (parts.find("connections") != std::string::npos) Connections(run, *alice);
  if (parts.find("groups") != std::string::npos) Groups(run, *alice);
  kelvra->Kill();
  fs::remove_all(run.Dir);
  return 0;
}
