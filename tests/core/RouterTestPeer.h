// A router peer on a plain blocking socket that speaks the binary protocol byte by byte, so tests
// see exactly what the router sends and can send what a real client never would.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/frame/IMRouterConst.h"
#include "runtime/packet/IMRouterProtocol.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/packet/IMServerBinaryPacketIO.h"

namespace routertest {

// Generous: only a broken router makes a test wait this long.
constexpr int kWaitMs = 10000;

// Head and Content serve decoding; Bytes lets a test compare the wire form exactly, header
// included.
struct TFrame {
  int32_t Cmd = 0;
  std::string Head;
  std::string Content;
  std::string Bytes;  // the whole frame as received
};

template <typename F>
std::string Record(F&& write) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  write(*m);
  return m->AsString();
}

template <typename T, typename F>
T Decode(const std::string& bytes, F&& read) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  m->Write(bytes);
  // Writing moved the position behind the data; without going back to the start the reader would
  // find nothing.
  m->SetPosition(0);
  return read(*m);
}

// The lengths are taken from the parts and so agree with them. A test that wants a malformed frame
// hands its own bytes to TPeer::Send.
inline std::string FrameBytes(int32_t cmd, const std::string& head, const std::string& content = {}) {
  std::string out(kBinaryFrameHeaderSize, '\0');
  EncodeBinaryFrameHeader({cmd, static_cast<int32_t>(head.size()), static_cast<int32_t>(content.size())}, out.data());
  return out + head + content;
}

inline std::string MessageFrame(const TCMDRouterMessage& msg, const std::string& content) {
  return FrameBytes(kRouterCmdMessage, Record([&](TSharedMemory& m) { TCMDRouterMessage2Stream(m, msg); }), content);
}

// No thread of its own: bytes stay in the socket until a method asks for them, so answers have to
// be consumed in the order they arrive. The key query comes first, then the login, then
// registrations and messages.
class TPeer {
 public:
  explicit TPeer(int port) {
    FFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // A failed connect is not reported here; it leaves FFd at -1, which a test checks through
    // Connected.
    if (::connect(FFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(FFd);
      FFd = -1;
    }
  }
  ~TPeer() {
    if (FFd >= 0) ::close(FFd);
  }
  // Two copies would close the same descriptor twice.
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  bool Connected() const { return FFd >= 0; }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Exactly n bytes; false on close or when nothing arrives in time.
  bool RecvExact(std::string& out, size_t n, int waitMs = kWaitMs) {
    out.resize(n);
    size_t done = 0;
    while (done < n) {
      pollfd p{FFd, POLLIN, 0};
      // The limit holds for each wait, not for the whole call: data that trickles in byte by byte
      // may take up to n times waitMs.
      if (::poll(&p, 1, waitMs) <= 0) return false;
      ssize_t got = ::recv(FFd, out.data() + done, n - done, 0);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  // A timeout in the middle of a frame gives nullopt with the bytes read so far already consumed,
  // so the next call would no longer start at a header.
  std::optional<TFrame> ReadFrame(int waitMs = kWaitMs) {
    std::string header;
    if (!RecvExact(header, kBinaryFrameHeaderSize, waitMs)) return std::nullopt;
    TBinaryFrameHeader h = DecodeBinaryFrameHeader(header.data());
    TFrame f;
    f.Cmd = h.Cmd;
    if (h.HeadLength > 0 && !RecvExact(f.Head, static_cast<size_t>(h.HeadLength), waitMs)) return std::nullopt;
    if (h.ContentLength > 0 && !RecvExact(f.Content, static_cast<size_t>(h.ContentLength), waitMs))
      return std::nullopt;
    f.Bytes = header + f.Head + f.Content;
    return f;
  }

  // The next frame that is not a keep-alive answer.
  std::optional<TFrame> Next(int waitMs = kWaitMs) {
    for (;;) {
      auto f = ReadFrame(waitMs);
      // A missing frame ends the loop too. Each skipped keep-alive answer starts the time limit
      // anew.
      if (!f || f->Cmd != kRouterCmdKeepAliveAnswer) return f;
    }
  }

  // True when the router closes the connection without sending anything more.
  bool ClosedSilently(int waitMs = kWaitMs) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    char c;
    // recv answers 0 only at an orderly end of the stream. Pending data gives 1 and a reset gives
    // -1, and both count as not silent.
    return ::recv(FFd, &c, 1, 0) == 0;
  }

  // The key query's key; the raw frame in Frame.
  std::optional<std::string> ReadKeyQuery(TFrame* Frame = nullptr) {
    auto f = ReadFrame();
    if (!f || f->Cmd != kRouterCmdKeyQuery) return std::nullopt;
    if (Frame) *Frame = *f;
    FKey = Decode<TCMDS2SKeyQuery>(f->Head, [](TSharedMemory& m) { return Stream2CMDS2SKeyQuery(m); }).Key;
    return FKey;
  }

  // The proof is sent as given, so a test can also present a wrong one; Login works out the right
  // one.
  void SendKeyReply(const std::string& proof, std::string_view type, const std::string& name,
                    const std::string& groups = {}) {
    TCMDS2SKeyQueryReply r{proof, std::string(type), name, groups};
    Send(FrameBytes(kRouterCmdKeyQueryReply, Record([&](TSharedMemory& m) { CMDS2SKeyQueryReply2Stream(m, r); })));
  }

  // Key query, proof and login result; the result's ret (nullopt when none came).
  std::optional<bool> Login(std::string_view type, const std::string& name, const std::string& groups = {}) {
    // A key already read with ReadKeyQuery is reused, since reading again would wait for a second
    // key query.
    if (!FKey) FKey = ReadKeyQuery();
    if (!FKey) return std::nullopt;
    SendKeyReply(RouterKeyProof(*FKey), type, name, groups);
    auto f = Next();
    if (!f || f->Cmd != kRouterCmdLoginResult) return std::nullopt;
    auto res = Decode<TCMDS2SLoginResult>(f->Head, [](TSharedMemory& m) { return Stream2CMDS2SLoginResult(m); });
    // The name from the router's answer, not the requested one, becomes the sender used by
    // SendMessage. A refused login leaves FName as it was.
    if (res.ret) FName = res.ClientName;
    return res.ret;
  }

  void SendBodyRegister(const std::string& name, const std::string& ip, const std::string& version = "1.0") {
    TCMDBodyRegister r{name, "{guid}", ip, version};
    Send(FrameBytes(kRouterCmdBodyRegister, Record([&](TSharedMemory& m) { TCMDBodyRegister2Stream(m, r); })));
  }

  std::optional<TCMDBodyRegisterReply> RegisterBody(const std::string& name, const std::string& ip,
                                                    const std::string& version = "1.0") {
    SendBodyRegister(name, ip, version);
    auto f = Next();
    if (!f || f->Cmd != kRouterCmdBodyRegisterReply) return std::nullopt;
    return Decode<TCMDBodyRegisterReply>(f->Head,
                                         [](TSharedMemory& m) { return Stream2TCMDBodyRegisterReply(m); });
  }

  // Only sends; nothing tells the caller when the router has filed the group.
  void JoinGroup(const std::string& group) {
    TCMDGroupRegister r{group};
    Send(FrameBytes(kRouterCmdGroupRegister, Record([&](TSharedMemory& m) { TCMDGroupRegister2Stream(m, r); })));
  }

  // A router message from this peer's own name.
  void SendMessage(const TStringArray& bodys, const TStringArray& groups, const std::string& content,
                   int32_t sysFlag = kRouterSysFlagNormal) {
    SendMessageFrom(FName, bodys, groups, content, sysFlag);
  }
  // The sender is free to choose, so a test can send under a name this peer did not log in with.
  void SendMessageFrom(const std::string& from, const TStringArray& bodys, const TStringArray& groups,
                       const std::string& content, int32_t sysFlag = kRouterSysFlagNormal) {
    TCMDRouterMessage msg{sysFlag, from, kRouterMessageTextPacket, bodys, groups};
    Send(MessageFrame(msg, content));
  }

  // The content of the next router message, or nullopt.
  std::optional<std::string> NextMessage(int waitMs = kWaitMs) {
    auto f = Next(waitMs);
    // A frame of another command is consumed and answered with nullopt, not skipped as keep-alive
    // answers are.
    if (!f || f->Cmd != kRouterCmdMessage) return std::nullopt;
    return f->Content;
  }

  const std::string& Name() const { return FName; }
  int Fd() const { return FFd; }

 private:
  int FFd = -1;
  std::optional<std::string> FKey;
  std::string FName;
};

}  // namespace routertest
