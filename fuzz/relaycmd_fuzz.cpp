// The relay's TCP command line: any bytes give one of the four commands or none, and a command is
// given only for a JSON object whose "cmd" names it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "runtime/base/SuperObjectEx.h"
#include "servers/relay/RelayProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const relay::TRelayCommand c = relay::ParseRelayCommand(line);
  std::optional<TJson> o = GetSuperObjectStrictObject(line);
  const std::string cmd = o ? AsText(*o, "cmd") : std::string();
  relay::TRelayCmd expected = relay::TRelayCmd::None;
  if (cmd == "bind") expected = relay::TRelayCmd::Bind;
  if (cmd == "connect") expected = relay::TRelayCmd::Connect;
  if (cmd == "serverbind") expected = relay::TRelayCmd::ServerBind;
  if (cmd == "serverbindlogin") expected = relay::TRelayCmd::ServerBindLogin;
  if (c.Cmd != expected) __builtin_trap();
  if (c.Cmd != relay::TRelayCmd::Connect && !c.Ticket.empty()) __builtin_trap();
  return 0;
}
