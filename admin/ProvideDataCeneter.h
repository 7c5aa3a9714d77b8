// The back-office facade: what the command handlers call. Module commands run one module
// operation each (in the module's own commands unit); the facade itself keeps the id counters,
// the public functions of "DisposePubFun", the per-company new page, the call into svr.dll and
// the system message broadcast.
#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/SuperObjectEx.h"
#include "runtime/db/DbRetry.h"
#include "runtime/packet/IMServerPacketDispatcher.h"

class TIMDeviceBase;
class TIMPacket;

namespace admin {

// Answer texts the modules share.
inline constexpr std::string_view kAnswerSuccess = "成功";
inline constexpr std::string_view kAnswerFailure = "失败";

// The answer to a command that failed with Error: a database error is logged with Where and
// answered "失败" (its text is not for clients); any other error answers its message.
std::string DbErrorAnswer(std::string_view Where, const std::exception& Error);

// Work(TDbQuery&) -> answer as one write (DbWrite): its answer once committed, or the error's
// answer (DbErrorAnswer) once the tries are over.
template <class F>
std::string AnsweredDbWrite(std::string_view Where, F&& Work, const TDbWriteOptions& Options = {}) {
  try {
    return DbWrite(Options, std::forward<F>(Work));
  } catch (const std::exception& e) {
    return DbErrorAnswer(Where, e);
  }
}

// The plug-in and its entry point: called once per "PushDataToMap", never unloaded.
inline constexpr std::string_view kCacheRefreshLibrary = "svr.dll";
inline constexpr std::string_view kCacheRefreshEntry = "CacheRefresh";
using TCacheRefresh = void (*)();

class TDbProvideCeneterServer {
 public:
  // Counters the back office hands out: 1 companies and users (shared), 3 departments, 5 roles,
  // 6 role limits. The library's own counter (9) is never touched from here.
  static constexpr int32_t kCompanyUserCounter = 1;
  static constexpr int32_t kDepartmentCounter = 3;
  static constexpr int32_t kRoleCounter = 5;
  static constexpr int32_t kRoleLimitCounter = 6;
  static bool IsOwnCounter(int32_t TypeId);

  // Registers the public functions of every module.
  TDbProvideCeneterServer();
  TDbProvideCeneterServer(const TDbProvideCeneterServer&) = delete;
  TDbProvideCeneterServer& operator=(const TDbProvideCeneterServer&) = delete;

  // The next id of an own counter, stored before it is handed out (one atomic statement); -1 for
  // another type, a missing row or a database error.
  int32_t GetID(int32_t TypeId);
  // Raises an own counter to Value and answers Value + 1 (the id GetID hands out next); -1 for
  // another type, a missing row, a Value below the stored one or a database error.
  int32_t SetID(int32_t TypeId, int32_t Value);

  // The request (JSON text) dispatched by its "cmd"; {"result":""} for an unknown one.
  std::string DisposePubFun(std::string_view Request) const;
  const TIMServerPacketDispatcher& IMDBDispatchServer() const { return FDispatcher; }
  // Public functions: "MsnPost" stores a user's message account ({"result":"1"}, "-1" for an id
  // that is not canonical, or the error); "GetMsnNumber" reads it back ("" when there is none).
  static std::string MsnPost(const TJson& O);
  static std::string GetMsn(const TJson& O);

  // "SaveNewPage" stores the request's heads as the company's page and answers {}; "GetNewPage"
  // answers the stored page, or nothing when its digest equals "NPMD5". Sets the head "state".
  std::optional<TJson> NewPage(TIMPacket* Packet);
  static std::string GetNewPageFilePath(int64_t CompanyId);

  // Calls CacheRefresh of svr.dll next to the program, when both are there.
  void PushDataToMap();

  // A system message to every member of the request's "companyid": through the message server
  // while Router's link is up, else into the library's offline store. {"state": ...}.
  TJson SysMsgBroadCast(TIMPacket* Packet, TIMDeviceBase* Router);
  // The distinct user ids of the company's memberships, ascending.
  static std::vector<std::string> SysMsgReceiver(int64_t CompanyId);
  // The message object; SenderID and SenderRealName only when SystemMessage is 0.
  static TJson MessageSendByUserID(const std::string& Content, const std::string& Title,
                                   const std::vector<std::string>& Receivers, const std::string& SenderID,
                                   const std::string& SenderName, const std::string& Property,
                                   const std::string& StyleDesc, int32_t StyleID, int32_t ControlType,
                                   int32_t SystemMessage, const std::string& VersionNumber,
                                   const std::string& VersionOperator, int64_t TimeOut);
  // Hands the message text on for Receivers: 1 when handed to the message server or stored
  // offline, 2 when neither the router link nor the library's store is there.
  static int32_t SendSysMsg(const std::string& Text, const std::vector<std::string>& Receivers,
                            TIMDeviceBase* Router);
  // Makes sure the portal row of system messages exists; a failure is logged, never thrown.
  static void CreateSysMsgRecord();

 private:
  TIMServerPacketDispatcher FDispatcher;
};

// The one facade, created on first use (the back-office server's constructor) and never freed.
TDbProvideCeneterServer& GlobalDbProvideCeneterServer();

}  // namespace admin
