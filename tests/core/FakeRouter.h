// A stand-in main router for tests of the router clients: listens on loopback, speaks the binary
// frame over blocking sockets, asks every peer the key query, checks the proof, answers the login,
// router init and body registration, answers keep-alives and records every frame it gets.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/frame/IMRouterConst.h"
#include "runtime/packet/IMPacket.h"
#include "runtime/packet/IMRouterProtocol.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/packet/IMServerBinaryPacketIO.h"
#include "runtime/base/PubFun.h"

namespace fakerouter {

// Each accepted connection becomes one Peer with its own reader thread: AcceptLoop files it and
// sends the key query, then ReadLoop cuts the byte stream into Frame records and lets React answer
// them. Peers, recordings and scripted replies are shared between these threads and the test under
// FLock; FChanged is signalled when a peer arrives, a frame is recorded or a connection ends.
// Tests name a peer by its accept order, from 0. They script replies before the peer needs them,
// wait with WaitUntil or WaitFrames, and then read copies of what was recorded.
struct Frame {
  int32_t Cmd = 0;
  std::string Head;
  std::string Content;
};

// The header carries both lengths, so a reader can split the stream without separators: a head of
// 10 bytes and a content of 5 give kBinaryFrameHeaderSize + 15 bytes.
inline std::string EncodeFrame(int32_t Cmd, std::string_view Head, std::string_view Content = {}) {
  std::string out(kBinaryFrameHeaderSize, '\0');
  EncodeBinaryFrameHeader({Cmd, static_cast<int32_t>(Head.size()), static_cast<int32_t>(Content.size())}, out.data());
  out.append(Head);
  out.append(Content);
  return out;
}

// Bytes a record writer produces.
template <typename F>
std::string RecordBytes(F&& write) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  write(*m);
  return m->AsString();
}

// The reverse of RecordBytes. R stands only in the return type, so the caller has to name it.
template <typename R, typename F>
R ReadRecord(const std::string& bytes, F&& read) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  m->Assign(bytes);
  return read(*m);
}

// Fd and Key are set before the peer is filed; its reader thread fills in what arrives, under
// FLock. FPeers holds it by unique_ptr, so the address the reader keeps stays valid while the
// vector grows.
struct Peer {
  // Stays open until the router is destroyed, even once Closed is set, so the number cannot pass
  // to another socket while Send or Drop may still use it.
  int Fd = -1;
  std::string Key;           // the query text sent to it
  std::string Name;          // ClientName of its proven reply
  std::string ClientType;
  std::string Groups;
  // Set only when the reply's ticket equals RouterKeyProof(Key). It says nothing about the login
  // result, which can still be false.
  bool Proven = false;
  // The reader has ended: end of stream, a receive error, or a header whose lengths are out of
  // range.
  bool Closed = false;
  std::string Raw;           // every byte received, in order
  std::vector<Frame> Frames;
  std::thread Reader;
};

class FakeRouter {
 public:
  static constexpr auto kWait = std::chrono::seconds(20);

  FakeRouter() {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below reads back which one it was.
    a.sin_port = 0;
    ::bind(FListen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(FListen, 16);
    socklen_t len = sizeof a;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
    // Started in the body, when the lock and the lists declared after the thread are already
    // constructed; the loop uses them at once.
    FAcceptThread = std::thread([this] { AcceptLoop(); });
  }

  // Shutting the sockets down wakes the threads blocked in accept and recv. The joins run without
  // FLock, because each reader takes that lock once more before it ends.
  ~FakeRouter() {
    {
      std::lock_guard<std::mutex> g(FLock);
      // Covers a connection accepted just as the router stops: AcceptLoop sees the flag under the
      // same lock, closes the socket and starts no reader for it.
      FStopped = true;
      for (auto& p : FPeers) ::shutdown(p->Fd, SHUT_RDWR);
    }
    ::shutdown(FListen, SHUT_RDWR);
    ::close(FListen);
    // Only the accept thread adds to FPeers, so after this join the loop below can walk the list
    // without the lock.
    FAcceptThread.join();
    for (auto& p : FPeers) {
      if (p->Reader.joinable()) p->Reader.join();
      ::close(p->Fd);
    }
  }

  int Port() const { return FPort; }

  // ---- behaviour (set before the peers connect, or under the test's own ordering) ----
  // Query text of the next accepted peer; a new GUID when unset.
  void SetNextKey(std::string key) {
    std::lock_guard<std::mutex> g(FLock);
    FNextKeys.push_back(std::move(key));
  }
  // ret of the next login results, in order; true when the list is used up.
  void SetLoginResults(std::vector<bool> results) {
    std::lock_guard<std::mutex> g(FLock);
    FLoginResults = std::move(results);
  }
  // When off, a peer with a good proof is still marked Proven but gets no login result, and no
  // scripted result is used up. The test can answer later with SendLoginResult.
  void SetAnswerLogin(bool on) {
    std::lock_guard<std::mutex> g(FLock);
    FAnswerLogin = on;
  }
  // Names reported back as overdue in the next router init reply.
  void SetOverdueOnInit(std::vector<std::string> names) {
    std::lock_guard<std::mutex> g(FLock);
    FOverdue = std::move(names);
  }

  // ---- what happened ----
  size_t PeerCount() {
    std::lock_guard<std::mutex> g(FLock);
    return FPeers.size();
  }
  // Answers a copy, so the caller can go through it while the reader thread keeps appending. A
  // peer not yet accepted gives an empty list.
  std::vector<Frame> Frames(size_t peer) {
    std::lock_guard<std::mutex> g(FLock);
    return peer < FPeers.size() ? FPeers[peer]->Frames : std::vector<Frame>{};
  }
  std::vector<Frame> FramesOf(size_t peer, int32_t cmd) {
    std::vector<Frame> out;
    for (Frame& f : Frames(peer))
      if (f.Cmd == cmd) out.push_back(f);
    return out;
  }
  // The key-query replies the peer sent, decoded.
  std::vector<TCMDS2SKeyQueryReply> KeyQueryReplies(size_t peer) {
    std::vector<TCMDS2SKeyQueryReply> out;
    for (const Frame& f : FramesOf(peer, kRouterCmdKeyQueryReply))
      out.push_back(ReadRecord<TCMDS2SKeyQueryReply>(f.Head, [](TSharedMemory& m) { return Stream2CMDS2SKeyQueryReply(m); }));
    return out;
  }
  // Holds whole frames only: ReadLoop appends header, head and content together once all three
  // have arrived, so a frame cut off midway does not show.
  std::string Raw(size_t peer) {
    std::lock_guard<std::mutex> g(FLock);
    return peer < FPeers.size() ? FPeers[peer]->Raw : std::string();
  }
  std::string KeyOf(size_t peer) {
    std::lock_guard<std::mutex> g(FLock);
    return peer < FPeers.size() ? FPeers[peer]->Key : std::string();
  }
  bool Proven(size_t peer) {
    std::lock_guard<std::mutex> g(FLock);
    return peer < FPeers.size() && FPeers[peer]->Proven;
  }
  bool Closed(size_t peer) {
    std::lock_guard<std::mutex> g(FLock);
    return peer < FPeers.size() && FPeers[peer]->Closed;
  }

  // Waits (generously) until pred() holds; pred runs without the router's lock.
  bool WaitUntil(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      // The predicate ran without the lock, so a change between that check and this wait could
      // pass unnoticed; the 20 ms limit makes it run again. It also covers conditions that
      // FChanged does not announce.
      std::unique_lock<std::mutex> l(FLock);
      FChanged.wait_for(l, std::chrono::milliseconds(20));
    }
    // One last look, for a condition that came true during the final wait.
    return pred();
  }
  // Counts all frames of that command since the peer connected, not new ones: after two
  // keep-alives, waiting for the next one takes a count of 3.
  bool WaitFrames(size_t peer, int32_t cmd, size_t count) {
    return WaitUntil([&] { return FramesOf(peer, cmd).size() >= count; });
  }

  // ---- acting ----
  void Send(size_t peer, const std::string& bytes) {
    // Stays -1 for an unknown peer, which SendAll takes as nothing to do. The send itself runs
    // without the lock, so a full socket buffer does not hold up the readers.
    int fd = -1;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (peer < FPeers.size()) fd = FPeers[peer]->Fd;
    }
    SendAll(fd, bytes);
  }
  void SendLoginResult(size_t peer, bool ret, const std::string& name) {
    Send(peer, EncodeFrame(kRouterCmdLoginResult, RecordBytes([&](TSharedMemory& m) {
                             CMDS2SLoginResult2Stream(m, TCMDS2SLoginResult{ret, name, 0});
                           })));
  }
  void SendRouterMessage(size_t peer, const TCMDRouterMessage& msg, std::string_view content) {
    Send(peer, EncodeFrame(kRouterCmdMessage, RecordBytes([&](TSharedMemory& m) { TCMDRouterMessage2Stream(m, msg); }),
                           content));
  }
  // Drops the connection as a router going away would.
  void Drop(size_t peer) {
    // Only shuts the socket down. The reader then sees the end of the stream and sets Closed.
    std::lock_guard<std::mutex> g(FLock);
    if (peer < FPeers.size()) ::shutdown(FPeers[peer]->Fd, SHUT_RDWR);
  }

 private:
  static void SendAll(int fd, std::string_view bytes) {
    while (fd >= 0 && !bytes.empty()) {
      // send may take only a part: of 10 bytes with 4 taken, the loop goes on with the other 6.
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // TCP may split a frame anywhere, so this collects until n bytes are there. With n 0 it answers
  // true without touching the socket, which lets empty heads and contents through.
  static bool RecvAll(int fd, char* out, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, out, n, 0);
      if (r <= 0) return false;
      out += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void AcceptLoop() {
    for (;;) {
      int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0) return;
      // Held to the end of the round: the reader needs this lock to record anything, so the peer
      // is filed, queried and has its thread stored before its first frame counts.
      std::lock_guard<std::mutex> g(FLock);
      if (FStopped) {
        ::close(fd);
        return;
      }
      auto peer = std::make_unique<Peer>();
      peer->Fd = fd;
      if (FNextKeys.empty()) {
        peer->Key = GetGUIDStr();
      } else {
        peer->Key = FNextKeys.front();
        FNextKeys.erase(FNextKeys.begin());
      }
      Peer* p = peer.get();
      FPeers.push_back(std::move(peer));
      SendAll(fd, EncodeFrame(kRouterCmdKeyQuery, RecordBytes([&](TSharedMemory& m) {
                                CMDS2SKeyQuery2Stream(m, TCMDS2SKeyQuery{p->Key});
                              })));
      p->Reader = std::thread([this, p] { ReadLoop(p); });
      FChanged.notify_all();
    }
  }

  void ReadLoop(Peer* p) {
    for (;;) {
      char hdr[kBinaryFrameHeaderSize];
      if (!RecvAll(p->Fd, hdr, sizeof hdr)) break;
      TBinaryFrameHeader h = DecodeBinaryFrameHeader(hdr);
      // Checked before the buffers are sized: a negative length would turn into a huge size_t. The
      // limits are 16 MiB for the head (1 << 24) and 64 MiB for the content (1 << 26); anything
      // beyond ends the connection.
      if (h.HeadLength < 0 || h.ContentLength < 0 || h.HeadLength > (1 << 24) || h.ContentLength > (1 << 26)) break;
      Frame f;
      f.Cmd = h.Cmd;
      f.Head.resize(static_cast<size_t>(h.HeadLength));
      f.Content.resize(static_cast<size_t>(h.ContentLength));
      if (!RecvAll(p->Fd, f.Head.data(), f.Head.size()) || !RecvAll(p->Fd, f.Content.data(), f.Content.size())) break;
      std::lock_guard<std::mutex> g(FLock);
      p->Raw.append(hdr, sizeof hdr);
      p->Raw += f.Head;
      p->Raw += f.Content;
      p->Frames.push_back(f);
      // The frame is recorded before it is answered, so a test that sees the client react to the
      // answer will also find the frame that caused it.
      React(p, f);
      FChanged.notify_all();
    }
    std::lock_guard<std::mutex> g(FLock);
    p->Closed = true;
    ::shutdown(p->Fd, SHUT_RDWR);
    FChanged.notify_all();
  }

  // Under FLock.
  void React(Peer* p, const Frame& f) {
    switch (f.Cmd) {
      case kRouterCmdKeyQueryReply: {
        auto reply = ReadRecord<TCMDS2SKeyQueryReply>(f.Head, [](TSharedMemory& m) { return Stream2CMDS2SKeyQueryReply(m); });
        // A wrong proof gets no login result, just a shutdown; the reader's next receive then
        // fails and Closed is set.
        if (reply.KeyTicket != RouterKeyProof(p->Key)) {
          ::shutdown(p->Fd, SHUT_RDWR);
          return;
        }
        p->Proven = true;
        p->Name = reply.ClientName;
        p->ClientType = reply.ClientType;
        p->Groups = reply.Groups;
        if (!FAnswerLogin) return;
        bool ret = true;
        // The list is shared by all peers and used front to back: {false, true} refuses the first
        // proven login, accepts the second, and the third gets the default true.
        if (!FLoginResults.empty()) {
          ret = FLoginResults.front();
          FLoginResults.erase(FLoginResults.begin());
        }
        SendAll(p->Fd, EncodeFrame(kRouterCmdLoginResult, RecordBytes([&](TSharedMemory& m) {
                                     CMDS2SLoginResult2Stream(m, TCMDS2SLoginResult{ret, reply.ClientName, 0});
                                   })));
        return;
      }
      case kRouterCmdKeepAlive:
        SendAll(p->Fd, EncodeFrame(kRouterCmdKeepAliveAnswer, {}));
        return;
      case kRouterCmdRouterInit: {
        TCMDRouterInit answer;
        for (const std::string& n : FOverdue) answer.Bodys.push_back(TRouterInfo{n, 0, "", ""});
        // The names are reported once; a later router init is answered with an empty list unless
        // the test sets them again.
        FOverdue.clear();
        SendAll(p->Fd, EncodeFrame(kRouterCmdRouterInitReply,
                                   RecordBytes([&](TSharedMemory& m) { TCMDRouterInit2Stream(m, answer); })));
        return;
      }
      case kRouterCmdBodyRegister: {
        auto req = ReadRecord<TCMDBodyRegister>(f.Head, [](TSharedMemory& m) { return Stream2TCMDBodyRegister(m); });
        // Name, guid, address and version come back as requested, so the client can match the
        // reply to its body; the remaining fields are the same for every request.
        TCMDBodyRegisterReply reply{req.Name, req.Guid, req.IP, req.version, 46000.5, 0, true};
        SendAll(p->Fd, EncodeFrame(kRouterCmdBodyRegisterReply,
                                   RecordBytes([&](TSharedMemory& m) { TCMDBodyRegisterReply2Stream(m, reply); })));
        return;
      }
      // Other commands, router messages among them, are recorded without an answer. Tests react to
      // those themselves, for example with TicketChecks and AnswerTicket.
      default:
        return;
    }
  }

  int FListen = -1;
  int FPort = 0;
  std::thread FAcceptThread;
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FStopped = false;
  std::vector<std::unique_ptr<Peer>> FPeers;
  std::vector<std::string> FNextKeys;
  std::vector<bool> FLoginResults;
  bool FAnswerLogin = true;
  std::vector<std::string> FOverdue;
};

// A text packet in its frame, as clients send it and router messages carry it.
inline std::string TextFrame(const std::string& cmd, const TJson& heads, const std::string& body = {}) {
  TIMPacketRef p(new TIMPacket());
  p->SetCmd(cmd);
  p->SetHeadsObject(heads);
  if (!body.empty()) p->GetContent()->Write(body);
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  p->WriteToStream(m.get());
  return m->AsString();
}

// A "TicketValidate" a server sent through the router: to whom, and its heads.
struct TicketCheck {
  TStringArray To;
  TJson Heads;
};

// The ticket checks the server on the given peer has sent so far.
inline std::vector<TicketCheck> TicketChecks(FakeRouter& router, size_t peer = 0) {
  std::vector<TicketCheck> out;
  for (const Frame& f : router.FramesOf(peer, kRouterCmdMessage)) {
    auto msg = ReadRecord<TCMDRouterMessage>(f.Head, [](TSharedMemory& m) { return Stream2TCMDRouterMessage(m); });
    TIMPacketRef p(StringToIMPacket(f.Content));
    if (p && p->GetCmd() == "TicketValidate") out.push_back({msg.ToBodys, p->GetHeads()});
  }
  return out;
}

// Answers a ticket check as the promulgator `from` would, through the router to `device`.
inline void AnswerTicket(FakeRouter& router, const std::string& device, const std::string& from, const TJson& session,
                         int32_t result, const std::string& userId, size_t peer = 0) {
  TJson heads = {{"Request-Session", session}, {"result", result}, {"UserId", userId}};
  router.SendRouterMessage(peer, TCMDRouterMessage{0, from, 0, {device}, {}}, TextFrame("TicketValidateResult", heads));
}

// Points keys.ini at a fresh file holding the given router key-query text.
inline void UseRouterKeyText(const std::string& dir, const std::string& text) {
  std::string file = dir + "/keys.ini";
  TPubConfiger cfg(file);
  cfg.SetPrivateFile(true);
  cfg.SetString("Keys", kRouterKeyQueryTextName, text);
  SetKeysFile(file);
}

}  // namespace fakerouter
