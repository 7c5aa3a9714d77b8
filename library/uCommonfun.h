// User validation entry points and the in-memory user cache.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/base/SuperObjectEx.h"

// One cached user (a user in several companies has one per company).
struct TUserInfor {
  int32_t UserID = 0;
  std::string UserName;
  std::string PassWord;
  std::string RealName;
  std::string Mobile;
  std::string Mail;
  int32_t CompanyID = 0;
};

enum TLoginValidateMode : int32_t { lvmDb = 0, lvmCacheDb = 1, lvmCache = 2 };

// [LoginMode] ValidateMode.
int32_t ReadValidateMode();

// [LoginMode] CacheReloadSeconds: how often the user cache is reloaded from the database, so a
// change made by any process reaches the cache within that time. Held to 1..60 s.
inline constexpr const char* kCacheReloadSecondsKey = "CacheReloadSeconds";
inline constexpr int32_t kDefaultCacheReloadSeconds = 30;
inline constexpr int32_t kMaxCacheReloadSeconds = 60;
int32_t UserCacheReloadSeconds();

// A result block: the text and a NUL in a block of exactly its length + 1, freed by DllFreeMem.
char* AllocResultBlock(std::string_view text);

// The request parsed once for every path that reads it; nullopt when it is not a JSON object.
std::optional<TJson> ParseValidateInfo(std::string_view request);
// The request as it may be logged: "password" and "pw" emptied; empty when not JSON.
std::string ValidateInfoForLog(const std::optional<TJson>& info);

// The mode dispatch of ValidateUserEx (after the call key check); nullptr for no answer.
char* ValidateUserByMode(const std::string& request, const std::optional<TJson>& info);
// Database path in a result block; logs and answers nullptr on error.
char* ValidateUserExByDb(const std::string& request);
// Cache path in a result block; logs and answers nullptr on error. outcome["userid"] is -1
// unless the cache accepted the user.
char* ValidateUserExCache(const std::optional<TJson>& info, TJson& outcome);
// The cache path itself: "" (declined), "{}" (refused) or the answer, from the cache as last
// loaded. Throws when the request was not JSON.
std::string UserLoginValidateByCache(const std::optional<TJson>& info, TJson& outcome);

// Whether the cache structures have been created.
bool UserCacheExists();
// Creates the cache when missing (and starts its reloads), then loads it, under the load lock.
void LoadUserInforToCache();
// Loads the users aside and swaps them in; on an error the cache stays as it was. The caller
// holds the load lock.
void LoadUserInforFromDbToCache();
// Empties the cache (mode lvmDb) under the load lock.
void ClearUserCache();
