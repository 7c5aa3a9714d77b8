// A user's friend groups on disk: data/UserFriends/<StdHashCode(uid, 64)>/<uid>.txt, one compact
// escaped JSON array of groups {"nm": name, "bd": [member ids]}, no byte-order mark. The data
// server and the back office both write these files, and both go through this unit: the same
// path, the same per-user lock, atomic replacement, and a file that does not parse is moved aside
// (".bad") instead of being overwritten; a file that cannot be read is never replaced.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/base/DataFileLock.h"
#include "runtime/base/SettingCache.h"
#include "runtime/base/SuperObjectEx.h"

namespace friendgroupfile {

inline constexpr int32_t kBuckets = 64;
// A file bigger than this is not read back (treated as unreadable).
inline constexpr int64_t kMaxReadBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kBadSuffix = ".bad";
// Further names tried for a corrupt file when ".bad" is taken (".bad.1" ...).
inline constexpr int kMaxBadNames = 100;
// Names of the group a user without a file starts with.
inline constexpr std::string_view kCommonContactsGroup = "我的常用联系人";
inline constexpr std::string_view kFriendsGroup = "我的好友";

// <dataDir>UserFriends/<bucket>/<uid>.txt (dataDir ends with '/'); nullopt unless uid is a
// canonical user id, so no request text can name another path. Folders are made by Save.
std::optional<std::string> PathOf(std::string_view uid, const std::string& dataDir);
// The same under DataDir().
std::optional<std::string> PathOf(std::string_view uid);

// The list in its file form (compact, every character outside printable ASCII escaped).
std::string ListText(const TJson& list);
// The list a file holds: a JSON array (a leading byte-order mark is skipped); nullopt otherwise.
std::optional<TJson> ParseList(std::string_view bytes);
// [{"nm": groupName, "bd": []}].
TJson DefaultList(std::string_view groupName);
// Index of the first group named name (exact), -1 when none; elements that are not objects never match.
int FindGroup(const TJson& list, std::string_view name);
// The members of every group in list order, each as text, duplicates kept. Elements that are not
// objects are skipped and a "bd" that is not an array counts as empty.
TJson MemberTexts(const TJson& list);
// A group's "bd" when it is an array, else an empty array.
TJson GroupMembers(const TJson& group);

enum class TLoadState {
  Loaded,      // the file's list
  Created,     // no usable file: the default list (written when Saved)
  Unreadable,  // the file exists but cannot be read: nothing may be written
};

struct TLoadResult {
  TLoadState State = TLoadState::Unreadable;
  TJson List;              // Loaded and Created: the array
  bool Saved = false;      // Loaded, or Created and written
  TFileStamp Stamp;        // of the file when Saved
  std::string Error;       // why the file is unreadable, or why the default list was not written
  std::string MovedAside;  // where a file that did not parse was moved
};

// Loads the user's list; the caller holds the user's TUserLock. A missing file gives the default
// list, written at once; a file that is not a JSON array is first moved aside (".bad", or
// ".bad.<n>" when that is taken), then treated as missing; a file that cannot be read, or cannot
// be moved aside, is Unreadable and left alone.
TLoadResult Load(const std::string& path, std::string_view defaultGroupName);
// Replaces the file with text atomically (temporary file, flush, rename), making missing folders.
// On success Stamp (when given) is the new file's.
bool Save(const std::string& path, std::string_view text, TFileStamp* stamp = nullptr);

// Held by every reader-modifier-writer of one user's file (data server and back office, in this
// process or another one sharing dataDir), so a change is never lost between a read and a write.
// Users share a fixed set of locks; never hold two at once.
class TUserLock {
 public:
  TUserLock(std::string_view uid, const std::string& dataDir);
  explicit TUserLock(std::string_view uid);  // under DataDir()
  TUserLock(const TUserLock&) = delete;
  TUserLock& operator=(const TUserLock&) = delete;
  // False when the lock could not be taken (logged): the file must not be written.
  bool Held() const { return FLock.Held(); }

 private:
  TDataFileLock FLock;
};

}  // namespace friendgroupfile
