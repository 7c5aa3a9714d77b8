// The back office's own directory answers: the content of a view and the members of a company or
// department, built by the same builders as the library's answers (common/DirectoryJson.h) and
// written compact with every character outside ASCII escaped. One object per command; database
// errors throw on to the handler.
#pragma once
#include <string>

namespace admin {

class TGroupJson {
 public:
  // The library's view detail for the same view, byte for byte; no log line.
  std::string GetViewsDetail(const std::string& viewid);
  // {"employee":[{"id","nm"}...]} of the company (and of the department when deptid is not
  // empty), by deptemp sortnum only; the viewid has no effect.
  std::string GetDeptEmployee(const std::string& deptid, const std::string& companyid, const std::string& viewid);
};

}  // namespace admin
