// Binary server-to-server packets and the connection that carries them.
//
// Frame: Cmd, HeadLength, ContentLength (little-endian int32 each), then HeadLength head bytes
// (usually one record of IMRouterProtocol / IMS2SProtocolBase) and ContentLength content bytes.
// No magic, version or checksum; frames follow one another without gaps.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/base/SharedMemory.h"
#include "runtime/net/SvrNetIoHandler.h"

class TIMBinaryPacketIO;

inline constexpr int32_t kBinaryFrameHeaderSize = 12;
// Before a peer has proved itself it may only send head-only packets of at most this many bytes.
inline constexpr int32_t kUntrustedMaxHeadLength = 8096;
// Largest whole frame (header, head and content): its size must fit a 32-bit signed count.
inline constexpr int64_t kMaxBinaryFrameSize = INT32_MAX;
// Idle limit for a listening server's binary peer that has not proved itself yet.
inline constexpr int32_t kUnprovenBinaryPeerTimeOutMs = 10000;

// Reference-counted binary packet: count 1 after construction; AddRef / Free (= Realse).
class TIMBinaryPacket {
 public:
  TIMBinaryPacket();
  TIMBinaryPacket(const TIMBinaryPacket&) = delete;
  TIMBinaryPacket& operator=(const TIMBinaryPacket&) = delete;

  TIMBinaryPacket* AddRef();
  static TIMBinaryPacket* AddRef(TIMBinaryPacket* p) { return p ? p->AddRef() : nullptr; }
  // Drops one reference; the last one destroys the packet with its head and content.
  void Realse();
  void Release() { Realse(); }
  void Free() { Realse(); }
  static void Release(TIMBinaryPacket* p) {
    if (p) p->Realse();
  }
  int32_t RefCount() const { return FRefCnt.load(std::memory_order_acquire); }
  // Direct destruction: throws std::logic_error ("TIMBinaryPacket.BeforeDestruction Error:
  // RefCnt<>0") unless every reference has been released.
  void Destroy();

  int32_t Cmd() const { return FCmd.load(std::memory_order_relaxed); }
  void SetCmd(int32_t v) { FCmd.store(v, std::memory_order_relaxed); }
  int32_t HeadLength() const { return FHeadLength.load(std::memory_order_relaxed); }
  void SetHeadLength(int32_t v) { FHeadLength.store(v, std::memory_order_relaxed); }
  int32_t ContentLength() const { return FContentLength.load(std::memory_order_relaxed); }
  void SetContentLength(int32_t v) { FContentLength.store(v, std::memory_order_relaxed); }

  // Never null. The packet keeps its own reference; take one to keep them past the packet.
  TSharedMemory* Head() const { return FHead; }
  TSharedMemory* Content() const { return FContent; }
  // Releases the current content and adopts the caller's reference on Memory (null: empty).
  void SetContent(TSharedMemory* Memory);

  // Sets HeadLength and ContentLength from the sizes of head and content, then writes the
  // frame at the stream's position. Throws std::length_error when the frame would not fit the
  // 32-bit sizes of the wire.
  void WriteToStream(TSharedMemory& Stream);
  // The whole frame in a new memory (count 1, position 0).
  TSharedMemory* ToFrame();

  // The connection the packet was read from (no reference is held; the packet is handed over
  // while the connection is alive); null for packets built locally or read from memory.
  TIMBinaryPacketIO* IO() const { return FIO; }
  void SetIO(TIMBinaryPacketIO* io) { FIO = io; }
  // Caller's tag: 0 for packets read from a connection, 1 for packets unwrapped from a router
  // message of another domain.
  int32_t UerTag() const { return FUerTag; }
  void SetUerTag(int32_t v) { FUerTag = v; }

 private:
  ~TIMBinaryPacket();

  std::atomic<int32_t> FCmd{0};
  std::atomic<int32_t> FHeadLength{0};
  std::atomic<int32_t> FContentLength{0};
  TSharedMemory* FHead;
  TSharedMemory* FContent;
  std::atomic<int32_t> FRefCnt{1};
  TIMBinaryPacketIO* FIO = nullptr;
  int32_t FUerTag = 0;
};

// The three numbers of a frame header.
struct TBinaryFrameHeader {
  int32_t Cmd = 0;
  int32_t HeadLength = 0;
  int32_t ContentLength = 0;
};

enum class TBinaryHeaderVerdict {
  Refuse,    // the connection is closed
  Complete,  // no head and no content: the packet is complete
  ReadHead,  // HeadLength head bytes follow (then ContentLength content bytes)
};

// The header from 12 bytes.
TBinaryFrameHeader DecodeBinaryFrameHeader(const void* Bytes);
void EncodeBinaryFrameHeader(const TBinaryFrameHeader& Header, void* Bytes);
// The checks a connection applies, in this order: a negative length; an untrusted peer sending
// content or a head over kUntrustedMaxHeadLength; content without head; a frame larger than
// maxFrameSize (at most kMaxBinaryFrameSize); then no head and no content is complete.
TBinaryHeaderVerdict CheckBinaryFrameHeader(const TBinaryFrameHeader& Header, bool Trusty,
                                            int64_t MaxFrameSize = kMaxBinaryFrameSize);

// A packet from a stream that holds exactly one whole frame, read from position 0: a new packet
// (count 1, no connection) with copies of head and content; null when the stream is shorter than
// the header, its size differs from 12 + HeadLength + ContentLength, or a length is negative.
TIMBinaryPacket* ReadBinaryPacketFromStream(TSharedMemory& Stream);
TIMBinaryPacket* ReadBinaryPacketFromStream(TSharedMemory* Stream);

// Scoped: the text-packet connection has read states of the same names.
enum class TIMBinaryPacketReadState { rsNone, rsCommand, rsHead, rsContent };

// Sender is the connection the packet came from (null for packets that came another way).
// The packet is valid for the call; a handler that keeps it calls AddRef first.
using TOnIMBinaryPacket = std::function<void(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet)>;

// A connection that reads and writes binary packets. The owner sets the packet handler, opens
// the connection and calls ReadPacket; after each delivered packet the owner calls ReadPacket
// again (normally at the end of its handler), so each connection has at most one packet in
// flight. Header rules broken by the peer close the connection.
class TIMBinaryPacketIO : public TSvrNetIoHandler {
 public:
  // ZeroBuffer has no effect.
  TIMBinaryPacketIO(TSvrCompletionPortEngine* AEventEngine, int ASocket, bool ZeroBuffer,
                    std::string Context);

  // Starts reading the next packet; only while idle, else logs and throws std::logic_error
  // ("TIMBinaryPacketIO.ReadPacket FPacketReadState<>rsNone").
  void ReadPacket();
  // Queues the serialised packet (any thread); the packet itself is not kept, but its content
  // memory is queued by reference: it must not change once written.
  void WritePacket(TIMBinaryPacket* Packet);
  // Queues one frame (any thread): header and Head copied, Content (null: none) as WriteFrame
  // queues a body, copied behind them when small, else by reference (it must not change then).
  // Throws std::length_error past kMaxBinaryFrameSize.
  void WriteBinaryFrame(int32_t Cmd, std::string_view Head, TSharedMemory* Content);

  // Set once the peer has proved itself; never cleared.
  bool Trusty() const { return FTrusty.load(std::memory_order_acquire); }
  void SetTrusty() { FTrusty.store(true, std::memory_order_release); }
  // Largest frame accepted from the peer (header, head and content); at most kMaxBinaryFrameSize.
  int64_t MaxFrameSize() const { return FMaxFrameSize.load(std::memory_order_relaxed); }
  void SetMaxFrameSize(int64_t Size);
  // Set before the first ReadPacket.
  void SetOnIMBinaryPacket(TOnIMBinaryPacket Handler) { FOnIMBinaryPacket = std::move(Handler); }
  TIMBinaryPacketReadState PacketReadState() const { return FPacketReadState.load(std::memory_order_acquire); }

 protected:
  // Releases a packet still being read.
  ~TIMBinaryPacketIO() override;
  // The reader's own: no callback per connection.
  void BufferArrived(char* Buffer, uint32_t Count) override { OnHeaderBuffer(Buffer, Count); }
  void StreamArrived(TSharedMemory* Stream) override { OnPartStream(Stream); }

 private:
  void OnHeaderBuffer(char* Buffer, uint32_t Count);
  void OnPartStream(TSharedMemory* Stream);
  // Reads Count bytes into Part (straight into its memory when small enough to reserve at once).
  void ReadPart(TSharedMemory* Part, int32_t Count);
  void CompletePacket();
  void Refuse(const TBinaryFrameHeader& Header);

  char FCmdData[kBinaryFrameHeaderSize] = {};
  std::atomic<bool> FTrusty{false};
  std::atomic<int64_t> FMaxFrameSize{kMaxBinaryFrameSize};
  TIMBinaryPacket* FBinaryPacket = nullptr;
  TOnIMBinaryPacket FOnIMBinaryPacket;
  std::atomic<TIMBinaryPacketReadState> FPacketReadState{TIMBinaryPacketReadState::rsNone};
};

// Queues Packet on IO and drops the caller's reference; a packet that cannot be queued is logged.
void WritePacketAndRelease(TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet);
// A packet of command Cmd without head or content, queued on IO.
void WriteEmptyPacket(TIMBinaryPacketIO* IO, int32_t Cmd);

// Command number -> handler. Filled while its owner is built, then only read (no lock).
class TBinaryPacketDisptachor {
 public:
  TBinaryPacketDisptachor();
  // The latest registration of a number wins.
  void RegisterProcess(int32_t Cmd, TOnIMBinaryPacket Handler);
  // Calls the handler of Packet->Cmd(); a number without handler is ignored.
  void PacketDispatch(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) const;
  bool HasHandler(int32_t Cmd) const { return FMap.count(Cmd) != 0; }

 private:
  std::unordered_map<int32_t, TOnIMBinaryPacket> FMap;
};
