// The group chat server reads its group files and its list file back at start: any bytes give a
// group or a refusal, never a crash, and what it then writes reads back to the same group / ids.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/base/SysLog.h"
#include "servers/group/IMGroup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SysLog().SetConsoleEcho(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  TIMGroup group;
  if (group.LoadFromText(text)) {
    std::string written = group.FileText();
    for (unsigned char c : written)
      if (c >= 128) std::abort();  // the file is plain ASCII
    TIMGroup back;
    if (!back.LoadFromText(written) || back.AsSuperobject() != group.AsSuperobject()) std::abort();
    for (const std::string& m : group.FGroupMembers)
      if (!group.IsMember(m)) std::abort();
  }

  std::vector<std::string> ids = ParseGroupList(text);
  if (ParseGroupList(GroupListText(ids)) != ids) std::abort();
  return 0;
}
