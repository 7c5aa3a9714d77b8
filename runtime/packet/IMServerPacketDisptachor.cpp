/*
 * Finds the handler for a packet's command word and runs it on the calling thread.
 */
#include "runtime/packet/IMServerPacketDisptachor.h"

#include <stdexcept>

void TIMServerPacketDisptachor::RegisterProcess(const std::string& Cmd, TOnIMPacket Pro) {
  if (!FMap.emplace(Cmd, std::move(Pro)).second)
    throw std::logic_error("TIMServerPacketDisptachor RegisterProcess Error Cmd:" + Cmd);
}

bool TIMServerPacketDisptachor::PacketDispatch(TIMServerPacketIO* sender, TIMPacket* packet) const {
  if (!packet) return false;
  auto it = FMap.find(packet->GetCmd());
  if (it == FMap.end()) return false;
  // A command registered with an empty handler still answers true, though nothing runs.
  if (it->second) it->second(sender, packet);
  return true;
}
