// Load client of the group chat server, in-process with the main router, the login validation
// server and one domain main server on a fresh test database, loopback only. Measures group saves
// per second (a run of "GroupInfoChange" on a 500-member persistent group, each answered after its
// file is replaced) and one sender's messages to a group of 500 members (the sender and 499
// readers): copies delivered per second at the peak and the latency at half that rate, for a
// temporary group (through the router group of its id) and a persistent one (through the message
// server, every copy confirmed by its reader as a client does). Needs the private database
// (eval "$(bash scripts/db.sh env)").
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/LoadClient.h"
#include "runtime/base/PubFun.h"
#include "servers/group/IMGroupChatServer.h"
#include "servers/msg/IMMessageServer.h"
#include "tests/support/TestEnv.h"

namespace {

using namespace benchload;

constexpr int kGroupMembers = 500;  // the sender included
constexpr int kReaders = 4;         // client threads reading the members' copies
constexpr int kWindow = 32;         // messages not yet received by every member (below the server's 64 a sender)
constexpr auto kRun = std::chrono::seconds(5);
constexpr double kLightRate = 50;  // messages a second at most: the latency with the servers nearly idle
constexpr auto kJoinWait = std::chrono::seconds(10);
constexpr int kSaveWindow = 32;
constexpr auto kSaveRun = std::chrono::seconds(4);
constexpr auto kCloseSettle = std::chrono::seconds(4);
constexpr const char* kGroupServer = "SystemGroupChatServer";
constexpr const char* kMessageServer = "SystemMessageServer";

FILE* Out = stdout;

std::string ToGroupServer(const std::string& Cmd, const TJson& Heads) {
  TJson h{{"Flag", 0}, {"Bodys", TJson::array({kGroupServer})}};
  return Frame("MSG", h, Frame(Cmd, Heads));
}

// The packet the group chat server answers Cmd with, read from the sender's connection.
std::optional<TJson> Answer(int Fd, TReader& In, std::string_view Cmd) {
  auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (Clock::now() < deadline) {
    while (auto f = In.Take()) {
      if (f->Cmd != "MSG") continue;
      std::string body(f->Body);
      size_t l1 = body.find("\r\n"), l2 = l1 == std::string::npos ? l1 : body.find("\r\n", l1 + 2);
      if (l2 == std::string::npos || body.compare(0, Cmd.size(), Cmd) != 0 || body[Cmd.size()] != ' ') continue;
      return GetSuperObject(body.substr(l1 + 2, l2 - l1 - 2));
    }
    if (!In.Fill(Fd, 100)) return std::nullopt;
  }
  return std::nullopt;
}

// The stamp of a group message as a member reads it: the "_MSGID" head of the packet it carries.
std::optional<int64_t> MessageIdStamp(const TFrameView& F) {
  constexpr std::string_view kKey = "\"_MSGID\":\"";
  if (F.Cmd != "MSG") return std::nullopt;
  size_t at = F.Body.find(kKey);
  if (at == std::string_view::npos || F.Body.size() < at + kKey.size() + kStampDigits) return std::nullopt;
  return std::strtoll(std::string(F.Body.substr(at + kKey.size(), kStampDigits)).c_str(), nullptr, 10);
}

TJson MemberIds() {
  TJson ids = TJson::array();
  for (int i = 0; i < kGroupMembers; ++i) ids.push_back(std::to_string(UserId(i)));
  return ids;
}

std::string CreateGroup(int Sender, TReader& In, bool Temporary) {
  SendAll(Sender, ToGroupServer("GroupCreate", {{"Name", "bench"},
                                                {"Owner", std::to_string(UserId(0))},
                                                {"IsTemporary", Temporary},
                                                {"Members", MemberIds()}}));
  std::optional<TJson> rsp = Answer(Sender, In, "GroupCreateRsp");
  return rsp ? AsText(*rsp, "ID") : std::string();
}

void BenchSaves(int Sender, TReader& In) {
  std::string id = CreateGroup(Sender, In, false);
  if (id.empty()) {
    std::fprintf(Out, "saves: no group\n");
    return;
  }
  int64_t sent = 0, answered = 0;
  auto start = Clock::now();
  while (Clock::now() - start < kSaveRun) {
    while (sent - answered < kSaveWindow) {
      SendAll(Sender, ToGroupServer("GroupInfoChange", {{"ID", id}, {"Name", "n" + std::to_string(sent)}}));
      ++sent;
    }
    if (!In.Fill(Sender, 100)) break;
    while (auto f = In.Take())
      if (f->Cmd == "MSG" && f->Body.substr(0, 19) == "GroupInfoChangeRsp ") ++answered;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  while (answered < sent && In.Fill(Sender, 1000))
    while (auto f = In.Take())
      if (f->Cmd == "MSG" && f->Body.substr(0, 19) == "GroupInfoChangeRsp ") ++answered;
  std::fprintf(Out, "group saves/s (%d members) %8.0f  (%lld answered in %.2f s, window %d)\n", kGroupMembers,
               answered / secs, static_cast<long long>(answered), secs, kSaveWindow);
  std::fflush(Out);
}

// The roads a group message takes: through the group chat server to a temporary group's router
// group or to the message server, and (for comparison) from the client to the router group itself.
enum class TRoad { Temporary, Persistent, RouterGroup };

void BenchFanout(TRig& Rig, int Sender, TReader& In, TRoad Road) {
  const bool Temporary = Road != TRoad::Persistent;
  const char* label = Road == TRoad::Temporary ? "temporary" : Road == TRoad::Persistent ? "persistent" : "client-to-router";
  std::string id = CreateGroup(Sender, In, Temporary);
  if (id.empty()) {
    std::fprintf(Out, "%s fan-out: no group\n", label);
    return;
  }
  TFanout g;
  g.Readers = kReaders;
  g.Window = kWindow;
  g.Sender = Sender;
  TJson join = EmptySuperObject();
  join["Add"] = TJson::array({id});
  for (int i = 1; i < kGroupMembers; ++i) {
    int fd = LoginClient(Rig.Port(), i, true);
    if (fd < 0) break;
    if (Temporary) SendAll(fd, Frame("GRP", join));
    g.Members.push_back(fd);
    g.Received.push_back(std::make_unique<std::atomic<int64_t>>(0));
  }
  auto done = [&] {
    for (int fd : g.Members) ::close(fd);
  };
  if (static_cast<int>(g.Members.size()) != kGroupMembers - 1) {
    std::fprintf(Out, "%s fan-out: could not log in the members\n", label);
    return done();
  }
  const std::string sender = std::to_string(UserId(0));
  const TJson toGroup{{"Flag", 0}, {"Bodys", TJson::array()}, {"groups", TJson::array({id})}};
  g.Message = [&](std::string_view Stamp) {
    TJson heads{{"ID", id}, {"_MSGSND", sender}, {"_MSGID", std::string(Stamp)}};
    if (Road == TRoad::RouterGroup) return Frame("MSG", toGroup, Frame("GroupChatMessage", heads));
    return ToGroupServer("GroupChatMessage", heads);
  };
  g.StampOf = MessageIdStamp;
  std::vector<std::string> confirms;  // per member, touched by its reader thread only
  if (!Temporary) {
    // Each reader confirms what it got, so nothing waits for the message server's time-out. A
    // member's confirmation differs only in the message id, which has a fixed width: it is written
    // once per member and only the id is filled in per copy.
    const TJson h{{"Flag", 0}, {"Bodys", TJson::array({kMessageServer})}};
    const std::string noId(kStampDigits, '0');
    for (size_t member = 0; member < g.Members.size(); ++member) {
      std::string confirm = Frame("MsgConfirm", {{"USR", std::to_string(UserId(static_cast<int>(member) + 1))}, {"_MSGID", noId}});
      confirms.push_back(Frame("MSG", h, confirm));
    }
    const size_t idAt = confirms.empty() ? 0 : confirms[0].rfind(noId);
    g.OnCopy = [&, idAt](size_t Member, int64_t Stamp) {
      char msgId[kStampDigits + 1];
      std::snprintf(msgId, sizeof msgId, "%020lld", static_cast<long long>(Stamp));
      std::string& confirm = confirms[Member];
      confirm.replace(confirm.size() - (confirms[0].size() - idAt), kStampDigits, msgId, kStampDigits);
      SendAll(g.Members[Member], confirm);
    };
  }
  // Joins and registrations have no answer that says they are in: one message reaching every
  // member does.
  auto joinDeadline = Clock::now() + kJoinWait;
  bool joined = false;
  while (!joined && Clock::now() < joinDeadline) {
    auto probe = RunFanout(g, 0, std::chrono::seconds(1));
    joined = !probe.Broken && probe.Sent > 0 && probe.Copies == probe.Sent * (kGroupMembers - 1);
  }
  if (!joined) {
    std::fprintf(Out, "%s fan-out: not every member got the messages\n", label);
    return done();
  }
  auto peak = RunFanout(g, 0, kRun);
  double rate = peak.Sent / peak.Seconds;
  std::fprintf(Out,
               "%s group of %d: messages/s %7.0f  copies/s %9.0f  (p50 %.3f ms  p99 %.3f ms; window %d%s; goal >= 200000 copies/s)\n",
               label, kGroupMembers, rate, peak.Copies / peak.Seconds, Percentile(peak.LatencyNs, 0.5),
               Percentile(peak.LatencyNs, 0.99), kWindow, peak.Broken ? ", A CONNECTION BROKE" : "");
  std::fflush(Out);
  auto half = RunFanout(g, rate / 2, kRun);
  std::fprintf(Out, "%s group of %d at %5.0f/s (half): copies/s %9.0f  p50 %.3f ms  p99 %.3f ms  max %.3f ms%s\n",
               label, kGroupMembers, rate / 2, half.Copies / half.Seconds, Percentile(half.LatencyNs, 0.5),
               Percentile(half.LatencyNs, 0.99), Percentile(half.LatencyNs, 1.0),
               half.Broken ? ", A CONNECTION BROKE" : "");
  std::fflush(Out);
  // Never above a quarter of the peak, or it is no light load.
  const double lightRate = std::min(kLightRate, rate / 4);
  auto light = RunFanout(g, lightRate, kRun);
  std::fprintf(Out, "%s group of %d at %5.0f/s (light): p50 %.3f ms  p99 %.3f ms  max %.3f ms%s\n", label, kGroupMembers,
               lightRate, Percentile(light.LatencyNs, 0.5), Percentile(light.LatencyNs, 0.99),
               Percentile(light.LatencyNs, 1.0), light.Broken ? ", A CONNECTION BROKE" : "");
  std::fflush(Out);
  done();
}

}  // namespace

// Phases: all by default, or those named (saves, temporary, persistent, router).
int main(int argc, char** argv) {
  TPhases phases(argc, argv);
  Out = OpenReport("bench_group");
  if (!Out) return 0;
  TRig rig;
  if (!StartRig(rig, kGroupMembers, Out, "bench_group")) return 1;
  auto group = std::make_unique<TIMGroupChatServer>("127.0.0.1", rig.RouterPort(), nullptr,
                                                    testenv::MakeTempDir("benchgroup") + "/groups/");
  auto messages = std::make_unique<TImMessageServer>("127.0.0.1", rig.RouterPort());
  WaitSecondsUntil([&] { return group->DeviceRouter()->IsReady() && messages->DeviceRouter()->IsReady(); }, kWaitMs);
  std::fprintf(Out, "bench_group: %u cores, loopback\n", std::thread::hardware_concurrency());

  int sender = LoginClient(rig.Port(), 0, true);
  if (sender < 0) {
    std::fprintf(Out, "bench_group: the sender could not log in\n");
    return 1;
  }
  TReader in;
  if (phases.Wanted("saves")) BenchSaves(sender, in);
  if (phases.Wanted("temporary")) BenchFanout(rig, sender, in, TRoad::Temporary);
  if (phases.Wanted("router")) {
    std::this_thread::sleep_for(kCloseSettle);
    BenchFanout(rig, sender, in, TRoad::RouterGroup);
  }
  if (phases.Wanted("persistent")) {
    // The last phase's members are gone from the router before they log in again.
    if (phases.Wanted("temporary")) std::this_thread::sleep_for(kCloseSettle);
    BenchFanout(rig, sender, in, TRoad::Persistent);
  }
  ::close(sender);
  group.reset();
  messages.reset();
  rig.Stop();
  return 0;
}
