// Binary frame parser: the header rules a connection applies, frame by frame, and the reader of
// a whole frame held in memory. The first byte says whether the peer is trusted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/packet/IMRouterProtocol.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/packet/IMServerBinaryPacketIO.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The records the router reads from heads; they must never fail whatever the bytes.
void ReadHead(TIMBinaryPacket& p) {
  TSharedMemory& head = *p.Head();
  bool intact = true;
  switch (p.Cmd()) {
    case 2: Stream2CMDS2SKeyQuery(head, &intact); break;
    case 130: Stream2CMDS2SKeyQueryReply(head, &intact); break;
    case 3: Stream2CMDS2SLoginResult(head, &intact); break;
    case 1025: case 66560: Stream2TCMDRouterInit(head, &intact); break;
    case 1026: case 1027: Stream2TCMDBodyRegister(head, &intact); break;
    case 66561: Stream2TCMDBodyRegisterReply(head, &intact); break;
    case 1028: case 1029: Stream2TCMDGroupRegister(head, &intact); break;
    case 1030: Stream2TCMDBodyForceOffLine(head, &intact); break;
    default: Stream2TCMDRouterMessage(head, &intact); break;
  }
  Check(head.Position() <= head.Size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool trusty = data[0] & 1;
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);

  // The whole input as one frame in memory.
  {
    TSharedMemoryPtr s = TSharedMemoryPtr::New();
    s->Assign(wire);
    TIMBinaryPacket* p = ReadBinaryPacketFromStream(*s);
    if (p) {
      Check(int64_t{kBinaryFrameHeaderSize} + p->HeadLength() + p->ContentLength() == int64_t(wire.size()));
      ReadHead(*p);
      TSharedMemoryPtr again = TSharedMemoryPtr::Adopt(p->ToFrame());
      Check(again->View() == wire);
      p->Free();
    }
  }

  // Frames one after the other, as a connection reads them.
  size_t at = 0;
  while (wire.size() - at >= size_t{kBinaryFrameHeaderSize}) {
    TBinaryFrameHeader h = DecodeBinaryFrameHeader(wire.data() + at);
    TBinaryHeaderVerdict v = CheckBinaryFrameHeader(h, trusty);
    if (v == TBinaryHeaderVerdict::Refuse) break;
    Check(h.HeadLength >= 0 && h.ContentLength >= 0);
    if (!trusty) Check(h.HeadLength <= kUntrustedMaxHeadLength && h.ContentLength == 0);
    const int64_t frame = int64_t{kBinaryFrameHeaderSize} + h.HeadLength + h.ContentLength;
    Check(frame <= kMaxBinaryFrameSize);
    if (v == TBinaryHeaderVerdict::Complete) Check(frame == kBinaryFrameHeaderSize);
    if (frame > int64_t(wire.size() - at)) break;  // the rest has not arrived
    TSharedMemoryPtr one = TSharedMemoryPtr::New();
    one->Assign(wire.substr(at, static_cast<size_t>(frame)));
    TIMBinaryPacket* p = ReadBinaryPacketFromStream(*one);
    Check(p != nullptr);
    Check(p->Cmd() == h.Cmd && p->Head()->Size() == h.HeadLength && p->Content()->Size() == h.ContentLength);
    ReadHead(*p);
    p->Free();
    at += static_cast<size_t>(frame);
  }
  return 0;
}
