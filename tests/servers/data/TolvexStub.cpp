// A stand-in libTolvex for the data server's tests and benchmark: every export the server binds,
// answering what the test set (null until then) and recording each call with whether its call key
// was the right one. The generic request entry answers through the registered callback when the
// request's heads hold "stubreply" (the answer heads), with "stubreplylen" bytes of data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "library/TolvexApi.h"

// Keeps answers, numbers and a call log in globals under one mutex, so a test can script the
// exports and then read what was called. Most exports first log their arguments through Record and
// then, if they return something, look up the scripted value under their own name. The Stub*
// controls change that state from the test's side. dbhandle works differently: it builds its reply
// from the request itself and passes it to the registered callback. C linkage and default
// visibility let dlsym find the exports by their plain names.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using json = nlohmann::ordered_json;

// Guards all the globals below. It is not recursive, so no function may call Record, Answer or
// Number while holding it.
std::mutex Lock;
std::map<std::string, std::optional<std::string>> Answers;
std::map<std::string, int32_t> Numbers;
json Calls = json::array();
TDBHandleCallback Callback = nullptr;
bool Recording = true;

// Uses malloc because DllFreeMem releases the block with free. The extra byte is the terminator:
// "abc" takes 4 bytes, and an empty text still gives a non-null block.
char* Block(const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

// A null expectedKey marks an export without a call key, and the entry then has no "keyok". A null
// or different key gives false, but the export still answers.
void Record(const char* fn, json args, const char* key, const char* expectedKey) {
  std::lock_guard<std::mutex> g(Lock);
  if (!Recording) return;
  json call = {{"fn", fn}, {"args", std::move(args)}};
  if (expectedKey) call["keyok"] = key != nullptr && std::strcmp(key, expectedKey) == 0;
  Calls.push_back(std::move(call));
}

char* Answer(const char* fn) {
  std::lock_guard<std::mutex> g(Lock);
  auto it = Answers.find(fn);
  // A name never set and one set to null both end here.
  if (it == Answers.end() || !it->second) return nullptr;
  return Block(*it->second);
}

// Gives 0 for a name without a set number.
int32_t Number(const char* fn) {
  std::lock_guard<std::mutex> g(Lock);
  auto it = Numbers.find(fn);
  return it == Numbers.end() ? 0 : it->second;
}

// Null becomes "", since building a std::string from null is undefined; the log therefore shows
// both alike.
std::string Text(const char* p) { return p ? std::string(p) : std::string(); }

}  // namespace

// ---- controls ----
STUB_EXPORT void StubSetAnswer(const char* fn, const char* text) {
  std::lock_guard<std::mutex> g(Lock);
  Answers[fn] = text ? std::optional<std::string>(text) : std::nullopt;
}
STUB_EXPORT void StubSetNumber(const char* fn, int32_t value) {
  std::lock_guard<std::mutex> g(Lock);
  Numbers[fn] = value;
}
// The calls recorded since the last take, as a JSON array text; freed with DllFreeMem.
STUB_EXPORT char* StubTakeCalls() {
  std::lock_guard<std::mutex> g(Lock);
  // Dumped and emptied under one lock, so a call from another thread lands in this take or the
  // next, never in both or neither.
  std::string text = Calls.dump();
  Calls = json::array();
  return Block(text);
}
// Leaves Callback registered, so dbhandle can still answer after a reset.
STUB_EXPORT void StubReset() {
  std::lock_guard<std::mutex> g(Lock);
  Answers.clear();
  Numbers.clear();
  Calls = json::array();
  Recording = true;
}
// Off for a benchmark: no call is kept.
STUB_EXPORT void StubSetRecording(int on) {
  std::lock_guard<std::mutex> g(Lock);
  Recording = on != 0;
}

// ---- the exports the data server binds ----
STUB_EXPORT void DllFreeMem(void* block) { std::free(block); }

STUB_EXPORT char* GetCompanysAndViews(int32_t userid, const char* key) {
  Record("GetCompanysAndViews", {userid}, key, TolvexCallKey::GetCompanysAndViews);
  return Answer("GetCompanysAndViews");
}
STUB_EXPORT char* GetViewsDetail(int32_t viewid, const char* key) {
  Record("GetViewsDetail", {viewid}, key, TolvexCallKey::GetViewsDetail);
  return Answer("GetViewsDetail");
}
STUB_EXPORT char* GetCompanyTree(int32_t companyid, int32_t viewid, const char* key) {
  Record("GetCompanyTree", {companyid, viewid}, key, TolvexCallKey::GetCompanyTree);
  return Answer("GetCompanyTree");
}
STUB_EXPORT char* GetDeptEmployee(const char* deptid, int32_t companyid, int32_t viewid, const char* key) {
  Record("GetDeptEmployee", {Text(deptid), companyid, viewid}, key, TolvexCallKey::GetDeptEmployee);
  return Answer("GetDeptEmployee");
}
STUB_EXPORT char* GetFriendsDetail(const char* users, const char* key) {
  Record("GetFriendsDetail", {Text(users)}, key, TolvexCallKey::GetFriendsDetail);
  return Answer("GetFriendsDetail");
}
STUB_EXPORT char* GetEmployeesByDeptEID(const char* depts, const char* key) {
  Record("GetEmployeesByDeptEID", {Text(depts)}, key, TolvexCallKey::GetEmployeesByDeptEID);
  return Answer("GetEmployeesByDeptEID");
}
STUB_EXPORT char* OfflineMessagePickUp(const char* request, const char* key) {
  Record("OfflineMessagePickUp", {Text(request)}, key, TolvexCallKey::OfflineMessagePickUp);
  return Answer("OfflineMessagePickUp");
}
STUB_EXPORT void OfflineMessageConfirm(const char* confirmation, const char* key) {
  Record("OfflineMessageConfirm", {Text(confirmation)}, key, TolvexCallKey::OfflineMessageConfirm);
}
STUB_EXPORT void OfflineMessageStore(const char* message, const char* key) {
  Record("OfflineMessageStore", {Text(message)}, key, TolvexCallKey::OfflineMessageStore);
}
STUB_EXPORT void OfflineFileStoreRelation(const char* text) { Record("OfflineFileStoreRelation", {Text(text)}, nullptr, nullptr); }
STUB_EXPORT void OfflineFileConfirm(const char* text) { Record("OfflineFileConfirm", {Text(text)}, nullptr, nullptr); }
STUB_EXPORT int32_t GetUserTotal(const char* key) {
  // An explicit empty array, because {} would make the args null instead of [].
  Record("GetUserTotal", json::array(), key, TolvexCallKey::GetUserTotal);
  return Number("GetUserTotal");
}
// Returns the same set number on each call; it doesn't count up.
STUB_EXPORT int32_t GetGlobalID(int32_t idtype) {
  Record("GetGlobalID", {idtype}, nullptr, nullptr);
  return Number("GetGlobalID");
}
STUB_EXPORT void RefreshUserCache(const char* key) {
  Record("RefreshUserCache", json::array(), key, TolvexCallKey::RefreshUserCache);
}
STUB_EXPORT void SetDbHandleCallback(TDBHandleCallback callback) {
  std::lock_guard<std::mutex> g(Lock);
  Callback = callback;
}
STUB_EXPORT void dbhandle(const char* heads, void* buffer, int32_t buffercount, char* context) {
  std::string body = buffer && buffercount > 0 ? std::string(static_cast<const char*>(buffer), static_cast<size_t>(buffercount)) : "";
  // Logged before parsing, so a request with malformed heads or without "stubreply" still shows up
  // in the calls.
  Record("dbhandle", {Text(heads), body, Text(context)}, nullptr, nullptr);
  // With exceptions off, bad JSON gives a discarded value, which the is_object check turns away.
  json request = json::parse(Text(heads), nullptr, false);
  if (!request.is_object() || !request.contains("stubreply")) return;
  std::string answer = request["stubreply"].dump();
  // For example, "stubreplylen" 3 gives "ddd"; without it the data is empty and the callback gets
  // null and 0.
  std::string data(request.value("stubreplylen", 0), 'd');
  TDBHandleCallback callback;
  {
    std::lock_guard<std::mutex> g(Lock);
    // Copied out so the callback runs without Lock and may call these exports itself without
    // deadlocking.
    callback = Callback;
  }
  // Runs on the caller's thread before dbhandle returns. The answer and data are locals, so the
  // callback must copy what it wants to keep; context goes back as the same pointer.
  if (callback) callback(answer.c_str(), data.empty() ? nullptr : data.data(), static_cast<int32_t>(data.size()), context);
}
