/*
 * Turns a group record into JSON text and back, keeps its member and manager lists, and maps group
 * ids to file names. Loading checks the file, parses it, fills the fields and passes both arrays
 * through UserBodiesOf, which drops whatever is not a user body. Membership is held twice, as an
 * ordered list for saving and as a set for lookup, so it should be changed through the methods
 * here. Nothing in the record locks; its caller must keep threads apart.
 */
#include "servers/group/IMGroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/frame/imServerEntironment.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "runtime/net/NetFun.h"

namespace {

constexpr std::string_view kGroupsFolder = "groups/";
constexpr std::string_view kGroupListFile = "groups.txt";
constexpr std::string_view kGroupFileExt = ".txt";
void LogIgnored(std::string_view Context, std::string_view Name) {
  SysLog().LogByTime(NetFormat("[GroupChatServer] %s: \"%s\" is not a user, ignored", LogText(Context).c_str(),
                               LogText(Name).c_str()));
}

// Deletes the first entry equal to Text, ignoring letter case.
void RemoveFirstSameText(std::vector<std::string>& List, std::string_view Text) {
  auto it = std::find_if(List.begin(), List.end(), [&](const std::string& s) { return SameText(s, Text); });
  if (it != List.end()) List.erase(it);
}

// A missing or non-numeric value counts as 0.0.
double AsDateTime(const TJson& Obj, std::string_view Key) {
  const TJson* v = FindMember(Obj, Key);
  if (!v || !v->is_number()) return 0.0;
  double d = v->get<double>();
  // Only what the file can carry back: JSON has no infinities.
  return std::isfinite(d) ? d : 0.0;
}

}  // namespace

// ---- the record ----

bool TIMGroup::LoadFromFile(const std::string& AGroupID, const std::string& GroupsDir) {
  return LoadFromFileEx(AGroupID, GroupsDir) == TGroupFileState::Loaded;
}

TGroupFileState TIMGroup::LoadFromFileEx(const std::string& AGroupID, const std::string& GroupsDir) {
  // Set before any check, so the id stands even when the load fails.
  FGroupID = AGroupID;
  std::optional<std::string> file = GetGroupFileName(GroupsDir, AGroupID);
  // An id that cannot be a file name reports Unreadable, not Missing.
  if (!file) return TGroupFileState::Unreadable;
  int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? TGroupFileState::Missing : TGroupFileState::Unreadable;
  struct stat st {};
  // Checked before the content is read: a folder or a file over 16777216 bytes is turned away,
  // while one of exactly that size is still read.
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxGroupFileBytes;
  ::close(fd);
  if (!regular) return TGroupFileState::Unreadable;
  std::optional<std::string> text = ReadFileBytes(*file);
  if (!text) return TGroupFileState::Unreadable;
  return LoadFromText(*text) ? TGroupFileState::Loaded : TGroupFileState::NotJson;
}

bool TIMGroup::LoadFromText(std::string_view Text) {
  std::optional<TJson> o = GetSuperObject(Text);
  // Tested before the first assignment, so a failure leaves the record as it was.
  if (!o || !o->is_object()) return false;
  FGroupName = AsText(*o, "Name");
  FGroupType = static_cast<int32_t>(AsInteger(*o, "Type", 0));
  FGroupOwner = AsText(*o, "Owner");
  FGroupTopic = AsText(*o, "Topic");
  FGroupAffiche = AsText(*o, "Affiche");
  FGroupCreateTime = AsDateTime(*o, "CreateTime");
  // Without the key a null JSON value is passed, which is no array and adds nobody. Both Init
  // methods append, so loading into a record that already has members lists them again.
  const TJson* members = FindMember(*o, "Members");
  InitMember(members ? *members : TJson());
  const TJson* managers = FindMember(*o, "Managers");
  InitManager(managers ? *managers : TJson());
  return true;
}

bool TIMGroup::SaveToFile(const std::string& GroupsDir) const {
  if (FIsTemporary) return false;
  std::optional<std::string> file = GetGroupFileName(GroupsDir, FGroupID);
  return file && WriteFileAtomic(*file, FileText());
}

std::string TIMGroup::FileText() const { return JsonToTextIndented(AsSuperobject()); }

TJson TIMGroup::AsSuperobject() const {
  TJson o = TJson::object();
  o["ID"] = FGroupID;
  o["Type"] = FGroupType;
  o["Owner"] = FGroupOwner;
  o["Name"] = FGroupName;
  o["Topic"] = FGroupTopic;
  o["Affiche"] = FGroupAffiche;
  o["CreateTime"] = FGroupCreateTime;
  o["Members"] = FGroupMembers;
  o["Managers"] = FGroupManagers;
  return o;
}

// Unlike AsSuperobject, this leaves out the members and adds the owner's true name, which is not
// saved.
TJson TIMGroup::GetGroupInfo() const {
  TJson o = TJson::object();
  o["ID"] = FGroupID;
  o["Name"] = FGroupName;
  o["Managers"] = FGroupManagers;
  o["Type"] = FGroupType;
  o["Owner"] = FGroupOwner;
  o["CreateTime"] = FGroupCreateTime;
  o["Topic"] = FGroupTopic;
  o["Affiche"] = FGroupAffiche;
  o["OwnerTrueName"] = FGroupOwnerTrueName;
  return o;
}

bool TIMGroup::IsMember(std::string_view UserID) const {
  return FGroupMembersHash.find(std::string(UserID)) != FGroupMembersHash.end();
}

bool TIMGroup::IsManager(std::string_view UserID) const {
  // Letter case is ignored here, unlike in IsMember, which looks up the exact text.
  return std::any_of(FGroupManagers.begin(), FGroupManagers.end(),
                     [&](const std::string& m) { return SameText(m, UserID); });
}

bool TIMGroup::AddMember(const std::string& UserID) {
  if (!IsUserBodyName(UserID)) {
    LogIgnored(FGroupID, UserID);
    return false;
  }
  // The set decides: an id already in it does not reach the list, so "12" added twice is listed
  // once and the second call answers false.
  if (!FGroupMembersHash.insert(UserID).second) return false;
  FGroupMembers.push_back(UserID);
  return true;
}

void TIMGroup::RemoveMemeber(const std::string& UserID) {
  FGroupMembersHash.erase(UserID);
  RemoveFirstSameText(FGroupMembers, UserID);
  RemoveFirstSameText(FGroupManagers, UserID);
}

bool TIMGroup::AddManager(const std::string& UserID) {
  if (!IsUserBodyName(UserID)) {
    LogIgnored(FGroupID, UserID);
    return false;
  }
  // Membership is tested with exact case and an existing manager without regard to case, so an id
  // differing in case from a manager's is not added beside it.
  if (!IsMember(UserID) || IsManager(UserID)) return false;
  FGroupManagers.push_back(UserID);
  return true;
}

void TIMGroup::RemoveManager(const std::string& UserID) { RemoveFirstSameText(FGroupManagers, UserID); }

void TIMGroup::InitMember(const TJson& MembersArray) {
  for (std::string& id : UserBodiesOf(MembersArray, FGroupID)) FGroupMembers.push_back(std::move(id));
  // Rebuilt from the whole list rather than from the new ids alone, so that list and set agree
  // even if the list held entries before.
  FGroupMembersHash.clear();
  FGroupMembersHash.insert(FGroupMembers.begin(), FGroupMembers.end());
}

void TIMGroup::InitManager(const TJson& ManagerArray) {
  for (std::string& id : UserBodiesOf(ManagerArray, FGroupID)) FGroupManagers.push_back(std::move(id));
}

std::vector<std::string> UserBodiesOf(const TJson& Array, std::string_view Context) {
  std::vector<std::string> out;
  if (!Array.is_array()) return out;
  out.reserve(Array.size());
  for (const TJson& item : Array) {
    std::string id = AsText(item);
    if (IsUserBodyName(id))
      out.push_back(std::move(id));
    else
      LogIgnored(Context, id);
  }
  return out;
}

// ---- files ----

std::string GetGroupsDir() { return DataDir() + std::string(kGroupsFolder); }

std::optional<std::string> GetGroupFileName(std::string_view GroupsDir, std::string_view ID) {
  // One plain name: an id never names a sub-folder.
  if (ID.empty() || ID.find('/') != std::string_view::npos) return std::nullopt;
  return SafeJoinPath(GroupsDir, std::string(ID) + std::string(kGroupFileExt));
}

std::string GetGroupsConfigFileName(std::string_view GroupsDir) {
  std::string dir(GroupsDir);
  AdjustDirNameWithSepChar(dir);
  return dir + std::string(kGroupListFile);
}

std::vector<std::string> ParseGroupList(std::string_view Text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::vector<std::string> ids;
  size_t start = 0;
  while (start < Text.size()) {
    // CR and LF each end a line, so CR LF leaves an empty piece between them that is skipped
    // below: "12\r\n34" gives "12", "" and "34".
    size_t end = Text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = Text.size();
    // Blanks go first, so that a mark behind them stands at the start of the id; the loop trims
    // again for blanks behind the mark.
    std::string id = TrimText(Text.substr(start, end - start));
    // A byte-order mark (an editor's) is never part of an id.
    while (id.compare(0, kBom.size(), kBom) == 0) id = TrimText(std::string_view(id).substr(kBom.size()));
    if (!id.empty()) ids.push_back(std::move(id));
    // On a last line without a line end, end is the text's size, so this steps past it and the
    // loop stops.
    start = end + 1;
  }
  return ids;
}

// An empty list gives an empty text. ParseGroupList reads the same ids back as long as they hold
// no line ends, outer blanks or leading byte-order marks.
std::string GroupListText(const std::vector<std::string>& Ids) {
  std::string text;
  for (const std::string& id : Ids) text.append(id).push_back('\n');
  return text;
}
