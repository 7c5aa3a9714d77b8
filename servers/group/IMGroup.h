// A chat group of the group chat server, its group file ("<id>.txt", one JSON object) and the
// list file of the persistent groups ("groups.txt", one id a line), both under data/groups/.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/TimeUtilsEx.h"

// What reading a group file found.
enum class TGroupFileState {
  Loaded,
  Missing,
  Unreadable,  // there, but it cannot be read (rights, not a regular file, too large)
  NotJson,     // read, but it is not one JSON object
};

class TIMGroup {
 public:
  // A group file larger than this is not read.
  static constexpr int64_t kMaxGroupFileBytes = 16 * 1024 * 1024;

  std::string FGroupID;
  std::string FGroupOwner;
  std::string FGroupOwnerTrueName;  // memory only, never in the group file
  std::string FGroupName;
  std::string FGroupTopic;
  TDateTime FGroupCreateTime = 0;  // GMT
  std::string FGroupAffiche;
  int32_t FGroupType = 0;
  std::vector<std::string> FGroupMembers;           // in the order they were added
  std::unordered_set<std::string> FGroupMembersHash;  // the same ids, for IsMember
  std::vector<std::string> FGroupManagers;
  bool FIsTemporary = false;

  // Sets FGroupID, then reads its group file from GroupsDir. True when the file holds a JSON object.
  bool LoadFromFile(const std::string& AGroupID, const std::string& GroupsDir);
  TGroupFileState LoadFromFileEx(const std::string& AGroupID, const std::string& GroupsDir);
  // Reads the members of a group file's text (every key by name; "ID" is not read). False, with
  // nothing changed, when the text is not one JSON object.
  bool LoadFromText(std::string_view Text);
  // Writes the group file atomically. False for a temporary group (nothing written) and when the
  // write failed (the old file is then untouched).
  bool SaveToFile(const std::string& GroupsDir) const;
  // The group file's text: indented JSON, ASCII only.
  std::string FileText() const;

  // "ID","Type","Owner","Name","Topic","Affiche","CreateTime","Members","Managers".
  TJson AsSuperobject() const;
  // "ID","Name","Managers","Type","Owner","CreateTime","Topic","Affiche","OwnerTrueName".
  TJson GetGroupInfo() const;

  // Exact comparison.
  bool IsMember(std::string_view UserID) const;
  bool IsManager(std::string_view UserID) const;
  // Only user bodies (a decimal id, or "id@domain") become members or managers: anything else is
  // ignored with a log line, and these answer false.
  bool AddMember(const std::string& UserID);
  // Drops the id from the members and from the managers (list comparisons ignore letter case).
  void RemoveMemeber(const std::string& UserID);
  // Members only, each once.
  bool AddManager(const std::string& UserID);
  void RemoveManager(const std::string& UserID);
  // Appends the array's texts, then rebuilds the membership set (an id listed twice is in the
  // list twice and in the set once).
  void InitMember(const TJson& MembersArray);
  // Appends the array's texts as they are.
  void InitManager(const TJson& ManagerArray);
};

// The texts of a JSON array that are user bodies, in order; the others are left out with a log
// line naming Context. Anything but an array gives none.
std::vector<std::string> UserBodiesOf(const TJson& Array, std::string_view Context);

// data/groups/ next to the executable, with a trailing '/'.
std::string GetGroupsDir();
// GroupsDir + ID + ".txt" when that is a plain file name inside GroupsDir; nullopt otherwise.
std::optional<std::string> GetGroupFileName(std::string_view GroupsDir, std::string_view ID);
std::string GetGroupsConfigFileName(std::string_view GroupsDir);

// The ids of a list file's text: one a line (LF, CR LF or CR); blank lines skipped, blanks and
// byte-order marks around an id trimmed.
std::vector<std::string> ParseGroupList(std::string_view Text);
// One id a line, each ended by LF.
std::string GroupListText(const std::vector<std::string>& Ids);
