/*
 * Reads, checks, builds and writes binary frames: a fixed header with a command and two lengths,
 * then a head, then a content. On a connection, ReadPacket requests the header, OnHeaderBuffer
 * judges it, OnPartStream takes the head and then the content, and CompletePacket hands the packet
 * to the owner's handler. One ReadPacket yields at most one packet, so the owner must ask again
 * for the next. Packets are reference counted, and a dispatcher can route them to handlers by
 * command number.
 */
#include "runtime/packet/IMServerBinaryPacketIO.h"

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "runtime/packet/NetParser.h"
#include "runtime/base/SysLog.h"

namespace {

// Heads and contents up to this size are read straight into memory reserved at once; larger
// ones (trusted peers only) grow as their bytes arrive, so a header alone never reserves them.
constexpr int32_t kFixSizeReadLimit = 1024 * 1024;

// Cuts long text instead of failing: snprintf returns the length it wanted, so a result of 600 is
// capped at the 511 characters that fit before the terminator. A formatting error gives an empty
// string.
std::string Format(const char* fmt, auto... args) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIMBinaryPacket

TIMBinaryPacket::TIMBinaryPacket() : FHead(new TSharedMemory()), FContent(new TSharedMemory()) {}

TIMBinaryPacket::~TIMBinaryPacket() {
  TSharedMemory::Free(FHead);
  TSharedMemory::Free(FContent);
}

TIMBinaryPacket* TIMBinaryPacket::AddRef() {
  FRefCnt.fetch_add(1, std::memory_order_acq_rel);
  return this;
}

// The call that takes the count from 1 to 0 deletes the packet. The acquire-release order lets the
// deleting thread see what other holders wrote before they let go.
void TIMBinaryPacket::Realse() {
  if (FRefCnt.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Deletes directly, without counting down, and so throws if the count is not zero.
void TIMBinaryPacket::Destroy() {
  if (FRefCnt.load(std::memory_order_acquire) != 0)
    throw std::logic_error("TIMBinaryPacket.BeforeDestruction Error: RefCnt<>0");
  delete this;
}

// Stores the pointer without adding a reference, and the destructor later frees it, so the
// caller's claim passes to the packet. Null becomes an empty stream because other methods use
// FContent unchecked.
void TIMBinaryPacket::SetContent(TSharedMemory* Memory) {
  TSharedMemory* old = FContent;
  FContent = Memory ? Memory : new TSharedMemory();
  TSharedMemory::Free(old);
}

// Takes the lengths from the streams' actual sizes, not from the stored length fields, which it
// then brings up to date. The limit is checked first, while the sizes are still 64-bit, so the
// casts to int32_t can't cut them.
void TIMBinaryPacket::WriteToStream(TSharedMemory& Stream) {
  int64_t head = FHead->Size();
  int64_t content = FContent->Size();
  if (kBinaryFrameHeaderSize + head + content > kMaxBinaryFrameSize)
    throw std::length_error("TIMBinaryPacket.WriteToStream frame larger than 2 GiB");
  SetHeadLength(static_cast<int32_t>(head));
  SetContentLength(static_cast<int32_t>(content));
  unsigned char header[kBinaryFrameHeaderSize];
  EncodeBinaryFrameHeader({Cmd(), HeadLength(), ContentLength()}, header);
  Stream.Reserve(static_cast<size_t>(Stream.Position() + kBinaryFrameHeaderSize + head + content));
  Stream.Write(header, sizeof header);
  if (head > 0) Stream.Write(FHead->Memory(), static_cast<size_t>(head));
  if (content > 0) Stream.Write(FContent->Memory(), static_cast<size_t>(content));
}

// The smart pointer frees the frame if WriteToStream throws; after release() the caller owns it.
TSharedMemory* TIMBinaryPacket::ToFrame() {
  TSharedMemoryPtr frame = TSharedMemoryPtr::New();
  WriteToStream(*frame);
  frame->SetPosition(0);
  return frame.release();
}

// ---------------------------------------------------------------------------------------------
// Frame header and whole frames

TBinaryFrameHeader DecodeBinaryFrameHeader(const void* Bytes) {
  const auto* p = static_cast<const unsigned char*>(Bytes);
  return {LoadInt32LE(p), LoadInt32LE(p + 4), LoadInt32LE(p + 8)};
}

// Stores the fields little-endian at offsets 0, 4 and 8, whatever the host's byte order.
// DecodeBinaryFrameHeader uses the same offsets.
void EncodeBinaryFrameHeader(const TBinaryFrameHeader& Header, void* Bytes) {
  auto* p = static_cast<unsigned char*>(Bytes);
  StoreInt32LE(p, Header.Cmd);
  StoreInt32LE(p + 4, Header.HeadLength);
  StoreInt32LE(p + 8, Header.ContentLength);
}

TBinaryHeaderVerdict CheckBinaryFrameHeader(const TBinaryFrameHeader& Header, bool Trusty,
                                            int64_t MaxFrameSize) {
  const int32_t head = Header.HeadLength;
  const int32_t content = Header.ContentLength;
  // Lengths are signed on the wire, so negatives must go before the sum below, where they could
  // offset a positive length.
  if (head < 0 || content < 0) return TBinaryHeaderVerdict::Refuse;
  if (!Trusty && !(head <= kUntrustedMaxHeadLength && content == 0)) return TBinaryHeaderVerdict::Refuse;
  // A content needs a head, even from a trusty peer, because the read path goes from header to
  // head and only then to content.
  if (head == 0 && content > 0) return TBinaryHeaderVerdict::Refuse;
  // Summed in 64 bits: two lengths of 2,000,000,000 would overflow int32_t and might slip under
  // the limit.
  int64_t frame = int64_t{kBinaryFrameHeaderSize} + head + content;
  if (frame > std::min(MaxFrameSize, kMaxBinaryFrameSize)) return TBinaryHeaderVerdict::Refuse;
  if (head == 0 && content == 0) return TBinaryHeaderVerdict::Complete;
  return TBinaryHeaderVerdict::ReadHead;
}

// Expects the stream to hold exactly one frame from its first byte, whatever its position. With
// lengths 5 and 7, only a size of header plus 12 passes. Failure returns null and leaves the
// position alone; success copies the bytes into a new packet that the caller owns.
TIMBinaryPacket* ReadBinaryPacketFromStream(TSharedMemory& Stream) {
  const int64_t size = Stream.Size();
  if (size < kBinaryFrameHeaderSize) return nullptr;
  TBinaryFrameHeader h = DecodeBinaryFrameHeader(Stream.Memory());
  // Without this, lengths of -4 and 4 would cancel out and a bare header would pass the size test.
  if (h.HeadLength < 0 || h.ContentLength < 0) return nullptr;
  // 64-bit sum: two large lengths must not wrap around to the stream's size.
  if (size != int64_t{kBinaryFrameHeaderSize} + h.HeadLength + h.ContentLength) return nullptr;
  if (size > kMaxBinaryFrameSize) return nullptr;

  auto* packet = new TIMBinaryPacket();
  packet->SetCmd(h.Cmd);
  packet->SetHeadLength(h.HeadLength);
  packet->SetContentLength(h.ContentLength);
  const char* data = Stream.Memory() + kBinaryFrameHeaderSize;
  if (h.HeadLength > 0) {
    packet->Head()->Write(data, static_cast<size_t>(h.HeadLength));
    packet->Head()->SetPosition(0);
  }
  if (h.ContentLength > 0) {
    packet->Content()->Write(data + h.HeadLength, static_cast<size_t>(h.ContentLength));
    packet->Content()->SetPosition(0);
  }
  Stream.SetPosition(size);
  return packet;
}

TIMBinaryPacket* ReadBinaryPacketFromStream(TSharedMemory* Stream) {
  return Stream ? ReadBinaryPacketFromStream(*Stream) : nullptr;
}

// ---------------------------------------------------------------------------------------------
// TIMBinaryPacketIO

TIMBinaryPacketIO::TIMBinaryPacketIO(TSvrCompletionPortEngine* AEventEngine, int ASocket,
                                     bool /*ZeroBuffer*/, std::string Context)
    : TSvrNetIoHandler(AEventEngine, ASocket, std::move(Context)) {}

TIMBinaryPacketIO::~TIMBinaryPacketIO() {
  TIMBinaryPacket::Release(FBinaryPacket);
  FBinaryPacket = nullptr;
}

// Out-of-range sizes are clamped, not rejected: 0 becomes the header size, which admits only
// frames with neither head nor content.
void TIMBinaryPacketIO::SetMaxFrameSize(int64_t Size) {
  FMaxFrameSize.store(std::clamp<int64_t>(Size, kBinaryFrameHeaderSize, kMaxBinaryFrameSize),
                      std::memory_order_relaxed);
}

// Starts one read cycle and throws if the previous one has not returned to rsNone. The handler may
// call it from inside CompletePacket, which resets the state first.
void TIMBinaryPacketIO::ReadPacket() {
  if (FPacketReadState.load(std::memory_order_acquire) != TIMBinaryPacketReadState::rsNone) {
    SysLog().LogByTime("Exception.Create ERROR:TIMBinaryPacketIO.ReadPacket FPacketReadState<>rsNone ");
    throw std::logic_error("TIMBinaryPacketIO.ReadPacket FPacketReadState<>rsNone");
  }
  auto* packet = new TIMBinaryPacket();
  packet->SetIO(this);
  // A packet left from a read that a close cut short.
  TIMBinaryPacket::Release(FBinaryPacket);
  FBinaryPacket = packet;
  // State first: the filter may deliver at once on this thread from bytes already held.
  FPacketReadState.store(TIMBinaryPacketReadState::rsCommand, std::memory_order_release);
  ReadBuffer(FCmdData, kBinaryFrameHeaderSize);
}

// The half-read packet stays in FBinaryPacket until the next ReadPacket or the destructor releases
// it.
void TIMBinaryPacketIO::Refuse(const TBinaryFrameHeader& Header) {
  SysLog().LogByTime(Format("[%s] Socket:%d binary header refused, Cmd:%d HeadLength:%d ContentLength:%d Trusty:%d",
                            Context().c_str(), Socket(), Header.Cmd, Header.HeadLength,
                            Header.ContentLength, Trusty() ? 1 : 0));
  Close();
}

void TIMBinaryPacketIO::OnHeaderBuffer(char* Buffer, uint32_t Count) {
  if (FPacketReadState.load(std::memory_order_acquire) != TIMBinaryPacketReadState::rsCommand || !FBinaryPacket ||
      Count != kBinaryFrameHeaderSize) {
    Close();
    return;
  }
  TBinaryFrameHeader h = DecodeBinaryFrameHeader(Buffer);
  FBinaryPacket->SetCmd(h.Cmd);
  FBinaryPacket->SetHeadLength(h.HeadLength);
  FBinaryPacket->SetContentLength(h.ContentLength);
  switch (CheckBinaryFrameHeader(h, Trusty(), MaxFrameSize())) {
    case TBinaryHeaderVerdict::Refuse:
      Refuse(h);
      return;
    case TBinaryHeaderVerdict::Complete:
      CompletePacket();
      return;
    case TBinaryHeaderVerdict::ReadHead:
      // The state changes before the read is requested, since the bytes may already be held and
      // OnPartStream may run inside ReadPart.
      FPacketReadState.store(TIMBinaryPacketReadState::rsHead, std::memory_order_release);
      ReadPart(FBinaryPacket->Head(), h.HeadLength);
      return;
  }
}

void TIMBinaryPacketIO::ReadPart(TSharedMemory* Part, int32_t Count) {
  if (Count <= kFixSizeReadLimit)
    ReadSharedStreamFixSize(Part, static_cast<uint32_t>(Count));
  else
    ReadStream(Part, Count);
}

// Accepts a finished stream only if it is the very part the current state waits for; a mismatch
// closes the connection.
void TIMBinaryPacketIO::OnPartStream(TSharedMemory* Stream) {
  TIMBinaryPacket* packet = FBinaryPacket;
  TIMBinaryPacketReadState state = FPacketReadState.load(std::memory_order_acquire);
  if (!packet) {
    Close();
    return;
  }
  if (state == TIMBinaryPacketReadState::rsHead && Stream == packet->Head()) {
    if (packet->ContentLength() > 0) {
      FPacketReadState.store(TIMBinaryPacketReadState::rsContent, std::memory_order_release);
      ReadPart(packet->Content(), packet->ContentLength());
      return;
    }
    CompletePacket();
    return;
  }
  if (state == TIMBinaryPacketReadState::rsContent && Stream == packet->Content()) {
    CompletePacket();
    return;
  }
  Close();
}

// Detaches the packet and resets the state before calling the handler, so that the handler can
// start the next read at once without its new packet being overwritten here.
void TIMBinaryPacketIO::CompletePacket() {
  TIMBinaryPacket* packet = FBinaryPacket;
  FBinaryPacket = nullptr;
  packet->Head()->SetPosition(0);
  packet->Content()->SetPosition(0);
  FPacketReadState.store(TIMBinaryPacketReadState::rsNone, std::memory_order_release);
  if (FOnIMBinaryPacket) {
    try {
      FOnIMBinaryPacket(this, packet);
    } catch (const std::exception& e) {
      // The owner did not get to ask for the next packet: close rather than leave it dead.
      SysLog().LogByTime(Format("[%s] Socket:%d OnIMBinaryPacket Cmd:%d Error: %s", Context().c_str(),
                                Socket(), packet->Cmd(), e.what()));
      Close();
    } catch (...) {
      SysLog().LogByTime(Format("[%s] Socket:%d OnIMBinaryPacket Cmd:%d Error: unknown exception",
                                Context().c_str(), Socket(), packet->Cmd()));
      Close();
    }
  }
  // Drops the reader's own reference, held until now because the error logs still use the packet.
  // A handler that keeps the packet must have called AddRef.
  packet->Realse();
}

// The length fields are updated only after the write, so a frame refused as too large leaves them
// unchanged. A large content is queued by reference, so its bytes must not be altered while it
// waits.
void TIMBinaryPacketIO::WritePacket(TIMBinaryPacket* Packet) {
  if (!Packet) return;
  TSharedMemory* head = Packet->Head();
  TSharedMemory* content = Packet->Content();
  WriteBinaryFrame(Packet->Cmd(), head->View(), content);
  Packet->SetHeadLength(static_cast<int32_t>(head->Size()));
  Packet->SetContentLength(static_cast<int32_t>(content->Size()));
}

void TIMBinaryPacketIO::WriteBinaryFrame(int32_t Cmd, std::string_view Head, TSharedMemory* Content) {
  const int64_t contentSize = Content ? Content->Size() : 0;
  if (kBinaryFrameHeaderSize + static_cast<int64_t>(Head.size()) + contentSize > kMaxBinaryFrameSize)
    throw std::length_error("TIMBinaryPacketIO.WritePacket frame larger than 2 GiB");
  // Header and head are gathered in the thread's own room and copied by WriteFrame, a small
  // content with them: frames written in one burst share the queue's blocks, and a forwarded
  // router message costs no memory of its own. A larger content is queued by reference.
  thread_local std::string front;
  // Shrinking the string keeps its capacity, so later frames on this thread can reuse the memory.
  // The header bytes left from the last frame are overwritten next.
  front.resize(kBinaryFrameHeaderSize);
  EncodeBinaryFrameHeader({Cmd, static_cast<int32_t>(Head.size()), static_cast<int32_t>(contentSize)}, front.data());
  front.append(Head);
  WriteFrame(front, contentSize > 0 ? Content : nullptr);
}

// ---------------------------------------------------------------------------------------------
// TBinaryPacketDisptachor

namespace {
// The table is sized once for the router protocol's handful of numbers and never rehashes.
constexpr size_t kDispatchBuckets = 1024;
}  // namespace

// Uses up the caller's reference even when the write throws a std::exception, which is logged and
// not passed on. The caller therefore gets no sign that the frame was not sent.
void WritePacketAndRelease(TIMBinaryPacketIO* IO, TIMBinaryPacket* Packet) {
  try {
    IO->WritePacket(Packet);
  } catch (const std::exception& e) {
    SysLog().LogByTime(Format("[%s] WritePacket Cmd:%d Error: %s", IO->Context().c_str(), Packet->Cmd(), e.what()));
  }
  Packet->Release();
}

// Sends a header with both lengths zero, which CheckBinaryFrameHeader judges Complete without
// waiting for a head.
void WriteEmptyPacket(TIMBinaryPacketIO* IO, int32_t Cmd) {
  auto* p = new TIMBinaryPacket();
  p->SetCmd(Cmd);
  WritePacketAndRelease(IO, p);
}

TBinaryPacketDisptachor::TBinaryPacketDisptachor() { FMap.reserve(kDispatchBuckets); }

// A second registration for the same command replaces the first. There is no lock here, so finish
// registering before other threads dispatch.
void TBinaryPacketDisptachor::RegisterProcess(int32_t Cmd, TOnIMBinaryPacket Handler) {
  FMap[Cmd] = std::move(Handler);
}

// A command with no handler, or with an empty one, is ignored silently. The packet's reference
// stays with the caller in every case.
void TBinaryPacketDisptachor::PacketDispatch(TIMBinaryPacketIO* Sender, TIMBinaryPacket* Packet) const {
  if (!Packet) return;
  auto it = FMap.find(Packet->Cmd());
  if (it != FMap.end() && it->second) it->second(Sender, Packet);
}
