// Text-packet connection: reads one text packet at a time (command line, heads line, body),
// letting its owner check command and heads before any body byte is read, and writes packets
// as frames.
//
//   auto* io = new TIMServerPacketIO(engine, socket, "ServerName");
//   io->SetOnIMPacket(...);                 // and the two checks when wanted
//   if (!io->Open()) { io->Release(); return; }
//   io->ReadPacketCmdAndHeads();            // again whenever the owner is ready for the next
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/packet/IMPacket.h"
#include "runtime/net/SvrNetIoHandler.h"

class TIMServerPacketIO;

enum TIMServerPacketReadState {
  rsNone = 0,
  rsCommandLn = 1,
  rsHead = 2,
  rsHeadsValiding = 3,
  rsContent = 4,
};

// Where the body of one packet goes instead of memory: a descriptor its owner opened (see
// TIMServerPacketIO::ReadPacketContentTo). The packet keeps the sink until it is released; what a
// body that never completed leaves behind is decided by the owner's subclass in its destructor.
class TIMContentSink {
 public:
  // Takes the descriptor; it is closed with the sink.
  explicit TIMContentSink(int Fd) : FFd(Fd) {}
  virtual ~TIMContentSink();
  TIMContentSink(const TIMContentSink&) = delete;
  TIMContentSink& operator=(const TIMContentSink&) = delete;

  int Fd() const { return FFd; }
  // Appends Count bytes; false (errno set) when they cannot all be written.
  virtual bool Write(const char* Data, size_t Count);
  int64_t Written() const { return FWritten; }
  // Every announced byte was written and the packet delivered.
  bool Complete() const { return FComplete; }

 private:
  friend class TIMServerPacketIO;
  int FFd;
  int64_t FWritten = 0;
  bool FComplete = false;
};

using TOnIMPacket = std::function<void(TIMServerPacketIO* Sender, TIMPacket* Packet)>;
using TOnIMPacketCommandCheck = std::function<void(const std::string& Cmd, int32_t DataLen,
                                                   int32_t& MaxHeadsLength, bool& Pass)>;
using TOnIMPacketOnHeadsCheck = std::function<void(TIMPacket* Packet)>;

// The owner's packet callbacks; one table may serve every connection of a server.
struct TIMPacketEvents {
  TOnIMPacketCommandCheck OnIMPacketCommandCheck;
  TOnIMPacketOnHeadsCheck OnIMPacketOnHeadsCheck;
  TOnIMPacket OnIMPacket;
};

class TIMServerPacketIO : public TSvrNetIoHandler {
 public:
  // The command line with its CR LF.
  static constexpr uint32_t kMaxCommandLineLength = 512;
  // The heads line with its CR LF, and the body, unless changed per connection.
  static constexpr int32_t kDefaultMaxHeadLength = 524288;
  static constexpr int32_t kDefaultMaxContentLength = 524288;
  // A "ZIP" body may inflate to at most this many times the connection's body limit (and never
  // past GetMaxInflateSize()).
  static constexpr uint64_t kInflateRatioLimit = 64;
  // Bytes received at a time for a body that goes into a sink.
  static constexpr uint32_t kSinkPieceSize = 256 * 1024;
  // A delivered packet nobody kept is reused for the next read, its body's room kept up to this:
  // by its connection while more input is waiting, else by the thread (at most
  // kReusedPacketsPerThread each), so an idle connection holds none.
  static constexpr size_t kReusedBodyRoom = 4096;
  static constexpr size_t kReusedPacketsPerThread = 16;

  TIMServerPacketIO(TSvrCompletionPortEngine* AEventEngine, int ASocket, std::string Context);

  // Starts reading the next packet with the command and heads checks. Throws std::logic_error
  // "TIMServerPacketIO.ReadPacket Packet is Reading" while a packet is being read.
  void ReadPacketCmdAndHeads();
  // The same without checks.
  void ReadPacketWithOutCheck();
  // After the owner's heads check passed: reads the body (or delivers at once for none).
  // Throws std::logic_error "TIMServerPacketIO.ReadPacketContent Packet State<>rsHeadsValiding"
  // in any other state.
  void ReadPacketContent();
  // The same, but the body goes into Sink as it arrives (from the owner's heads check): the
  // connection's body limit does not apply, only the frame length, and a "ZIP" body is written as
  // it is (the owner refuses one). The packet, holding the sink, is delivered after the last byte;
  // a write that fails closes the connection. Throws like ReadPacketContent.
  void ReadPacketContentTo(std::shared_ptr<TIMContentSink> Sink);
  // Releases the packet being read, if any.
  void FreeReadingPacket();
  // Queues the packet's frame; the caller keeps its reference on Pkt.
  void WritePacket(TIMPacket* Pkt);

  bool WriteAllowed() override { return true; }

  // Set before Open. A table shared with the owner's other connections; a setter below then
  // copies it first.
  void SetPacketEvents(std::shared_ptr<const TIMPacketEvents> Events) { FPacketEvents.Share(std::move(Events)); }
  void SetOnIMPacketCommandCheck(TOnIMPacketCommandCheck e) { FPacketEvents.Own().OnIMPacketCommandCheck = std::move(e); }
  void SetOnIMPacketOnHeadsCheck(TOnIMPacketOnHeadsCheck e) { FPacketEvents.Own().OnIMPacketOnHeadsCheck = std::move(e); }
  void SetOnIMPacket(TOnIMPacket e) { FPacketEvents.Own().OnIMPacket = std::move(e); }

  TIMServerPacketReadState PacketReadState() const { return FPacketReadState.load(); }
  TIMPacket* ReadingPacket() const { return FIMPacket.load(); }
  int32_t DefaultMaxHeadLength() const { return FDefaultMaxHeadLength.load(); }
  void SetDefaultMaxHeadLength(int32_t n) { FDefaultMaxHeadLength.store(n); }
  int32_t DefaultMaxContentLength() const { return FDefaultMaxContentLength.load(); }
  void SetDefaultMaxContentLength(int32_t n) { FDefaultMaxContentLength.store(n); }
  bool NeedParseHead() const { return FNeedParseHead.load(); }
  void SetNeedParseHead(bool v) { FNeedParseHead.store(v); }
  // The most a "ZIP" body of this connection may inflate to.
  uint64_t MaxInflatedSize() const;

 protected:
  ~TIMServerPacketIO() override;

  // The packet kept for the next read goes to the thread's reused ones.
  void OnInputDrained() override;
  // The packet kept for reuse goes too.
  void ReleaseIdleMemory() override;

  // Where the reader's steps ask for bytes and give up. They go to the connection's own receive
  // buffer and socket; a harness that feeds bytes another way overrides them.
  virtual void RequestLine(uint32_t MaxSize);
  virtual void RequestContent(TSharedMemory* Body, uint32_t Count);
  virtual void RequestSinkPiece(char* Buffer, uint32_t MaxCount);
  virtual void AbortConnection(const char* Why);

  // The reader's own: no callback per connection.
  void LineArrived(const std::string& Line) override { OnLineRead(Line); }
  void StreamArrived(TSharedMemory* Stream) override { OnStreamRead(Stream); }
  void BufferArrived(char* Buffer, uint32_t Count) override { OnSinkPieceRead(Buffer, Count); }

  // The reader's steps, run when the requested line or body is there.
  void OnLineRead(const std::string& Line);
  void OnStreamRead(TSharedMemory* Stream);
  void OnSinkPieceRead(const char* Buffer, uint32_t Count);

 private:
  void StartRead(bool WithCheck);
  // The packet being read, made (or a reused one taken) for a command line that has arrived;
  // null when the owner dropped the read.
  TIMPacket* TakeReadingPacket();
  void CommandLineRead(TIMPacket* Packet, const std::string& Line);
  void HeadsLineRead(TIMPacket* Packet, const std::string& Line);
  void ReadBody(TIMPacket* Packet);
  void RequestNextSinkPiece();
  void Deliver();

  std::atomic<TIMServerPacketReadState> FPacketReadState{rsNone};
  std::atomic<TIMPacket*> FIMPacket{nullptr};
  // The owner dropped the read in progress (FreeReadingPacket): its lines are ignored.
  std::atomic<bool> FReadDropped{false};
  // A delivered packet kept for the next read while input is waiting (exchanged: the next read
  // may start on another thread while the delivering one parks it).
  std::atomic<TIMPacket*> FSparePacket{nullptr};
  TEventTable<TIMPacketEvents> FPacketEvents;
  bool FNeedCheckPacket = false;
  std::atomic<int32_t> FDefaultMaxHeadLength{kDefaultMaxHeadLength};
  std::atomic<int32_t> FDefaultMaxContentLength{kDefaultMaxContentLength};
  std::atomic<bool> FNeedParseHead{true};
  // A sink body being read: the bytes still to come and the receive buffer.
  int64_t FSinkLeft = 0;
  std::unique_ptr<char[]> FSinkBuffer;
};
