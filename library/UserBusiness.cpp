#include "library/UserBusiness.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SuperObjectEx.h"
#include "runtime/base/SysLog.h"
#include "library/EmpAnalysStore.h"
#include "library/TolvexApi.h"

namespace {

constexpr const char* kDefaultLdapServer = "127.0.0.1:389";
constexpr const char* kDefaultLdapBase = "ou=people,dc=example,dc=com";
constexpr const char* kLdapPluginFile = "ldap.dll";

enum TUserCheckType : int32_t { uctDigest = 0, uctLdap = 1, uctRefuse = 2 };

// ldap.dll from the library's own folder; loaded once and kept loaded.
TAuthLDAPUser LdapPlugin() {
  static std::atomic<TAuthLDAPUser> bound{nullptr};
  static std::mutex loading;
  if (TAuthLDAPUser fn = bound.load(std::memory_order_acquire)) return fn;
  std::lock_guard lock(loading);
  if (TAuthLDAPUser fn = bound.load(std::memory_order_acquire)) return fn;
  std::string path = ExeDir() + kLdapPluginFile;
  if (::access(path.c_str(), F_OK) != 0) return nullptr;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto fn = reinterpret_cast<TAuthLDAPUser>(dlsym(handle, "AuthLDAPUser"));
  bound.store(fn, std::memory_order_release);
  return fn;
}

struct TCandidate {
  int32_t UserId = 0;
  std::string Password;
  std::string RealName;
  std::string Mobile;
  std::string Mail;
};

}  // namespace

std::string TUserBusiness::ValidateUserEx(const std::string& validateInfo) {
  auto parsed = GetSuperObject(validateInfo);
  if (!parsed || !parsed->is_object()) throw std::runtime_error("ValidateInfo is not a JSON object");
  const TJson& info = *parsed;
  std::string userName = TrimText(AsText(info, "username"));
  std::string pw = TrimText(AsText(info, "pw"));
  if (userName.empty()) return {};

  auto& config = SysPubConfig();
  int32_t check = config.GetInteger("loginserver", "check", uctDigest);
  std::string ldapIp = config.GetString("loginserver", "ldapip", kDefaultLdapServer);
  std::string ldapBase = config.GetString("loginserver", "ldapbase", kDefaultLdapBase);
  SysLog().LogByTime("ValidateUserEx ,UserCheckType:" + std::to_string(check) + " ldap_ip: " + ldapIp + "," +
                     ldapBase + "," + userName);

  auto q = DbQryPool().Pop();
  q->SetSQL("select userid, password, realname, mobile, mail from employee where username = :username");
  q->ParamByName("username").SetString(userName);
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
  if (candidates.empty()) return {};

  // Only the candidates that belong to the requested company may pass.
  std::vector<int32_t> members;
  try {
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
  const TCandidate* accepted = nullptr;
  for (int32_t id : members) {
    auto it = candidates.find(id);
    if (it == candidates.end()) continue;
    bool ok = false;
    switch (check) {
      case uctDigest:
        ok = StringMd5(it->second.Password + challenge) == digest;
        break;
      case uctLdap:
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
  answer["password"] = pw;
  answer["userinfo"] =
      TJson{{"truename", accepted->RealName}, {"mobile", accepted->Mobile}, {"mail", accepted->Mail}};
  if (config.GetInteger("IMAnalyse", "loginanalyse", 1) == 1) {
    SaveAnalysMessage(TJson{{"userid", accepted->UserId},
                            {"companyid", AsInteger(info, "companyid", 0)},
                            {"realname", accepted->RealName}});
  }
  return JsonToText(answer);
}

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
  bool accepted = false;
  if (!plain.empty()) {
    if (TAuthLDAPUser auth = LdapPlugin()) accepted = auth(server.c_str(), base.c_str(), username.c_str(), plain.c_str());
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(key.data(), key.size());
  return accepted;
}
