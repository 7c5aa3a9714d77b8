// Router groups: group name -> member connections, and connection -> the groups it joined.
// Any thread; one lock guards both maps.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/net/SvrNetIoHandler.h"

enum TGroupEvent {
  geAdd,     // a group got its first member
  geRemove,  // a group lost its last member
};

class TIMGroupManager {
 public:
  // Runs with the manager's lock held: the handler must not call back into the same manager.
  using TOnGroupEvent =
      std::function<void(TIMGroupManager* Sender, const std::string& GroupName, TGroupEvent Event)>;

  TIMGroupManager() = default;
  // Drops the references of all members.
  ~TIMGroupManager();
  TIMGroupManager(const TIMGroupManager&) = delete;
  TIMGroupManager& operator=(const TIMGroupManager&) = delete;

  void SetOnGroupEvent(TOnGroupEvent handler);
  // Groups one connection may join; 0 (default): no limit. Set before use.
  void SetMaxGroupsPerDevice(size_t n) { FMaxGroupsPerDevice = n; }

  // False when IO is already at its limit of groups (it joins nothing then); true otherwise,
  // including when it already was a member.
  bool GroupAdd(std::string_view GroupName, TSvrNetIoHandler* IO);
  void GroupRemove(std::string_view GroupName, TSvrNetIoHandler* IO);
  // Takes IO out of every group it joined.
  void DeviceRemove(TSvrNetIoHandler* IO);
  // The members that are not closed, each with one reference added (ReleaseNetIoArray when done);
  // empty for an unknown group.
  TNetIOArray UseGroupDevices(std::string_view GroupName);

 private:
  struct TTextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  template <typename T>
  using TTextMap = std::unordered_map<std::string, T, TTextHash, std::equal_to<>>;

  using TTextSet = std::unordered_set<std::string, TTextHash, std::equal_to<>>;

  // Group names compare exactly in both maps: a membership recorded under one spelling must be
  // found again under the same spelling when the connection leaves. The connection's set of
  // groups also answers "already a member?", so a join never searches a member list.
  // 1: joined now; 0: was a member; -1: refused (limit).
  int DeviceGroupADD(std::string_view GroupName, TSvrNetIoHandler* IO);
  // True when IO was a member.
  bool DeviceGroupDel(std::string_view GroupName, TSvrNetIoHandler* IO);
  void GroupAddDevice(std::string_view GroupName, TSvrNetIoHandler* IO);
  // Leaving members are collected in Released and dropped after the lock is let go, so a last
  // release (which destroys the connection) never runs under the lock.
  void GroupDelDevice(std::string_view GroupName, TSvrNetIoHandler* IO, TNetIOArray& Released);
  void FireGroupEvent(const std::string& GroupName, TGroupEvent Event);

  std::mutex FLock;
  TTextMap<TTextSet> FDeviceMap;                       // connection id -> its group names
  TTextMap<std::vector<TSvrNetIoHandler*>> FGroupMap;  // group -> members in joining order
  TOnGroupEvent FOnGroupEvent;
  size_t FMaxGroupsPerDevice = 0;
};
