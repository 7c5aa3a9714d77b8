// The text-packet connection's reader fed one byte at a time through the real receive buffer
// and its filters, without a socket. The first input byte picks the mode: checked or unchecked
// reads, an owner heads check (which may send some bodies into a sink), and the connection's body
// limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/packet/IMPacket.h"
#include "runtime/packet/IMServerPacketIO.h"
#include "runtime/net/NetChunk.h"
#include "runtime/base/SharedMemory.h"

namespace {

class TFuzzPacketIO : public TIMServerPacketIO {
 public:
  TFuzzPacketIO() : TIMServerPacketIO(nullptr, -1, "fuzz") {}

  bool FClosed = false;

  void Feed(const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size && !FClosed; ++i) {
      char* room = nullptr;
      uint32_t roomSize = 0;
      if (!FBuf.GetReceiveRoom(room, roomSize) || roomSize == 0) return;  // reading halted
      *room = static_cast<char>(data[i]);
      if (FBuf.Input(1) == ncgsFailed) FClosed = true;
    }
  }

 protected:
  void RequestLine(uint32_t MaxSize) override {
    if (FBuf.GetLine([this](TChunkedBuffer*, const std::string& line) { OnLineRead(line); }, MaxSize,
                     false) == ncgsFailed)
      FClosed = true;
  }
  void RequestContent(TSharedMemory* Body, uint32_t Count) override {
    Body->SetSize(Count);
    FBuf.GetBuffer(nullptr, Body->Memory(), Count, 0, Body,
                   [this](TChunkedBuffer*, TSharedMemory* s) { OnStreamRead(s); });
  }
  void RequestSinkPiece(char* Buffer, uint32_t MaxCount) override {
    FBuf.GetBuffer([this](TChunkedBuffer*, char* b, uint32_t n) { OnSinkPieceRead(b, n); }, Buffer, 0, MaxCount);
  }
  void AbortConnection(const char*) override { FClosed = true; }

 private:
  TChunkedBuffer FBuf;
};

constexpr int32_t kLimits[] = {64, 4096, 65536};

// Counts what it is given instead of writing it anywhere.
class TCountingSink : public TIMContentSink {
 public:
  TCountingSink() : TIMContentSink(-1) {}
  bool Write(const char*, size_t Count) override {
    FCounted += static_cast<int64_t>(Count);
    return true;
  }
  int64_t FCounted = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const bool checked = mode & 1;
  const bool headsCheck = mode & 2;
  const int32_t limit = kLimits[(mode >> 2) % 3];
  const bool sinks = mode & 0x80;

  TFuzzPacketIO* io = new TFuzzPacketIO();
  io->SetDefaultMaxContentLength(limit);
  const uint64_t inflateCap = io->MaxInflatedSize();
  io->SetOnIMPacket([&](TIMServerPacketIO* sender, TIMPacket* p) {
    if (p->GetContentSize() < 0 || static_cast<uint64_t>(p->GetContentSize()) > inflateCap)
      __builtin_trap();
    if (const auto& sink = p->ContentSink()) {
      // A sink body is delivered whole, never in memory.
      auto* counted = static_cast<TCountingSink*>(sink.get());
      if (!sink->Complete() || counted->FCounted != p->GetContentLength() || sink->Written() != counted->FCounted ||
          p->GetContentSize() != 0)
        __builtin_trap();
    } else if (AsText(p->GetHeads(), "Content-Encoding") == "ZIP") {
      __builtin_trap();
    }
    if (checked)
      sender->ReadPacketCmdAndHeads();
    else
      sender->ReadPacketWithOutCheck();
  });
  if (headsCheck)
    io->SetOnIMPacketOnHeadsCheck([io, sinks](TIMPacket* p) {
      if (p->GetContentLength() % 7 == 3) {  // refuse some
        io->FreeReadingPacket();
        io->FClosed = true;
        return;
      }
      if (sinks && p->GetContentLength() % 2 == 1) return io->ReadPacketContentTo(std::make_shared<TCountingSink>());
      io->ReadPacketContent();
    });
  if (checked)
    io->ReadPacketCmdAndHeads();
  else
    io->ReadPacketWithOutCheck();
  io->Feed(data + 1, size - 1);
  io->Release();
  return 0;
}
