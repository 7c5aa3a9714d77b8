// Relay server: pairs two TCP clients that cannot reach each other and copies bytes between them
// with flow control, and forwards and echoes UDP datagrams for address discovery.
//
// TCP: a client sends one JSON command line. "bind" (a ticket of the domain main server) or
// "serverbind" + "serverbindlogin" (the relay proof) make it wait for a partner and answer its id;
// the partner sends "connect" with that id, gets one byte 0x00, and from then on every byte is
// relayed unchanged, at most kBufferSize in flight per direction.
// UDP: forward datagrams go to the address written inside them with the sender's address written
// in its place; echo datagrams come back with the address the server sees.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/frame/IMAppServerBase.h"
#include "runtime/net/SvrNetIoHandler.h"
#include "servers/relay/RelayProtocol.h"

enum TRelayConnectionState { rcsNone = 0, rcsWaitOther = 1, rcsWorking = 2 };

class TRelayConnction : public TSvrNetIoHandler {
 public:
  static constexpr uint32_t kBufferSize = 8192;

  TRelayConnction(TSvrCompletionPortEngine* AEventEngine, int ASocket, std::string Context);

  // Reads whatever has arrived, up to kBufferSize bytes, into the shared buffer.
  void ReadData();

  // Both guarded by the server's table lock. Brother holds one reference to the partner.
  TRelayConnectionState State = rcsNone;
  TRelayConnction* Brother = nullptr;

 protected:
  ~TRelayConnction() override;

 private:
  char* FSharedBuffer;
};

class TRelayServer : public TIMAppServerBaseEx {
 public:
  // A connection must prove itself (ticket, proof or "connect") within this long of its accept.
  static constexpr int32_t kUnprovenTimeOutMs = 10000;
  // Idle limit of a waiting or relaying connection.
  static constexpr int32_t kRelayTimeOutMs = 300000;
  // The partner of a closed connection is released this much later.
  static constexpr uint32_t kPartnerFreeDelayMs = 3000;
  // Bytes an unpaired connection holds unread (they are relayed once it is paired); below this
  // it keeps reading, so a client that leaves before pairing is seen at once.
  static constexpr uint32_t kMaxInputBeforePairing = 8192;
  // Once paired a connection reads only when relaying asks for data: nothing is read ahead, so
  // the end of a stream is read only after every byte before it was handed on.
  static constexpr uint32_t kMaxInputWhilePaired = 0;
  // The UDP receive loop pauses after this many errors in a row.
  static constexpr int kReceiveErrorBurst = 1024;
  static constexpr int kReceiveErrorPauseMs = 1000;
  // Datagrams taken and sent per system call.
  static constexpr unsigned kUdpBatch = 16;
  // How often the list of local addresses is read again.
  static constexpr uint32_t kLocalAddressRefreshMs = 5000;

  // RouterPort 0: no router device (then "bind" is refused).
  TRelayServer(const std::string& RouterHost, int32_t RouterPort, TSvrCompletionPortEngine* AEventEngine = nullptr);
  ~TRelayServer() override;

  // BindUdp(UdpBindPort), then the TCP listener on BindIp:TcpBindPort, then the UDP thread. False
  // (the UDP socket closed again) when either cannot be bound.
  bool Run(const std::string& BindIp, int32_t UdpBindPort, int32_t TcpBindPort, const std::string& Context);
  bool Run(int32_t UdpBindPort, int32_t TcpBindPort, const std::string& Context);
  // A UDP socket on every local IPv4 address at Port, kept in UDPSocket.
  bool BindUdp(int32_t Port);
  // One datagram (at most 65536 bytes) to Ip (network order) : Port (host order).
  void UdpSend(uint32_t Ip, uint16_t Port, const void* Data, size_t Len);
  // The UDP port actually bound (0 before BindUdp).
  int UdpPort() const { return FUdpPort; }

  // What the UDP service did so far.
  struct TUdpCounts {
    uint64_t Forwarded = 0;
    uint64_t Echoed = 0;
    uint64_t Refused = 0;  // forwards to a refused or own destination, datagrams from a relay port
    uint64_t Ignored = 0;  // neither format
  };
  TUdpCounts UdpCounts() const;

  // The UDP rules on loops, for the thread and for tests. A datagram from a relay's port (ours
  // or another relay's at the same port) is never answered, so no two relays can bounce one.
  static bool AcceptSource(uint16_t SenderPort, uint16_t OwnPort);
  // Not a refused destination, and not ourselves: a local address (IsLocal) at our own port.
  static bool MaySendTo(uint32_t Ip, uint16_t Port, uint16_t OwnPort, bool IsLocal);

  int UDPSocket = -1;

 protected:
  void OnTicketValidateResult(const TJson& Session, int32_t Result) override;
  void OnSocketAccept(void* Sender, int Socket, TNetSocketType SocketType, const std::string& Context) override;
  void NewSocket(int Socket, const std::string& Context);

 private:
  void UdpThread();
  // Decides on one received datagram; a datagram to send is added to Out (its buffer reused).
  void HandleDatagram(uint8_t* Data, size_t Len, const sockaddr_in& From, mmsghdr* Out, sockaddr_in* OutAddr,
                      iovec* OutIov, unsigned& OutCount);
  bool IsLocalAddress(uint32_t Ip);
  void RefreshLocalAddresses();
  void StopUdp();

  void OnLine(TRelayConnction* C, const std::string& Line);
  void OnBuffer(TRelayConnction* A, char* Buffer, uint32_t Count);
  void OnUserTag(TRelayConnction* B);
  void OnConnectionClose(TRelayConnction* C);
  void Bind(TRelayConnction* C, const relay::TRelayCommand& Command);
  void Connect(TRelayConnction* C, const std::string& Ticket);
  // Under the table lock, when C is still open and unpaired: validated, idle limit, waiting, and
  // its id written as a line. False when C had closed meanwhile.
  bool StartWaiting(TRelayConnction* C);
  // C's partner with a reference of the caller's, or null.
  TRelayConnction* UseBrother(TRelayConnction* C);

  int FUdpPort = 0;
  int FStopUdpFd = -1;
  std::thread FUdpThread;
  // UDP thread only.
  std::vector<uint32_t> FLocalAddresses;
  uint32_t FLocalAddressTick = 0;
  std::atomic<uint64_t> FForwarded{0}, FEchoed{0}, FRefused{0}, FIgnored{0};
};
