// The user cache is shared by every validating thread: loads and clears hold the cache lock
// exclusively; lookups only try it shared and decline when a load is under way, so a
// validation never waits for the database behind a refresh.
#include "library/uCommonfun.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "library/EmpAnalysStore.h"
#include "runtime/base/SettingCache.h"
#include "library/UserBusiness.h"

namespace {

// The cache lives until the process ends and is never destroyed: the server program ends
// without stopping the threads that may still be validating.
struct TUserCache {
  std::shared_mutex Lock;
  // Guarded by Lock. FGlobalUserInfo points into FUserObjList, which owns the users.
  std::unordered_map<std::string, TUserInfor*> FGlobalUserInfo;
  std::vector<std::unique_ptr<TUserInfor>> FUserObjList;
};

TUserCache& UserCache() {
  static TUserCache* cache = new TUserCache();
  return *cache;
}

std::shared_mutex& CacheLock() { return UserCache().Lock; }

std::atomic<bool> FCacheCreated{false};
std::atomic<int32_t> FCacheEnter{0};

std::string CacheKey(int64_t companyId, std::string_view userName) {
  std::string key = std::to_string(companyId);
  key += '_';
  key += userName;
  return key;
}

void ClearCacheLocked() {
  UserCache().FGlobalUserInfo.clear();
  UserCache().FUserObjList.clear();
}

// Counts a load as under way for as long as it runs, also when it fails.
struct TCacheEnterGuard {
  TCacheEnterGuard() { FCacheEnter.fetch_add(1); }
  ~TCacheEnterGuard() { FCacheEnter.fetch_sub(1); }
};

// The first validation that needs the cache builds it; the ones that waited for that build
// find it done.
void EnsureUserCache() {
  if (FCacheCreated.load(std::memory_order_acquire)) return;
  std::unique_lock lock(CacheLock());
  if (FCacheCreated.load(std::memory_order_acquire)) return;
  FCacheCreated.store(true, std::memory_order_release);
  LoadUserInforFromDbToCache();
}

// The columns of a cached user, in the order UserOfRow reads them.
constexpr const char* kUserColumns = "e.userid, e.username, e.password, e.realname, e.mobile, e.mail";

TUserInfor UserOfRow(TDbQuery& q, int32_t companyId) {
  TUserInfor user;
  user.UserID = q.Fields(0).AsInteger();
  user.UserName = q.Fields(1).AsString();
  user.PassWord = q.Fields(2).AsString();
  user.RealName = q.Fields(3).AsString();
  user.Mobile = q.Fields(4).AsString();
  user.Mail = q.Fields(5).AsString();
  user.CompanyID = companyId;
  return user;
}

// The user as the database holds him now, for a validation by the cache: the cached user's row
// (by id, still named so and still in the company) or, with lookUpMiss, the row of that name in
// that company. The outer nullopt: the database could not be asked (logged); the inner one: no
// such user there any more.
std::optional<std::optional<TUserInfor>> CurrentUser(int64_t companyId, const std::string& userName,
                                                     const std::optional<TUserInfor>& cached, bool lookUpMiss) {
  if (!cached && !lookUpMiss) return std::optional<TUserInfor>();
  try {
    auto q = DbQryPool().Pop();
    q->SetSQL("select " + std::string(kUserColumns) + " from employee e where " +
              (cached ? "e.userid = :id" : "e.username = :name") +
              " and exists (select 1 from deptemp d where d.userid = e.userid and d.companyid = :c) order by e.userid");
    if (cached)
      q->ParamByName("id").SetInteger(cached->UserID);
    else
      q->ParamByName("name").SetString(userName);
    q->ParamByName("c").SetInt64(companyId);
    std::optional<TUserInfor> found;
    for (q->Open(); !q->Eof(); q->Next()) {
      // Names compare exactly, as the cache's keys do (the column's collation would not).
      if (q->Fields(1).AsString() != userName) continue;
      found = UserOfRow(*q, static_cast<int32_t>(companyId));  // a later row of the name wins, as in a load
    }
    return found;
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("ValidateUserExCache: the database cannot be asked, the cached user decides: ") +
                       e.what());
    return std::nullopt;
  }
}

}  // namespace

int32_t ReadValidateMode() { return CachedConfigInteger("LoginMode", "ValidateMode", lvmCacheDb); }

char* AllocResultBlock(std::string_view text) {
  char* block = static_cast<char*>(std::malloc(text.size() + 1));
  if (!block) throw std::bad_alloc();
  std::memcpy(block, text.data(), text.size());
  block[text.size()] = '\0';
  return block;
}

std::optional<TJson> ParseValidateInfo(std::string_view request) {
  auto parsed = GetSuperObject(request);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::string ValidateInfoForLog(const std::optional<TJson>& info) {
  if (!info) return {};
  TJson shown = *info;
  for (const char* secret : {"password", "pw"})
    if (shown.contains(secret)) shown[secret] = "";
  return JsonToText(shown);
}

char* ValidateUserByMode(const std::string& request, const std::optional<TJson>& info) {
  switch (ReadValidateMode()) {
    case lvmDb:
      if (UserCacheExists()) ClearUserCache();
      return ValidateUserExByDb(request);
    case lvmCacheDb: {
      EnsureUserCache();
      TJson outcome = EmptySuperObject();
      char* answer = ValidateUserExCache(info, outcome);
      if (AsInteger(outcome, "userid", -1) == -1) {
        std::free(answer);
        return ValidateUserExByDb(request);
      }
      return answer;
    }
    case lvmCache: {
      EnsureUserCache();
      TJson outcome = EmptySuperObject();
      // No database path behind the cache: a user added since the cache was loaded is found by name.
      return ValidateUserExCache(info, outcome, true);
    }
    default:
      return nullptr;
  }
}

char* ValidateUserExByDb(const std::string& request) {
  try {
    TUserBusiness business;
    return AllocResultBlock(business.ValidateUserEx(request));
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("ValidateUserExByDb, 数据库验证error ") + e.what());
  }
  return nullptr;
}

char* ValidateUserExCache(const std::optional<TJson>& info, TJson& outcome, bool lookUpMiss) {
  try {
    return AllocResultBlock(UserLoginValidateByCache(info, outcome, lookUpMiss));
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("ValidateUserExCache,缓存验证 error ") + e.what());
  }
  return nullptr;
}

std::string UserLoginValidateByCache(const std::optional<TJson>& request, TJson& outcome, bool lookUpMiss) {
  TJson answer = EmptySuperObject();
  outcome["userid"] = -1;
  if (!request) throw std::runtime_error("ValidateInfo is not a JSON object");
  const TJson& info = *request;
  std::string userName = AsText(info, "username");
  if (TrimText(userName).empty() || FCacheEnter.load() != 0) return {};

  const int64_t companyId = AsInteger(info, "companyid", 0);
  std::optional<TUserInfor> cached;
  {
    std::shared_lock lock(CacheLock(), std::try_to_lock);
    if (!lock.owns_lock() || FCacheEnter.load() != 0) return {};  // a load or clear is under way
    auto& users = UserCache().FGlobalUserInfo;
    auto it = users.find(CacheKey(companyId, userName));
    if (it != users.end()) cached = *it->second;
  }
  // The cache finds the user; his row decides, so a password changed by any process counts at
  // once. Only while the database cannot be asked does the cached copy decide alone.
  std::optional<std::optional<TUserInfor>> current = CurrentUser(companyId, userName, cached, lookUpMiss);
  const std::optional<TUserInfor>& judged = current ? *current : cached;
  if (!judged) return JsonToText(answer);
  const TUserInfor& user = *judged;
  if (StringMd5(user.PassWord + AsText(info, "challengecode")) != AsText(info, "password"))
    return JsonToText(answer);

  outcome["userid"] = user.UserID;
  answer["userid"] = user.UserID;
  answer["password"] = user.PassWord;
  answer["userinfo"] = TJson{{"truename", user.RealName}, {"mobile", user.Mobile}, {"mail", user.Mail}};
  if (CachedConfigInteger("IMAnalyse", "loginanalyse", 0) == 1) {
    SaveAnalysMessage(TJson{{"userid", user.UserID}, {"companyid", user.CompanyID}, {"realname", user.RealName}});
  }
  return JsonToText(answer);
}

bool UserCacheExists() { return FCacheCreated.load(std::memory_order_acquire); }

void LoadUserInforToCache() {
  std::unique_lock lock(CacheLock());
  FCacheCreated.store(true, std::memory_order_release);
  LoadUserInforFromDbToCache();
}

void LoadUserInforFromDbToCache() {
  if (ReadValidateMode() == lvmDb) return;
  TCacheEnterGuard entered;
  ClearCacheLocked();
  auto& cache = UserCache();
  auto q = DbQryPool().Pop();
  q->SetSQL("select distinct " + std::string(kUserColumns) +
            ", d.companyid from employee e join deptemp d on d.userid = e.userid");
  for (q->Open(); !q->Eof(); q->Next()) {
    auto user = std::make_unique<TUserInfor>(UserOfRow(*q, q->Fields(6).AsInteger()));
    cache.FGlobalUserInfo[CacheKey(user->CompanyID, user->UserName)] = user.get();
    cache.FUserObjList.push_back(std::move(user));
  }
}

void ClearUserCache() {
  std::unique_lock lock(CacheLock());
  ClearCacheLocked();
}
