// Who subscribes to whose presence: one item per user name that subscribes or is subscribed to.
// An item's subscriptions (subscribeMap) and the subscribers of the other items (publishMap)
// mirror each other. Only the subscription server's work-queue thread touches the table.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/base/SuperObjectEx.h"

// Sorted list of names, each once; lookups ignore ASCII letter case.
class TSubscribeNameList {
 public:
  bool Contains(std::string_view name) const;
  // False when the name was already there.
  bool Add(std::string_view name);
  bool Remove(std::string_view name);
  void Clear() { FItems.clear(); }
  bool Empty() const { return FItems.empty(); }
  size_t Count() const { return FItems.size(); }
  const std::vector<std::string>& Items() const { return FItems; }

 private:
  // Index of the first item not less than name.
  size_t LowerBound(std::string_view name) const;
  std::vector<std::string> FItems;
};

class TIMSubscribeMap;

class TImSubscribeItem {
 public:
  // A subscriber's list stops growing here: its names come from a client.
  static constexpr size_t kMaxSubscriptions = 10000;

  TImSubscribeItem(std::string Aname, TIMSubscribeMap* AOwner);
  TImSubscribeItem(const TImSubscribeItem&) = delete;
  TImSubscribeItem& operator=(const TImSubscribeItem&) = delete;

  // This user now wants Value's presence; Value's item (made when missing) lists this user.
  void AddSubscriber(const std::string& Value);
  // AddSubscriber for the text of every element when SuperArray is a JSON array.
  void AddSubScriberSuperArray(const TJson& SuperArray);
  void AddPubisher(const std::string& value);
  void DelPubisher(const std::string& value);
  // Drops every subscription of this user (and this user from their subscriber lists).
  void ClearSubscribe();
  bool CanFree() const { return FSubscribeMap.Empty() && FPublishMap.Empty(); }
  // The last subscribe or keep-alive is OverdueSecond or more ago.
  bool SubSubscribeOverdue(int32_t OverdueSecond) const;
  void KeepAlive();

  const std::string& Name() const { return FName; }
  uint32_t LastSubscribe() const { return FLastSubscribe; }
  // Moves the last subscribe time (tests of the overdue check).
  void SetLastSubscribe(uint32_t tick) { FLastSubscribe = tick; }
  const TSubscribeNameList& SubscribeMap() const { return FSubscribeMap; }
  const TSubscribeNameList& PublishMap() const { return FPublishMap; }

 private:
  std::string FName;
  TIMSubscribeMap* FOwner;
  uint32_t FLastSubscribe;
  TSubscribeNameList FSubscribeMap;  // whose presence this user wants
  TSubscribeNameList FPublishMap;    // who wants this user's presence
};

class TIMSubscribeMap {
 public:
  TIMSubscribeMap() = default;
  TIMSubscribeMap(const TIMSubscribeMap&) = delete;
  TIMSubscribeMap& operator=(const TIMSubscribeMap&) = delete;

  // Exact name; null when there is none.
  TImSubscribeItem* FindSubscribe(const std::string& name) const;
  // The item filed under name, made when missing.
  TImSubscribeItem* CreateSubscribe(const std::string& name);
  // Removes and frees the item; nothing for null.
  void RemoveSubscribe(TImSubscribeItem* item);
  // Clears the subscriptions of items silent for OverdueSecond or more, then frees every item
  // left with neither subscriptions nor subscribers.
  void CheckOverdueSubscribe(int32_t OverdueSecond);
  size_t Count() const { return FMap.size(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<TImSubscribeItem>> FMap;
};
