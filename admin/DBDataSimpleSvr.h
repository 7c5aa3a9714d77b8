// The back-office data server: administration clients connect to it directly, log in as a
// manager, and send the commands of the table (admin/AdminCommandTable.h) one at a time.
//
//   auto* server = new admin::TDataManagerServer(kRouterHost, routerPort);
//   server->Run(ip, port, "DataManagerServer");
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "admin/AdminCommandTable.h"
#include "admin/LogInThrottle.h"
#include "admin/LogInWorkers.h"
#include "core/frame/IMAppServerBase.h"
#include "runtime/packet/IMServerPacketDisptachor.h"

namespace admin {

// A back-office connection: its login mark with the manager's name, and the counts that close a
// connection guessing its way in.
class TDataManagerIO : public TIMServerPacketIO {
 public:
  using TIMServerPacketIO::TIMServerPacketIO;

  bool LoggedIn() const { return FLoggedIn.load(); }
  // The manager whose "LogIn" succeeded ("" before).
  std::string Manager() const;
  void SetLoggedIn(const std::string& Manager);
  // One more failed "LogIn" / refused command; the new count.
  int AddFailedLogIn() { return ++FFailedLogIns; }
  int AddRefused() { return ++FRefused; }
  // Closes once the answers queued so far are out; nothing more is read meanwhile.
  void CloseAfterAnswers();
  bool ClosingAfterAnswers() const { return FClosingAfterAnswers.load(); }
  // A request answered elsewhere: the next read waits for both the request's handling and the
  // answer to end (ReleaseRead once each, in either order).
  void HoldRead() { FReadHolds.store(2); }
  bool ReadHeld() const { return FReadHolds.load() > 0; }
  // True for the last of the two: it starts the next read.
  bool ReleaseRead() { return FReadHolds.fetch_sub(1) == 1; }

 protected:
  ~TDataManagerIO() override = default;

 private:
  std::atomic<bool> FLoggedIn{false};
  mutable std::mutex FLock;  // guards FManager
  std::string FManager;
  std::atomic<int> FFailedLogIns{0};
  std::atomic<int> FRefused{0};
  std::atomic<bool> FClosingAfterAnswers{false};
  std::atomic<int> FReadHolds{0};
};

class TDataManagerServer : public TIMAppServerBaseEx {
 public:
  // Before "LogIn": the idle limit and what one request may carry.
  static constexpr int32_t kLogInIdleTimeOutMs = 300000;
  static constexpr int32_t kMaxHeadsBeforeLogIn = 8 * 1024;
  static constexpr int32_t kMaxBodyBeforeLogIn = 64 * 1024;
  // After it: bodies big enough for portal pictures.
  static constexpr int32_t kMaxHeadsAfterLogIn = TIMServerPacketIO::kDefaultMaxHeadLength;
  static constexpr int32_t kMaxBodyAfterLogIn = 4194304;
  // Guessing: failed logins, and commands refused before a login, that close a connection.
  static constexpr int kMaxFailedLogIns = 5;
  static constexpr int kMaxRefusedBeforeLogIn = 20;
  // Stream answers of this size and more go out zlib-compressed (level 1).
  static constexpr size_t kCompressFromSize = 1025;
  static constexpr int kCompressLevel = 1;

  // The router link carries system messages to the message server; RouterPort 0: no router
  // device (they then go to the offline store). Creates the global facade.
  TDataManagerServer(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine = nullptr);
  ~TDataManagerServer() override;

  // "Response" with "ResponseNo" Code, the transaction heads of a "Request" and the request's
  // "Request-Session"; Data (when not empty) as body, plain / compressed / compressed from
  // kCompressFromSize on.
  static void Response(TIMServerPacketIO* IO, TIMPacket* Packet, int32_t Code, std::string_view Data = {});
  static void ResponseWithCompress(TIMServerPacketIO* IO, TIMPacket* Packet, int32_t Code, std::string_view Data);
  static void ResponseWithCompressAutoDetect(TIMServerPacketIO* IO, TIMPacket* Packet, int32_t Code,
                                             std::string_view Data);

  // "LogIn" of Manager: Check (true: the password matches) runs on a login thread, unless the
  // client's address has to wait (then it is answered -1 at once). The answer, the login mark and
  // the connection's next read follow on the engine's worker.
  void CheckLogIn(TDataManagerIO* IO, TIMPacket* Packet, const std::string& Manager, std::function<bool()> Check);

  // The idle limit of connections accepted from now on (tests shorten it).
  void SetLogInIdleTimeOut(int32_t Ms) { FLogInIdleTimeOut.store(Ms); }
  // Failed logins per client address; before Run.
  void SetLogInThrottle(const TLogInThrottleSettings& Settings);
  const TLogInThrottle& LogInThrottle() const { return *FLogInThrottle; }

 protected:
  // Router packets never reach the command table (a "MsgAck" for a system message needs nothing).
  void OnPacket(TIMPacket* Pkt) override {}
  void OnSocketAccept(void* Sender, int Socket, TNetSocketType SocketType, const std::string& Context) override;

 private:
  void OnRequestPacket(TDataManagerIO* IO, TIMPacket* Packet);
  void RunCommand(const TAdminCommand& Row, TDataManagerIO* IO, TIMPacket* Packet);
  // Counts a command not run for want of a login; the last allowed one closes the connection.
  void CountRefused(TDataManagerIO* IO);
  // On the login thread: the check and its count for the address.
  void RunLogInCheck(TDataManagerIO* IO, TIMPacket* Packet, const std::string& Manager,
                     const std::function<bool()>& Check);
  // What follows a check, on the engine's worker; touches no server state (the server may be gone
  // when a late one runs).
  static void FinishLogIn(TDataManagerIO* IO, TIMPacket* Packet, TLogInThrottle::TOutcome Outcome,
                          const std::string& Manager);
  // A "LogIn" answered 200: the mark, no idle limit, the larger limits. Answered -1: one more failure
  // (the last allowed one closes the connection once the answer is out).
  static void LogInSucceeded(TDataManagerIO* IO, const std::string& Manager);
  static void LogInFailed(TDataManagerIO* IO, bool Logged);
  static void ResumeReading(TDataManagerIO* IO);
  static void Log(const std::string& Text);

  TIMServerPacketDisptachor FPacketDispathor;
  std::atomic<int32_t> FLogInIdleTimeOut{kLogInIdleTimeOutMs};
  std::unique_ptr<TLogInThrottle> FLogInThrottle;
  // Last: its threads end before anything they use goes.
  std::unique_ptr<TLogInWorkers> FLogInWorkers;
};

// What a handler works with: the request, its connection, and the table's reply forms.
class TAdminRequest {
 public:
  TAdminRequest(TDataManagerServer& Server, TDataManagerIO* IO, TIMPacket* Packet)
      : FServer(Server), FIO(IO), FPacket(Packet) {}

  TDataManagerServer& Server() const { return FServer; }
  TDataManagerIO* IO() const { return FIO; }
  TIMPacket* Packet() const { return FPacket; }
  TJson& Heads() const { return FPacket->GetHeads(); }
  // A head as text ("" when missing).
  std::string Text(std::string_view Key) const;
  // A head read as an integer: 0 when missing, not a number or outside 32 bits.
  int32_t Integer(std::string_view Key) const;
  // The request's body (empty when none).
  std::string_view Body() const;

  // packet back: the request itself with "result" (a text, or the JSON value given).
  void PacketBack(const TJson& Result);
  // new packet: an empty command with the request's "Request-Session" and "result".
  void NewPacket(std::string_view Result);
  // Response 200 with the stream as body (compressed from kCompressFromSize on; no body when empty).
  void StreamBack(std::string_view Stream);
  // body back: the request itself with the value's JSON text after its body; no value, no text.
  void BodyBack(const std::optional<TJson>& Value);
  // "Response" with Code and no body.
  void Respond(int32_t Code);

 private:
  TDataManagerServer& FServer;
  TDataManagerIO* FIO;
  TIMPacket* FPacket;
};

}  // namespace admin
