// The user cache is shared by every validating thread. It is loaded when first needed and then
// reloaded in the background, each load built aside and swapped in: a validation never waits for
// the database behind a load, and the cache is never older than the reload period.
#include "library/uCommonfun.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "runtime/db/MySqlConPool_FireDAC.h"
#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"
#include "runtime/base/SysLog.h"
#include "library/EmpAnalysStore.h"
#include "runtime/base/SettingCache.h"
#include "library/UserBusiness.h"

namespace {

// One load of the cache: every user under the key "<company id>_<user name>".
struct TUserSnapshot {
  std::unordered_map<std::string, TUserInfor> FGlobalUserInfo;
};
using TSnapshotPtr = std::shared_ptr<const TUserSnapshot>;

// The cache lives until the process ends and is never destroyed: the server program ends
// without stopping the threads that may still be validating. A load builds a new snapshot aside
// and swaps it in, so lookups neither wait for the database nor decline meanwhile.
struct TUserCache {
  std::mutex LoadLock;          // serializes loads, clears and the first build
  std::shared_mutex SwapLock;   // held exclusively only to swap the snapshot
  TSnapshotPtr Users = std::make_shared<TUserSnapshot>();

  void Swap(TSnapshotPtr next) {
    {
      std::unique_lock lock(SwapLock);
      Users.swap(next);
    }
    // The old snapshot is freed here, outside the lock.
  }
  std::optional<TUserInfor> Find(const std::string& key) {
    std::shared_lock lock(SwapLock);
    auto it = Users->FGlobalUserInfo.find(key);
    if (it == Users->FGlobalUserInfo.end()) return std::nullopt;
    return it->second;
  }
  bool Empty() {
    std::shared_lock lock(SwapLock);
    return Users->FGlobalUserInfo.empty();
  }
};

TUserCache& UserCache() {
  static TUserCache* cache = new TUserCache();
  return *cache;
}

std::atomic<bool> FCacheCreated{false};

std::string CacheKey(int64_t companyId, std::string_view userName) {
  std::string key = std::to_string(companyId);
  key += '_';
  key += userName;
  return key;
}

// Reloads the cache every [LoginMode] CacheReloadSeconds, so what another process changed in the
// database reaches the cache within that time. The period is read again at every wake-up.
class TUserCacheReloader {
 public:
  // Stops the thread at exit, before the pools it loads through are gone (they were made first).
  ~TUserCacheReloader() {
    {
      std::lock_guard<std::mutex> g(FLock);
      FStop = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
  }
  void Start() {
    std::lock_guard<std::mutex> g(FLock);
    if (!FThread.joinable() && !FStop) FThread = std::thread([this] { Loop(); });
  }

 private:
  void Loop() {
    auto last = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> g(FLock);
    while (!FStop) {
      g.unlock();
      const auto due = last + std::chrono::seconds(UserCacheReloadSeconds());
      const auto now = std::chrono::steady_clock::now();
      if (now >= due) {
        last = now;
        Reload();
        g.lock();
        continue;
      }
      g.lock();
      // Short waits: a shorter period set meanwhile counts from the last reload.
      FWake.wait_for(g, std::min<std::chrono::steady_clock::duration>(due - now, kReloadPollStep),
                     [this] { return FStop; });
    }
  }
  static void Reload() {
    try {
      std::lock_guard<std::mutex> load(UserCache().LoadLock);
      LoadUserInforFromDbToCache();
    } catch (const std::exception& e) {
      SysLog().LogByTime(
          std::string("ValidateUserExCache: the user cache could not be reloaded, the previous one stays: ") + e.what());
    }
  }

  static constexpr auto kReloadPollStep = std::chrono::seconds(1);
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;
};

TUserCacheReloader& UserCacheReloader() {
  DbQryPool();  // made before the reloader, so it is destroyed after it
  static TUserCacheReloader reloader;
  return reloader;
}

// The first validation that needs the cache builds it and has it reloaded from then on; the ones
// that waited for that build find it done.
void EnsureUserCache() {
  if (FCacheCreated.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(UserCache().LoadLock);
  if (FCacheCreated.load(std::memory_order_acquire)) return;
  FCacheCreated.store(true, std::memory_order_release);
  UserCacheReloader().Start();  // also when this first load fails: the next reload tries again
  LoadUserInforFromDbToCache();
}

}  // namespace

int32_t UserCacheReloadSeconds() {
  return std::clamp(CachedConfigInteger("LoginMode", kCacheReloadSecondsKey, kDefaultCacheReloadSeconds), 1,
                    kMaxCacheReloadSeconds);
}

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
      return ValidateUserExCache(info, outcome);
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

char* ValidateUserExCache(const std::optional<TJson>& info, TJson& outcome) {
  try {
    return AllocResultBlock(UserLoginValidateByCache(info, outcome));
  } catch (const std::exception& e) {
    SysLog().LogByTime(std::string("ValidateUserExCache,缓存验证 error ") + e.what());
  }
  return nullptr;
}

std::string UserLoginValidateByCache(const std::optional<TJson>& request, TJson& outcome) {
  TJson answer = EmptySuperObject();
  outcome["userid"] = -1;
  if (!request) throw std::runtime_error("ValidateInfo is not a JSON object");
  const TJson& info = *request;
  std::string userName = AsText(info, "username");
  if (TrimText(userName).empty()) return {};

  const std::optional<TUserInfor> found = UserCache().Find(CacheKey(AsInteger(info, "companyid", 0), userName));
  if (!found) return JsonToText(answer);
  const TUserInfor& user = *found;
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
  std::lock_guard<std::mutex> lock(UserCache().LoadLock);
  FCacheCreated.store(true, std::memory_order_release);
  UserCacheReloader().Start();
  LoadUserInforFromDbToCache();
}

void LoadUserInforFromDbToCache() {
  if (ReadValidateMode() == lvmDb) return;
  auto next = std::make_shared<TUserSnapshot>();
  auto q = DbQryPool().Pop();
  q->SetSQL(
      "select distinct e.userid, e.username, e.password, e.realname, e.mobile, e.mail, d.companyid "
      "from employee e join deptemp d on d.userid = e.userid");
  for (q->Open(); !q->Eof(); q->Next()) {
    TUserInfor user;
    user.UserID = q->Fields(0).AsInteger();
    user.UserName = q->Fields(1).AsString();
    user.PassWord = q->Fields(2).AsString();
    user.RealName = q->Fields(3).AsString();
    user.Mobile = q->Fields(4).AsString();
    user.Mail = q->Fields(5).AsString();
    user.CompanyID = q->Fields(6).AsInteger();
    // A later row with the same key replaces the earlier one.
    std::string key = CacheKey(user.CompanyID, user.UserName);
    next->FGlobalUserInfo.insert_or_assign(std::move(key), std::move(user));
  }
  UserCache().Swap(std::move(next));
}

void ClearUserCache() {
  std::lock_guard<std::mutex> lock(UserCache().LoadLock);
  if (!UserCache().Empty()) UserCache().Swap(std::make_shared<TUserSnapshot>());
}
