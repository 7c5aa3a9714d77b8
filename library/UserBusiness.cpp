/*
 * Checks logins and answers directory and offline-message requests, mostly with JSON text. A login
 * starts with the employee rows of the user name, is narrowed to the members of the requested
 * company, and ends in a digest or LDAP check; the first member who passes becomes the answer.
 * Directory calls turn text ids into numbers, let per-table helpers fill one object or text, and
 * return it serialised. Offline-message calls go straight to the offline namespace. The business
 * object holds no data of its own; calls share the query pool, the configuration, the log and the
 * loaded LDAP plug-in.
 */
#include "library/UserBusiness.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/DirectoryJson.h"
#include "library/GetCompanyAndView.h"
#include "library/OfflineMessage.h"
#include "library/OfflineSpool.h"

#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/base/LogText.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/SysLog.h"
#include "library/EmpAnalysStore.h"
#include "library/TolvexApi.h"

namespace {

// Fallbacks for the ldapip and ldapbase entries of the loginserver section.
constexpr const char* kDefaultLdapServer = "127.0.0.1:389";
constexpr const char* kDefaultLdapBase = "ou=people,dc=example,dc=com";
constexpr const char* kLdapPluginFile = "ldap.dll";

// Values of the check entry in the loginserver section. uctRefuse has no case of its own in
// ValidateUserEx: like any number other than 0 and 1 it reaches the default branch, so check = 2
// and check = 7 both refuse everyone.
enum TUserCheckType : int32_t { uctDigest = 0, uctLdap = 1, uctRefuse = 2 };

// ldap.dll from the library's own folder; loaded once and kept loaded.
TAuthLDAPUser LdapPlugin() {
  // The acquire load pairs with the release store below, so once the plug-in is bound a call gets
  // the pointer without taking the mutex.
  static std::atomic<TAuthLDAPUser> bound{nullptr};
  static std::mutex loading;
  if (TAuthLDAPUser fn = bound.load(std::memory_order_acquire)) return fn;
  std::lock_guard lock(loading);
  // Second look under the lock: another thread may have bound the plug-in while this one waited,
  // and would otherwise be followed by a needless second load.
  if (TAuthLDAPUser fn = bound.load(std::memory_order_acquire)) return fn;
  std::string path = ExeDir() + kLdapPluginFile;
  // Nothing is stored on this path or when dlopen fails, so the next call tries again and a
  // plug-in put in place later is found without a restart.
  if (::access(path.c_str(), F_OK) != 0) return nullptr;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  // The handle is not closed, because unloading the library would leave the stored function
  // pointer dangling.
  auto fn = reinterpret_cast<TAuthLDAPUser>(dlsym(handle, "AuthLDAPUser"));
  bound.store(fn, std::memory_order_release);
  return fn;
}

// One employee row that carries the user name of the login. Several rows may share that name;
// membership in the company and the password check decide between them.
struct TCandidate {
  int32_t UserId = 0;
  std::string Password;
  std::string RealName;
  std::string Mobile;
  std::string Mail;
};

}  // namespace

// Gathers all employees with the user name, keeps those in the requested company, and checks them
// in the order the membership query returns them. A blank name, an unknown name, no membership and
// a failed check all end in the same empty text, so the caller cannot tell them apart; the log
// line is written before the outcome is known.
std::string TUserBusiness::ValidateUserEx(const std::string& validateInfo) {
  auto parsed = GetSuperObject(validateInfo);
  if (!parsed || !parsed->is_object()) throw std::runtime_error("ValidateInfo is not a JSON object");
  const TJson& info = *parsed;
  // pw is used by the LDAP check and returned in the answer; the digest check reads the separate
  // password member further down, which is not trimmed.
  std::string userName = TrimText(AsText(info, "username"));
  std::string pw = TrimText(AsText(info, "pw"));
  if (userName.empty()) return {};

  auto& config = SysPubConfig();
  int32_t check = config.GetInteger("loginserver", "check", uctDigest);
  std::string ldapIp = config.GetString("loginserver", "ldapip", kDefaultLdapServer);
  std::string ldapBase = config.GetString("loginserver", "ldapbase", kDefaultLdapBase);
  SysLog().LogByTime("ValidateUserEx ,UserCheckType:" + std::to_string(check) + " ldap_ip: " + ldapIp + "," +
                     ldapBase + "," + LogText(userName));

  auto q = DbQryPool().Pop();
  // A password changed through another cluster node a moment ago must already count.
  q->SetSQL(DbConnectionPool().CausalRead(
      "select userid, password, realname, mobile, mail from employee where username = :username"));
  q->ParamByName("username").SetString(userName);
  // The map finds a candidate by id, while ids feeds the membership query. emplace reports false
  // for a userid already present, so each id enters the list once.
  std::unordered_map<int32_t, TCandidate> candidates;
  std::vector<int64_t> ids;
  for (q->Open(); !q->Eof(); q->Next()) {
    TCandidate c;
    c.UserId = q->Fields(0).AsInteger();
    c.Password = q->Fields(1).AsString();
    c.RealName = q->Fields(2).AsString();
    c.Mobile = q->Fields(3).AsString();
    c.Mail = q->Fields(4).AsString();
    if (candidates.emplace(c.UserId, c).second) ids.push_back(c.UserId);
  }
  // Leaving here also guarantees that the in list of the next query has at least one id.
  if (candidates.empty()) return {};

  // Only the candidates that belong to the requested company may pass.
  std::vector<int32_t> members;
  // A failure in this query is logged and the partly read list is dropped, so the loop below finds
  // nobody and the login is refused. Errors of the first query are not caught here and reach the
  // caller.
  try {
    // A user in several departments of the company has several deptemp rows; distinct keeps him
    // from being checked, and the LDAP server from being asked, once for each of them.
    q->SetSQL("select distinct userid from deptemp where userid in (:ids) and companyid = :companyid");
    q->ParamByName("ids").SetIntegerList(ids);
    q->ParamByName("companyid").SetInt64(AsInteger(info, "companyid", 0));
    for (q->Open(); !q->Eof(); q->Next()) members.push_back(q->Fields(0).AsInteger());
  } catch (const std::exception& e) {
    SysLog().LogByTime(e.what());
    members.clear();
  }

  std::string challenge = AsText(info, "challengecode");
  std::string digest = AsText(info, "password");
  // Points into candidates, so the map must not lose that entry before the answer is built.
  const TCandidate* accepted = nullptr;
  for (int32_t id : members) {
    auto it = candidates.find(id);
    if (it == candidates.end()) continue;
    bool ok = false;
    switch (check) {
      case uctDigest:
        // The stored password text with the challenge appended is hashed and must equal the
        // client's password member: "abc" with challenge "42" is hashed as "abc42". The comparison
        // is exact, so letter case counts.
        ok = StringMd5(it->second.Password + challenge) == digest;
        break;
      case uctLdap:
        // None of these arguments depends on the candidate, so when the server accepts, the first
        // member in query order is taken.
        ok = LdapCheck(ldapIp, ldapBase, userName, pw, challenge);
        break;
      default:
        ok = false;
    }
    if (ok) {
      accepted = &it->second;
      break;
    }
  }
  if (!accepted) return {};

  TJson answer = EmptySuperObject();
  answer["userid"] = accepted->UserId;
  // pw goes back as it was received, apart from the trimming; the stored password does not enter
  // the answer.
  answer["password"] = pw;
  answer["userinfo"] =
      TJson{{"truename", accepted->RealName}, {"mobile", accepted->Mobile}, {"mail", accepted->Mail}};
  // Only accepted logins get this far. The record is on by default, and a loginanalyse value other
  // than 1 turns it off.
  if (config.GetInteger("IMAnalyse", "loginanalyse", 1) == 1) {
    SaveAnalysMessage(TJson{{"userid", accepted->UserId},
                            {"companyid", AsInteger(info, "companyid", 0)},
                            {"realname", accepted->RealName}});
  }
  return JsonToText(answer);
}

// Builds the key from the shared text followed by this login's challenge, deciphers the password
// with it and passes the plain text to the plug-in. The client must therefore encipher with the
// same challenge it sends as challengecode.
bool TUserBusiness::LdapCheck(const std::string& server, const std::string& base, const std::string& username,
                              const std::string& password, const std::string& challengeCode) {
  if (password.empty()) return false;
  std::string key = SysKey(kLdapPasswordKeyName, kLdapPasswordKeyLength) + challengeCode;
  std::string plain;
  try {
    plain = AesDecryptString(password, key);
  } catch (const std::exception&) {
    return false;  // not enciphered with our key: refused without asking the server
  }
  // Stays false when the plug-in cannot be bound. An empty plain text is not passed on, because
  // LDAP servers may treat a bind with a name but no password as anonymous and report success.
  bool accepted = false;
  if (!plain.empty()) {
    if (TAuthLDAPUser auth = LdapPlugin()) accepted = auth(server.c_str(), base.c_str(), username.c_str(), plain.c_str());
  }
  // OPENSSL_cleanse is used since a compiler may drop an ordinary memset on memory about to be
  // freed. It has to come after the plug-in call, which reads the buffer of plain.
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(key.data(), key.size());
  return accepted;
}

// ---- directory

namespace {

// The decimal text of an id argument; -1 when it is not one.
int64_t IdOf(const std::string& text) { return TextToInt64(text).value_or(-1); }

// Each id once, in the order of first appearance, as one `in` list would match them.
std::vector<int64_t> Distinct(const std::vector<int64_t>& ids) {
  std::vector<int64_t> distinct;
  // insert reports true only for a new id, so 7, 3, 7 becomes 7, 3.
  std::unordered_set<int64_t> seen;
  for (int64_t id : ids)
    if (seen.insert(id).second) distinct.push_back(id);
  return distinct;
}

// The ids of a JSON array of user ids (texts or numbers); throws for any other element.
std::vector<int64_t> FriendIds(const TJson& users) {
  std::vector<int64_t> ids;
  for (const TJson& user : users) {
    std::optional<int64_t> id = directory::JsonWholeInteger(user);
    if (!id) throw std::runtime_error("user list element is not an integer");
    ids.push_back(*id);
  }
  return Distinct(ids);
}

// Reads columns by position, so the select in UserFriend_table must keep its order. The id goes
// out twice, as a number in id and as decimal text in exkey.
TJson ContactJson(TDbQuery& q) {
  int64_t id = q.Fields(0).AsInt64();
  return TJson{{"id", id},
               {"nm", q.Fields(1).AsString()},
               {"mobile", q.Fields(2).AsString()},
               {"telphone", q.Fields(3).AsString()},
               {"mail", q.Fields(4).AsString()},
               {"exkey", std::to_string(id)}};
}

}  // namespace

// A userid that is not a number becomes -1 and is still looked up, not rejected.
std::string TUserBusiness::GetCompanysAndViews(const std::string& userid) {
  TGetCompanyAndView views;
  std::string answer = JsonToText(views.GetSuperObject(IdOf(userid)));
  SysLog().LogByTime(" GetCompanysAndViews:" + answer);
  return answer;
}

std::string TUserBusiness::GetViewsDetail(const std::string& viewid) {
  std::string answer = JsonToText(directory::GetViewsDetailJson(IdOf(viewid)));
  SysLog().LogByTime("GetViewsDetail:" + answer);
  return answer;
}

// An empty deptid means the whole company. That statement has no deptid parameter, so the value is
// bound only when the other one was chosen. Without matching rows, dept is an empty array rather
// than absent.
void TUserBusiness::dept_table(TJson& answer, const std::string& deptid, int64_t companyid) {
  auto q = DbQryPool().Pop();
  q->SetSQL(deptid.empty()
                ? "select deptid, caption, superid, sortnum from dept where companyid = :companyid order by sortnum"
                : "select deptid, caption, superid, sortnum from dept where companyid = :companyid"
                  " and deptid = :deptid order by sortnum");
  q->ParamByName("companyid").SetInt64(companyid);
  if (!deptid.empty()) q->ParamByName("deptid").SetString(deptid);
  TJson depts = EmptySuperArray();
  for (q->Open(); !q->Eof(); q->Next())
    depts.push_back(TJson{{"id", q->Fields(0).AsString()},
                          {"name", q->Fields(1).AsString()},
                          {"parent", q->Fields(2).AsString()},
                          {"sortnum", q->Fields(3).AsInt64()}});
  answer["dept"] = std::move(depts);
}

// Gives one entry per membership row, so a user in two departments appears twice in a
// whole-company answer. No order is asked of the database; sn carries the sort number.
void TUserBusiness::deptemp_table(TJson& answer, const std::string& deptid, int64_t companyid) {
  auto q = DbQryPool().Pop();
  q->SetSQL(deptid.empty() ? "select userid, deptid, sortnum from deptemp where companyid = :companyid"
                           : "select userid, deptid, sortnum from deptemp where companyid = :companyid"
                             " and deptid = :deptid");
  q->ParamByName("companyid").SetInt64(companyid);
  if (!deptid.empty()) q->ParamByName("deptid").SetString(deptid);
  TJson members = EmptySuperArray();
  for (q->Open(); !q->Eof(); q->Next())
    members.push_back(
        TJson{{"ud", q->Fields(0).AsInt64()}, {"dd", q->Fields(1).AsString()}, {"sn", q->Fields(2).AsInt64()}});
  answer["employeeanddept"] = std::move(members);
}

// Appends to JSON text instead of filling an object, so the caller must supply the surrounding
// braces.
void TUserBusiness::employee_table(std::string& answer, const std::string& deptid, int64_t companyid) {
  directory::AppendDeptEmployeeJson(answer, deptid, companyid, directory::TDeptMemberOrder::SortnumThenRealname,
                                    directory::TDeptMemberFields::All);
}

void TUserBusiness::company_table(TJson& answer, int64_t companyid) {
  auto q = DbQryPool().Pop();
  q->SetSQL("select caption from company where companyid = :companyid");
  q->ParamByName("companyid").SetInt64(companyid);
  q->Open();
  if (q->Eof()) return;
  answer["companyid"] = companyid;
  answer["companyname"] = q->Fields(0).AsString();
}

// One pooled query serves all batches, with its SQL and id list set anew each time. Ids without an
// employee row leave no entry. An id repeated across two batches would come back twice, so both
// callers pass lists that went through Distinct.
TJson TUserBusiness::UserFriend_table(const std::vector<int64_t>& ids) {
  TJson contacts = EmptySuperArray();
  auto q = DbQryPool().Pop();
  directory::ForEachIdBatch(ids, [&](std::span<const int64_t> batch) {
    q->SetSQL("select userid, realname, mobile, telphone, mail from employee where userid in (:ids)");
    q->ParamByName("ids").SetIntegerList({batch.begin(), batch.end()});
    for (q->Open(); !q->Eof(); q->Next()) contacts.push_back(ContactJson(*q));
  });
  return contacts;
}

// deptid is bound even when empty, so unlike in dept_table an empty one does not widen the query
// to the whole company.
TJson TUserBusiness::employeeEx_table(int64_t companyid, const std::string& deptid) {
  auto q = DbQryPool().Pop();
  q->SetSQL("select userid from deptemp where companyid = :companyid and deptid = :deptid");
  q->ParamByName("companyid").SetInt64(companyid);
  q->ParamByName("deptid").SetString(deptid);
  TJson ids = EmptySuperArray();
  for (q->Open(); !q->Eof(); q->Next()) ids.push_back(q->Fields(0).AsInt64());
  return ids;
}

std::string TUserBusiness::GetCompanyTree(const std::string& companyid, const std::string& viewid) {
  TJson answer = EmptySuperObject();
  int64_t company = IdOf(companyid);
  dept_table(answer, {}, company);
  company_table(answer, company);
  return JsonToText(answer);
}

std::string TUserBusiness::GetDeptTree(const std::string& deptid, const std::string& companyid,
                                       const std::string& viewid) {
  TJson answer = EmptySuperObject();
  int64_t company = IdOf(companyid);
  dept_table(answer, deptid, company);
  deptemp_table(answer, deptid, company);
  return JsonToText(answer);
}

std::string TUserBusiness::GetDeptEmployee(const std::string& deptid, const std::string& companyid,
                                           const std::string& viewid) {
  std::string answer = "{";
  employee_table(answer, deptid, IdOf(companyid));
  answer.push_back('}');
  return answer;
}

std::string TUserBusiness::GetUserFriend(const std::string& userlist) {
  if (userlist.empty()) return {};
  auto users = GetSuperObject(userlist);
  if (!users || !users->is_array()) throw std::runtime_error("the user list is not a JSON array");
  SysLog().LogByTime("GetFriendsDetail, userobj: " + JsonToText(*users));
  std::vector<int64_t> ids = FriendIds(*users);
  // Nothing to look up: the query is skipped.
  if (ids.empty()) return {};
  std::string answer = JsonToText(TJson{{"employee", UserFriend_table(ids)}});
  SysLog().LogByTime("GetUserFriend:" + answer);
  return answer;
}

// One element that is not an integer fails the whole request. Repeats are removed before the
// lookup, so "5,9,5" asks for 5 and 9.
std::string TUserBusiness::GetFriendBase(const std::string& userlist) {
  std::optional<std::vector<int64_t>> ids = ParseIdList(userlist);
  if (!ids) throw std::runtime_error("the user list holds an element that is not an integer");
  std::string answer = JsonToText(UserFriend_table(Distinct(*ids)));
  SysLog().LogByTime("GetFriendBase:" + answer);
  return answer;
}

std::string TUserBusiness::GetEmployeesByDeptEID(const std::string& DeptEID) {
  auto depts = GetSuperObject(DeptEID);
  if (!depts || !depts->is_array()) throw std::runtime_error("the department list is not a JSON array");
  // Elements are extended in place, so whatever else the client put in them comes back too. eid
  // serves as the company id, and each element costs one query. A bad element throws, which
  // discards the work done for those before it.
  for (TJson& dept : *depts) {
    if (!dept.is_object()) throw std::runtime_error("a department list element is not an object");
    const TJson* eid = FindMember(dept, "eid");
    std::optional<int64_t> companyid = eid ? directory::JsonWholeInteger(*eid) : std::nullopt;
    if (!companyid) throw std::runtime_error("a department list element has no integer eid");
    dept["bds"] = employeeEx_table(*companyid, AsText(dept, "id"));
  }
  return JsonToText(*depts);
}

// ---- offline messages

std::string TUserBusiness::OfflineMessageStore(const std::string& OfflineMessage) {
  return offline::StoreOrKeep(OfflineMessage);
}

std::string TUserBusiness::OfflineMessagePickUp(const std::string& PickUpUsers) {
  return offline::PickUp(PickUpUsers);
}

// An empty result means success here, the reverse of ValidateUserEx, where it means refusal.
std::string TUserBusiness::OfflineMessageConfirm(const std::string& MessageKey) {
  return offline::Confirm(MessageKey);
}
