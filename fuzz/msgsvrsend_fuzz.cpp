// The body of "MsgSvrSend" as the message server reads it: any bytes give three fields that
// write and read back the same, user lines without line ends, and an embedded packet that,
// stripped of its ticket heads, is still one whole frame with the same command and body.
#include <cstddef>
#include <cstdint>
#include <string_view>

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

  std::vector<std::string> users = SplitUserLines(body.Users);
  for (const std::string& u : users)
    if (u.empty() || u.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  if (SplitUserLines(JoinUserLines(users)) != users) __builtin_trap();

  std::optional<TTextFrameView> frame = ParseEmbeddedPacket(body.Content);
  if (!frame) return 0;
  const std::string cmd(frame->Cmd);
  const std::string payload(frame->Body);
  std::optional<std::string> stripped = ContentWithoutTicketHeads(*frame);
  if (!stripped) return 0;
  std::optional<TTextFrameView> clean = ParseEmbeddedPacket(*stripped);
  if (!clean || !clean->Heads || clean->Cmd != cmd || clean->Body != payload) __builtin_trap();
  for (auto it = clean->Heads->begin(); it != clean->Heads->end(); ++it)
    if (std::string_view(it.key()).starts_with("Ticket_")) __builtin_trap();
  return 0;
}
