/*
 * Joins and leaves go through the connection's set of group names first, and its answer decides
 * whether the group's member list is touched, which keeps the two maps in step. A membership owns
 * one reference on the connection, taken as it enters the list. Leaving moves that reference into
 * an array that the public method releases after unlocking. A list that grows from zero to one
 * member, or shrinks to none, fires the group event inside the lock.
 */
#include "core/router/IMSvrGroupMap.h"

#include <algorithm>
#include <exception>

#include "runtime/base/SysLog.h"

TIMGroupManager::~TIMGroupManager() {
  for (auto& [name, members] : FGroupMap)
    for (TSvrNetIoHandler* io : members) io->Release();
}

void TIMGroupManager::SetOnGroupEvent(TOnGroupEvent handler) {
  std::lock_guard guard(FLock);
  FOnGroupEvent = std::move(handler);
}

// An exception derived from std::exception ends here in a log line; the membership change that led
// to the event stays in place.
void TIMGroupManager::FireGroupEvent(const std::string& GroupName, TGroupEvent Event) {
  if (!FOnGroupEvent) return;
  try {
    FOnGroupEvent(this, GroupName, Event);
  } catch (const std::exception& e) {
    SysLog().LogByTime("TIMGroupManager group event error: " + std::string(e.what()));
  }
}

int TIMGroupManager::DeviceGroupADD(std::string_view GroupName, TSvrNetIoHandler* IO) {
  auto it = FDeviceMap.find(IO->Guid());
  if (it == FDeviceMap.end()) it = FDeviceMap.emplace(IO->Guid(), TTextSet{}).first;
  TTextSet& groups = it->second;
  if (groups.find(GroupName) != groups.end()) return 0;
  // With a limit of 2 and two groups joined, a third name is refused with -1, while a repeat of
  // either one has already returned 0 above.
  if (FMaxGroupsPerDevice != 0 && groups.size() >= FMaxGroupsPerDevice) {
    if (groups.empty()) FDeviceMap.erase(it);
    return -1;
  }
  groups.emplace(GroupName);
  return 1;
}

bool TIMGroupManager::DeviceGroupDel(std::string_view GroupName, TSvrNetIoHandler* IO) {
  auto it = FDeviceMap.find(IO->Guid());
  if (it == FDeviceMap.end()) return false;
  TTextSet& groups = it->second;
  auto pos = groups.find(GroupName);
  if (pos == groups.end()) return false;
  groups.erase(pos);
  if (groups.empty()) FDeviceMap.erase(it);
  return true;
}

void TIMGroupManager::GroupAddDevice(std::string_view GroupName, TSvrNetIoHandler* IO) {
  auto it = FGroupMap.find(GroupName);
  if (it == FGroupMap.end()) it = FGroupMap.emplace(std::string(GroupName), std::vector<TSvrNetIoHandler*>{}).first;
  auto& members = it->second;
  members.push_back(IO->AddRef());
  if (members.size() == 1) FireGroupEvent(it->first, geAdd);
}

void TIMGroupManager::GroupDelDevice(std::string_view GroupName, TSvrNetIoHandler* IO, TNetIOArray& Released) {
  auto it = FGroupMap.find(GroupName);
  if (it == FGroupMap.end()) return;
  auto& members = it->second;
  auto pos = std::find(members.begin(), members.end(), IO);
  if (pos == members.end()) return;
  members.erase(pos);
  Released.push_back(IO);
  if (members.empty()) {
    // Copied because erasing the entry destroys the key that the event still has to report.
    const std::string name = it->first;
    FGroupMap.erase(it);
    FireGroupEvent(name, geRemove);
  }
}

bool TIMGroupManager::GroupAdd(std::string_view GroupName, TSvrNetIoHandler* IO) {
  if (!IO) return false;
  std::lock_guard guard(FLock);
  int joined = DeviceGroupADD(GroupName, IO);
  if (joined < 0) return false;
  if (joined > 0) GroupAddDevice(GroupName, IO);
  return true;
}

void TIMGroupManager::GroupRemove(std::string_view GroupName, TSvrNetIoHandler* IO) {
  if (!IO) return;
  TNetIOArray released;
  {
    std::lock_guard guard(FLock);
    if (DeviceGroupDel(GroupName, IO)) GroupDelDevice(GroupName, IO, released);
  }
  ReleaseNetIoArray(released);
}

void TIMGroupManager::DeviceRemove(TSvrNetIoHandler* IO) {
  if (!IO) return;
  TNetIOArray released;
  {
    std::lock_guard guard(FLock);
    auto it = FDeviceMap.find(IO->Guid());
    if (it == FDeviceMap.end()) return;
    // Moved out so the names outlive the erased entry while the loop walks them.
    const TTextSet groups = std::move(it->second);
    FDeviceMap.erase(it);
    for (const std::string& group : groups) GroupDelDevice(group, IO, released);
  }
  ReleaseNetIoArray(released);
}

TNetIOArray TIMGroupManager::UseGroupDevices(std::string_view GroupName) {
  TNetIOArray devices;
  std::lock_guard guard(FLock);
  auto it = FGroupMap.find(GroupName);
  if (it == FGroupMap.end()) return devices;
  devices.reserve(it->second.size());
  // Closed members stay listed until they are removed and are only skipped here.
  for (TSvrNetIoHandler* io : it->second)
    if (!io->IsClosed()) devices.push_back(io->AddRef());
  return devices;
}
