/*
 * Turns query rows into JSON, splits text at a separator, and converts user ids to and from runs
 * of fixed 212-byte records. The row readers move the caller's query forward to its end, so a
 * second call on the same query finds no rows unless the caller repositions it.
 */
#include "common/common.h"

#include <cstring>

#include "runtime/base/PubFun.h"
#include "runtime/db/DbQuery.h"

void Tcommon::getQryInfoToObj(TDbQuery& qry, TJson& objtable, TJson& obj) {
  if (!objtable.is_array()) objtable = EmptySuperArray();
  const std::vector<std::string>& names = qry.FieldNames();
  for (; !qry.Eof(); qry.Next()) {
    TJson row = EmptySuperObject();
    for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = TrimText(qry.Fields(i).AsString());
    objtable.push_back(row);
    obj = std::move(row);
  }
}

void Tcommon::getQryInfoToObjAttr(TDbQuery& qry, TJson& obj) {
  if (!obj.is_object()) obj = EmptySuperObject();
  const std::vector<std::string>& names = qry.FieldNames();
  for (; !qry.Eof(); qry.Next())
    for (std::size_t i = 0; i < names.size(); ++i) obj[names[i]] = qry.Fields(i).AsString();
}

std::vector<std::string> Tcommon::StringToStrings(std::string_view SepStr, std::string_view s) {
  std::vector<std::string> items;
  if (!SepStr.empty()) {
    // s loses its front at each find, so "a,,b" split at "," gives "a", then "", and then "b" from
    // the trimmed rest.
    for (std::size_t at = s.find(SepStr); at != std::string_view::npos; at = s.find(SepStr)) {
      items.emplace_back(s.substr(0, at));
      s.remove_prefix(at + SepStr.size());
    }
  }
  items.push_back(TrimText(s));
  return items;
}

std::vector<int32_t> UserIdRecsFromBytes(std::string_view bytes) {
  // 500 bytes give 500 / 212 = 2 ids; the last 76 bytes are never read.
  std::vector<int32_t> ids(bytes.size() / sizeof(TUserIDRec));
  for (std::size_t i = 0; i < ids.size(); ++i)
    std::memcpy(&ids[i], bytes.data() + i * sizeof(TUserIDRec) + offsetof(TUserIDRec, id), sizeof(int32_t));
  return ids;
}

std::string UserIdRecsToBytes(const std::vector<int32_t>& ids) {
  std::string bytes(ids.size() * sizeof(TUserIDRec), '\0');
  for (std::size_t i = 0; i < ids.size(); ++i)
    std::memcpy(bytes.data() + i * sizeof(TUserIDRec) + offsetof(TUserIDRec, id), &ids[i], sizeof(int32_t));
  return bytes;
}
