// The library's employee operations for its request handlers: a user's own details, password and
// face picture (EmployeeUser.cpp), and the look-ups, role rights and telephony account
// (EmployeeLookup.cpp). One object per request; every operation borrows its own query.
#pragma once
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>

#include "common/WinMailPlugin.h"
#include "runtime/base/SharedMemory.h"
#include "runtime/base/SuperObjectEx.h"

class TDbQuery;

// The value of "OperatCommonCodeType" as its ordinal.
enum TOperatCommonOption : int32_t { ocSms, ocMeet, ocTts, ocFax, ocPhoneWhile, ocMail };

// One limit name seen while the role rights are collected: its place in "count" and the greatest
// number seen so far.
class TLimitObj {
 public:
  int32_t index = 0;
  int32_t iValue = 0;
};

// Pictures and other files larger than this are neither read nor served.
inline constexpr int64_t kMaxServedFileSize = 16ll * 1024 * 1024;
// The face name's extension as a client may give it: an optional "." and 1-10 letters or digits.
inline constexpr std::size_t kMaxFaceSuffixLetters = 10;
inline constexpr const char* kDefaultFaceSuffix = ".jpg";
inline constexpr const char* kDefaultBirthday = "1970-01-01";
inline constexpr int32_t kMailActionPasswordChanged = 5;

class TEmployee {
 public:
  TEmployee() = default;
  ~TEmployee();
  TEmployee(const TEmployee&) = delete;
  TEmployee& operator=(const TEmployee&) = delete;

  // ---- the user's own data (EmployeeUser.cpp)
  // itype 1: obj becomes the user's details (also written into astream as compact JSON) plus
  // "GetUserInfo_Result" "1". itype 2: obj's "GetUserInfo_FileName" becomes exField when it is the
  // user's current face name, else "".
  void Requetuserinfo(int32_t userid, int32_t itype, TJson& obj, TSharedMemory* astream, const std::string& exField);
  // itype 1: details from the JSON object in astream; itype 2: password change with obj's
  // "oldps", "ps" (and "orgps" for the mail plug-in). False when nothing was changed.
  bool Modifyuserinfo(int32_t userid, const TJson& obj, int32_t itype, TSharedMemory* astream);
  // itype 3 stores the picture in astream as the user's new face; the new file name, or "".
  std::string ModifyuserFaceinfo(int32_t userid, int32_t itype, const TSharedMemory& astream, const std::string& sufix);
  // The user's face name ("" when none); the picture's bytes are copied into astream when the
  // file is there.
  std::string RequestFaceInfo(int32_t userid, TSharedMemory& astream);
  // The company's {userid: realname} map as compact JSON in astream, left empty when its MD5 is
  // md5Valuse.
  void RequestUserIDRealName(int32_t companyid, const std::string& md5Valuse, TSharedMemory& astream);
  // The user's card as compact JSON in astream; nothing for an unknown user.
  void RequestUserVCardInfo(int32_t userid, TSharedMemory& astream);
  // The user's message-account record as compact JSON; "" when there is none or the id is not
  // a canonical user id.
  static std::string GetMsn(const TJson& O);

  // ---- look-ups (EmployeeLookup.cpp)
  // [{"eid","deptid","userid","realname"}] of every membership whose user's realname contains
  // obj's "realname" literally. Throws for a "tag" other than 0.
  TJson GetEmployeeInfoByRealName(const TJson& obj);
  // [{"id","cd","rn"}] of the users in the JSON array obj, into astream. Throws for an element
  // that is not a whole integer and for an empty array.
  void RequetUserOperateCommoninfo(TOperatCommonOption Op, bool IsMobile, const TJson& obj, TSharedMemory* astream);
  // DataDir() + "role/<companyid>/", created.
  std::string GetRefreshRoleChacheFilePath(int32_t companyid);
  // headObj gets the user's telephony account and settings, each enciphered.
  void GetAddCodeAndSerialNumber(int32_t userid, TJson& headObj);
  // headObj becomes {"right", "count"} of the user's roles in the company; written to the
  // user's role file when he has a role there.
  void GetUserRoleAndRight(int32_t companyid, int32_t userid, const std::string& md5value, TJson& headObj);

 private:
  void RequestBaseInfo(int32_t userid, TJson& obj, TDbQuery& query, TSharedMemory* astream);
  void RequestFaceFileInfo(int32_t userid, TJson& obj, TDbQuery& query, const std::string& exField);
  bool GetModifyBaseInfoSql(int32_t userid, TSharedMemory* astream);
  bool GetModifyPassWordInfoSql(int32_t userid, const TJson& obj);
  std::string HandleFacePicInfo(int32_t userid, const TSharedMemory& astream, const std::string& sufix);
  bool SaveFacePictureToFile(const std::string& fileName, const TSharedMemory& astream);
  bool FaceSQLDataHandle(int32_t userid, const std::string& newName);
  void PushuserToWinMail(int32_t Action, const std::string& RealName, const std::string& UserName,
                         const std::string& Password, const std::string& NewPassword);
  void LoadWinMailDLL();

  void* FWinMailHandle = nullptr;
  TMailUser FMailUser = nullptr;
  std::string FMailServer;
  std::string FMailDomain;
};

// The captions of the user's departments in any company, joined with ";".
std::string UserDeptCaptions(TDbQuery& query, int32_t userid);
// The face pictures' folder: DataDir() + "face/".
std::string FaceFolder();
// The whole content of a regular file (symbolic links are not followed) of at most maxBytes;
// nothing for anything else.
std::optional<std::string> ReadRegularFile(const std::string& path, int64_t maxBytes = kMaxServedFileSize);
