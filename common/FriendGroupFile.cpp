/*
 * Keeps one JSON list of groups per user on disk, and takes care that loading never destroys a
 * file it cannot understand. Load drives the steps: ReadWhole tells read, missing and failed
 * apart, ParseList checks the bytes, MoveAside puts a corrupt file out of the way, and Save writes
 * the default list once the path is free. None of these functions takes the lock, so a caller that
 * changes a list holds one TUserLock from before Load until after its own Save.
 */
#include "common/FriendGroupFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/PubFun.h"

namespace friendgroupfile {
namespace {

constexpr std::string_view kFolder = "UserFriends/";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Load acts on the difference: Missing lets it write a default list, Failed forbids any write.
enum class TReadOutcome { Read, Missing, Failed };

// The whole file, told apart: missing, or present but not readable (a folder, too big, an I/O error).
TReadOutcome ReadWhole(const std::string& path, std::string& bytes, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as missing. Were a refused permission treated the same way, Load would
    // try to write a default list over an existing one.
    if (errno == ENOENT) return TReadOutcome::Missing;
    error = std::strerror(errno);
    return TReadOutcome::Failed;
  }
  struct stat st {};
  TReadOutcome outcome = TReadOutcome::Read;
  if (::fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    // Failures set outcome instead of returning, so that every path after the open reaches the
    // close at the end.
    outcome = TReadOutcome::Failed;
  } else if (!S_ISREG(st.st_mode)) {
    error = "not a regular file";
    outcome = TReadOutcome::Failed;
  } else if (st.st_size > kMaxReadBytes) {
    error = "larger than " + std::to_string(kMaxReadBytes) + " bytes";
    outcome = TReadOutcome::Failed;
  } else {
    bytes.clear();
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      // A signal interrupted the read before any data arrived; this is no failure, so the read is
      // repeated.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        error = std::strerror(errno);
        outcome = TReadOutcome::Failed;
        break;
      }
      if (r == 0) break;
      bytes.append(buf, static_cast<size_t>(r));
      // The size is tested again because the file may have grown since fstat.
      if (static_cast<int64_t>(bytes.size()) > kMaxReadBytes) {
        error = "larger than " + std::to_string(kMaxReadBytes) + " bytes";
        outcome = TReadOutcome::Failed;
        break;
      }
    }
  }
  ::close(fd);
  return outcome;
}

// Moves a corrupt file out of the way under a free ".bad" name; that name, or nullopt.
std::optional<std::string> MoveAside(const std::string& path) {
  const std::string bad = path + std::string(kBadSuffix);
  // For 7.txt the names tried are 7.txt.bad, then 7.txt.bad.1 up to 7.txt.bad.99: kMaxBadNames
  // counts the plain one too. RenameNoReplace keeps earlier corrupt files from being lost.
  if (RenameNoReplace(path, bad)) return bad;
  for (int n = 1; n < kMaxBadNames; ++n) {
    std::string name = bad + "." + std::to_string(n);
    if (RenameNoReplace(path, name)) return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PathOf(std::string_view uid, const std::string& dataDir) {
  if (!IsCanonicalUserId(uid)) return std::nullopt;
  std::string path = dataDir;
  path += kFolder;
  // The bucket is part of the stored path: with another hash or bucket count, existing files would
  // be looked for in other folders and taken as missing.
  path += std::to_string(StdHashCode(uid, kBuckets));
  path += '/';
  path += uid;
  path += ".txt";
  return path;
}

std::optional<std::string> PathOf(std::string_view uid) { return PathOf(uid, DataDir()); }

std::string ListText(const TJson& list) { return JsonToText(list); }

std::optional<TJson> ParseList(std::string_view bytes) {
  if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
  std::optional<TJson> parsed = GetSuperObject(bytes);
  // Valid JSON is not enough: a file holding {} is refused here, and Load then moves it aside like
  // one that does not parse.
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return parsed;
}

TJson DefaultList(std::string_view groupName) {
  TJson group = EmptySuperObject();
  group["nm"] = std::string(groupName);
  group["bd"] = EmptySuperArray();
  TJson list = EmptySuperArray();
  list.push_back(std::move(group));
  return list;
}

int FindGroup(const TJson& list, std::string_view name) { return FindObjStrKeyInSuperArray("nm", name, list); }

TJson GroupMembers(const TJson& group) {
  const TJson* bd = FindMember(group, "bd");
  // Returns a copy, so changes made to it do not reach group.
  return bd && bd->is_array() ? *bd : EmptySuperArray();
}

TJson MemberTexts(const TJson& list) {
  TJson members = EmptySuperArray();
  if (!list.is_array()) return members;
  for (const TJson& group : list) {
    const TJson* bd = FindMember(group, "bd");
    if (!bd || !bd->is_array()) continue;
    for (const TJson& member : *bd) members.push_back(AsText(member));
  }
  return members;
}

bool Save(const std::string& path, std::string_view text, TFileStamp* stamp) {
  if (!WriteFileAtomic(path, text)) return false;
  // The write has succeeded even if the stamp cannot be taken; the stamp is then reset, so the
  // caller does not keep that of the replaced file.
  if (stamp && !TakeFileStamp(path, *stamp)) *stamp = TFileStamp{};
  return true;
}

TLoadResult Load(const std::string& path, std::string_view defaultGroupName) {
  TLoadResult result;
  std::string bytes;
  switch (ReadWhole(path, bytes, result.Error)) {
    case TReadOutcome::Failed:
      result.State = TLoadState::Unreadable;
      return result;
    case TReadOutcome::Read:
      if (std::optional<TJson> list = ParseList(bytes)) {
        result.State = TLoadState::Loaded;
        result.List = std::move(*list);
        // The stamp is taken after the read, so it matches these bytes only while the caller's
        // lock keeps other writers out. Without a stamp Saved is false, although the list is
        // loaded.
        result.Saved = TakeFileStamp(path, result.Stamp);
        return result;
      }
      // Never overwritten: the bytes may still be worth something to an operator.
      if (std::optional<std::string> aside = MoveAside(path)) {
        result.MovedAside = std::move(*aside);
      } else {
        result.State = TLoadState::Unreadable;
        result.Error = "does not parse and cannot be moved aside";
        return result;
      }
      break;
    case TReadOutcome::Missing:
      break;
  }
  // Reached when the file was missing or has just been moved aside, so path is free. The default
  // list is returned even if saving it fails; Saved and Error then tell the caller.
  result.State = TLoadState::Created;
  result.List = DefaultList(defaultGroupName);
  result.Error.clear();
  result.Saved = Save(path, ListText(result.List), &result.Stamp);
  if (!result.Saved) result.Error = "cannot be written";
  return result;
}

// Locks by folder and uid, not on the list file itself: Save replaces that file by a rename, and a
// lock on it would stay with the old one.
TUserLock::TUserLock(std::string_view uid, const std::string& dataDir) : FLock(dataDir + std::string(kFolder), uid) {}

TUserLock::TUserLock(std::string_view uid) : TUserLock(uid, DataDir()) {}

}  // namespace friendgroupfile
