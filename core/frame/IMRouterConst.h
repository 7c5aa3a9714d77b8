// Constants of the router protocol shared by the main router and its clients (device, agent):
// command numbers, the deployment key mixed into the key-query proof, and the proof itself.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"

// Command numbers of binary packets between the main router and its clients.
inline constexpr int32_t kRouterCmdKeepAlive = 1;            // client -> router, no head
inline constexpr int32_t kRouterCmdKeepAliveAnswer = 129;    // router -> client, no head
inline constexpr int32_t kRouterCmdKeyQuery = 2;             // router -> client, TCMDS2SKeyQuery
inline constexpr int32_t kRouterCmdKeyQueryReply = 130;      // client -> router, TCMDS2SKeyQueryReply
inline constexpr int32_t kRouterCmdLoginResult = 3;          // router -> client, TCMDS2SLoginResult
inline constexpr int32_t kRouterCmdRouterInit = 1025;        // agent -> router, TCMDRouterInit
inline constexpr int32_t kRouterCmdRouterInitReply = 66560;  // router -> agent, TCMDRouterInit (overdue bodies)
inline constexpr int32_t kRouterCmdBodyRegister = 1026;      // agent -> router, TCMDBodyRegister
inline constexpr int32_t kRouterCmdBodyRegisterReply = 66561;  // router -> agent, TCMDBodyRegisterReply
inline constexpr int32_t kRouterCmdBodyUnRegister = 1027;    // agent -> router, TCMDBodyRegister (Name only)
inline constexpr int32_t kRouterCmdGroupRegister = 1028;     // client -> router, TCMDGroupRegister
inline constexpr int32_t kRouterCmdGroupUnRegister = 1029;   // client -> router, TCMDGroupRegister
inline constexpr int32_t kRouterCmdBodyForceOffLine = 1030;  // router -> agent, TCMDBodyForceOffLine
inline constexpr int32_t kRouterCmdMessage = 1031;           // both ways, TCMDRouterMessage + payload

// TCMDRouterMessage::SysFlag values.
inline constexpr int32_t kRouterSysFlagNormal = 0;
inline constexpr int32_t kRouterSysFlagDomainAgents = 1;  // every agent of this domain
inline constexpr int32_t kRouterSysFlagAllDomains = 2;    // every agent of this and the other domains

// TCMDS2SKeyQueryReply::ClientType values.
inline constexpr std::string_view kRouterClientDevice = "Device";
inline constexpr std::string_view kRouterClientAgent = "Agent";

// The fixed text mixed into the key-query proof: a deployment key of keys.ini (upper-case hex).
inline constexpr std::string_view kRouterKeyQueryTextName = "RouterKeyQueryText";
inline constexpr int kRouterKeyQueryTextLength = 144;

inline std::string RouterKeyQueryText() {
  return SysKey(kRouterKeyQueryTextName, kRouterKeyQueryTextLength, TKeyChars::Hex);
}

// The proof a client answers to the query text Key: 32 upper-case hex digits.
inline std::string RouterKeyProof(std::string_view Key) {
  std::string text(Key);
  text += RouterKeyQueryText();
  return StringMd5(text);
}
