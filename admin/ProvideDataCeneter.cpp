/*
 * Serves the back office with id counters, public functions, a page file per company, a plug-in
 * call and a broadcast of system messages. The constructor lets the modules fill the dispatcher,
 * which DisposePubFun then only reads; most of the other work keeps nothing in the object. A
 * broadcast runs in a fixed order: collect the receivers, ensure the portal row, build the message
 * JSON, then wrap it in a frame and pass that to the router or the offline store. Errors caught
 * here turn into -1, an answer text or a log line.
 */
#include "admin/ProvideDataCeneter.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <exception>
#include <limits>
#include <stdexcept>

#include "admin/AdminCommandTable.h"
#include "admin/employee.h"
#include "common/MsnAccountFile.h"
#include "core/frame/IMDeviceBase.h"
#include "core/frame/imServerEntironment.h"
#include "core/frame/uTolvex.h"
#include "runtime/base/DataFileLock.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"
#include "runtime/base/TimeUtilsEx.h"
#include "runtime/db/DbRetry.h"
#include "runtime/db/IdCounter.h"
#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/packet/IMPacket.h"
#include "runtime/packet/NetParser.h"

namespace admin {
namespace {

// Command of the inner frame, the one meant for the receivers.
constexpr std::string_view kSysMsgCommand = "SysMsgBroadCast";
// Command of the outer packet, which carries the receiver list and the inner frame to the message
// server.
constexpr std::string_view kMsgSvrSendCommand = "MsgSvrSend";
// The system itself sends system messages.
constexpr std::string_view kSysMsgSender = "1";
constexpr std::string_view kSysMsgSenderName = "系统管理员";
constexpr std::string_view kSysMsgNoMembers = "失败!";
constexpr std::string_view kSysMsgSent = "成功!";

// The "not exists" condition makes repeated calls harmless: once a row with messagestyleid 1 is
// there, the select yields nothing and nothing is inserted. That number must stay equal to the
// style id SysMsgBroadCast puts into its messages.
constexpr const char* kCreateSysMsgRecordSql =
    "insert into integrate (guid, caption, url, picname, display, tag, companyid, deptid, createtime, "
    "sortnumber, messagestyleid) select :guid, :caption, '', 'default.bmp', 0, 1, 0, '', :createtime, 0, 1 "
    "from dual where not exists (select 1 from integrate where messagestyleid = 1)";

// Ids travel as text but stand as numbers in the message JSON. Text that is no integer becomes -1
// instead of dropping out, so the group keeps one entry per receiver.
int64_t ReceiverNumber(const std::string& Id) {
  std::optional<int64_t> n = TextToInt64(Id);
  return n ? *n : -1;
}

}  // namespace

std::string DbErrorAnswer(std::string_view Where, const std::exception& Error) {
  // The cast is done on a pointer so that another error type gives null instead of throwing
  // std::bad_cast.
  if (!dynamic_cast<const EDbError*>(&Error)) return Error.what();
  SysLog().LogByTime(std::string(Where) + " database error:" + Error.what());
  return std::string(kAnswerFailure);
}

TDbProvideCeneterServer& GlobalDbProvideCeneterServer() {
  // Initialisation of a function-local static runs once even with concurrent first calls. The
  // object is held by pointer and not deleted, so code running during program exit can still use
  // it.
  static auto* facade = new TDbProvideCeneterServer();
  return *facade;
}

// GetID and SetID both ask this first, so a number outside the four, such as 9, is refused before
// the database is touched.
bool TDbProvideCeneterServer::IsOwnCounter(int32_t TypeId) {
  return TypeId == kCompanyUserCounter || TypeId == kDepartmentCounter || TypeId == kRoleCounter ||
         TypeId == kRoleLimitCounter;
}

TDbProvideCeneterServer::TDbProvideCeneterServer() {
  // The function pointer may be null: a module without public functions, such as the roles or
  // views module, leaves it out.
  for (const TAdminModule& m : AdminModules())
    if (m.AddPublicFunctions) m.AddPublicFunctions(FDispatcher);
}

// ---- counters ----

int32_t TDbProvideCeneterServer::GetID(int32_t TypeId) {
  if (!IsOwnCounter(TypeId)) return -1;
  try {
    // An empty result and an exception both end as -1, so callers test for one value only; just
    // the exception is logged.
    std::optional<int64_t> id = idcounter::ReserveIdsRetried(TypeId);
    return id ? static_cast<int32_t>(*id) : -1;
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("GetID error:") + e.what());
    return -1;
  }
}

int32_t TDbProvideCeneterServer::SetID(int32_t TypeId, int32_t Value) {
  // The largest int32 is refused up front because the answer is Value + 1, which would overflow.
  // Raising to 41 answers 42, for example.
  if (!IsOwnCounter(TypeId) || Value == std::numeric_limits<int32_t>::max()) return -1;
  try {
    return idcounter::RaiseCounterRetried(TypeId, Value) ? Value + 1 : -1;
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("SetID error:") + e.what());
    return -1;
  }
}

// ---- public functions ----

std::string TDbProvideCeneterServer::DisposePubFun(std::string_view Request) const {
  std::optional<TJson> o = GetSuperObject(Request);
  // Text that cannot be parsed reaches the dispatcher as a null pointer, so the dispatcher also
  // decides the answer to a malformed request.
  return FDispatcher.PacketDispatch(o ? &*o : nullptr);
}

std::string TDbProvideCeneterServer::MsnPost(const TJson& O) {
  // Starts as the refusal, so the early return for a bad user id needs no answer of its own.
  TJson answer = {{"result", "-1"}};
  const std::string userid = AsText(O, "userid");
  // The id is checked before it is used to choose the account file; nothing is written for one
  // that is not canonical.
  if (!IsCanonicalUserId(userid)) return JsonToText(answer);
  TJson record = EmptySuperObject();
  record["msncode"] = AsText(O, "msncode");
  record["msnps"] = AsText(O, "msnps");
  answer["result"] = msnfile::Write(userid, record) ? "1" : "cannot write the message account file";
  return JsonToText(answer);
}

std::string TDbProvideCeneterServer::GetMsn(const TJson& O) { return TEmployee::GetMsn(O); }

// ---- new page ----

std::string TDbProvideCeneterServer::GetNewPageFilePath(int64_t CompanyId) {
  return DataDir() + "NewPage/" + std::to_string(CompanyId) + "/newpage.txt";
}

// Looks at the two marker heads in turn, saving first. A request with neither marker gets an empty
// object and no "state". An empty optional has one meaning: the client's copy is current.
std::optional<TJson> TDbProvideCeneterServer::NewPage(TIMPacket* Packet) {
  // A reference, not a copy: setting "state" below changes the packet's own heads, which is how
  // the caller sees the outcome.
  TJson& heads = Packet->GetHeads();
  std::optional<TJson> result = EmptySuperObject();
  try {
    const std::string path = GetNewPageFilePath(AsInteger(heads, "companyid"));
    if (AsText(heads, "SaveNewPage") == "SaveNewPage") {
      // The back office of another process may save the same company's page.
      TDataFileLock lock(DataDir() + "NewPage/", std::to_string(AsInteger(heads, "companyid")));
      // A lock that was not obtained and a failed write both go to the catch below. "state" is set
      // only after the write, so the success text of this call does not end up in the stored page.
      if (!lock.Held() || !WriteFileAtomic(path, JsonToText(heads))) throw std::runtime_error("cannot write the page file");
      heads["state"] = std::string(kAnswerSuccess);
    } else if (AsText(heads, "GetNewPage") == "GetNewPage" && GetFileSizeByFileName(path) >= 0) {
      // The digest is taken over the page parsed and serialised again, not over the raw bytes of
      // the file. A file that holds no JSON object counts as an empty page.
      TJson page = GetSuperObjectFromFile(path);
      if (!page.is_object()) page = EmptySuperObject();
      // The client already holds this page.
      if (StringMd5(JsonToText(page)) == AsText(heads, "NPMD5"))
        result.reset();
      else
        result = std::move(page);
    }
  } catch (const std::exception& e) {
    heads["state"] = std::string(kAnswerFailure) + ":" + e.what();
  }
  return result;
}

// ---- plug-in ----

void TDbProvideCeneterServer::PushDataToMap() {
  const std::string path = ExeDir() + std::string(kCacheRefreshLibrary);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // no plug-in installed
  try {
    // Loaded once and kept: a later load by name reuses it.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The dlerror text must be read before another dl call replaces it, and it may be null, hence
    // the fallback text.
    if (!handle) {
      const char* why = ::dlerror();
      throw std::runtime_error(why ? why : "cannot load " + path);
    }
    // A library without the entry point is passed over silently; only a failed load is logged.
    auto entry = reinterpret_cast<TCacheRefresh>(::dlsym(handle, std::string(kCacheRefreshEntry).c_str()));
    if (entry) entry();
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string(" PushDataToMap Error:") + e.what());
  }
}

// ---- system messages ----

std::vector<std::string> TDbProvideCeneterServer::SysMsgReceiver(int64_t CompanyId) {
  std::vector<std::string> ids;
  auto q = DbQryPool().Pop();
  // "distinct" matters because a user with several memberships would otherwise be listed, and
  // addressed, more than once.
  q->SetSQL("select distinct userid from deptemp where companyid = :c order by userid");
  q->ParamByName("c").SetInt64(CompanyId);
  for (q->Open(); !q->Eof(); q->Next()) ids.push_back(std::to_string(q->Fields(0).AsInt64()));
  return ids;
}

// Swallows standard exceptions after logging them, so a broadcast goes on even when the portal row
// could not be written.
void TDbProvideCeneterServer::CreateSysMsgRecord() {
  try {
    DbTransaction([&](TDbQuery& q) {
      q.SetSQL(kCreateSysMsgRecordSql);
      q.ParamByName("guid").SetString(GetGUIDStr());
      q.ParamByName("caption").SetString("系统消息");
      q.ParamByName("createtime").SetDateTime(TDbDateTime::Now());
      q.ExecSQL();
    });
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("CreateSysMsgRecord, Error:") + e.what() + ", sql:" + kCreateSysMsgRecordSql);
  }
}

TJson TDbProvideCeneterServer::MessageSendByUserID(const std::string& Content, const std::string& Title,
                                                   const std::vector<std::string>& Receivers,
                                                   const std::string& SenderID, const std::string& SenderName,
                                                   const std::string& Property, const std::string& StyleDesc,
                                                   int32_t StyleID, int32_t ControlType, int32_t SystemMessage,
                                                   const std::string& VersionNumber,
                                                   const std::string& VersionOperator, int64_t TimeOut) {
  TJson message = EmptySuperObject();
  TJson group = EmptySuperArray();
  for (const std::string& id : Receivers) group.push_back(ReceiverNumber(id));
  message["MessageReceiverGroup"] = std::move(group);
  message["MessageContent"] = Content;
  message["MessageTitle"] = Title;
  // The broadcast passes 2 here, so its messages carry neither sender field, although it does
  // supply both values.
  if (SystemMessage == 0) {
    message["SenderID"] = ReceiverNumber(SenderID);
    message["SenderRealName"] = SenderName;
  }
  message["MessageStyleID"] = StyleID;
  message["MessageControlType"] = ControlType;
  message["SystemMessage"] = SystemMessage;
  message["VersionNumber"] = VersionNumber;
  message["VersionOperator"] = VersionOperator;
  message["MessageProperty"] = Property;
  message["MessageStyleDesc"] = StyleDesc;
  message["MessageDT"] = GMTNow();
  message["TimeOut"] = TimeOut;
  return message;
}

// Builds the inner frame once and uses the same bytes on both paths. Router may be null; that
// counts as a link that is down.
int32_t TDbProvideCeneterServer::SendSysMsg(const std::string& Text, const std::vector<std::string>& Receivers,
                                            TIMDeviceBase* Router) {
  // One id serves the inner frame, the outer packet and the offline record, so all of them refer
  // to the same message.
  const std::string msgid = GetGUIDStr();
  // What each receiver gets: the message text as the body of a "SysMsgBroadCast" frame.
  TIMPacketRef content(new TIMPacket());
  content->SetCmd(std::string(kSysMsgCommand));
  content->GetHeads()["_MSGID"] = msgid;
  content->GetHeads()["_MSGSND"] = std::string(kSysMsgSender);
  content->GetContent()->Write(Text);
  TSharedMemoryPtr frame = TSharedMemoryPtr::New();
  content->WriteToStream(frame.get());

  if (Router && Router->DeviceRouter() && Router->DeviceRouter()->IsReady()) {
    // Each id is followed by a line feed, the last one too: receivers 7 and 12 give "7\n12\n".
    std::string users;
    for (const std::string& id : Receivers) users.append(id).append("\n");
    TIMPacketRef send(new TIMPacket());
    send->SetCmd(std::string(kMsgSvrSendCommand));
    send->GetHeads()["_MSGID"] = msgid;
    send->GetHeads()["_MSGSND"] = std::string(kSysMsgSender);
    TSharedMemory* body = send->GetContent();
    // The order of the writes is the layout of the body: receiver list, frame, flag byte. The
    // reader has to take them in the same order.
    StreamWriteString(*body, users);
    StreamWriteString(*body, frame->View());
    StreamWriteByte(*body, 0);  // delivered, not only saved
    Router->SendPacket(GetServerDeviceName(kMessageServerDeviceName), send.get());
    return 1;
  }
  // The link is down: straight into the offline store, where the members pick it up at login.
  if (!DataLibraryExports("OfflineMessageStore")) return 2;
  TJson record = EmptySuperObject();
  record["sender"] = std::string(kSysMsgSender);
  record["userid"] = Receivers;
  record["msgid"] = msgid;
  record["content"] = std::string(frame->View());
  record["createtime"] = GMTNow();
  record["orderid"] = 0;
  OfflineMessageStore(JsonToText(record).c_str(), TolvexCallKey::OfflineMessageStore);
  return 1;
}

TJson TDbProvideCeneterServer::SysMsgBroadCast(TIMPacket* Packet, TIMDeviceBase* Router) {
  TJson result = EmptySuperObject();
  result["state"] = std::string(kSysMsgNoMembers);
  try {
    const TJson& heads = Packet->GetHeads();
    const std::vector<std::string> receivers = SysMsgReceiver(AsInteger(heads, "companyid"));
    // The failure text is already set, so a company without members returns it without creating
    // the portal row or sending anything.
    if (receivers.empty()) return result;
    CreateSysMsgRecord();
    TJson message = MessageSendByUserID(AsText(heads, "SysCNT"), AsText(heads, "SysTitle"), receivers,
                                        std::string(kSysMsgSender), std::string(kSysMsgSenderName), "", "", 1, 0, 2,
                                        "", "", AsInteger(heads, "TimeOut"));
    const int32_t code = SendSysMsg(JsonToText(message), receivers, Router);
    // Code 2 from SendSysMsg is shown as the failure text with the number 2 appended.
    result["state"] = code == 1 ? std::string(kSysMsgSent) : "失败,错误代码：" + std::to_string(code);
  } catch (const std::exception& e) {
    result["state"] = std::string("Error:") + DbErrorAnswer("SysMsgBroadCast", e);
  }
  return result;
}

}  // namespace admin
