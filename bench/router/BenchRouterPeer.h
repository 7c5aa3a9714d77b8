// A router peer for load programs: a plain blocking socket that speaks the binary protocol and
// reads router messages in large chunks, so the figures are the servers', not a client library's.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame/IMRouterConst.h"
#include "runtime/packet/IMRouterProtocol.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/packet/IMServerBinaryPacketIO.h"

namespace benchrouter {

// Upper limit for one frame in Drain: a frame that does not fit whole leaves recv no room, so it
// returns 0 and the process aborts.
constexpr size_t kRecvBufferSize = 1 << 20;

// Steady clock, so a difference of two readings is not disturbed by wall-clock changes; the value
// means nothing outside this machine.
inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Lets write fill a fresh memory stream and returns the bytes, ready to be the head given to
// Frame.
template <typename F>
std::string Record(F&& write) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  write(*m);
  return m->AsString();
}

// The header carries both lengths, which is how Read and Drain find the frame's end: a 40-byte
// head with 100 bytes of content gives the header plus 140 bytes.
inline std::string Frame(int32_t cmd, const std::string& head, const std::string& content = {}) {
  std::string out(kBinaryFrameHeaderSize, '\0');
  EncodeBinaryFrameHeader({cmd, static_cast<int32_t>(head.size()), static_cast<int32_t>(content.size())}, out.data());
  return out + head + content;
}

// Owns one connected socket. Login has to come first, because it consumes the key query that opens
// the conversation; RegisterBody, Send and Drain follow. Apart from Read, which returns false, a
// failed connection or an unexpected reply aborts the process.
class Peer {
 public:
  explicit Peer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    // Without this, small frames could be held back to be merged, which would show up as latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Peer() { ::close(fd_); }

  void Send(const char* p, size_t n) {
    while (n > 0) {
      // With MSG_NOSIGNAL a closed connection gives an error here instead of SIGPIPE. A send may
      // take only part of the data, hence the loop.
      ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (k <= 0) std::abort();
      p += k;
      n -= static_cast<size_t>(k);
    }
  }
  void Send(const std::string& s) { Send(s.data(), s.size()); }

  // Next whole frame (cmd, head, content), skipping keep-alive answers.
  bool Read(int32_t& cmd, std::string& head, std::string& content) {
    for (;;) {
      char h[kBinaryFrameHeaderSize];
      if (!Exact(h, sizeof h)) return false;
      TBinaryFrameHeader fh = DecodeBinaryFrameHeader(h);
      head.resize(static_cast<size_t>(fh.HeadLength));
      content.resize(static_cast<size_t>(fh.ContentLength));
      if (!Exact(head.data(), head.size()) || !Exact(content.data(), content.size())) return false;
      cmd = fh.Cmd;
      // A keep-alive answer is dropped only after its head and content are read, so the next pass
      // starts on a frame boundary.
      if (cmd != kRouterCmdKeepAliveAnswer) return true;
    }
  }

  void Login(std::string_view type, const std::string& name) {
    int32_t cmd;
    std::string head, content;
    if (!Read(cmd, head, content) || cmd != kRouterCmdKeyQuery) std::abort();
    TSharedMemoryPtr m = TSharedMemoryPtr::New();
    m->Write(head);
    // Writing left the position at the end; decoding reads from the current one.
    m->SetPosition(0);
    std::string key = Stream2CMDS2SKeyQuery(*m).Key;
    TCMDS2SKeyQueryReply r{RouterKeyProof(key), std::string(type), name, ""};
    Send(Frame(kRouterCmdKeyQueryReply, Record([&](TSharedMemory& s) { CMDS2SKeyQueryReply2Stream(s, r); })));
    if (!Read(cmd, head, content) || cmd != kRouterCmdLoginResult) std::abort();
  }

  void RegisterBody(const std::string& name) {
    TCMDBodyRegister r{name, "{bench}", "127.0.0.1", "1.0"};
    Send(Frame(kRouterCmdBodyRegister, Record([&](TSharedMemory& s) { TCMDBodyRegister2Stream(s, r); })));
    int32_t cmd;
    std::string head, content;
    // The reply must be the next frame other than a keep-alive answer, so register before messages
    // can reach this peer.
    if (!Read(cmd, head, content) || cmd != kRouterCmdBodyRegisterReply) std::abort();
  }

  // Reads router messages in large chunks; calls onPayload(payload, its size) per message.
  template <typename F>
  void Drain(int64_t count, F&& onPayload) {
    std::vector<char> buf(kRecvBufferSize);
    size_t have = 0;
    int64_t seen = 0;
    // Checked once per chunk, so onPayload may run more than count times, and bytes left in the
    // buffer at the end are lost to later reads.
    while (seen < count) {
      ssize_t k = ::recv(fd_, buf.data() + have, buf.size() - have, 0);
      if (k <= 0) std::abort();
      have += static_cast<size_t>(k);
      size_t pos = 0;
      while (have - pos >= kBinaryFrameHeaderSize) {
        TBinaryFrameHeader fh = DecodeBinaryFrameHeader(buf.data() + pos);
        size_t whole = kBinaryFrameHeaderSize + static_cast<size_t>(fh.HeadLength) + static_cast<size_t>(fh.ContentLength);
        if (have - pos < whole) break;
        if (fh.Cmd == kRouterCmdMessage) {
          // The payload points into the buffer and is valid only during the call.
          onPayload(buf.data() + pos + kBinaryFrameHeaderSize + fh.HeadLength, static_cast<size_t>(fh.ContentLength));
          ++seen;
        }
        pos += whole;
      }
      // Moves the incomplete tail to the front: with 300 bytes held and frames of 140, two are
      // handled and 20 bytes stay for the next recv.
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
  }

 private:
  // Loops because recv may return less than asked; zero bytes succeed at once, as for an empty
  // content.
  bool Exact(char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::recv(fd_, p, n, 0);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  int fd_ = -1;
};

}  // namespace benchrouter
