/*
 * Reads, replaces and deletes one small JSON file per user. Each operation first asks PathOf, so a
 * refused id never reaches a file. Write and Delete hold the user's lock while they change the
 * file; Read takes none and relies on the atomic replacement to see a whole record.
 */
#include "common/MsnAccountFile.h"

#include <unistd.h>

#include <cerrno>

#include "runtime/base/DataFileLock.h"
#include "runtime/base/PubFun.h"

namespace msnfile {

namespace {

std::string Folder() { return DataDir() + "Msn/"; }

}  // namespace

std::optional<std::string> PathOf(std::string_view userid) {
  if (!IsCanonicalUserId(userid)) return std::nullopt;
  return Folder() + std::string(userid) + ".txt";
}

std::string Read(std::string_view userid) {
  std::optional<std::string> path = PathOf(userid);
  if (!path) return {};
  std::optional<std::string> bytes = ReadFileBytes(*path);
  if (!bytes) return {};
  std::optional<TJson> json = GetSuperObject(*bytes);
  // Parsed and rendered again, so the result is compact however the file is spaced.
  return json ? JsonToText(*json) : std::string("{}");
}

bool Write(std::string_view userid, const TJson& record) {
  std::optional<std::string> path = PathOf(userid);
  if (!path) return false;
  // The back office of another process may write or remove the same file.
  TDataFileLock lock(Folder(), userid);
  return lock.Held() && WriteFileAtomic(*path, JsonToText(record), 0600);
}

bool Delete(std::string_view userid) {
  std::optional<std::string> path = PathOf(userid);
  if (!path) return false;
  TDataFileLock lock(Folder(), userid);
  return lock.Held() && (::unlink(path->c_str()) == 0 || errno == ENOENT);
}

}  // namespace msnfile
