/*
 * Looks up a JSON request's "cmd" text in a hash map and returns what the handler answers, or one
 * fixed answer for requests it cannot route.
 */
#include "runtime/packet/IMServerPacketDispatcher.h"

#include <stdexcept>

TIMServerPacketDispatcher::TIMServerPacketDispatcher() { FMap.reserve(kBuckets); }

void TIMServerPacketDispatcher::RegisterProcess(const std::string& cmd, TIMJsonProcess Pro) {
  if (!FMap.emplace(cmd, std::move(Pro)).second)
    throw std::logic_error("TIMServerPacketDispatcher RegisterProcess Error Cmd:" + cmd);
}

std::string TIMServerPacketDispatcher::DefaultAnswer() {
  TJson o = EmptySuperObject();
  o["result"] = "";
  return JsonToText(o);
}

std::string TIMServerPacketDispatcher::PacketDispatch(const TJson* O) const {
  if (!O || !O->is_object()) return DefaultAnswer();
  auto it = FMap.find(AsText(*O, "cmd"));
  // A command registered with an empty function is treated as unknown, since calling it would
  // throw.
  if (it == FMap.end() || !it->second) return DefaultAnswer();
  return it->second(*O);
}
