// Command word -> packet handler of a text-packet server.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/packet/IMServerPacketIO.h"

class TIMServerPacketDisptachor {
 public:
  TIMServerPacketDisptachor() = default;
  TIMServerPacketDisptachor(const TIMServerPacketDisptachor&) = delete;
  TIMServerPacketDisptachor& operator=(const TIMServerPacketDisptachor&) = delete;

  // Throws std::logic_error "TIMServerPacketDisptachor RegisterProcess Error Cmd:<Cmd>" for a
  // command registered twice.
  void RegisterProcess(const std::string& Cmd, TOnIMPacket Pro);
  // Calls the handler of the packet's command (letter case counts) on this thread and answers
  // true; false, calling nothing, for a command nobody registered.
  bool PacketDispatch(TIMServerPacketIO* sender, TIMPacket* packet) const;

 private:
  std::unordered_map<std::string, TOnIMPacket> FMap;
};
