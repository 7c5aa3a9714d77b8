/*
 * Speaks the text frame protocol from the client end over one loopback socket, for tests that
 * check what a server sends and when. Received bytes pass through Fill into a single buffer, and
 * the reading methods cut frames, lines or raw bytes off its front, so they can be mixed as long
 * as each starts where the last one stopped. Each timed read works against a start tick, so its
 * wait covers all the Fill calls it makes together.
 */
#include "tests/support/TextClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/base/PubFun.h"
#include "tests/support/TestEnv.h"

namespace testenv {

// Nothing is removed until the whole frame is there, so a caller can retry with more bytes. For
// "ping 2\r\n{}\r\nhi", l1 is 6 and l2 is 10, so 10 + 2 + 2 = 14 bytes are needed. Heads that do
// not parse become a default TJson.
std::optional<TTextFrame> TakeTextFrame(std::string& Buffer) {
  size_t l1 = Buffer.find("\r\n");
  if (l1 == std::string::npos) return std::nullopt;
  size_t l2 = Buffer.find("\r\n", l1 + 2);
  if (l2 == std::string::npos) return std::nullopt;
  const std::string line = Buffer.substr(0, l1);
  const size_t blank = line.find(' ');
  const size_t length = std::stoul(line.substr(blank + 1));
  if (Buffer.size() < l2 + 2 + length) return std::nullopt;
  TTextFrame f;
  f.Cmd = line.substr(0, blank);
  f.Heads = GetSuperObject(Buffer.substr(l1 + 2, l2 - l1 - 2)).value_or(TJson());
  f.Body = Buffer.substr(l2 + 2, length);
  f.Raw = Buffer.substr(0, l2 + 2 + length);
  Buffer.erase(0, l2 + 2 + length);
  return f;
}

TTextClient::TTextClient(int Port, int WaitMs, int QuietMs) : FWaitMs(WaitMs), FQuietMs(QuietMs) {
  FSocket = ConnectLoopback(Port);
  FConnected = FSocket >= 0;
}

// Resetting the descriptor lets the destructor call this again without closing a number reused
// elsewhere. Connected() still reports the outcome of the constructor.
void TTextClient::Close() {
  if (FSocket >= 0) ::close(FSocket);
  FSocket = -1;
}

void TTextClient::SendRaw(std::string_view Bytes) {
  while (!Bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(FSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    Bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TTextClient::Send(const std::string& Cmd, const TJson& Heads, std::string_view Body) {
  std::string frame = Cmd + " " + std::to_string(Body.size()) + "\r\n" + JsonToText(Heads) + "\r\n";
  frame.append(Body);
  SendRaw(frame);
}

std::optional<TTextFrame> TTextClient::Next(int WaitMs) {
  uint32_t start = GetTickCount();
  for (;;) {
    // The buffer is tried before the clock, so a frame already received is returned even with a
    // wait of 0.
    if (auto f = TakeTextFrame(FBuffer)) return f;
    int left = WaitMs - static_cast<int>(TickCountBetweenNow(start));
    if (left <= 0 || !Fill(left)) return std::nullopt;
  }
}

std::optional<TTextFrame> TTextClient::NextExcept(const std::vector<std::string>& Skip, int WaitMs) {
  for (;;) {
    // Skipped frames are dropped, and each one starts a new wait, so the total can exceed WaitMs.
    auto f = Next(WaitMs);
    if (!f || std::find(Skip.begin(), Skip.end(), f->Cmd) == Skip.end()) return f;
  }
}

std::optional<TTextFrame> TTextClient::NextHead(size_t& BodyLength, int WaitMs) {
  uint32_t start = GetTickCount();
  for (;;) {
    size_t l1 = FBuffer.find("\r\n");
    size_t l2 = l1 == std::string::npos ? l1 : FBuffer.find("\r\n", l1 + 2);
    if (l2 != std::string::npos) {
      const std::string line = FBuffer.substr(0, l1);
      const size_t blank = line.find(' ');
      TTextFrame f;
      f.Cmd = line.substr(0, blank);
      f.Heads = GetSuperObject(FBuffer.substr(l1 + 2, l2 - l1 - 2)).value_or(TJson());
      f.Raw = FBuffer.substr(0, l2 + 2);
      BodyLength = std::stoull(line.substr(blank + 1));
      // Only the two head lines go. The body is now at the front, so ReadBytes must take it before
      // Next or NextHead looks for another frame.
      FBuffer.erase(0, l2 + 2);
      return f;
    }
    int left = WaitMs - static_cast<int>(TickCountBetweenNow(start));
    if (left <= 0 || !Fill(left)) return std::nullopt;
  }
}

std::optional<std::string> TTextClient::NextLine(int WaitMs) {
  uint32_t start = GetTickCount();
  for (;;) {
    size_t end = FBuffer.find("\r\n");
    if (end != std::string::npos) {
      std::string line = FBuffer.substr(0, end);
      FBuffer.erase(0, end + 2);
      return line;
    }
    int left = WaitMs - static_cast<int>(TickCountBetweenNow(start));
    if (left <= 0 || !Fill(left)) return std::nullopt;
  }
}

std::string TTextClient::ReadBytes(size_t Count, int WaitMs) {
  uint32_t start = GetTickCount();
  while (FBuffer.size() < Count) {
    int left = WaitMs - static_cast<int>(TickCountBetweenNow(start));
    if (left <= 0 || !Fill(left)) break;
  }
  std::string out = FBuffer.substr(0, std::min(Count, FBuffer.size()));
  FBuffer.erase(0, out.size());
  return out;
}

void TTextClient::ShutdownSend() {
  if (FSocket >= 0) ::shutdown(FSocket, SHUT_WR);
}

bool TTextClient::WaitEof(int WaitMs) {
  uint32_t start = GetTickCount();
  while (!FEof) {
    int left = WaitMs - static_cast<int>(TickCountBetweenNow(start));
    if (left <= 0) return false;
    // The result is ignored because false can also mean a time-out; FEof and the clock decide.
    Fill(left);
  }
  return true;
}

bool TTextClient::Quiet(int Ms) {
  size_t before = FBuffer.size();
  uint32_t start = GetTickCount();
  for (;;) {
    int left = Ms - static_cast<int>(TickCountBetweenNow(start));
    if (left <= 0) break;
    Fill(left);
    if (FEof) return false;
  }
  // Bytes left unread from before the call also make this false.
  return FBuffer.size() == before && FBuffer.empty();
}

bool TTextClient::Fill(int WaitMs) {
  pollfd p{FSocket, POLLIN, 0};
  // poll skips a negative descriptor, so after Close this just waits out the time.
  if (::poll(&p, 1, WaitMs) <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(FSocket, buf, sizeof buf, 0);
  if (n <= 0) {
    FEof = true;
    return false;
  }
  FBuffer.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace testenv
