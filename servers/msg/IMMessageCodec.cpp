#include "servers/msg/IMMessageCodec.h"

#include <algorithm>

#include "runtime/packet/NetParser.h"

namespace {

constexpr std::string_view kTicketHeadPrefix = "Ticket_";

// The binary codec's text field read from a byte view, by the stream reader's rules: fewer than 4
// bytes give the empty text and consume nothing; a count that is not positive or runs past the end
// gives the empty text and consumes only the count.
std::string_view TakeText(std::string_view& Rest) {
  if (Rest.size() < 4) return {};
  const int32_t n = LoadInt32LE(reinterpret_cast<const unsigned char*>(Rest.data()));
  Rest.remove_prefix(4);
  if (n <= 0 || static_cast<size_t>(n) > Rest.size()) return {};
  std::string_view text = Rest.substr(0, static_cast<size_t>(n));
  Rest.remove_prefix(static_cast<size_t>(n));
  return text;
}

void AppendHeadName(std::string& Out, std::string_view Name) {
  AppendJsonString(Out, Name);
  Out.push_back(':');
}

// The ack frame up to its "Transaction-Id" value.
void AppendMsgAckStart(std::string& Out, const TJson* Session, std::string_view MessageId) {
  Out.append("MsgAck 0\r\n{");
  if (Session) {
    AppendHeadName(Out, kHeadRequestSession);
    AppendJsonText(Out, *Session);
    Out.push_back(',');
  }
  AppendHeadName(Out, "_MSGID");
  AppendJsonString(Out, MessageId);
  Out.push_back(',');
  AppendHeadName(Out, kHeadTransactionType);
  AppendJsonString(Out, "Response");
  Out.push_back(',');
  AppendHeadName(Out, kHeadTransactionId);
}

}  // namespace

TMsgSvrSendBody ReadMsgSvrSendBody(std::string_view Body) {
  TMsgSvrSendBody out;
  out.Users = TakeText(Body);
  out.Content = TakeText(Body);
  out.SaveOnly = !Body.empty() && Body.front() != 0;
  return out;
}

TMsgSvrSendBody ReadMsgSvrSendBody(TSharedMemory& Body) { return ReadMsgSvrSendBody(Body.View()); }

void WriteMsgSvrSendBody(TSharedMemory& Body, std::string_view Users, std::string_view Content, bool SaveOnly) {
  StreamWriteString(Body, Users);
  StreamWriteString(Body, Content);
  StreamWriteBoolean(Body, SaveOnly);
}

std::vector<std::string_view> SplitUserLineViews(std::string_view Users) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::count(Users.begin(), Users.end(), '\n')) + 1);
  size_t start = 0;
  for (size_t i = 0; i <= Users.size(); ++i) {
    if (i < Users.size() && Users[i] != '\n' && Users[i] != '\r') continue;
    if (i > start) lines.push_back(Users.substr(start, i - start));
    // CR LF ends one line, not two.
    if (i + 1 < Users.size() && Users[i] == '\r' && Users[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return lines;
}

std::vector<std::string> SplitUserLines(std::string_view Users) {
  std::vector<std::string_view> views = SplitUserLineViews(Users);
  return {views.begin(), views.end()};
}

std::string JoinUserLines(const std::vector<std::string_view>& Users) {
  std::string text;
  for (std::string_view u : Users) {
    text += u;
    text += '\n';
  }
  return text;
}

std::optional<std::string_view> EmbeddedContent(std::string_view Content, std::string& Rewritten) {
  TTextFrameText frame;
  if (!SplitTextFrame(Content, frame)) return std::nullopt;
  // Heads that are no JSON object hold nothing to strip.
  if (!CheckHeadsText(frame.Heads)) return Content;
  bool ticket = false;
  const bool plainNames = ForEachRawHead(frame.Heads, [&](std::string_view Name, std::string_view) {
    if (Name.starts_with(kTicketHeadPrefix)) ticket = true;
  });
  if (plainNames && !ticket) return Content;
  // A ticket head to strip, or a name only the object can tell: the heads as an object.
  std::optional<TJson> heads = ParseHeadsText(frame.Heads);
  if (!heads || !RemoveTicketHeads(*heads)) return Content;
  Rewritten = GetCommandHeadsStr(frame.Cmd, static_cast<int64_t>(frame.Body.size()), &*heads);
  Rewritten.append(frame.Body);
  return std::string_view(Rewritten);
}

void AppendMsgAckFrame(std::string& Out, const TJson* Session, std::string_view MessageId,
                       const TJson* TransactionId) {
  AppendMsgAckStart(Out, Session, MessageId);
  if (TransactionId)
    AppendJsonText(Out, *TransactionId);
  else
    AppendJsonString(Out, "");
  Out.append("}\r\n");
}

void AppendMsgAckFrame(std::string& Out, const TJson* Session, std::string_view MessageId,
                       std::string_view TransactionId) {
  AppendMsgAckStart(Out, Session, MessageId);
  AppendJsonString(Out, TransactionId);
  Out.append("}\r\n");
}
