// Portal entries in the back office: add, change and delete an entry with its picture, list a
// company's entries, hand out one picture. One object per command.
//
// A picture arrives as a zlib stream; it is inflated (with the inflate cap) into a temporary file
// of the pictures folder before the row is written, renamed into place inside the row's
// transaction, and removed again on any failure: there is never a row without its picture nor a
// torn picture. A picture is deleted only when the row that referenced it lost it and no other row
// references it; "default.bmp" is never written or deleted.
#pragma once
#include <string>
#include <string_view>

namespace admin {

class TIntegrate {
 public:
  // InteArg: {"tag": 1 add | 2 change | 3 delete, "guid", "caption", "url", "picname",
  // "oldpicname", "display", "eid", "deptid", "styleid", "messagestyleid", "sortnumber"}.
  // Answers {"result":"成功","guid":...} ("guid" for add and change, also of a missing entry, which
  // changes nothing), or "result" holding "失败" (no JSON, another tag, a change to a picture name
  // that is not one plain file name) or the error. An empty "picname" is stored as it is; a delete
  // whose "picname" is not a plain file name deletes the row and touches no file.
  std::string SetIntegrageteInfo(const std::string& InteArg, std::string_view PicStream);
  // The entries of company "eid" as compact escaped JSON. Throws for an InteArg that is not JSON.
  std::string GetIntegragePic(const std::string& InteArg);
  // The bytes of the picture "picname", or "" when there is none. Throws for an InteArg that is not JSON.
  std::string GetIntegragePicFile(const std::string& InteArg);
};

}  // namespace admin
