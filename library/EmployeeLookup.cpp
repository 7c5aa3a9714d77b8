// Look-ups by name and by id list, the role rights of a user and the telephony account.
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/DirectoryJson.h"
#include "library/Employee.h"
#include "runtime/base/DeploymentKeys.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/db/MySqlConPool_FireDAC.h"

namespace {

constexpr const char* kCommunicationIni = "communication.ini";

// The number after the first ":" of a limit text; 0 when it is not one.
int32_t LimitNumber(std::string_view rvalue) {
  // The split is at the first colon: "files:20" gives 20, while "files" has no colon and gives 0.
  std::size_t colon = rvalue.find(':');
  if (colon == std::string_view::npos) return 0;
  std::optional<int64_t> n = TextToInt64(TrimText(rvalue.substr(colon + 1)));
  // A number outside 32 bits counts as 0 instead of being cut down, which would turn 4294967297
  // into 1.
  return n && *n >= INT32_MIN && *n <= INT32_MAX ? static_cast<int32_t>(*n) : 0;
}

}  // namespace

TJson TEmployee::GetEmployeeInfoByRealName(const TJson& obj) {
  // A missing tag takes the default 0 and passes.
  if (AsInteger(obj, "tag", 0) != 0) throw std::runtime_error("GetEmployeeInfoByRealName: tag is not 0");
  TJson found = EmptySuperArray();
  auto q = DbQryPool().Pop();
  // Names first: the scan reads only the realname index (it holds the user id), and each match
  // finds its memberships by index; the other order looks up every membership's employee.
  q->SetSQL(
      "select straight_join m.companyid, m.deptid, m.userid, e.realname from employee e"
      " join deptemp m on m.userid = e.userid where e.realname like :realname escape '\\\\'");
  // The pattern's escape character must be the one named in the statement's escape clause. The C++
  // literal there puts two backslashes into the SQL text, which MySQL in its default mode reads as
  // one.
  q->ParamByName("realname").SetString(LikeContains(AsText(obj, "realname")));
  for (q->Open(); !q->Eof(); q->Next())
    found.push_back(TJson{{"eid", q->Fields(0).AsInt64()},
                          {"deptid", q->Fields(1).AsString()},
                          {"userid", q->Fields(2).AsInt64()},
                          {"realname", q->Fields(3).AsString()}});
  return found;
}

void TEmployee::RequetUserOperateCommoninfo(TOperatCommonOption Op, bool IsMobile, const TJson& obj,
                                            TSharedMemory* astream) {
  if (!obj.is_array()) throw std::runtime_error("RequetUserOperateCommoninfo: the user list is not an array");
  std::vector<int64_t> ids;
  // The ids are checked in full before the first query, so a bad element throws while astream is
  // still untouched.
  for (const TJson& element : obj) {
    std::optional<int64_t> id = directory::JsonWholeInteger(element);
    if (!id) throw std::runtime_error("RequetUserOperateCommoninfo: a user id is not an integer");
    ids.push_back(*id);
  }
  if (ids.empty()) throw std::runtime_error("RequetUserOperateCommoninfo: no user ids");
  // Op is tested before IsMobile: fax and mail ignore the flag, and the other operations use it to
  // choose between mobile and telphone. The three columns keep the same positions in each variant,
  // so one reading loop serves them all.
  const char* sql = Op == ocFax   ? "select userid, fax, realname from employee where userid in (:ids)"
                    : Op == ocMail ? "select userid, mail, realname from employee where userid in (:ids)"
                    : IsMobile     ? "select userid, mobile, realname from employee where userid in (:ids)"
                                   : "select userid, telphone, realname from employee where userid in (:ids)";
  TJson list = EmptySuperArray();
  auto q = DbQryPool().Pop();
  // The ids are queried in batches, and the rows are appended as the database returns them. The
  // order of obj is therefore not kept and an id without an employee row gives no entry, so
  // results must be matched by "id", not by position.
  directory::ForEachIdBatch(ids, [&](std::span<const int64_t> batch) {
    q->SetSQL(sql);
    q->ParamByName("ids").SetIntegerList({batch.begin(), batch.end()});
    for (q->Open(); !q->Eof(); q->Next())
      list.push_back(TJson{
          {"id", q->Fields(0).AsInt64()}, {"cd", q->Fields(1).AsString()}, {"rn", q->Fields(2).AsString()}});
  });
  if (astream) {
    astream->Clear();
    astream->Write(JsonToText(list));
    // Set back to the start so that the next reader begins at the first byte.
    astream->SetPosition(0);
  }
}

std::string TEmployee::GetRefreshRoleChacheFilePath(int32_t companyid) {
  // The trailing slash lets GetUserRoleAndRight append the user id directly: company 7 and user 42
  // give "role/7/42" below DataDir().
  std::string folder = DataDir() + "role/" + std::to_string(companyid) + "/";
  if (!ForceDirectories(folder)) throw std::runtime_error("cannot create the role folder of company " + std::to_string(companyid));
  return folder;
}

void TEmployee::GetAddCodeAndSerialNumber(int32_t userid, TJson& headObj) {
  std::string addCode, serialNumber;
  {
    // The block limits the borrowed query to the database part; the settings file is read after
    // it. A user without an AddCode row is no error: both texts stay empty and are enciphered like
    // the others.
    auto q = DbQryPool().Pop();
    q->SetSQL("select addcode, serialnumber from AddCode where userid = :userid limit 1");
    q->ParamByName("userid").SetInteger(userid);
    q->Open();
    if (!q->Eof()) {
      addCode = q->Fields(0).AsString();
      serialNumber = q->Fields(1).AsString();
    }
  }
  TPubConfiger ini(ExeDir() + kCommunicationIni);
  ini.SetPrivateFile(true);  // it holds the account's password
  std::string voipUser = ini.GetString("voip", "VoipUserID", "");
  std::string voipPassword = ini.GetString("voip", "VOIPPassWord", "");
  std::string ipNet = ini.GetString("router", "OperateCommIPNet", "127.0.0.1");
  // One key serves the five values, so a reader needs just this key to decipher the whole answer.
  const std::string key = keys::TelephonyKey();
  headObj = EmptySuperObject();
  headObj["AddCode"] = AesEncrytString(addCode, key);
  headObj["SerialNumber"] = AesEncrytString(serialNumber, key);
  headObj["VoipUserID"] = AesEncrytString(voipUser, key);
  headObj["VOIPPassWord"] = AesEncrytString(voipPassword, key);
  headObj["OperateCommIPNet"] = AesEncrytString(ipNet, key);
}

void TEmployee::GetUserRoleAndRight(int32_t companyid, int32_t userid, const std::string& /*md5value*/,
                                    TJson& headObj) {
  // The answer has its final shape before the first query, so a user without roles gets two empty
  // arrays, and the early return below skips the file.
  headObj = TJson{{"right", EmptySuperArray()}, {"count", EmptySuperArray()}};
  auto q = DbQryPool().Pop();
  q->SetSQL("select roleid from emp_role where userid = :userid and companyid = :companyid");
  q->ParamByName("userid").SetInteger(userid);
  q->ParamByName("companyid").SetInteger(companyid);
  std::vector<int64_t> roles;
  for (q->Open(); !q->Eof(); q->Next()) roles.push_back(q->Fields(0).AsInt64());
  if (roles.empty()) return;

  // A reference into headObj: what is pushed here lands in the result directly. The same holds for
  // counts.
  TJson& rights = headObj["right"];
  std::unordered_set<int64_t> seen;
  TJson& counts = headObj["count"];
  std::unordered_map<std::string, TLimitObj> limits;
  directory::ForEachIdBatch(roles, [&](std::span<const int64_t> batch) {
    q->SetSQL("select rightid from role_right where roleid in (:roles) and companyid = :companyid");
    q->ParamByName("roles").SetIntegerList({batch.begin(), batch.end()});
    q->ParamByName("companyid").SetInteger(companyid);
    // A right granted by several roles is listed once, at the place where it was first seen.
    for (q->Open(); !q->Eof(); q->Next())
      if (int64_t right = q->Fields(0).AsInt64(); seen.insert(right).second) rights.push_back(right);
  });
  directory::ForEachIdBatch(roles, [&](std::span<const int64_t> batch) {
    q->SetSQL("select rvalue from role_limit where roleid in (:roles) and companyid = :companyid order by id");
    q->ParamByName("roles").SetIntegerList({batch.begin(), batch.end()});
    q->ParamByName("companyid").SetInteger(companyid);
    for (q->Open(); !q->Eof(); q->Next()) {
      std::string rvalue = q->Fields(0).AsString();
      // Without a colon, find gives npos and the whole text becomes the name, with number 0.
      std::string name = rvalue.substr(0, rvalue.find(':'));
      int32_t number = LimitNumber(rvalue);
      // Rows "files:5", "files:20", "files:9" leave one entry: the first adds it at index 0 with
      // 5, the second replaces the text and the number, the third is smaller and changes nothing.
      // On equal numbers the earlier text stays.
      auto [it, added] = limits.try_emplace(name, TLimitObj{static_cast<int32_t>(counts.size()), number});
      if (added) {
        counts.push_back(rvalue);
      } else if (number > it->second.iValue) {
        counts[static_cast<std::size_t>(it->second.index)] = rvalue;
        it->second.iValue = number;
      }
    }
  });
  // The file gets the same JSON as the caller, and it is replaced as a whole so that a reader does
  // not meet half-written rights. A failed write throws even though headObj is already filled.
  const std::string path = GetRefreshRoleChacheFilePath(companyid) + std::to_string(userid);
  if (!WriteFileAtomic(path, JsonToText(headObj)))
    throw std::runtime_error("cannot write the role file of user " + std::to_string(userid));
}
