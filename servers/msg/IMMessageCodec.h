// Wire forms of the message server that come from outside: the body of "MsgSvrSend" (users,
// content, saveOnly as fields of the binary codec), its users text, and the embedded packet.
// Depends on the runtime only, so the fuzz targets can take it as it is.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/SharedMemory.h"
#include "runtime/packet/IMPacket.h"

struct TMsgSvrSendBody {
  std::string_view Users;    // recipients, one per line
  std::string_view Content;  // one whole text frame, the packet each recipient gets
  bool SaveOnly = false;
};

// Views into Body's bytes, valid while Body is unchanged. Read from the start; a missing text
// field reads as empty and a missing Boolean as false.
TMsgSvrSendBody ReadMsgSvrSendBody(TSharedMemory& Body);
void WriteMsgSvrSendBody(TSharedMemory& Body, std::string_view Users, std::string_view Content, bool SaveOnly);

// The lines of a users text: LF, CR LF and CR end a line; empty lines are dropped.
std::vector<std::string> SplitUserLines(std::string_view Users);
// One per line, each ended by LF.
std::string JoinUserLines(const std::vector<std::string>& Users);

// The embedded packet's frame split into its parts (the body not copied); nullopt when Content
// is not one whole text frame. A heads line that is not a JSON object still makes a frame.
std::optional<TTextFrameView> ParseEmbeddedPacket(std::string_view Content);
// The frame written again without its "Ticket_*" heads, the body as it came; nullopt when the
// heads held none (the content then goes on exactly as received).
std::optional<std::string> ContentWithoutTicketHeads(TTextFrameView& Frame);
