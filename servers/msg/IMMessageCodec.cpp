#include "servers/msg/IMMessageCodec.h"

#include <algorithm>

#include "runtime/packet/NetParser.h"

TMsgSvrSendBody ReadMsgSvrSendBody(TSharedMemory& Body) {
  TMsgSvrSendBody out;
  Body.SetPosition(0);
  out.Users = StreamReadStringView(Body);
  out.Content = StreamReadStringView(Body);
  out.SaveOnly = StreamReadBoolean(Body);
  return out;
}

void WriteMsgSvrSendBody(TSharedMemory& Body, std::string_view Users, std::string_view Content, bool SaveOnly) {
  StreamWriteString(Body, Users);
  StreamWriteString(Body, Content);
  StreamWriteBoolean(Body, SaveOnly);
}

std::vector<std::string> SplitUserLines(std::string_view Users) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(std::count(Users.begin(), Users.end(), '\n')) + 1);
  size_t start = 0;
  for (size_t i = 0; i <= Users.size(); ++i) {
    if (i < Users.size() && Users[i] != '\n' && Users[i] != '\r') continue;
    if (i > start) lines.emplace_back(Users.substr(start, i - start));
    // CR LF ends one line, not two.
    if (i + 1 < Users.size() && Users[i] == '\r' && Users[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return lines;
}

std::string JoinUserLines(const std::vector<std::string>& Users) {
  std::string text;
  for (const std::string& u : Users) {
    text += u;
    text += '\n';
  }
  return text;
}

std::optional<TTextFrameView> ParseEmbeddedPacket(std::string_view Content) {
  TTextFrameView frame;
  if (!ParseTextFrame(Content, frame)) return std::nullopt;
  return frame;
}

std::optional<std::string> ContentWithoutTicketHeads(TTextFrameView& Frame) {
  if (!Frame.Heads || !RemoveTicketHeads(*Frame.Heads)) return std::nullopt;
  std::string text = GetCommandHeadsStr(Frame.Cmd, static_cast<int64_t>(Frame.Body.size()), &*Frame.Heads);
  text.append(Frame.Body);
  return text;
}
