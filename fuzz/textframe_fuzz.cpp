// Whole text frames held in memory: any input gives no packet, or one that writes a frame
// which parses back to the same packet. The input read as a heads line must get the same
// answer from the packet layer's parser as from the general strict JSON parse.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/packet/IMPacket.h"
#include "runtime/base/SharedMemory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The general parse stops at a NUL byte as if the text ended there; a heads line does not.
  if (text.find('\0') == std::string_view::npos) {
    std::optional<TJson> fast = ParseHeadsText(text);
    std::optional<TJson> strict = GetSuperObjectStrictObject(text);
    if (fast.has_value() != strict.has_value()) __builtin_trap();
    if (fast && (*fast != *strict || JsonToText(*fast) != JsonToText(*strict))) __builtin_trap();
  }

  // The check agrees with the parse, and a head read from the text is the object's member.
  std::optional<TJson> heads = ParseHeadsText(text);
  if (CheckHeadsText(text) != heads.has_value()) __builtin_trap();
  if (heads) {
    for (auto it = heads->begin(); it != heads->end(); ++it) {
      const std::string_view keys[] = {it.key()};
      std::string_view raw[1], plain;
      if (!FindRawHeads(text, keys, raw)) continue;  // names with escapes: only the object can tell
      if (raw[0].empty()) __builtin_trap();
      // A repeated name: the object keeps the last one, as the walk does.
      if (RawHeadPlainString(raw[0], plain) && (!it->is_string() || it->get_ref<const std::string&>() != plain))
        __builtin_trap();
    }
  }

  TIMPacket* p = StringToIMPacket(text);
  if (!p) return 0;

  // What parsed must write and parse again to the same packet.
  TSharedMemory* m = new TSharedMemory();
  p->WriteToStream(m);
  TIMPacket* q = StreamToIMPacket(m);
  if (!q || q->GetCmd() != p->GetCmd() || q->GetContentSize() != p->GetContentSize() ||
      q->HeadsAsString() != p->HeadsAsString())
    __builtin_trap();
  q->Release();
  m->Free();

  // Inflating under a small cap never grows past it.
  constexpr uint64_t kCap = 1 << 20;
  if (p->CompressCheckWhenRead(kCap) && static_cast<uint64_t>(p->GetContentSize()) > kCap)
    __builtin_trap();
  p->Release();
  return 0;
}
