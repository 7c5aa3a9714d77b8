// The relay's UDP datagrams: any bytes from any sender are ignored untouched, or forwarded or
// echoed with only their address fields rewritten and their length kept.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "servers/relay/RelayProtocol.h"

namespace {

// Bytes outside [from, to) are unchanged.
bool OnlyChanged(const std::string& a, const std::string& b, size_t from, size_t to) {
  for (size_t i = 0; i < a.size(); ++i)
    if ((i < from || i >= to) && a[i] != b[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  // The first six bytes choose the sender, the rest is the datagram.
  uint32_t ip = 0;
  std::memcpy(&ip, data, 4);
  const uint16_t port = static_cast<uint16_t>(data[4] | (data[5] << 8));
  const std::string before(reinterpret_cast<const char*>(data + 6), size - 6);
  std::string d = before;
  const relay::TUdpDecision r = relay::RelayDatagram(reinterpret_cast<uint8_t*>(d.data()), d.size(), ip, port);
  if (d.size() != before.size()) __builtin_trap();
  switch (r.Action) {
    case relay::TUdpAction::Ignore:
      if (d != before) __builtin_trap();
      break;
    case relay::TUdpAction::Forward:
      if (d.size() < relay::kForwardMinLength || static_cast<uint8_t>(d[0]) != 0xFF ||
          static_cast<uint8_t>(d[1]) != 0xFF || d[3] != 1 || !OnlyChanged(before, d, 4, 14))
        __builtin_trap();
      if (std::memcmp(d.data() + 4, &ip, 4) != 0) __builtin_trap();
      break;
    case relay::TUdpAction::Echo:
      if (d.size() != relay::kEchoLength || d[0] != 1 || !OnlyChanged(before, d, 38, 48) || r.Ip != ip ||
          r.Port != port)
        __builtin_trap();
      break;
  }
  return 0;
}
