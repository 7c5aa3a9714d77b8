/*
 * Starts the servers from a table whose rows pair a selector and two log lines with a function
 * that reads settings, creates the server and starts it. Run walks the table in order, calls the
 * function of each selected row, pauses, logs the outcome and sorts the result into a summary,
 * which ConsoleReport turns into text. The router comes first because the rows after it connect to
 * its port. Servers are kept in a process-wide list and never freed, since their threads go on
 * after Run returns.
 */
#include "app/AppRun_Single.h"

#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "admin/DBDataSimpleSvr.h"
#include "core/router/IMDoMainRouter.h"
#include "core/domain/IMDoMainServer.h"
#include "core/frame/imServerEntironment.h"
#include "core/login/IMLoginServer.h"
#include "core/presence/IMPresenceServer.h"
#include "core/subscribe/IMSubsicribeServer.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "servers/data/IMDynamicDataSimpleSvr.h"
#include "servers/file/IMFileServer.h"
#include "servers/file/IMFileServerA.h"
#include "servers/group/IMGroupChatServer.h"
#include "servers/msg/IMMessageServer.h"
#include "servers/relay/IMRelayServer.h"
#include "servers/update/ImUpdateServer.h"

namespace AppRun_Single {
namespace {

// What a row's start step did.
enum class TStartState {
  NotBuilt,  // the server is not part of this build: settings read, nothing started
  Started,
  Failed,  // its Run answered false (port not bound)
};

// Run judges by both fields: Started with a Listen text counts as a listening server, Started
// without one is counted nowhere, and Failed goes to the failures together with its text.
struct TStartResult {
  TStartState State;
  // Where a listening server meant to listen ("section ip:port"); empty for a router client.
  std::string Listen;
};

// Selectors need not be unique: "file" belongs to two rows and starts both. An empty FailureLine
// belongs to a row whose Start cannot answer Failed.
struct TStartRow {
  const char* Selector;
  const char* SuccessLine;
  const char* FailureLine;
  // The login server logs before its pause, every other row after it.
  bool LogBeforePause;
  // False for a server not in this build yet.
  bool Built;
  // Reads the row's settings (missing keys are written back) and, when built, creates and starts it.
  std::function<TStartResult(TPubConfiger&)> Start;
};

// The servers live until the process ends (never freed); the list only keeps them reachable.
std::mutex GServersLock;
// Created on first use and never deleted, so no destructor at process exit takes the list down
// under running threads. Callers hold GServersLock.
std::vector<const void*>& Servers() {
  static auto* list = new std::vector<const void*>();
  return *list;
}
// The rows call this before Run, so a server whose Run fails stays in the list too. The typed
// pointer comes back for the setters that follow.
template <typename T>
T* Keep(T* server) {
  std::lock_guard<std::mutex> g(GServersLock);
  Servers().push_back(server);
  return server;
}

// The router row and its clients all read the port here, so they share one default; a "port" of
// 9500 in the router section moves both sides.
int32_t RouterPort(TPubConfiger& cfg) { return cfg.GetInteger("router", "port", 9000); }

struct TListen {
  std::string Ip;
  int32_t Port;
};
TListen ReadListen(TPubConfiger& cfg, const char* section, int32_t defPort) {
  TListen l;
  l.Ip = cfg.GetString(section, "ip", ".");
  l.Port = cfg.GetInteger(section, "port", defPort);
  return l;
}

// Where("imserver", ".", 9901) gives "imserver .:9901".
std::string Where(const char* section, const std::string& ip, int32_t port) {
  return std::string(section) + " " + ip + ":" + std::to_string(port);
}

// The place is kept on success too, since Run takes a non-empty one as the sign of a listening
// server.
TStartResult Listened(bool ok, std::string where) {
  return {ok ? TStartState::Started : TStartState::Failed, std::move(where)};
}

// Router clients connect on their own thread and keep trying: they have nothing to fail here.
TStartResult Connecting() { return {TStartState::Started, {}}; }

// What a connection may send before its ticket or proof: the section's "UnprovenMaxHeadLength".
void ReadUnprovenLimit(TPubConfiger& cfg, const char* section, TIMAppServerBaseEx& server) {
  // The server's present limit is the default, so a missing key changes nothing. The rows call
  // this before Run, so the limit holds from the first connection.
  server.SetUnprovenMaxHeadLength(cfg.GetInteger(section, "UnprovenMaxHeadLength", server.UnprovenMaxHeadLength()));
}

// Built once, on the first call; the lambdas capture nothing and do no work until Run calls them.
// The order of the rows is the start order.
const std::vector<TStartRow>& Table() {
  static const std::vector<TStartRow> rows = {
      {"router", "主路由服务器运行成功！", "主路由服务器运行失败！", false, true,
       [](TPubConfiger& cfg) {
         // The other rows dial kRouterHost whatever is set here, so the bound address must still
         // take connections on 127.0.0.1.
         std::string ip = cfg.GetString("router", "ip", "127.0.0.1");
         int32_t port = RouterPort(cfg);
         auto* router = Keep(new TIMDomainRouter());
         router->SetBindIP(ip);
         router->SetBindPort(port);
         return Listened(router->Run("MainRoter"), Where("router", ip, port));
       }},
      {"login", "登录验证服务器主路由成功！", "", true, true,
       [](TPubConfiger& cfg) {
         Keep(new TImLoignServer(kRouterHost, RouterPort(cfg)));
         return Connecting();
       }},
      {"presence", "状态服务器运行成功！", "状态服务器运行失败！", false, true,
       [](TPubConfiger& cfg) {
         TListen l = ReadListen(cfg, "PresenceServer", 9101);
         int32_t routerPort = RouterPort(cfg);
         auto* server = Keep(new TIMPresenceServer());
         server->SetBindIP(l.Ip);
         server->SetBindPort(l.Port);
         server->SetDomainHost(kRouterHost);
         server->SetDomainPort(routerPort);
         return Listened(server->Run("PresenceSvr"), Where("PresenceServer", l.Ip, l.Port));
       }},
      {"im", "主服务器运行成功！", "主服务器运行失败！", false, true,
       [](TPubConfiger& cfg) {
         TListen l = ReadListen(cfg, "imserver", 9901);
         int32_t routerPort = RouterPort(cfg);
         // Read from the presence server's own section with the same default as its row, so the
         // two agree without a second setting.
         int32_t presencePort = cfg.GetInteger("PresenceServer", "port", 9101);
         auto* server = Keep(new TIMDoMainServer());
         server->SetBindIP(l.Ip);
         server->SetBindPort(l.Port);
         server->SetDoMainRouter(kRouterHost, routerPort);
         server->SetPresenceServer("127.0.0.1", presencePort);
         // This limit and the two below are set before Run, because connections can arrive once
         // the server listens.
         server->SetPreLoginMaxHeadLength(cfg.GetInteger("imserver", "PreLoginMaxHeadLength",
                                                         TIMDoMainServer::kDefaultPreLoginMaxHeadLength));
         server->SetLoginTimeOut(cfg.GetInteger("imserver", "LoginTimeOut", TIMDoMainServer::kDefaultLoginTimeOutMs));
         server->SetListenBacklog(cfg.GetInteger("imserver", "ListenBacklog", TSvrNetAcceptor::kListenBacklog));
         return Listened(server->Run("MainServer"), Where("imserver", l.Ip, l.Port));
       }},
      {"msg", "主服务器运行成功！", "主服务器运行失败！", false, true,
       [](TPubConfiger& cfg) {
         TMessageServerOptions options;
         // The struct's own value serves as the default, so a missing key keeps it; the cast fits
         // it to the 32-bit setting.
         options.MaxPendingBytes =
             cfg.GetInteger("MessageServer", "MaxPendingBytes", static_cast<int32_t>(options.MaxPendingBytes));
         Keep(new TImMessageServer(kRouterHost, RouterPort(cfg), nullptr, std::move(options)));
         return Connecting();
       }},
      {"data", "数据服务器运行成功！", "数据服务器运行失败！", false, true,
       [](TPubConfiger& cfg) {
         int32_t routerPort = RouterPort(cfg);
         TListen l = ReadListen(cfg, "DataServer", 9301);
         auto* server =
             Keep(new TIMDynamicDataServer(kRouterHost, routerPort, nullptr, TDataServerSettings::Read(cfg)));
         ReadUnprovenLimit(cfg, "DataServer", *server);
         return Listened(server->Run(l.Ip, l.Port, kDynamicDataListenerContext), Where("DataServer", l.Ip, l.Port));
       }},
      {"group", "群服务器运行成功！", "群服务器运行失败！", false, true,
       [](TPubConfiger& cfg) {
         int32_t routerPort = RouterPort(cfg);
         TListen l = ReadListen(cfg, "GroupChatServer", 9204);
         auto* server = Keep(new TIMGroupChatServer(kRouterHost, routerPort));
         ReadUnprovenLimit(cfg, "GroupChatServer", *server);
         server->SetLimits(TGroupChatLimits::Read(cfg));
         return Listened(server->Run(l.Ip, l.Port, "IMGroupChatServer"), Where("GroupChatServer", l.Ip, l.Port));
       }},
      {"relay", "中转服务器运行成功！", "中转服务器运行失败！", false, true,
       [](TPubConfiger& cfg) {
         int32_t routerPort = RouterPort(cfg);
         std::string ip = cfg.GetString("relayserver", "ip", ".");
         // UDP and TCP have separate settings with the same default, but one Run takes both and
         // gives one result. With the defaults the place reads "relayserver .:9200 (udp 9200)".
         int32_t udpPort = cfg.GetInteger("relayserver", "udpport", 9200);
         int32_t tcpPort = cfg.GetInteger("relayserver", "tcpport", 9200);
         auto* server = Keep(new TRelayServer(kRouterHost, routerPort));
         return Listened(server->Run(ip, udpPort, tcpPort, "RelayServer"),
                         Where("relayserver", ip, tcpPort) + " (udp " + std::to_string(udpPort) + ")");
       }},
      {"file", "文件服务器运行成功！", "文件服务器运行失败！", false, true,
       [](TPubConfiger& cfg) {
         int32_t routerPort = RouterPort(cfg);
         TListen l = ReadListen(cfg, "FileServer", 9201);
         auto* server = Keep(new TIMFileServer(kRouterHost, routerPort));
         ReadUnprovenLimit(cfg, "FileServer", *server);
         server->SetLimits(TFileServerLimits::Read(cfg, "FileServer"));
         return Listened(server->Run(l.Ip, l.Port, "IMFileServer"), Where("FileServer", l.Ip, l.Port));
       }},
      {"file", "文件服务器A运行成功！", "文件服务器A运行失败！", false, true,
       [](TPubConfiger& cfg) {
         // Shares its selector with the row above; in a failure report only the section name,
         // PictureServer, tells the two apart.
         int32_t routerPort = RouterPort(cfg);
         TListen l = ReadListen(cfg, "PictureServer", 9203);
         auto* server = Keep(new TIMFileServerA(kRouterHost, routerPort));
         ReadUnprovenLimit(cfg, "PictureServer", *server);
         server->SetLimits(TFileServerLimits::Read(cfg, "PictureServer"));
         return Listened(server->Run(l.Ip, l.Port, "IMFileServerA"), Where("PictureServer", l.Ip, l.Port));
       }},
      {"update", "更新服务器运行成功！", "更新服务器运行失败！", false, true,
       [](TPubConfiger& cfg) {
         int32_t routerPort = RouterPort(cfg);
         TListen l = ReadListen(cfg, "UpdateServer", 9202);
         auto* server = Keep(new TIMUpdateServer(kRouterHost, routerPort));
         ReadUnprovenLimit(cfg, "UpdateServer", *server);
         return Listened(server->Run(l.Ip, l.Port, "IMUpdateServer"), Where("UpdateServer", l.Ip, l.Port));
       }},
      {"subscribe", "订阅服务器运行成功！", "", false, true,
       [](TPubConfiger& cfg) {
         Keep(new TImSubscribeServer(kRouterHost, RouterPort(cfg)));
         return Connecting();
       }},
      {"manager", "后台管理数据服务器运行成功！", "后台管理数据服务器运行失败！", false, true,
       [](TPubConfiger& cfg) {
         TListen l = ReadListen(cfg, "DataBaseMainServer", 9212);
         // Its router link only carries system messages to the message server.
         auto* server = Keep(new admin::TDataManagerServer(kRouterHost, RouterPort(cfg)));
         server->SetLogInThrottle(admin::ReadLogInThrottleSettings(cfg, "DataBaseMainServer"));
         return Listened(server->Run(l.Ip, l.Port, std::string(kDataManagerServerContext)),
                         Where("DataBaseMainServer", l.Ip, l.Port));
       }},
  };
  return rows;
}

// Failed rows pause too; with all 13 rows the pauses alone take at least 1.3 seconds.
void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(kPauseAfterStartMs)); }

}  // namespace

// Copies texts and flags only: no Start is called, so no setting is read and no server created.
std::vector<TStartRowInfo> StartTable() {
  std::vector<TStartRowInfo> out;
  for (const TStartRow& row : Table()) out.push_back({row.Selector, row.SuccessLine, row.Built});
  return out;
}

TStartSummary Run(uint32_t& Elapsed, std::string_view Selector) {
  uint32_t start = WindowsTickCount();
  TPubConfiger& cfg = SysPubConfig();
  TStartSummary summary;
  for (const TStartRow& row : Table()) {
    // The comparison is exact, case included, and the loop goes on after a match, so that both
    // "file" rows are reached.
    if (!Selector.empty() && Selector != row.Selector) continue;
    TStartResult result = row.Start(cfg);
    if (result.State == TStartState::NotBuilt) continue;
    // A failure is only recorded and the later rows still start, so one port in use does not keep
    // the other servers down.
    if (result.State == TStartState::Failed)
      summary.Failures.push_back({row.Selector, result.Listen});
    else if (!result.Listen.empty())
      ++summary.ListenersStarted;
    const char* line = result.State == TStartState::Started ? row.SuccessLine : row.FailureLine;
    if (row.LogBeforePause) {
      SysLog().LogByTime(line);
      Pause();
    } else {
      Pause();
      SysLog().LogByTime(line);
    }
  }
  SysLog().LogByTime(kAllDoneLine);
  // Unsigned subtraction stays right when the 32-bit counter wraps in between: from 4294967000 to
  // 200 it gives 496.
  Elapsed = WindowsTickCount() - start;
  return summary;
}

std::vector<std::string> ConsoleReport(const TStartSummary& Summary, uint32_t ElapsedMs) {
  const std::string time = SecondsText(ElapsedMs) + " seconds";
  if (Summary.Failures.empty()) return {"Server started successfully, time: " + time};
  std::vector<std::string> lines;
  for (const TStartFailure& f : Summary.Failures)
    lines.push_back("Server failed to start: " + f.Selector + " (" + f.Listen + ")");
  // The closing line depends on whether any listener runs. If only the data server failed, the
  // lines are "Server failed to start: data (DataServer .:9301)" and "Server started, but 1 of its
  // servers failed, time: 1.4 seconds".
  lines.push_back(Summary.NothingStarted()
                      ? "No server started, time: " + time
                      : "Server started, but " + std::to_string(Summary.Failures.size()) +
                            " of its servers failed, time: " + time);
  return lines;
}

std::string SecondsText(uint32_t ElapsedMs) {
  char buf[64];
  double seconds = static_cast<double>(ElapsedMs) / 1000.0;
  // Without a precision, to_chars writes the shortest digits that read back as the same double,
  // whatever the locale. It adds no terminating zero, so the length comes from res.ptr. The
  // largest input gives 4294967.295, far below 64 characters.
  auto res = std::to_chars(buf, buf + sizeof buf, seconds);
  return std::string(buf, res.ptr);
}

}  // namespace AppRun_Single
