// Router groups: group name -> member connections, and connection -> the groups it joined.
// Any thread; one lock guards both maps.
#pragma once
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

  void GroupAdd(std::string_view GroupName, TSvrNetIoHandler* IO);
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

  // Group names compare exactly in both maps: a membership recorded under one spelling must be
  // found again under the same spelling when the connection leaves.
  void DeviceGroupADD(std::string_view GroupName, TSvrNetIoHandler* IO);
  void DeviceGroupDel(std::string_view GroupName, TSvrNetIoHandler* IO);
  void GroupAddDevice(std::string_view GroupName, TSvrNetIoHandler* IO);
  // Leaving members are collected in Released and dropped after the lock is let go, so a last
  // release (which destroys the connection) never runs under the lock.
  void GroupDelDevice(std::string_view GroupName, TSvrNetIoHandler* IO, TNetIOArray& Released);
  void FireGroupEvent(const std::string& GroupName, TGroupEvent Event);

  std::mutex FLock;
  TTextMap<std::vector<std::string>> FDeviceMap;      // connection id -> sorted group names
  TTextMap<std::vector<TSvrNetIoHandler*>> FGroupMap;  // group -> members in joining order
  TOnGroupEvent FOnGroupEvent;
};
