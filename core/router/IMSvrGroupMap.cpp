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

void TIMGroupManager::FireGroupEvent(const std::string& GroupName, TGroupEvent Event) {
  if (!FOnGroupEvent) return;
  try {
    FOnGroupEvent(this, GroupName, Event);
  } catch (const std::exception& e) {
    SysLog().LogByTime("TIMGroupManager group event error: " + std::string(e.what()));
  }
}

void TIMGroupManager::DeviceGroupADD(std::string_view GroupName, TSvrNetIoHandler* IO) {
  auto it = FDeviceMap.find(IO->Guid());
  if (it == FDeviceMap.end()) it = FDeviceMap.emplace(IO->Guid(), std::vector<std::string>{}).first;
  auto& groups = it->second;
  auto pos = std::lower_bound(groups.begin(), groups.end(), GroupName);
  if (pos == groups.end() || *pos != GroupName) groups.emplace(pos, GroupName);
}

void TIMGroupManager::DeviceGroupDel(std::string_view GroupName, TSvrNetIoHandler* IO) {
  auto it = FDeviceMap.find(IO->Guid());
  if (it == FDeviceMap.end()) return;
  auto& groups = it->second;
  auto pos = std::lower_bound(groups.begin(), groups.end(), GroupName);
  if (pos != groups.end() && *pos == GroupName) groups.erase(pos);
  if (groups.empty()) FDeviceMap.erase(it);
}

void TIMGroupManager::GroupAddDevice(std::string_view GroupName, TSvrNetIoHandler* IO) {
  auto it = FGroupMap.find(GroupName);
  if (it == FGroupMap.end()) it = FGroupMap.emplace(std::string(GroupName), std::vector<TSvrNetIoHandler*>{}).first;
  auto& members = it->second;
  if (std::find(members.begin(), members.end(), IO) != members.end()) return;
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
    const std::string name = it->first;
    FGroupMap.erase(it);
    FireGroupEvent(name, geRemove);
  }
}

void TIMGroupManager::GroupAdd(std::string_view GroupName, TSvrNetIoHandler* IO) {
  if (!IO) return;
  std::lock_guard guard(FLock);
  DeviceGroupADD(GroupName, IO);
  GroupAddDevice(GroupName, IO);
}

void TIMGroupManager::GroupRemove(std::string_view GroupName, TSvrNetIoHandler* IO) {
  if (!IO) return;
  TNetIOArray released;
  {
    std::lock_guard guard(FLock);
    DeviceGroupDel(GroupName, IO);
    GroupDelDevice(GroupName, IO, released);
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
    const std::vector<std::string> groups = std::move(it->second);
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
  for (TSvrNetIoHandler* io : it->second)
    if (!io->IsClosed()) devices.push_back(io->AddRef());
  return devices;
}
