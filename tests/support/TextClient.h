// A test client speaking the text frame "<cmd> <n>\r\n<heads>\r\n<n bytes>" to a port on loopback,
// over a plain blocking socket so that what the server sends is seen byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/SuperObjectEx.h"

namespace testenv {

struct TTextFrame {
  std::string Cmd;
  TJson Heads;
  std::string Body;
  std::string Raw;  // the whole frame as it came
};

// Takes the first whole frame off the front of Buffer; nullopt while it is incomplete.
std::optional<TTextFrame> TakeTextFrame(std::string& Buffer);

class TTextClient {
 public:
  // WaitMs: how long Next waits unless told otherwise; QuietMs: how long Quiet watches.
  TTextClient(int Port, int WaitMs, int QuietMs = 300);
  ~TTextClient() { Close(); }
  TTextClient(const TTextClient&) = delete;
  TTextClient& operator=(const TTextClient&) = delete;

  void Close();
  bool Connected() const { return FConnected; }

  void SendRaw(std::string_view Bytes);
  void Send(const std::string& Cmd, const TJson& Heads, std::string_view Body = {});

  // The next whole frame, or nullopt at end of stream or after the wait.
  std::optional<TTextFrame> Next() { return Next(FWaitMs); }
  std::optional<TTextFrame> Next(int WaitMs);
  // The next frame that is not one of the commands to skip.
  std::optional<TTextFrame> NextExcept(const std::vector<std::string>& Skip) { return NextExcept(Skip, FWaitMs); }
  std::optional<TTextFrame> NextExcept(const std::vector<std::string>& Skip, int WaitMs);
  // The command and heads of the next frame once its first two lines are there (Body left empty);
  // BodyLength gets the announced length and the body bytes stay unread (ReadBytes).
  std::optional<TTextFrame> NextHead(size_t& BodyLength) { return NextHead(BodyLength, FWaitMs); }
  std::optional<TTextFrame> NextHead(size_t& BodyLength, int WaitMs);
  // The next Count bytes; fewer at the end of the stream or after the wait.
  std::string ReadBytes(size_t Count, int WaitMs);
  // Ends the sending side: the server sees the end of the stream, answers can still be read.
  void ShutdownSend();
  // The next line (without its CR LF), for protocols other than the text frame; nullopt at end of
  // stream or after the wait.
  std::optional<std::string> NextLine(int WaitMs);
  // True when the server closes the connection; bytes that come first are kept in Pending().
  bool WaitEof() { return WaitEof(FWaitMs); }
  bool WaitEof(int WaitMs);
  // True when no byte arrives for the quiet time and the connection stays open.
  bool Quiet() { return Quiet(FQuietMs); }
  bool Quiet(int Ms);
  const std::string& Pending() const { return FBuffer; }

 private:
  // Waits up to WaitMs for bytes and appends them; false on time-out or end of stream.
  bool Fill(int WaitMs);

  int FSocket = -1;
  int FWaitMs;
  int FQuietMs;
  bool FConnected = false;
  bool FEof = false;
  std::string FBuffer;
};

}  // namespace testenv
