// The friend-group lists of recently used users, oldest first out. A list is shared read-only:
// a command copies it, changes the copy, saves it and publishes the new list, so a reader never
// sees a list being changed or freed under it. Each list remembers the stamp of the file it came
// from, so a change another writer made to the file is noticed before the list is used again.
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/base/SettingCache.h"
#include "runtime/base/SuperObjectEx.h"

using TGroupFrdList = std::shared_ptr<const TJson>;

// One cached list.
class TGroupFrdFileCacheItem {
 public:
  TGroupFrdFileCacheItem(std::string AUser, TGroupFrdList AData, const TFileStamp& AStamp)
      : User(std::move(AUser)), Data(std::move(AData)), Stamp(AStamp) {}

  std::string User;
  TGroupFrdList Data;
  TFileStamp Stamp;  // of the file the list was read from or written to
};

class TGroupFrdCache {
 public:
  static constexpr size_t kMaxUsers = 100000;

  explicit TGroupFrdCache(size_t MaxUsers = kMaxUsers) : FMaxUsers(MaxUsers < 1 ? 1 : MaxUsers) {}
  TGroupFrdCache(const TGroupFrdCache&) = delete;
  TGroupFrdCache& operator=(const TGroupFrdCache&) = delete;

  // A known user's list is replaced in its place; a new one goes to the end, the oldest user
  // leaving first when the cache is full.
  void AddCache(const std::string& User, TGroupFrdList Data, const TFileStamp& Stamp);
  // The user's list and its file stamp, or nullopt. A hit does not move the user.
  struct TCached {
    TGroupFrdList Data;
    TFileStamp Stamp;
  };
  std::optional<TCached> GetCache(const std::string& User);
  size_t Count();

 private:
  std::mutex Flock;
  size_t FMaxUsers;
  std::unordered_map<std::string, TGroupFrdFileCacheItem*> FHashMap;
  // Owns the items, in the order they were first added.
  std::deque<std::unique_ptr<TGroupFrdFileCacheItem>> FItems;
};
