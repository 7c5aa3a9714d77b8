// Message records in the back office: one page of 30 records of an address, and counts. One object
// per command; reading only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace admin {

class TMsn {
 public:
  static constexpr int64_t kPageSize = 30;

  // json {"mail","page"}: page "page" (from 1) of the records of type 0 whose sender or receiver
  // contains "mail" literally, by id: a compact JSON array of rows {id, messagemail,
  // messagecontent, messagedatetime, messagetype, RecMail} as trimmed texts. "" for a json that
  // is empty or not JSON; "[]" for a page below 1 or past the end.
  std::string GetMsnRecrode(const std::string& json);
  // json {"mail","tag","dt"}: tag 0 the number of records whose sender contains "mail"; tag 1 the
  // number of records up to the first of day "dt" ("yyyy-mm-dd"), 0 when that day has none. 0 for
  // a json that is empty or not JSON, another tag or another form of "dt".
  int32_t GetMsnRecCount(const std::string& json);

  // "dt" as the day it names: exactly "yyyy-mm-dd" with digits.
  static bool IsDay(std::string_view Text);
};

}  // namespace admin
