// Records of the key-query handshake between a router and its clients.
#pragma once
#include <string>

#include "runtime/packet/NetParser.h"

// The text the peer must prove it can answer.
struct TCMDS2SKeyQuery {
  std::string Key;
  bool operator==(const TCMDS2SKeyQuery&) const = default;
};

struct TCMDS2SKeyQueryReply {
  std::string KeyTicket;   // the proof
  std::string ClientType;  // "Device" or "Agent"
  std::string ClientName;  // the peer's router name
  std::string Groups;      // text of a JSON array of group names; "" for none
  bool operator==(const TCMDS2SKeyQueryReply&) const = default;
};

struct TCMDS2SLoginResult {
  bool ret = false;        // accepted
  std::string ClientName;  // the name under which the router registered the peer
  TDateTime ServerTime = 0;
  bool operator==(const TCMDS2SLoginResult&) const = default;
};

// Writers append at the stream's position; readers read from it and never fail (see NetParser.h
// for the short-input rules and the `intact` flag).
void CMDS2SKeyQuery2Stream(TSharedMemory& stream, const TCMDS2SKeyQuery& rec);
TCMDS2SKeyQuery Stream2CMDS2SKeyQuery(TSharedMemory& stream, bool* intact = nullptr);
void CMDS2SKeyQueryReply2Stream(TSharedMemory& stream, const TCMDS2SKeyQueryReply& rec);
TCMDS2SKeyQueryReply Stream2CMDS2SKeyQueryReply(TSharedMemory& stream, bool* intact = nullptr);
void CMDS2SLoginResult2Stream(TSharedMemory& stream, const TCMDS2SLoginResult& rec);
TCMDS2SLoginResult Stream2CMDS2SLoginResult(TSharedMemory& stream, bool* intact = nullptr);
