/*
 * Accepts administration connections, reads one request at a time and runs it through the command
 * table. RunCommand lets only the login through until the connection carries its login mark;
 * handlers answer through TAdminRequest, which builds its frames here. A login leaves this path:
 * CheckLogIn asks the throttle, a login thread runs the check, and FinishLogIn answers back on the
 * connection's engine. Connection and packet are kept by extra references meanwhile, and the next
 * read starts only when both the request's handling and the answer have ended. Limits are tight
 * before login and widened after it.
 */
#include "admin/DBDataSimpleSvr.h"

#include <chrono>
#include <exception>
#include <limits>

#include "admin/ProvideDataCeneter.h"
#include "core/frame/imServerEntironment.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"
#include "runtime/base/ZipStream.h"

namespace admin {
namespace {

constexpr std::string_view kResponseCommand = "Response";
constexpr std::string_view kResponseNoHead = "ResponseNo";
constexpr std::string_view kResultHead = "result";

// Milliseconds of a monotonic clock, so setting the system time neither shortens nor stretches a
// throttle wait. Admit and Finish must both be given this clock.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Queues the frame: command line and heads, then Body (shared, not copied) when it has bytes.
void SendFrame(TIMServerPacketIO* IO, std::string_view Cmd, const TJson& Heads, TSharedMemory* Body) {
  // A null body and one without bytes are treated alike: the announced length is 0 and only the
  // command line and heads are queued.
  const int64_t size = Body ? Body->Size() : 0;
  TSharedMemoryPtr frame = TSharedMemoryPtr::New();
  frame->Write(GetCommandHeadsStr(Cmd, size, &Heads));
  if (size > 0)
    IO->WriteMems({{frame.get(), 0}, {Body, 0}});
  else
    IO->WriteMem(frame.get());
}

void SendResponse(TIMServerPacketIO* IO, TIMPacket* Packet, int32_t Code, std::string_view Data, bool Compress) {
  TJson heads = EmptySuperObject();
  // Only a packet sent as a transaction request gets transaction heads back. Its id is echoed as
  // it came, or as empty text when the request had none, so the client can match the answer.
  if (Packet->GetTransactionType() == taRequest) {
    const TJson* id = FindMember(Packet->GetHeads(), kHeadTransactionId);
    heads[std::string(kHeadTransactionId)] = id ? *id : TJson("");
    heads[std::string(kHeadTransactionType)] = "Response";
  }
  heads[std::string(kResponseNoHead)] = Code;
  CopySession(Packet->GetHeads(), heads);
  TSharedMemoryPtr body;
  if (!Data.empty()) {
    body = TSharedMemoryPtr::New();
    if (Compress) {
      // The encoding head has to be set before SendFrame turns the heads into text. The length
      // announced there is that of the compressed bytes, since it is taken from the body.
      SetContentZipEncode(heads);
      body->Assign(ZCompress(Data, TDataManagerServer::kCompressLevel));
    } else {
      body->Assign(Data);
    }
  }
  SendFrame(IO, kResponseCommand, heads, body.get());
}

}  // namespace

// ---- TDataManagerIO ----

std::string TDataManagerIO::Manager() const {
  std::lock_guard<std::mutex> g(FLock);
  return FManager;
}

void TDataManagerIO::SetLoggedIn(const std::string& Manager) {
  {
    std::lock_guard<std::mutex> g(FLock);
    FManager = Manager;
  }
  // Set after the name, so a thread that sees LoggedIn() true also finds the manager's name in
  // place.
  FLoggedIn.store(true);
}

void TDataManagerIO::CloseAfterAnswers() {
  // Raised before the close begins, so that ResumeReading starts no further read while the queued
  // answers go out.
  FClosingAfterAnswers.store(true);
  CloseGraceful();
}

// ---- TDataManagerServer ----

TDataManagerServer::TDataManagerServer(const std::string& RouterHost, int32_t RouterPort,
                                       TSvrCompletionPortEngine* AEventEngine)
    : TIMAppServerBaseEx(RouterHost, RouterPort, {}, std::string(kDataManagerServerContext), "", AEventEngine),
      FLogInThrottle(std::make_unique<TLogInThrottle>()),
      FLogInWorkers(std::make_unique<TLogInWorkers>()) {
  GlobalDbProvideCeneterServer();
  for (const TAdminCommand& row : AdminCommandTable())
    FPacketDispathor.RegisterProcess(row.Name, [this, row](TIMServerPacketIO* Sender, TIMPacket* Packet) {
      RunCommand(row, static_cast<TDataManagerIO*>(Sender), Packet);
    });
}

TDataManagerServer::~TDataManagerServer() {
  // The login threads call RunLogInCheck on this object and use its throttle, so they are ended
  // before anything else is taken down.
  FLogInWorkers.reset();
  ShutdownDevice();
}

void TDataManagerServer::SetLogInThrottle(const TLogInThrottleSettings& Settings) {
  FLogInThrottle = std::make_unique<TLogInThrottle>(Settings);
}

void TDataManagerServer::Log(const std::string& Text) {
  SysLog().LogByTime("[" + std::string(kDataManagerServerContext) + "] " + Text);
}

// Sets up a new connection: limits and callbacks go in before Open, so the first packet already
// meets them. If Open fails, the connection was never added to the map and only the creator's
// reference has to be dropped.
void TDataManagerServer::OnSocketAccept(void*, int Socket, TNetSocketType, const std::string&) {
  auto* io = new TDataManagerIO(EventEngine(), Socket, std::string(kDataManagerServerContext));
  io->SetDefaultMaxHeadLength(kMaxHeadsBeforeLogIn);
  io->SetDefaultMaxContentLength(kMaxBodyBeforeLogIn);
  // Every command line is accepted; there is no ticket to wait for, so the body follows the heads.
  io->SetOnIMPacketCommandCheck([](const std::string&, int32_t, int32_t&, bool&) {});
  io->SetOnIMPacketOnHeadsCheck([io](TIMPacket*) { io->ReadPacketContent(); });
  io->SetOnIMPacket([this, io](TIMServerPacketIO*, TIMPacket* Packet) { OnRequestPacket(io, Packet); });
  io->SetOnClose([this](TSvrNetIoHandler* s) { MapRemoveConnection(s->Guid()); });
  if (!io->Open()) {
    io->Release();
    return;
  }
  // Before MapAddConnection, which would set the ticket check's shorter limit.
  io->SetUnvalidatedTimeOut(FLogInIdleTimeOut.load());
  MapAddConnection(io);
  // The creator's reference is the connection's own, dropped with its close.
  io->ReadPacketCmdAndHeads();
}

void TDataManagerServer::OnRequestPacket(TDataManagerIO* IO, TIMPacket* Packet) {
  try {
    // A command the dispatcher does not take counts as refused here while nobody is logged in. A
    // known command sent too early is counted in RunCommand instead.
    if (!FPacketDispathor.PacketDispatch(IO, Packet) && !IO->LoggedIn()) CountRefused(IO);
  } catch (const std::exception& e) {
    Log(std::string("SocketEvent Exception: ") + e.what());
    Response(IO, Packet, -1);
  } catch (...) {
    Log("SocketEvent Exception: unknown error");
    Response(IO, Packet, -1);
  }
  // One request at a time: the next one is read once this one is answered.
  if (!IO->ReadHeld() || IO->ReleaseRead()) ResumeReading(IO);
}

void TDataManagerServer::ResumeReading(TDataManagerIO* IO) {
  // A connection on its way out gets no new read, so commands the client sends after its last
  // allowed failure are not run.
  if (IO->isClosing() || IO->ClosingAfterAnswers()) return;
  try {
    IO->ReadPacketCmdAndHeads();
  } catch (const std::exception& e) {
    Log(std::string("SocketEvent Exception: ") + e.what());
    IO->Close();
  }
}

void TDataManagerServer::RunCommand(const TAdminCommand& Row, TDataManagerIO* IO, TIMPacket* Packet) {
  if (!IO->LoggedIn() && Row.Name != kLogInCommand) {
    Response(IO, Packet, -1);
    CountRefused(IO);
    return;
  }
  // Written before the handler runs, so a change that then fails or throws is in the log as well.
  if (Row.Writes && IO->LoggedIn()) Log("manager \"" + IO->Manager() + "\" ran " + Row.Name);
  TAdminRequest request(*this, IO, Packet);
  Row.Handler(request);
}

void TDataManagerServer::CountRefused(TDataManagerIO* IO) {
  // With a limit of 20, the 19th refusal returns here and the 20th closes the connection. The
  // callers' order matters: RunCommand queues its -1 first, so that the answer still goes out.
  if (IO->AddRefused() < kMaxRefusedBeforeLogIn) return;
  Log("closing a connection from " + IO->RemoteHost() + " that sent " + std::to_string(kMaxRefusedBeforeLogIn) +
      " commands without logging in");
  IO->CloseAfterAnswers();
}

// Starts a login check without blocking the connection's worker. An address that must wait is
// answered -1 at once, and this still counts toward the connection's failed logins. Otherwise the
// check is queued, and FinishLogIn gives the answer.
void TDataManagerServer::CheckLogIn(TDataManagerIO* IO, TIMPacket* Packet, const std::string& Manager,
                                    std::function<bool()> Check) {
  const std::string address = IO->RemoteHost();
  const TLogInThrottle::TAdmission admission = FLogInThrottle->Admit(address, SteadyMs());
  if (!admission.Admitted) {
    if (admission.FirstRefusal)
      Log("LogIn from " + address + " refused without a check: " +
          (admission.WaitMs > 0 ? "its wait ends in " + std::to_string(admission.WaitMs) + " ms"
                                : std::string("another check of it is running")));
    Response(IO, Packet, -1);
    LogInFailed(IO, false);
    return;
  }
  // Hold and references are taken before Post, since the check may end on another thread before
  // Post returns. They keep connection and packet alive until FinishLogIn or drop releases them.
  IO->HoldRead();
  IO->AddRef();
  Packet->AddRef();
  auto drop = [IO, Packet] {
    Packet->Release();
    IO->Release();
  };
  auto run = [this, IO, Packet, Manager, Check = std::move(Check)] { RunLogInCheck(IO, Packet, Manager, Check); };
  if (FLogInWorkers->Post(std::move(run), drop)) return;
  // The address was admitted, so its check must be ended even though it never ran. NoVerdict keeps
  // a full queue from counting as a wrong password.
  FLogInThrottle->Finish(address, TLogInThrottle::TOutcome::NoVerdict, SteadyMs());
  Log("LogIn from " + address + " refused: " + std::to_string(TLogInWorkers::kMaxWaiting) +
      " logins wait for their check already (limit)");
  FinishLogIn(IO, Packet, TLogInThrottle::TOutcome::NoVerdict, Manager);
}

void TDataManagerServer::RunLogInCheck(TDataManagerIO* IO, TIMPacket* Packet, const std::string& Manager,
                                       const std::function<bool()>& Check) {
  // Stays NoVerdict when the check throws: the client gets -1, but the failure is not counted
  // against its connection.
  TLogInThrottle::TOutcome outcome = TLogInThrottle::TOutcome::NoVerdict;
  try {
    outcome = Check() ? TLogInThrottle::TOutcome::Success : TLogInThrottle::TOutcome::Failure;
  } catch (const std::exception& e) {
    Log(std::string("SocketEvent Exception: ") + e.what());
  }
  const std::string address = IO->RemoteHost();
  const TLogInThrottle::TFailure failure = FLogInThrottle->Finish(address, outcome, SteadyMs());
  if (failure.WaitMs > 0)
    Log("LogIn from " + address + ": " + std::to_string(failure.Failures) +
        " failed in a row (limit LogInFreeFailures " + std::to_string(FLogInThrottle->Settings().FreeFailures) +
        "), its next check waits " + std::to_string(failure.WaitMs) + " ms");
  // Answered where the connection's requests run.
  bool posted = IO->EventEngine()->PostExecuteEvent(
      [IO, Packet, outcome, Manager] { FinishLogIn(IO, Packet, outcome, Manager); });
  // Without the posted event FinishLogIn never runs, so the two references are given back here and
  // no answer is sent.
  if (!posted) {
    Packet->Release();
    IO->Release();
  }
}

// Ends a login in a fixed order. On success the mark and larger limits are set before the 200 is
// queued and the next read starts; on failure the -1 is queued before LogInFailed may begin
// closing. The references go last, because resuming the read still uses the connection.
void TDataManagerServer::FinishLogIn(TDataManagerIO* IO, TIMPacket* Packet, TLogInThrottle::TOutcome Outcome,
                                     const std::string& Manager) {
  if (Outcome == TLogInThrottle::TOutcome::Success) {
    LogInSucceeded(IO, Manager);
    Response(IO, Packet, 200);
  } else {
    Response(IO, Packet, -1);
    if (Outcome == TLogInThrottle::TOutcome::Failure) LogInFailed(IO, true);
  }
  if (IO->ReleaseRead()) ResumeReading(IO);
  Packet->Release();
  IO->Release();
}

void TDataManagerServer::LogInSucceeded(TDataManagerIO* IO, const std::string& Manager) {
  IO->SetLoggedIn(Manager);
  IO->SetUnvalidatedTimeOut(0);
  IO->SetDefaultMaxHeadLength(kMaxHeadsAfterLogIn);
  IO->SetDefaultMaxContentLength(kMaxBodyAfterLogIn);
  Log("manager \"" + Manager + "\" logged in from " + IO->RemoteHost());
}

void TDataManagerServer::LogInFailed(TDataManagerIO* IO, bool Logged) {
  const int failed = IO->AddFailedLogIn();
  // Refusals without a check cost the client next to nothing: their lines would flood the log.
  if (Logged)
    Log("LogIn refused from " + IO->RemoteHost() + " (" + std::to_string(failed) + " of " +
        std::to_string(kMaxFailedLogIns) + ")");
  // Checked failures and throttle refusals share this count: two wrong passwords and three
  // refusals make 5 and close the connection. When the last one is a refusal, the close is not
  // logged.
  if (failed < kMaxFailedLogIns) return;
  if (Logged)
    Log("closing a connection from " + IO->RemoteHost() + " after " + std::to_string(kMaxFailedLogIns) +
        " failed LogIn");
  IO->CloseAfterAnswers();
}

void TDataManagerServer::Response(TIMServerPacketIO* IO, TIMPacket* Packet, int32_t Code, std::string_view Data) {
  SendResponse(IO, Packet, Code, Data, false);
}

void TDataManagerServer::ResponseWithCompress(TIMServerPacketIO* IO, TIMPacket* Packet, int32_t Code,
                                              std::string_view Data) {
  SendResponse(IO, Packet, Code, Data, true);
}

void TDataManagerServer::ResponseWithCompressAutoDetect(TIMServerPacketIO* IO, TIMPacket* Packet, int32_t Code,
                                                        std::string_view Data) {
  // A body of 1024 bytes goes out plain, one of 1025 compressed.
  SendResponse(IO, Packet, Code, Data, Data.size() >= kCompressFromSize);
}

// ---- TAdminRequest ----

std::string TAdminRequest::Text(std::string_view Key) const { return AsText(Heads(), Key); }

int32_t TAdminRequest::Integer(std::string_view Key) const {
  const int64_t v = AsInteger(Heads(), Key, 0);
  // A value outside 32 bits becomes 0 instead of being cut: 2147483648 gives 0, not a negative
  // number. Handlers cannot tell this from a missing head.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(v);
}

std::string_view TAdminRequest::Body() const {
  // The view points into the packet's own content, so it must not be kept longer than the packet.
  return FPacket->HasContent() ? FPacket->GetContent()->View() : std::string_view();
}

void TAdminRequest::PacketBack(const TJson& Result) {
  // Changes the request's own heads: a "result" the client sent is overwritten, and its other
  // heads go back with the answer.
  Heads()[std::string(kResultHead)] = Result;
  SendFrame(FIO, FPacket->GetCmd(), Heads(), FPacket->HasContent() ? FPacket->GetContent() : nullptr);
}

void TAdminRequest::NewPacket(std::string_view Result) {
  TJson heads = EmptySuperObject();
  // Starts from empty heads, so apart from the session none of the request's heads or body return
  // to the client.
  CopySession(Heads(), heads);
  heads[std::string(kResultHead)] = std::string(Result);
  SendFrame(FIO, "", heads, nullptr);
}

void TAdminRequest::StreamBack(std::string_view Stream) {
  TDataManagerServer::ResponseWithCompressAutoDetect(FIO, FPacket, 200, Stream);
}

void TAdminRequest::BodyBack(const std::optional<TJson>& Value) {
  if (Value) {
    TSharedMemory* body = FPacket->GetContent();
    // Moves to the end so the JSON text follows the request's bytes instead of overwriting them.
    // SendFrame takes the size afterwards: 10 bytes of body and 5 of JSON are announced as 15.
    body->Seek(0, SEEK_END);
    body->Write(JsonToText(*Value));
  }
  SendFrame(FIO, FPacket->GetCmd(), Heads(), FPacket->HasContent() ? FPacket->GetContent() : nullptr);
}

void TAdminRequest::Respond(int32_t Code) { TDataManagerServer::Response(FIO, FPacket, Code); }

}  // namespace admin
