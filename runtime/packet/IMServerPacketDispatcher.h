// JSON request dispatcher: the request's "cmd" member picks the handler, which answers text.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "runtime/base/SuperObjectEx.h"

using TIMJsonProcess = std::function<std::string(const TJson& O)>;

class TIMServerPacketDispatcher {
 public:
  static constexpr size_t kBuckets = 1024;

  TIMServerPacketDispatcher();
  TIMServerPacketDispatcher(const TIMServerPacketDispatcher&) = delete;
  TIMServerPacketDispatcher& operator=(const TIMServerPacketDispatcher&) = delete;

  // Throws std::logic_error "TIMServerPacketDispatcher RegisterProcess Error Cmd:<cmd>" for a
  // command registered twice.
  void RegisterProcess(const std::string& cmd, TIMJsonProcess Pro);
  // The handler's answer for O's "cmd"; {"result":""} without O or for an unknown command.
  std::string PacketDispatch(const TJson* O) const;

  static std::string DefaultAnswer();

 private:
  std::unordered_map<std::string, TIMJsonProcess> FMap;
};
