/*
 * Relays bytes between paired TCP connections and answers UDP datagrams on a thread of its own. A
 * TCP connection is filed in the table, proves itself by a command line, and then either waits
 * with its id as ticket or joins a waiting one. Pairing gives each side a counted reference to the
 * other. From then on a read on one side becomes a write on the other, and a marker behind that
 * write starts the next read. State and Brother change under the table lock, while the UDP side
 * shares little more than its socket, its stop descriptor and atomic counters with other threads.
 */
#include "servers/relay/IMRelayServer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/frame/imServerEntironment.h"
#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/PasswordHash.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"
#include "runtime/net/NetFun.h"

namespace {

constexpr const char* kContext = "RelayServer";
// Largest datagram UdpSend takes.
constexpr size_t kMaxSendDatagram = 65536;

void Log(const std::string& Line) { SysLog().LogByTime(Line); }

}  // namespace

// ---- TRelayConnction ----

TRelayConnction::TRelayConnction(TSvrCompletionPortEngine* AEventEngine, int ASocket, std::string Context)
    : TSvrNetIoHandler(AEventEngine, ASocket, std::move(Context)),
      FSharedBuffer(GetSharedBuffer(static_cast<int32_t>(kBufferSize))) {}

TRelayConnction::~TRelayConnction() { FreeSharedBuffer(FSharedBuffer); }

// Asks for one read into the connection's single buffer. The next call has to wait until the
// partner has sent what the buffer holds, otherwise new input would overwrite bytes still being
// sent; OnUserTag keeps that order.
void TRelayConnction::ReadData() { ReadBufferAny(FSharedBuffer, kBufferSize); }

// ---- TRelayServer ----

TRelayServer::TRelayServer(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine)
    : TIMAppServerBaseEx(RouterHost, RouterPort, {}, kContext, GetServerDeviceName(GetGUIDStr()), AEventEngine) {}

// The sources of new work stop first, then the connections go, because their callbacks and the UDP
// thread all use this object.
TRelayServer::~TRelayServer() {
  ShutdownDevice();
  StopListening();
  StopUdp();
  // Every close handler runs while the server still exists; pairs drop their references there.
  CloseConnections();
  DrainEngine();
}

bool TRelayServer::Run(int32_t UdpBindPort, int32_t TcpBindPort, const std::string& Context) {
  return Run(".", UdpBindPort, TcpBindPort, Context);
}

bool TRelayServer::Run(const std::string& BindIp, int32_t UdpBindPort, int32_t TcpBindPort,
                       const std::string& Context) {
  // The thread test comes first, so a second Run returns before BindUdp could replace the socket
  // the running thread polls.
  if (FUdpThread.joinable() || !BindUdp(UdpBindPort)) return false;
  // When the TCP side fails, the UDP bind is undone completely: UdpSend then drops its datagrams
  // on the -1, and UdpPort reports 0 again.
  if (!TIMAppServerBaseEx::Run(BindIp, TcpBindPort, Context)) {
    ::close(UDPSocket);
    UDPSocket = -1;
    FUdpPort = 0;
    return false;
  }
  // Made before the thread starts, since UdpThread polls this descriptor from its first round.
  FStopUdpFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FStopUdpFd < 0) {
    Log(NetFormat("[%s] UDP thread not started: eventfd failed: %s", kContext, SysErrorMessage(errno).c_str()));
    return false;
  }
  FUdpThread = std::thread([this] { UdpThread(); });
  return true;
}

bool TRelayServer::BindUdp(int32_t Port) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    Log(NetFormat("[%s] UDP socket failed: %s", kContext, SysErrorMessage(errno).c_str()));
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(Port));
  socklen_t len = sizeof addr;
  // getsockname overwrites addr with the address really bound. With Port 0 the system picks a free
  // port, and FUdpPort must hold that one because the loop rules compare against it.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Log(NetFormat("[%s] UDP socket:%d, BIND PORT:%d ,Bind Error:%s", kContext, s, Port, SysErrorMessage(errno).c_str()));
    ::close(s);
    return false;
  }
  UDPSocket = s;
  FUdpPort = ntohs(addr.sin_port);
  Log(NetFormat("[%s] UDP socket:%d, BIND PORT:%d SUCCESSED", kContext, s, FUdpPort));
  return true;
}

// Signal, join, then close: a descriptor closed while the thread still polls it could be reused
// for something else. Each step tests its own state, so this also works when the thread never
// started or when it is called twice.
void TRelayServer::StopUdp() {
  if (FStopUdpFd >= 0) {
    // An eventfd takes an 8-byte count. Nothing reads it back, so the descriptor stays readable
    // and the thread sees the stop at whichever of its two polls comes next.
    uint64_t one = 1;
    (void)!::write(FStopUdpFd, &one, sizeof one);
  }
  if (FUdpThread.joinable()) FUdpThread.join();
  if (FStopUdpFd >= 0) ::close(FStopUdpFd);
  FStopUdpFd = -1;
  if (UDPSocket >= 0) ::close(UDPSocket);
  UDPSocket = -1;
}

void TRelayServer::UdpSend(uint32_t Ip, uint16_t Port, const void* Data, size_t Len) {
  if (UDPSocket < 0 || Len > kMaxSendDatagram) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = Ip;
  to.sin_port = htons(Port);
  // Failures are not reported: a datagram may be lost anyway.
  (void)::sendto(UDPSocket, Data, Len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The counters are loaded one after another while the UDP thread may be counting, so the four
// values need not belong to the same instant.
TRelayServer::TUdpCounts TRelayServer::UdpCounts() const {
  TUdpCounts c;
  c.Forwarded = FForwarded.load();
  c.Echoed = FEchoed.load();
  c.Refused = FRefused.load();
  c.Ignored = FIgnored.load();
  return c;
}

// Port 0 is refused as well, since no answer can be addressed to it. With own port 9000, a
// datagram from port 9000 is refused whatever its address, and one from 9001 is accepted.
bool TRelayServer::AcceptSource(uint16_t SenderPort, uint16_t OwnPort) {
  return SenderPort != 0 && SenderPort != OwnPort;
}

bool TRelayServer::MaySendTo(uint32_t Ip, uint16_t Port, uint16_t OwnPort, bool IsLocal) {
  return !relay::IsRefusedDestination(Ip, Port) && !(IsLocal && Port == OwnPort);
}

void TRelayServer::RefreshLocalAddresses() {
  // Stamped before the call, so a failing getifaddrs is also retried only after the refresh
  // interval and not at each datagram.
  FLocalAddressTick = GetTickCount();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;  // keep the last known list
  FLocalAddresses.clear();
  // An interface can be listed without an address, hence the null test. Addresses are kept in
  // network order, the form IsLocalAddress compares.
  for (ifaddrs* a = list; a; a = a->ifa_next)
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET)
      FLocalAddresses.push_back(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
  ::freeifaddrs(list);
}

bool TRelayServer::IsLocalAddress(uint32_t Ip) {
  if (relay::IsLoopbackAddress(Ip) || Ip == htonl(INADDR_ANY)) return true;
  if (TickCountBetweenNow(FLocalAddressTick) >= kLocalAddressRefreshMs) RefreshLocalAddresses();
  return std::find(FLocalAddresses.begin(), FLocalAddresses.end(), Ip) != FLocalAddresses.end();
}

// Adds at most one entry to the output arrays, so a batch of kUdpBatch datagrams cannot overrun
// them as long as OutCount starts at 0. The entry points into Data, OutAddr and OutIov, which must
// stay unchanged until sendmmsg has run.
void TRelayServer::HandleDatagram(uint8_t* Data, size_t Len, const sockaddr_in& From, mmsghdr* Out,
                                  sockaddr_in* OutAddr, iovec* OutIov, unsigned& OutCount) {
  const uint16_t own = static_cast<uint16_t>(FUdpPort);
  const uint16_t senderPort = ntohs(From.sin_port);
  if (!AcceptSource(senderPort, own)) {
    FRefused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  relay::TUdpDecision d = relay::RelayDatagram(Data, Len, From.sin_addr.s_addr, senderPort);
  if (d.Action == relay::TUdpAction::Ignore) {
    FIgnored.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Echoes pass this test as well as forwards, and are counted as refused when they fail it.
  if (!MaySendTo(d.Ip, d.Port, own, IsLocalAddress(d.Ip))) {
    FRefused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  (d.Action == relay::TUdpAction::Forward ? FForwarded : FEchoed).fetch_add(1, std::memory_order_relaxed);
  sockaddr_in& to = OutAddr[OutCount];
  to = sockaddr_in{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = d.Ip;
  to.sin_port = htons(d.Port);
  OutIov[OutCount] = iovec{Data, Len};
  mmsghdr& m = Out[OutCount];
  m = mmsghdr{};
  m.msg_hdr.msg_name = &to;
  m.msg_hdr.msg_namelen = sizeof to;
  m.msg_hdr.msg_iov = &OutIov[OutCount];
  m.msg_hdr.msg_iovlen = 1;
  ++OutCount;
}

void TRelayServer::UdpThread() {
  std::vector<uint8_t> buffers(kUdpBatch * relay::kMaxDatagram);
  mmsghdr in[kUdpBatch];
  iovec inIov[kUdpBatch];
  sockaddr_in from[kUdpBatch];
  mmsghdr out[kUdpBatch];
  iovec outIov[kUdpBatch];
  sockaddr_in to[kUdpBatch];
  int errors = 0;
  // Fills the list before the first lookup. FLocalAddressTick starts at 0, so the age test alone
  // could skip the read while the tick counter is still low.
  RefreshLocalAddresses();
  for (;;) {
    // Built anew each round, so revents is 0 when a signal interrupts poll; that case then reaches
    // the continue below and polls again.
    pollfd p[2] = {{UDPSocket, POLLIN, 0}, {FStopUdpFd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      Log(NetFormat("[%s] UDP poll failed: %s", kContext, SysErrorMessage(errno).c_str()));
      return;
    }
    if (p[1].revents) return;
    if (!p[0].revents) continue;
    // Everything that has arrived, a batch at a time.
    for (;;) {
      // recvmmsg writes the address length, the flags and the received length into these headers,
      // so each batch needs fresh ones. Slot i owns the bytes from i * kMaxDatagram on.
      for (unsigned i = 0; i < kUdpBatch; ++i) {
        inIov[i] = iovec{buffers.data() + i * relay::kMaxDatagram, relay::kMaxDatagram};
        in[i] = mmsghdr{};
        in[i].msg_hdr.msg_name = &from[i];
        in[i].msg_hdr.msg_namelen = sizeof from[i];
        in[i].msg_hdr.msg_iov = &inIov[i];
        in[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(UDPSocket, in, kUdpBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        const int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (e == EINTR) continue;
        // A successful receive resets the count, while an empty queue or a signal leaves it alone.
        // At the limit the thread waits on the stop descriptor instead of sleeping, so a shutdown
        // ends the pause at once.
        if (++errors >= kReceiveErrorBurst) {
          Log(NetFormat("[%s] %d UDP receive errors in a row, last: %s", kContext, errors, SysErrorMessage(e).c_str()));
          errors = 0;
          pollfd stop{FStopUdpFd, POLLIN, 0};
          if (::poll(&stop, 1, kReceiveErrorPauseMs) > 0) return;
        }
        break;
      }
      errors = 0;
      unsigned outCount = 0;
      for (int i = 0; i < n; ++i) {
        // Empty, truncated and non-IPv4 datagrams are dropped here without being counted. A
        // truncated one would otherwise be passed on with its end missing.
        if (in[i].msg_len == 0 || in[i].msg_hdr.msg_namelen < sizeof(sockaddr_in) ||
            from[i].sin_family != AF_INET || (in[i].msg_hdr.msg_flags & MSG_TRUNC))
          continue;
        HandleDatagram(static_cast<uint8_t*>(inIov[i].iov_base), in[i].msg_len, from[i], out, to, outIov, outCount);
      }
      // Send failures are not reported; one that fails is skipped.
      for (unsigned sent = 0; sent < outCount;) {
        int m = ::sendmmsg(UDPSocket, out + sent, outCount - sent, MSG_NOSIGNAL);
        if (m < 0 && errno == EINTR) continue;
        // sendmmsg may send fewer than asked and reports an error only for the first one left.
        // With 5 to send, results of 2, -1 and 2 move sent to 2, 3 and 5, so just the third
        // datagram is lost.
        sent += m > 0 ? static_cast<unsigned>(m) : 1;
      }
      // A batch that is not full means the queue was emptied, which saves a receive call that
      // would find nothing.
      if (static_cast<unsigned>(n) < kUdpBatch) break;
    }
  }
}

// ---- TCP ----

void TRelayServer::OnSocketAccept(void*, int Socket, TNetSocketType, const std::string& Context) {
  NewSocket(Socket, Context);
}

void TRelayServer::NewSocket(int Socket, const std::string& Context) {
  auto* c = new TRelayConnction(EventEngine(), Socket, Context);
  c->SetOnLine([this](TSvrNetIoHandler* s, const std::string& Line) { OnLine(static_cast<TRelayConnction*>(s), Line); });
  c->SetOnBuffer([this](TSvrNetIoHandler* s, char* Buffer, uint32_t Count) {
    OnBuffer(static_cast<TRelayConnction*>(s), Buffer, Count);
  });
  c->SetOnUserTag([this](TSvrNetIoHandler* s, int32_t) { OnUserTag(static_cast<TRelayConnction*>(s)); });
  c->SetOnClose([this](TSvrNetIoHandler* s) { OnConnectionClose(static_cast<TRelayConnction*>(s)); });
  // Unproven: closed when idle that long, and in any case that long after accept.
  c->SetUnvalidatedTimeOut(kUnprovenTimeOutMs);
  c->SetValidateDeadline(kUnprovenTimeOutMs);
  c->SetMaxUnhandledInput(kMaxInputBeforePairing);
  // Filed before it can close, so its close handler always finds it.
  MapAddConnection(c);
  // A connection that did not open is taken out of the table here, and releasing the creator's
  // reference lets it go.
  if (!c->Open()) {
    MapRemoveConnection(c->Guid());
    c->Release();
    return;
  }
  // The creator's reference is the connection's own, dropped after its close.
  c->ReadLine(relay::kCommandLineMax, false);
}

// A return means the command was taken, a break leads to the refusal and close at the end. UTag
// counts the steps of the two-step proof, 0 to 1 to 2, so neither step can be repeated or taken
// out of order.
void TRelayServer::OnLine(TRelayConnction* C, const std::string& Line) {
  const relay::TRelayCommand cmd = relay::ParseRelayCommand(Line);
  switch (cmd.Cmd) {
    case relay::TRelayCmd::Bind:
      Bind(C, cmd);
      return;
    case relay::TRelayCmd::Connect:
      Connect(C, cmd.Ticket);
      return;
    case relay::TRelayCmd::ServerBind:
      if (C->UTag() != 0) break;
      C->SetUTag(1);
      C->WriteLine(C->Guid());  // the challenge
      C->ReadLine(relay::kCommandLineMax, false);
      return;
    case relay::TRelayCmd::ServerBindLogin: {
      if (C->UTag() != 1) break;
      C->SetUTag(2);
      // The expected code is the MD5 of this connection's id, sent before as the challenge,
      // followed by the proof text, so a code made for one connection does not fit another. UTag
      // is already 2, which leaves a single attempt.
      if (!ConstantTimeEquals(cmd.LoginCode, StringMd5(C->Guid() + keys::RelayProofText()))) {
        Log(NetFormat("[%s] %s:%d serverbindlogin refused: wrong login code", kContext, C->RemoteHost().c_str(),
                      C->RemotePort()));
        C->Close();
        return;
      }
      StartWaiting(C);
      return;
    }
    case relay::TRelayCmd::None:
      break;
  }
  Log(NetFormat("[%s] %s:%d command refused (unknown, malformed or out of order)", kContext, C->RemoteHost().c_str(),
                C->RemotePort()));
  C->Close();
}

void TRelayServer::Bind(TRelayConnction* C, const relay::TRelayCommand& Command) {
  TJson session = EmptySuperObject();
  // The answer arrives later through OnTicketValidateResult. The session carries the id and not a
  // pointer, because the connection may be gone by then.
  session["IO"] = C->Guid();
  if (!PacketTicketValidate(Command.TicketPromulgator, Command.TicketId, Command.TicketPsw, Command.TicketSn, session))
    C->Close();
}

void TRelayServer::OnTicketValidateResult(const TJson& Session, int32_t Result) {
  TSvrNetIoHandler* io = MapUseConnection(AsText(Session, "IO"));
  if (!io) return;
  auto* c = static_cast<TRelayConnction*>(io);
  if (Result != 0)
    c->Close();
  else
    StartWaiting(c);
  io->Release();
}

bool TRelayServer::StartWaiting(TRelayConnction* C) {
  TTableGuard lock(*this);
  // Connect tests State under the same lock, so a partner that already holds the id cannot see a
  // half-made change. A connection that is waiting or paired is left as it is.
  if (C->isClosing() || C->State != rcsNone) return false;
  C->SetIsValidated(true);
  C->SetTimeOut(kRelayTimeOutMs);
  C->State = rcsWaitOther;
  C->WriteLine(C->Guid());  // its ticket, for the partner's "connect"
  return true;
}

void TRelayServer::Connect(TRelayConnction* C, const std::string& Ticket) {
  TSvrNetIoHandler* found = Ticket.empty() ? nullptr : MapUseConnection(Ticket);
  if (!found) {
    Log(NetFormat("[%s] %s:%d connect refused: no such waiting connection", kContext, C->RemoteHost().c_str(),
                  C->RemotePort()));
    C->Close();
    return;
  }
  auto* w = static_cast<TRelayConnction*>(found);
  bool paired = false;
  {
    TTableGuard lock(*this);
    // Tested and changed under one lock: of two clients naming the same ticket, the second finds
    // rcsWorking and is refused. A connection naming its own id is refused too.
    if (w != C && w->State == rcsWaitOther && C->State == rcsNone && !w->isClosing() && !C->isClosing()) {
      C->SetIsValidated(true);
      C->SetTimeOut(kRelayTimeOutMs);
      static constexpr char kPairedAck = 0;
      // Written before either side starts relaying, so the client gets this byte ahead of any byte
      // of its partner.
      C->WriteBuffer(&kPairedAck, 1);
      C->State = rcsWorking;
      w->State = rcsWorking;
      C->Brother = static_cast<TRelayConnction*>(w->AddRef());
      w->Brother = static_cast<TRelayConnction*>(C->AddRef());
      paired = true;
    }
  }
  if (paired) {
    // Outside the table lock: a receive buffer's lock is held while its callbacks take the table's.
    C->SetMaxUnhandledInput(kMaxInputWhilePaired);
    w->SetMaxUnhandledInput(kMaxInputWhilePaired);
    // The first read in each direction; after it, OnBuffer and OnUserTag keep that direction
    // going.
    C->ReadData();
    w->ReadData();
  } else {
    Log(NetFormat("[%s] %s:%d connect refused: the connection named is not waiting", kContext,
                  C->RemoteHost().c_str(), C->RemotePort()));
    C->Close();
  }
  found->Release();
}

// The reference is taken under the lock, because the partner's close handler could otherwise drop
// the last one between reading Brother and using it. The caller must release it.
TRelayConnction* TRelayServer::UseBrother(TRelayConnction* C) {
  TTableGuard lock(*this);
  return C->Brother ? static_cast<TRelayConnction*>(C->Brother->AddRef()) : nullptr;
}

void TRelayServer::OnBuffer(TRelayConnction* A, char* Buffer, uint32_t Count) {
  TRelayConnction* b = UseBrother(A);
  if (!b) return;  // unpaired meanwhile: nothing more is relayed
  // The partner sends from A's buffer itself; A reads again once the marker behind it is reached.
  b->WriteSharedBuffer(Buffer, Count);
  // The marker queues behind the data, so a slow partner holds back A's next read. For 20000
  // waiting bytes that can mean rounds of 8192, 8192 and 3616.
  b->WriteUserTag(0);
  b->Release();
}

// The roles are reversed here: B is the side that has finished writing, and its partner is the one
// that reads next.
void TRelayServer::OnUserTag(TRelayConnction* B) {
  TRelayConnction* a = UseBrother(B);
  if (!a) return;
  if (!B->isClosing()) a->ReadData();
  a->Release();
}

void TRelayServer::OnConnectionClose(TRelayConnction* C) {
  // Out of the table first, so no later "connect" or ticket answer can find it.
  MapRemoveConnection(C->Guid());
  TRelayConnction* partner = nullptr;
  bool mutual = false;
  {
    // Both references are taken here, so two sides closing together drop each exactly once.
    TTableGuard lock(*this);
    partner = C->Brother;
    C->Brother = nullptr;
    if (partner && partner->Brother == C) {
      partner->Brother = nullptr;
      mutual = true;
    }
  }
  if (!partner) return;
  // C's reference is still held during these calls and dropped after them, as it may be what keeps
  // the partner alive.
  partner->CloseGraceful();
  partner->DelayFree(kPartnerFreeDelayMs);
  partner->Release();     // C's reference to its partner
  if (mutual) C->Release();  // the partner's reference to C
}
