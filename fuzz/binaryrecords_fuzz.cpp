// Each reader of the binary field codec, selected by the first input byte, on the rest. Whatever
// a reader makes of the bytes, writing it and reading that back must give the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/packet/IMRouterProtocol.h"
#include "runtime/packet/IMS2SProtocolBase.h"
#include "runtime/packet/NetParser.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

TSharedMemoryPtr StreamOf(std::string_view bytes) {
  TSharedMemoryPtr s = TSharedMemoryPtr::New();
  s->Assign(bytes);
  return s;
}

// read, write, read the written bytes, write again: both writes give the same bytes, and the
// written form reads back whole.
template <typename Rec>
void RoundTrip(std::string_view input, std::function<Rec(TSharedMemory&, bool*)> read,
               std::function<void(TSharedMemory&, const Rec&)> write) {
  TSharedMemoryPtr in = StreamOf(input);
  bool intact = true;
  Rec first = read(*in, &intact);
  Check(in->Position() <= in->Size());

  TSharedMemoryPtr once = TSharedMemoryPtr::New();
  write(*once, first);
  once->SetPosition(0);
  bool whole = true;
  Rec second = read(*once, &whole);
  Check(whole);
  Check(once->Position() == once->Size());
  TSharedMemoryPtr twice = TSharedMemoryPtr::New();
  write(*twice, second);
  Check(once->View() == twice->View());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 20) {
    case 0: RoundTrip<int32_t>(input, StreamReadInteger, StreamWriteInteger); break;
    case 1: RoundTrip<uint8_t>(input, StreamReadByte, StreamWriteByte); break;
    case 2: RoundTrip<bool>(input, StreamReadBoolean, StreamWriteBoolean); break;
    case 3: RoundTrip<TDateTime>(input, StreamReadDateTime, StreamWriteDateTime); break;
    case 4:
      RoundTrip<std::string>(input, StreamReadString,
                             [](TSharedMemory& s, const std::string& t) { StreamWriteString(s, t); });
      break;
    case 5:
      RoundTrip<std::string>(input, StreamReadShortString,
                             [](TSharedMemory& s, const std::string& t) { StreamWriteShortString(s, t); });
      break;
    case 6:
      RoundTrip<TStringArray>(input, [](TSharedMemory& s, bool* ok) { return StreamReadStringArray(s, ok); },
                              StreamWriteStringArray);
      break;
    case 7:
      RoundTrip<std::vector<std::string>>(
          input,
          [](TSharedMemory& s, bool* ok) {
            std::vector<std::string> list;
            StreamReadStrings(s, list, ok);
            return list;
          },
          StreamWriteStrings);
      break;
    case 8: RoundTrip<TRouterInfo>(input, Stream2TRouterInfo, TRouterInfo2Stream); break;
    case 9: RoundTrip<TRouterInfoArray>(input, StreamReadRouterInfoArray, StreamWriteRouterInfoArray); break;
    case 10: RoundTrip<TCMDS2SKeyQuery>(input, Stream2CMDS2SKeyQuery, CMDS2SKeyQuery2Stream); break;
    case 11: RoundTrip<TCMDS2SKeyQueryReply>(input, Stream2CMDS2SKeyQueryReply, CMDS2SKeyQueryReply2Stream); break;
    case 12: RoundTrip<TCMDS2SLoginResult>(input, Stream2CMDS2SLoginResult, CMDS2SLoginResult2Stream); break;
    case 13: RoundTrip<TCMDRouterMessage>(input, Stream2TCMDRouterMessage, TCMDRouterMessage2Stream); break;
    case 14: RoundTrip<TCMDRouterInit>(input, Stream2TCMDRouterInit, TCMDRouterInit2Stream); break;
    case 15: RoundTrip<TCMDBodyRegister>(input, Stream2TCMDBodyRegister, TCMDBodyRegister2Stream); break;
    case 16: RoundTrip<TCMDBodyRegisterReply>(input, Stream2TCMDBodyRegisterReply, TCMDBodyRegisterReply2Stream); break;
    case 17: RoundTrip<TCMDBodyForceOffLine>(input, Stream2TCMDBodyForceOffLine, TCMDBodyForceOffLine2Stream); break;
    case 18: RoundTrip<TCMDGroupRegister>(input, Stream2TCMDGroupRegister, TCMDGroupRegister2Stream); break;
    case 19: {
      // A long text cut for a short string: a prefix, at most 255 bytes, never ending inside a
      // character that the text holds whole.
      std::string_view cut = CutUtf8(input, kMaxShortStringBytes);
      Check(cut.size() <= kMaxShortStringBytes && input.substr(0, cut.size()) == cut);
      if (cut.size() < input.size()) Check((static_cast<unsigned char>(input[cut.size()]) & 0xC0) != 0x80 || cut.empty());
      break;
    }
  }
  return 0;
}
