// Companies of the directory and the managers who log in to the back office. One object per
// command; every operation borrows one query and gives it back, also when it fails.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace admin {

// "SetManagerPassWord" with an old password that matches no row.
inline constexpr std::string_view kWrongOldPassword = "旧密码输入错误！";
// "EnterPriseAdd" when no company id could be taken.
inline constexpr std::string_view kGetIDFailed = "GetID failed";

class TCompany {
 public:
  // Password: the manager's password enciphered with the manager password key (upper-case hex).
  // "成功" when a row of that company has exactly this login name and password, else "失败" (also
  // for cipher text that does not decipher). Letter case and trailing blanks always count. An
  // unknown name or a clear-text row costs the work of one digest check all the same.
  std::string LogIn(int32_t EID, const std::string& UserName, const std::string& Password);
  // A company with the next id of counter 1: "成功", "GetID failed" or the database's message.
  std::string EnterPriseAdd(const std::string& Name);
  // "成功", "失败" for a company that does not exist, or the database's message.
  std::string EnterPriseEdit(int32_t EID, const std::string& Name);
  // "成功" (also when there was no such company) or the database's message.
  std::string EnterPriseDelete(int32_t EID);
  // Every company id, comma-separated. Database errors are thrown.
  std::string GetEnterPriseID();
  // {"company":[{"id","cn"}...]} of one company (EID 0: of all); empty when none. Database errors are thrown.
  std::string GetEnterPriseInfo(int32_t EID);
  // Password: {"username","eid","oldps","newps"} with plain passwords. The rows that match the old
  // password get the new one as a salted digest: "成功", "失败" (no JSON, empty new password),
  // "旧密码输入错误！" or the database's message.
  std::string SetManagerPassWord(const std::string& Password);
};

}  // namespace admin
