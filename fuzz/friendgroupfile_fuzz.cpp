// Friend-group files as the data server and the back office read them back: any bytes give no
// list or an array whose readers (group lookup, members) never fail, and which writes and reads
// back to the same list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/FriendGroupFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<TJson> list = friendgroupfile::ParseList(bytes);
  if (!list) return 0;
  if (!list->is_array()) __builtin_trap();
  TJson members = friendgroupfile::MemberTexts(*list);
  if (!members.is_array()) __builtin_trap();
  for (const TJson& group : *list) {
    if (!friendgroupfile::GroupMembers(group).is_array()) __builtin_trap();
    const TJson* name = FindMember(group, "nm");
    if (name && friendgroupfile::FindGroup(*list, AsText(*name)) < 0) __builtin_trap();
  }
  std::string text = friendgroupfile::ListText(*list);
  std::optional<TJson> again = friendgroupfile::ParseList(text);
  if (!again || friendgroupfile::ListText(*again) != text) __builtin_trap();
  return 0;
}
