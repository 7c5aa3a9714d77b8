// A new user in everyone's default friend group: the back office adds the user's id to the group
// "我的常用联系人" of every other employee's friend-group file. The files are the data server's
// and are read and written only through the common friend-group unit: its path, its format, its
// per-user lock and its atomic replacement, so the data server sees the change at its next read.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace admin {

// The back office always uses this group, whatever the data server's setting.
inline constexpr std::string_view kDefaultFriendGroup = "我的常用联系人";
// A list whose file text would pass this is not extended.
inline constexpr std::size_t kMaxFriendListBytes = 1024 * 1024;

class TGroupFriend {
 public:
  // FrindId: the new user's id, a canonical id of an existing employee. "OK" when every other
  // employee's list holds it (lists that cannot be read or would grow too large are skipped and
  // logged), "Fail" for another id, a database error or a list that could not be written.
  std::string InitUserFriend(const std::string& FrindId);

 private:
  enum class TAdded { Stored, Unchanged, Skipped, Failed };
  // Adds FriendId to UserID's default group, under the user's lock.
  TAdded AddFriend(const std::string& UserID, const std::string& FriendId);
};

}  // namespace admin
