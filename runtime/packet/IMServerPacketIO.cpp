/*
 * Reads one text packet at a time as a state machine: a step asks the base connection for bytes
 * and returns, and their arrival runs the next step. The state goes from rsNone to rsCommandLn and
 * rsHead, through rsHeadsValiding when checks are on, and to rsContent when there is a body to
 * read; Deliver sets rsNone again before it calls the handler, which may then start the next read.
 * FIMPacket holds the packet being read, and whoever exchanges it out owns its reference.
 * Delivered packets nobody kept go to a spare slot or a per-thread stack for later reads.
 */
#include "runtime/packet/IMServerPacketIO.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "runtime/base/SharedMemory.h"
#include "runtime/base/SysLog.h"

namespace {

constexpr const char* kReadingText = "TIMServerPacketIO.ReadPacket Packet is Reading";
constexpr const char* kContentStateText = "TIMServerPacketIO.ReadPacketContent Packet State<>rsHeadsValiding";

// Delivered packets nobody kept, given back by connections whose input ran dry, for the next
// reads on this thread: an idle connection holds none.
class TReusedPackets {
 public:
  TReusedPackets() = default;
  TReusedPackets(const TReusedPackets&) = delete;
  TReusedPackets& operator=(const TReusedPackets&) = delete;
  ~TReusedPackets() {
    while (FCount > 0) FItems[--FCount]->Release();
  }
  TIMPacket* Take() { return FCount > 0 ? FItems[--FCount] : nullptr; }
  // Takes the caller's reference; the packet is released when the thread keeps enough.
  void Give(TIMPacket* p) {
    // FCount is both the number kept and the next free slot, so with 16 packets stored the 17th is
    // released.
    if (FCount < FItems.size())
      FItems[FCount++] = p;
    else
      p->Release();
  }

 private:
  std::array<TIMPacket*, TIMServerPacketIO::kReusedPacketsPerThread> FItems{};
  size_t FCount = 0;
};

// One stack per thread needs no lock; a packet may come back on another thread than the one that
// took it.
thread_local TReusedPackets GReusedPackets;

}  // namespace

TIMContentSink::~TIMContentSink() {
  if (FFd >= 0) ::close(FFd);
}

bool TIMContentSink::Write(const char* Data, size_t Count) {
  // A write may take fewer bytes than asked: if 60 of 100 are taken, Data moves on by 60 and the
  // loop tries the other 40.
  while (Count > 0) {
    ssize_t n = ::write(FFd, Data, Count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, but the caller builds its log text from it.
      if (n == 0) errno = EIO;
      return false;
    }
    Data += n;
    Count -= static_cast<size_t>(n);
  }
  return true;
}

TIMServerPacketIO::TIMServerPacketIO(TSvrCompletionPortEngine* AEventEngine, int ASocket,
                                     std::string Context)
    : TSvrNetIoHandler(AEventEngine, ASocket, std::move(Context)) {}

TIMServerPacketIO::~TIMServerPacketIO() {
  FreeReadingPacket();
  TIMPacket::Release(FSparePacket.exchange(nullptr));
}

void TIMServerPacketIO::OnInputDrained() {
  if (TIMPacket* p = FSparePacket.exchange(nullptr)) GReusedPackets.Give(p);
}

void TIMServerPacketIO::ReleaseIdleMemory() {
  TSvrNetIoHandler::ReleaseIdleMemory();
  TIMPacket::Release(FSparePacket.exchange(nullptr));
}

uint64_t TIMServerPacketIO::MaxInflatedSize() const {
  // A negative limit counts as 0, because the cast to uint64_t would make it huge. The default
  // limit gives 524288 * 64 = 33554432 bytes, unless GetMaxInflateSize() is smaller.
  int32_t limit = std::max<int32_t>(FDefaultMaxContentLength.load(), 0);
  return std::min<uint64_t>(GetMaxInflateSize(), static_cast<uint64_t>(limit) * kInflateRatioLimit);
}

void TIMServerPacketIO::RequestLine(uint32_t MaxSize) { ReadLine(MaxSize, false); }

void TIMServerPacketIO::RequestContent(TSharedMemory* Body, uint32_t Count) {
  ReadSharedStreamFixSize(Body, Count);
}

void TIMServerPacketIO::RequestSinkPiece(char* Buffer, uint32_t MaxCount) { ReadBufferAny(Buffer, MaxCount); }

void TIMServerPacketIO::AbortConnection(const char* Why) {
  SysLog().LogByTime("[" + Context() + "] Socket:" + std::to_string(Socket()) +
                     " TIMServerPacketIO " + Why + ", closing");
  Close();
}

void TIMServerPacketIO::ReadPacketCmdAndHeads() { StartRead(true); }

void TIMServerPacketIO::ReadPacketWithOutCheck() { StartRead(false); }

void TIMServerPacketIO::StartRead(bool WithCheck) {
  TIMServerPacketReadState idle = rsNone;
  // The compare-exchange claims the connection: when two threads start a read at once, one gets it
  // and the other throws.
  if (!FPacketReadState.compare_exchange_strong(idle, rsCommandLn)) {
    if (WithCheck) SysLog().LogByTime(std::string(kReadingText) + " ");
    throw std::logic_error(kReadingText);
  }
  FNeedCheckPacket = WithCheck;
  FReadDropped.store(false);
  // The packet is made when its command line arrives: an idle connection waiting for its next
  // packet holds none.
  TIMPacket::Release(FIMPacket.exchange(nullptr));
  RequestLine(kMaxCommandLineLength);
}

TIMPacket* TIMServerPacketIO::TakeReadingPacket() {
  TIMPacket* p = FIMPacket.load();
  if (p || FReadDropped.load()) return p;
  p = FSparePacket.exchange(nullptr);
  if (!p) p = GReusedPackets.Take();
  if (!p) {
    p = new TIMPacket(FNeedCheckPacket);
  } else if (FNeedCheckPacket) {
    p->GetContent();
  } else {
    // Without checks, HeadsLineRead attaches a new body only when one is announced, so a reused
    // packet must not bring its old one along.
    p->FreeContent();
  }
  p->SetIOHandler(this, false);
  p->SetIOTag(Guid());
  TIMPacket* none = nullptr;
  if (FIMPacket.compare_exchange_strong(none, p)) return p;
  p->Release();  // dropped or replaced by the owner meanwhile
  // The failed exchange has stored the packet it found in none, so the caller goes on with the
  // installed one.
  return none;
}

void TIMServerPacketIO::FreeReadingPacket() {
  // Before the command line arrives there is no packet to take out; the flag then tells
  // TakeReadingPacket to make none.
  FReadDropped.store(true);
  TIMPacket* p = FIMPacket.exchange(nullptr);
  if (p) p->Release();
}

void TIMServerPacketIO::OnLineRead(const std::string& Line) {
  TIMPacket* p = FPacketReadState.load() == rsCommandLn ? TakeReadingPacket() : FIMPacket.load();
  if (!p) return;  // dropped by the owner meanwhile
  try {
    switch (FPacketReadState.load()) {
      case rsCommandLn:
        CommandLineRead(p, Line);
        break;
      case rsHead:
        HeadsLineRead(p, Line);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    AbortConnection((std::string("packet check failed: ") + e.what()).c_str());
  }
}

void TIMServerPacketIO::CommandLineRead(TIMPacket* Packet, const std::string& Line) {
  std::string_view cmd, rest;
  SplitCommandLine(Line, cmd, rest);
  int32_t length = 0;
  // Anything but plain decimal digits, every negative included, ends the connection.
  if (!ParseFrameLength(rest, length)) return AbortConnection("bad body length");

  // The command check gets this copy by reference and may change the heads limit for this packet;
  // the connection's default stays as it is.
  int32_t maxHeads = FDefaultMaxHeadLength.load();
  std::string command(cmd);
  const TIMPacketEvents* ev = FPacketEvents.Get();
  if (FNeedCheckPacket && ev && ev->OnIMPacketCommandCheck) {
    bool pass = true;
    ev->OnIMPacketCommandCheck(command, length, maxHeads, pass);
    if (!pass) return AbortConnection("command refused");
  }
  Packet->SetCmd(std::move(command));
  Packet->SetContentLength(length);
  FPacketReadState.store(rsHead);
  // A negative limit is raised to 0, since the cast would turn -1 into 4294967295.
  RequestLine(static_cast<uint32_t>(std::max<int32_t>(maxHeads, 0)));
}

void TIMServerPacketIO::HeadsLineRead(TIMPacket* Packet, const std::string& Line) {
  if (Line.empty()) return AbortConnection("empty heads line");
  if (FNeedParseHead.load() && !Packet->SetHeadsText(Line))
    return AbortConnection("heads line is not a JSON object");

  if (FNeedCheckPacket) {
    // Set before the owner's check runs, because the check may call ReadPacketContent or
    // ReadPacketContentTo directly and both throw in any other state.
    FPacketReadState.store(rsHeadsValiding);
    if (const TIMPacketEvents* ev = FPacketEvents.Get(); ev && ev->OnIMPacketOnHeadsCheck) {
      ev->OnIMPacketOnHeadsCheck(Packet);  // the owner goes on with ReadPacketContent or closes
      return;
    }
    ReadPacketContent();
    return;
  }
  // A read without checks skips ReadPacketContent, so the limit is applied here: by default a body
  // of 524288 bytes is read and one of 524289 closes the connection.
  if (Packet->GetContentLength() < 1) return Deliver();
  if (Packet->GetContentLength() > FDefaultMaxContentLength.load())
    return AbortConnection("body over the limit");
  Packet->SetContent(new TSharedMemory());
  ReadBody(Packet);
}

void TIMServerPacketIO::ReadPacketContent() {
  if (FPacketReadState.load() != rsHeadsValiding) throw std::logic_error(kContentStateText);
  TIMPacket* p = FIMPacket.load();
  if (!p) return;
  // Whatever the owner's heads check decided, a body never outgrows the connection's limit.
  if (p->GetContentLength() > FDefaultMaxContentLength.load())
    return AbortConnection("body over the limit");
  if (p->GetContentLength() < 1) return Deliver();
  ReadBody(p);
}

void TIMServerPacketIO::ReadPacketContentTo(std::shared_ptr<TIMContentSink> Sink) {
  if (FPacketReadState.load() != rsHeadsValiding) throw std::logic_error(kContentStateText);
  TIMPacket* p = FIMPacket.load();
  if (!p || !Sink) return;
  p->SetContentSink(std::move(Sink));
  FSinkLeft = std::max<int32_t>(p->GetContentLength(), 0);
  if (FSinkLeft == 0) {
    p->ContentSink()->FComplete = true;
    return Deliver();
  }
  FPacketReadState.store(rsContent);
  // The buffer is never larger than the body: 1000 bytes get a buffer of 1000, while 600000 bytes
  // share one of 262144 that is filled again for every piece.
  FSinkBuffer = std::make_unique<char[]>(static_cast<size_t>(std::min<int64_t>(FSinkLeft, kSinkPieceSize)));
  RequestNextSinkPiece();
}

void TIMServerPacketIO::RequestNextSinkPiece() {
  // Asking for no more than FSinkLeft keeps the read from running into the next packet's command
  // line.
  RequestSinkPiece(FSinkBuffer.get(), static_cast<uint32_t>(std::min<int64_t>(FSinkLeft, kSinkPieceSize)));
}

void TIMServerPacketIO::OnSinkPieceRead(const char* Buffer, uint32_t Count) {
  TIMPacket* p = FIMPacket.load();
  if (!p || FPacketReadState.load() != rsContent || !p->ContentSink() || Buffer != FSinkBuffer.get()) return;
  TIMContentSink& sink = *p->ContentSink();
  const int64_t take = std::min<int64_t>(Count, FSinkLeft);
  if (!sink.Write(Buffer, static_cast<size_t>(take))) {
    // Copied first, because building the message may change errno.
    const int error = errno;
    return AbortConnection((std::string("body sink write failed: ") + std::strerror(error)).c_str());
  }
  sink.FWritten += take;
  FSinkLeft -= take;
  if (FSinkLeft > 0) return RequestNextSinkPiece();
  sink.FComplete = true;
  FSinkBuffer.reset();  // the filter that filled it has finished with it
  Deliver();
}

void TIMServerPacketIO::ReadBody(TIMPacket* Packet) {
  FPacketReadState.store(rsContent);
  RequestContent(Packet->GetContent(), static_cast<uint32_t>(Packet->GetContentLength()));
}

void TIMServerPacketIO::OnStreamRead(TSharedMemory* Stream) {
  TIMPacket* p = FIMPacket.load();
  if (!p || FPacketReadState.load() != rsContent || Stream != p->GetContent()) return;
  Stream->SetPosition(0);
  Deliver();
}

void TIMServerPacketIO::Deliver() {
  // The packet is taken out before the state turns idle: StartRead releases whatever it finds in
  // FIMPacket, and another thread may start a read as soon as it sees rsNone.
  TIMPacketRef p(FIMPacket.exchange(nullptr));
  FPacketReadState.store(rsNone);
  if (!p) return;
  std::string error;
  // A sink body is on disk as it came; its owner refused "ZIP" before it was read.
  if (!p->ContentSink() && !p->CompressCheckWhenRead(MaxInflatedSize(), &error))
    return AbortConnection(("ZIP body refused: " + error).c_str());
  p->SetIOHandler(this, true);  // a handler that keeps the packet keeps its connection too
  const TIMPacketEvents* ev = FPacketEvents.Get();
  if (!ev || !ev->OnIMPacket) return;
  try {
    ev->OnIMPacket(this, p.get());
  } catch (const std::exception& e) {
    AbortConnection((std::string("packet handler failed: ") + e.what()).c_str());
  } catch (...) {
    AbortConnection("packet handler failed");
  }
  // Nobody kept it: a next read reuses it (its heads text and body room) instead of a new one.
  if (p->RefCount() == 1) {
    AddRef();  // the reset drops the packet's reference on this connection, maybe the last other one
    p->ResetForReuse(kReusedBodyRoom);
    // A read started by the handler may already have parked its own packet here; the one pushed
    // out goes to the thread's stack.
    if (TIMPacket* old = FSparePacket.exchange(p.Detach())) GReusedPackets.Give(old);
    // This may destroy the connection, so no member may be used after it.
    Release();
  }
}

void TIMServerPacketIO::WritePacket(TIMPacket* Pkt) {
  if (!Pkt) return;
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  // The frame is written into a memory of its own, and that memory is queued instead of the
  // packet.
  Pkt->WriteToStream(m.get());
  WriteMem(m.get(), 0);
}
