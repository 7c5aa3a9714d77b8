// The dispatch table is filled while the library loads and only read afterwards, so lookups
// take no lock.
#include "library/DbHandle.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "library/UserDataRequest.h"
#include "library/WebInteAndMsgPortal.h"
#include "library/uSearchData.h"

namespace {

// Never destroyed: dbhandle may still run on other threads while the process ends.
std::unordered_map<std::string, TCallFunItem>& Table() {
  // Built on the first call, so a registration made while other units are still initialising finds
  // the table ready whatever their load order.
  static auto* table = new std::unordered_map<std::string, TCallFunItem>();
  return *table;
}

std::atomic<TDBHandleCallback> dbCallback{nullptr};

// Changes only ASCII a to z and leaves other bytes as they are, whatever the locale. Registration
// and lookup both build their keys here, so "GetUserInfo" and "getuserinfo" both become
// "GETUSERINFO".
std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Request types in the order they are registered. A handler is filled in by the unit that
// serves the type; a type without one stays unregistered and is ignored like an unknown one.
struct TRequestType {
  const char* Name;
  TDBHandleFunction Fun;
};
// Names must stay distinct after upper-casing, since two that differ only in letter case would
// make registration throw.
const TRequestType kRequestTypes[] = {
    {"BlurSearchUserInfo", &searchdata::BlurSearchUserInfo},
    {"SearchDeptRecursiveInfo", &searchdata::SearchDeptRecursiveInfo},
    {"WebAndMessagePortalConfig", &portal::WebAndMessagePortalConfig},
    {"WebAndMessagePortalPicture", &portal::WebAndMessagePortalPicture},
    {"GetUserInfo", &userdata::GetUserInfo},
    {"SetUserInfo", &userdata::SetUserInfo},
    {"GetUserVCard", &userdata::GetUserVCard},
    {"GetFriendsBase", &userdata::GetFriendsBase},
    {"GetSetAddressBook", &userdata::UserAddressListBase},
    {"SearchCompanysInfo", &searchdata::SearchCompanysInfo},
    {"SetMsnMessage", &userdata::SetMsnMessage},
    {"GetBroadCastFile", &portal::GetBroadCastFile},
    {"GetUserOperatCommonCode", &searchdata::SearchUserOperatCommonInfo},
    {"AddCodeAndSerialNumber", &searchdata::GetAddCodeAndSerialNumber},
    {"GetMsnNumber", &userdata::GetUserMsnNumber},
    {"GetNewPage", &searchdata::GetSystemNewPage},
    {"RoleRight", &searchdata::GetUserRoleAndRight},
    {"MsgRecordMonitor", &userdata::MonitorMessageRecord},
    {"UIDRealName", &userdata::GetUserIDAndRealName},
};

}  // namespace

void RegisterDbHandleFunction(std::string_view name, TDBHandleFunction fun) {
  // emplace leaves an existing entry untouched, so the first handler stays in place when a
  // duplicate throws.
  auto [it, added] = Table().emplace(UpperCase(name), TCallFunItem{fun});
  if (!added) throw std::logic_error("RegisterDbHandleFunction: duplicate request type " + std::string(name));
}

// A second run throws at the first type that has a handler, because its name is already in the
// table.
void InitDbHandleFunctions() {
  for (const auto& type : kRequestTypes)
    if (type.Fun) RegisterDbHandleFunction(type.Name, type.Fun);
}

TDBHandleFunction FindDbHandleFunction(std::string_view requestType) {
  auto& table = Table();
  auto it = table.find(UpperCase(requestType));
  return it == table.end() ? nullptr : it->second.Fun;
}

// The release store pairs with the acquire load in DbCallback: a thread that sees the new pointer
// also sees what was written before it was set.
void SetDbCallback(TDBHandleCallback callback) { dbCallback.store(callback, std::memory_order_release); }

TDBHandleCallback DbCallback() { return dbCallback.load(std::memory_order_acquire); }

void DoCallBack(const TJson& answer, void* buffer, int32_t size, char* context) {
  // Read once into a local, so the null test and the call use the same pointer even if another
  // thread changes the callback in between.
  TDBHandleCallback callback = DbCallback();
  if (!callback) return;
  std::string text = JsonToTextUtf8(answer);
  callback(text.c_str(), buffer, size, context);
}

// Null heads, heads that are not a strict JSON object and unknown request types all end without a
// reply from here.
void DispatchDbHandle(const char* heads, const void* buffer, int32_t buffercount, char* context) {
  if (!heads) return;
  auto request = GetSuperObjectStrictObject(heads);
  if (!request) return;
  TSharedMemoryPtr data = TSharedMemoryPtr::New();
  // The sign test comes before the cast, as -1 would turn into a huge size_t. With no usable data
  // the handler still runs, on an empty stream.
  if (buffercount > 0 && buffer) data->Write(buffer, static_cast<size_t>(buffercount));
  TDBHandleFunction fun = FindDbHandleFunction(AsText(*request, "requesttype"));
  if (fun) fun(*request, *data, context);
}
