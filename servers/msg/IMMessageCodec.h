// Wire forms of the message server that come from outside: the body of "MsgSvrSend" (users,
// content, saveOnly as fields of the binary codec), its users text, the embedded packet, and the
// "MsgAck" it answers with. Depends on the runtime only, so the fuzz targets can take it as it is.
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

// Views into the body's bytes, valid while they are unchanged. Read from the start; a missing text
// field reads as empty and a missing Boolean as false.
TMsgSvrSendBody ReadMsgSvrSendBody(std::string_view Body);
TMsgSvrSendBody ReadMsgSvrSendBody(TSharedMemory& Body);
void WriteMsgSvrSendBody(TSharedMemory& Body, std::string_view Users, std::string_view Content, bool SaveOnly);

// The lines of a users text: LF, CR LF and CR end a line; empty lines are dropped.
std::vector<std::string_view> SplitUserLineViews(std::string_view Users);
std::vector<std::string> SplitUserLines(std::string_view Users);
// One per line, each ended by LF.
std::string JoinUserLines(const std::vector<std::string_view>& Users);

// What the recipients of an embedded packet get: nullopt when Content is not one whole text frame
// (a heads line that is not a JSON object still makes a frame). Otherwise Content as it came, or,
// when its heads hold "Ticket_*" heads, the frame written again without them (the body as it came)
// into Rewritten, which the answer then views.
std::optional<std::string_view> EmbeddedContent(std::string_view Content, std::string& Rewritten);

// The "MsgAck" frame answering a request: its "Request-Session" (when it has one), "_MSGID", the
// "Transaction-Type" "Response" and its "Transaction-Id" (the empty text when it has none), the
// very bytes the one JSON writer gives for that heads object. TransactionId: the request's value.
void AppendMsgAckFrame(std::string& Out, const TJson* Session, std::string_view MessageId,
                       const TJson* TransactionId);
// The same for a "Transaction-Id" that is text.
void AppendMsgAckFrame(std::string& Out, const TJson* Session, std::string_view MessageId,
                       std::string_view TransactionId);
