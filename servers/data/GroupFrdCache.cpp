/*
 * Keeps each user's list in a queue that owns the items and a hash map that points into it, both
 * changed under one mutex, so that a lookup, a replacement and an eviction each find the two in
 * step.
 */
#include "servers/data/GroupFrdCache.h"

void TGroupFrdCache::AddCache(const std::string& User, TGroupFrdList Data, const TFileStamp& Stamp) {
  std::unique_ptr<TGroupFrdFileCacheItem> evicted;  // freed after the lock
  std::lock_guard<std::mutex> g(Flock);
  auto it = FHashMap.find(User);
  if (it != FHashMap.end()) {
    it->second->Data = std::move(Data);
    it->second->Stamp = Stamp;
    return;
  }
  if (FItems.size() >= FMaxUsers) {
    evicted = std::move(FItems.front());
    FItems.pop_front();
    FHashMap.erase(evicted->User);
  }
  FItems.push_back(std::make_unique<TGroupFrdFileCacheItem>(User, std::move(Data), Stamp));
  FHashMap.emplace(User, FItems.back().get());
}

std::optional<TGroupFrdCache::TCached> TGroupFrdCache::GetCache(const std::string& User) {
  std::lock_guard<std::mutex> g(Flock);
  auto it = FHashMap.find(User);
  if (it == FHashMap.end()) return std::nullopt;
  // Copies the shared pointer under the lock, so the list outlives a later eviction.
  return TCached{it->second->Data, it->second->Stamp};
}

size_t TGroupFrdCache::Count() {
  std::lock_guard<std::mutex> g(Flock);
  return FItems.size();
}
