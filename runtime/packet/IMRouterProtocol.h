// Records of the router protocol. A router message travels as a binary packet whose head is a
// TCMDRouterMessage and whose content is the payload.
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/packet/NetParser.h"

// TCMDRouterMessage::MessageType values.
inline constexpr int32_t kRouterMessageTextPacket = 0;   // the content is a text packet frame
inline constexpr int32_t kRouterMessageBinaryFrame = 1;  // the content is a whole binary frame

struct TCMDRouterInit {
  TRouterInfoArray Bodys;
  TStringArray Groups;
  bool operator==(const TCMDRouterInit&) const = default;
};

struct TCMDRouterMessage {
  int32_t SysFlag = 0;
  std::string From;  // sender's body or device name
  int32_t MessageType = kRouterMessageTextPacket;
  TStringArray ToBodys;
  TStringArray ToGroups;
  bool operator==(const TCMDRouterMessage&) const = default;
};

struct TCMDBodyRegister {
  std::string Name;
  std::string Guid;  // the carrying connection's id
  std::string IP;
  std::string version;
  bool operator==(const TCMDBodyRegister&) const = default;
};

struct TCMDBodyRegisterReply {
  std::string Name;
  std::string Guid;
  std::string IP;
  std::string version;
  TDateTime time = 0;
  int32_t wait = 0;
  bool ok = false;
  bool operator==(const TCMDBodyRegisterReply&) const = default;
};

struct TCMDBodyForceOffLine {
  std::string Name;
  std::string ForceLoginBodyIP;  // address of the newer login that displaces this body
  bool operator==(const TCMDBodyForceOffLine&) const = default;
};

struct TCMDGroupRegister {
  std::string GroupName;
  bool operator==(const TCMDGroupRegister&) const = default;
};

// How router clients hand a received router message to their owner. Content is valid for the
// call; a handler that keeps it takes its own reference.
using TOnRouterMessage =
    std::function<void(int32_t SysFlag, const std::string& From, const TStringArray& ToBodys,
                       const TStringArray& ToGroups, TSharedMemory* Content, int32_t ContentType)>;

// Writers append at the stream's position; readers read from it and never fail (see NetParser.h
// for the short-input rules and the `intact` flag).
void TCMDRouterMessage2Stream(TSharedMemory& stream, const TCMDRouterMessage& rec);
// The same head for bodies only (no group), from views: what the senders of one message to a few
// bodies write without building the record's lists.
void RouterMessageToBodies2Stream(TSharedMemory& stream, int32_t SysFlag, std::string_view From, int32_t MessageType,
                                  std::span<const std::string_view> ToBodys);
TCMDRouterMessage Stream2TCMDRouterMessage(TSharedMemory& stream, bool* intact = nullptr);
void TCMDRouterInit2Stream(TSharedMemory& stream, const TCMDRouterInit& rec);
TCMDRouterInit Stream2TCMDRouterInit(TSharedMemory& stream, bool* intact = nullptr);
void TCMDBodyRegister2Stream(TSharedMemory& stream, const TCMDBodyRegister& rec);
TCMDBodyRegister Stream2TCMDBodyRegister(TSharedMemory& stream, bool* intact = nullptr);
void TCMDBodyRegisterReply2Stream(TSharedMemory& stream, const TCMDBodyRegisterReply& rec);
TCMDBodyRegisterReply Stream2TCMDBodyRegisterReply(TSharedMemory& stream, bool* intact = nullptr);
void TCMDBodyForceOffLine2Stream(TSharedMemory& stream, const TCMDBodyForceOffLine& rec);
TCMDBodyForceOffLine Stream2TCMDBodyForceOffLine(TSharedMemory& stream, bool* intact = nullptr);
void TCMDGroupRegister2Stream(TSharedMemory& stream, const TCMDGroupRegister& rec);
TCMDGroupRegister Stream2TCMDGroupRegister(TSharedMemory& stream, bool* intact = nullptr);
