/*
 * Adds one employee's id to the default friend group in the files of all other employees.
 * InitUserFriend checks the id, reads the employee list from the database, then has AddFriend
 * lock, load, change and save one file at a time. A failed file does not stop the rest, and an id
 * already present is left alone, so a run that answered "Fail" can be repeated.
 */
#include "admin/uGroupFriendInit.h"

#include <exception>
#include <optional>
#include <vector>

#include "common/FriendGroupFile.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/SysLog.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace admin {
namespace {

void Log(const std::string& Text) { SysLog().LogByTime("TGroupFriend: " + Text); }

// The other employees, ascending; nothing when FriendId names no employee.
std::optional<std::vector<std::string>> OtherEmployees(int64_t FriendId) {
  auto q = DbQryPool().Pop();
  q->SetSQL("select count(*) from employee where userid = :id");
  q->ParamByName("id").SetInt64(FriendId);
  q->Open();
  // Tells an unknown id from a sole employee: the first gives nothing and ends in "Fail", the
  // second an empty list and "OK".
  if (q->Fields(0).AsInt64() == 0) return std::nullopt;
  q->SetSQL("select userid from employee where userid <> :id order by userid");
  q->ParamByName("id").SetInt64(FriendId);
  std::vector<std::string> users;
  for (q->Open(); !q->Eof(); q->Next()) users.push_back(std::to_string(q->Fields(0).AsInt64()));
  return users;
}

}  // namespace

std::string TGroupFriend::InitUserFriend(const std::string& FrindId) {
  const std::string id = TrimText(FrindId);
  if (!IsCanonicalUserId(id)) return "Fail";
  std::optional<std::vector<std::string>> users;
  try {
    // The dereference relies on the canonical id check above.
    users = OtherEmployees(*TextToInt64(id));
  } catch (const std::exception& e) {
    Log("InitUserFriend " + id + ": " + e.what());
    return "Fail";
  }
  if (!users) return "Fail";
  bool failed = false;
  for (const std::string& user : *users)
    if (AddFriend(user, id) == TAdded::Failed) failed = true;
  return failed ? "Fail" : "OK";
}

TGroupFriend::TAdded TGroupFriend::AddFriend(const std::string& UserID, const std::string& FriendId) {
  namespace fg = friendgroupfile;
  std::optional<std::string> path = fg::PathOf(UserID);
  if (!path) {
    Log("no friend-group file for user id " + UserID);
    return TAdded::Skipped;
  }
  // Taken before the load and held until return, so no other holder of this lock can change the
  // file between reading and saving.
  fg::TUserLock lock(UserID);
  if (!lock.Held()) return TAdded::Failed;
  fg::TLoadResult loaded = fg::Load(*path, kDefaultFriendGroup);
  if (loaded.State == fg::TLoadState::Unreadable) {
    Log(*path + " left as it is: " + loaded.Error);
    return TAdded::Skipped;
  }
  if (!loaded.MovedAside.empty()) Log(*path + " does not parse: kept as " + loaded.MovedAside);
  if (!loaded.Saved) {
    Log(*path + " " + loaded.Error);
    return TAdded::Failed;
  }
  TJson& list = loaded.List;
  int at = fg::FindGroup(list, kDefaultFriendGroup);
  if (at < 0) {
    list.push_back(fg::DefaultList(kDefaultFriendGroup)[0]);
    at = static_cast<int>(list.size()) - 1;
  }
  TJson& group = list[static_cast<size_t>(at)];
  // A separate value: the group changes only when it is put back under "bd".
  TJson members = fg::GroupMembers(group);
  // 12 and "12" name the same user.
  for (const TJson& m : members)
    if (AsText(m) == FriendId) return TAdded::Unchanged;
  members.push_back(FriendId);
  group["bd"] = std::move(members);
  const std::string text = fg::ListText(list);
  // Measured on the complete new text before saving, so a refused list leaves the file untouched;
  // exactly 1048576 bytes still passes.
  if (text.size() > kMaxFriendListBytes) {
    Log(*path + " would pass " + std::to_string(kMaxFriendListBytes) + " bytes: " + FriendId + " not added");
    return TAdded::Skipped;
  }
  if (!fg::Save(*path, text)) {
    Log(*path + " cannot be written");
    return TAdded::Failed;
  }
  return TAdded::Stored;
}

}  // namespace admin
