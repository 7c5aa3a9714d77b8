/*
 * Turns a "UserValidate" packet into a library call and a "UserValidateResult" packet. OnPacket
 * hands the packet to the dispatcher, which calls OnUserValidate; that builds a JSON request from
 * the heads, waits for the library and sends the translated answer back to the sender. The two
 * Build functions keep no state between calls. The engine base has to be ready before the device
 * base, which is given its engine.
 */
#include "core/login/IMLoginServer.h"

#include <exception>

#include "runtime/packet/IMServerPacketDisptachor.h"
#include "runtime/net/NetFun.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "core/frame/imServerEntironment.h"
#include "core/frame/uTolvex.h"

namespace {

constexpr const char* kUserValidate = "UserValidate";
constexpr const char* kUserValidateResult = "UserValidateResult";
// "Result" when the library gave no answer (unbound, or it failed).
constexpr int64_t kNoAnswerResult = -1;

}  // namespace

// Some heads change their name for the library: ExInfo becomes extinfo and ChallengeCode becomes
// challengecode. The company id goes as text too.
std::string BuildValidateRequest(const TJson& Heads) {
  TJson request = TJson::object();
  request["username"] = AsText(Heads, "username");
  request["companyid"] = AsText(Heads, "companyid");
  request["extinfo"] = AsText(Heads, "ExInfo");
  request["password"] = AsText(Heads, "password");
  request["challengecode"] = AsText(Heads, "ChallengeCode");
  // The client's enciphered password: only the LDAP check reads it.
  if (FindMember(Heads, "pw")) request["pw"] = AsText(Heads, "pw");
  return JsonToText(request);
}

// The session is copied first, so all three outcomes carry it. No answer gives Result -1; text
// that is not a JSON object gives the session alone, without Result; an object gives its userid as
// Result, or 0 when it has none.
TJson BuildValidateResultHeads(const TJson& RequestHeads, const char* Answer) {
  TJson heads = TJson::object();
  CopySession(RequestHeads, heads);
  if (!Answer) {
    heads["Result"] = kNoAnswerResult;
    return heads;
  }
  std::optional<TJson> answer = GetSuperObject(Answer);
  if (!answer || !answer->is_object()) return heads;
  heads["UserPassword"] = AsText(*answer, "password");
  const TJson* info = FindMember(*answer, "userinfo");
  heads["UserInfo"] = info && info->is_object() ? *info : EmptySuperObject();
  heads["Result"] = AsInteger(*answer, "userid", 0);
  return heads;
}

TImLoignServerEngine::TImLoignServerEngine(TSvrCompletionPortEngine* AEventEngine) : FLoginEngine(AEventEngine) {
  if (!FLoginEngine) {
    // The thread count only sizes the engine's table; it still runs one worker.
    FOwnLoginEngine = std::make_unique<TSvrCompletionPortEngine>(SystemProcessorsCount());
    FLoginEngine = FOwnLoginEngine.get();
  }
}

TImLoignServerEngine::~TImLoignServerEngine() {
  // An engine passed in by the caller is left open; only an own one is closed here.
  if (FOwnLoginEngine) FOwnLoginEngine->Close();
}

TImLoignServer::TImLoignServer(const std::string& RouterHost, int32_t RouterPort,
                               TSvrCompletionPortEngine* AEventEngine)
    : TImLoignServerEngine(AEventEngine),
      TIMDeviceBase(RouterHost, RouterPort, std::string(kLoginServerDeviceName), std::string(kLoginServerContext),
                    FLoginEngine, EmptySuperArray()),
      FPacketDisptachor(std::make_unique<TIMServerPacketDisptachor>()) {
  FPacketDisptachor->RegisterProcess(kUserValidate,
                                     [this](TIMServerPacketIO* Sender, TIMPacket* Pkt) { OnUserValidate(Sender, Pkt); });
}

// The device is shut down while FPacketDisptachor still exists, because members are destroyed only
// after this body.
TImLoignServer::~TImLoignServer() { ShutdownDevice(); }

void TImLoignServer::OnPacket(TIMPacket* Pkt) {
  try {
    FPacketDisptachor->PacketDispatch(nullptr, Pkt);
  } catch (const std::exception& e) {
    SysLog().LogByTime(NetFormat("[%s] %s from %s failed: %s", std::string(kLoginServerContext).c_str(),
                                 Pkt->GetCmd().c_str(), LogText(Pkt->GetFrom()).c_str(), e.what()));
  }
}

void TImLoignServer::OnUserValidate(TIMServerPacketIO*, TIMPacket* Pkt) {
  const TJson& requestHeads = Pkt->GetHeads();
  std::string request = BuildValidateRequest(requestHeads);
  // Blocks this engine's worker: validations of this server run one at a time.
  TLibraryText answer(ValidateUserEx(request.c_str(), TolvexCallKey::ValidateUserEx));

  TIMPacketRef result(new TIMPacket());
  result->SetCmd(kUserValidateResult);
  // The answer may be null here. Its text is given back when answer leaves scope, after the heads
  // have been built from it.
  result->SetHeadsObject(BuildValidateResultHeads(requestHeads, answer.get()));
  SendPacket(Pkt->GetFrom(), result.get());
}
