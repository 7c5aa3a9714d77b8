// The body of "MsgSvrSend" as the message server reads it: any bytes give three fields that
// write and read back the same (from a stream or a byte view), user lines without line ends, and
// an embedded packet that, stripped of its ticket heads, is still one whole frame with the same
// command and body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/SharedMemory.h"
#include "servers/msg/IMMessageCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TSharedMemoryPtr m = TSharedMemoryPtr::New();
  m->Assign(std::string_view(reinterpret_cast<const char*>(data), size));
  TMsgSvrSendBody body = ReadMsgSvrSendBody(*m);

  TSharedMemoryPtr again = TSharedMemoryPtr::New();
  WriteMsgSvrSendBody(*again, body.Users, body.Content, body.SaveOnly);
  TMsgSvrSendBody reread = ReadMsgSvrSendBody(*again);
  if (reread.Users != body.Users || reread.Content != body.Content || reread.SaveOnly != body.SaveOnly)
    __builtin_trap();

  std::vector<std::string_view> users = SplitUserLineViews(body.Users);
  for (std::string_view u : users)
    if (u.empty() || u.find_first_of("\r\n") != std::string_view::npos) __builtin_trap();
  if (SplitUserLineViews(JoinUserLines(users)) != users) __builtin_trap();

  // The view reader reads what the stream reader reads.
  TMsgSvrSendBody viewed = ReadMsgSvrSendBody(m->View());
  if (viewed.Users != body.Users || viewed.Content != body.Content || viewed.SaveOnly != body.SaveOnly)
    __builtin_trap();

  // The content recipients get: a frame exactly when the content is one, with its command and body,
  // no ticket heads left, and the very bytes that came when there was none to strip.
  TTextFrameView frame;
  const bool isFrame = ParseTextFrame(body.Content, frame);
  std::string rewritten;
  std::optional<std::string_view> delivered = EmbeddedContent(body.Content, rewritten);
  if (delivered.has_value() != isFrame) __builtin_trap();
  if (!delivered) return 0;
  bool ticket = false;
  if (frame.Heads)
    for (auto it = frame.Heads->begin(); it != frame.Heads->end(); ++it)
      if (std::string_view(it.key()).starts_with("Ticket_")) ticket = true;
  if (!ticket && *delivered != body.Content) __builtin_trap();
  TTextFrameView clean;
  if (!ParseTextFrame(*delivered, clean) || clean.Cmd != frame.Cmd || clean.Body != frame.Body) __builtin_trap();
  if (clean.Heads)
    for (auto it = clean.Heads->begin(); it != clean.Heads->end(); ++it)
      if (std::string_view(it.key()).starts_with("Ticket_")) __builtin_trap();
  return 0;
}
