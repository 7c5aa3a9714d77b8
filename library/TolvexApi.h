// The C interface of libTolvex as both sides see it: call keys, the reply callback type and the
// types of the exports, so that the library and kelvra's binding can never disagree.
#pragma once
#include <cstdint>

// Call keys: each export that takes one compares it exactly (case-sensitive) with its own.
namespace TolvexCallKey {
// Braced keys (38 characters).
inline constexpr char ValidateUserEx[] = "{1E001E3A-8F9C-4FAB-AE4C-62A52D0CE8EF}";
inline constexpr char GetCompanysAndViews[] = "{14A0025F-F1B0-4217-BFA6-D02F867E5437}";
inline constexpr char GetViewsDetail[] = "{1EBE55DA-DF3F-422A-92FB-6BD59EDC72C1}";
inline constexpr char RefreshUserCache[] = "{C31D8F97-044C-4F2C-AAF2-1BEE82EDB530}";
inline constexpr char OfflineMessageStore[] = "{65840D61-15E4-4FDA-B31F-7651308F748D}";
inline constexpr char OfflineMessagePickUp[] = "{93CBCCFD-884B-425D-9ECB-F7E5A3AC3723}";
inline constexpr char OfflineMessageConfirm[] = "{743E87B7-5E80-4DE9-AA37-8B94083A24EE}";
// Bare keys (36 characters).
inline constexpr char GetCompanyTree[] = "B769E69C-A1D5-4885-B226-9D2F44044E51";
inline constexpr char GetDeptTree[] = "7EB103CA-0054-485C-8DCF-CA76BB707CE3";
inline constexpr char GetDeptEmployee[] = "69444E69-07B9-461B-A9E8-CC702E57C53A";
inline constexpr char GetEmployeesByDeptEID[] = "1D165087-4137-4281-AC93-FF7CFD0433F8";
inline constexpr char GetFriendsDetail[] = "42B04113-4CDB-4B34-ACED-C7BE2BA85CDE";
inline constexpr char GetUserTotal[] = "94AA8689-0A07-4492-9D9B-9A6F55DA3566";
inline constexpr char AnalysLastActive[] = "62E4EB9B-8AE0-43A6-91D4-A5E440581E54";
}  // namespace TolvexCallKey

extern "C" {
// The data server's reply callback: answer heads (UTF-8 JSON), data block, its length, and the
// context pointer the request came with. The texts live only for the duration of the call.
typedef void (*TDBHandleCallback)(const char* heads, void* buffer, int32_t buffercount, char* context);

// Types of the exports. Text results are blocks owned by the caller until DllFreeMem.
typedef void (*TDllFreeMem)(void* block);
typedef char* (*TValidateUserEx)(const char* info, const char* key);
typedef char* (*TGetCompanysAndViews)(int32_t userid, const char* key);
typedef char* (*TGetViewsDetail)(int32_t viewid, const char* key);
typedef char* (*TGetCompanyTree)(int32_t companyid, int32_t viewid, const char* key);
typedef char* (*TGetDeptTree)(const char* deptid, int32_t companyid, int32_t viewid, const char* key);
typedef char* (*TGetDeptEmployee)(const char* deptid, int32_t companyid, int32_t viewid, const char* key);
typedef char* (*TGetEmployeesByDeptEID)(const char* depts, const char* key);
typedef char* (*TGetFriendsDetail)(const char* users, const char* key);
typedef char* (*TGetWebIntegrateAndMessagePortal)(const char* request);
typedef int32_t (*TGetUserTotal)(const char* key);
typedef void (*TRefreshUserCache)(const char* key);
typedef int32_t (*TGetGlobalID)(int32_t idtype);
typedef bool (*TAnalysLastActive)(const char* record, const char* key);
typedef void (*TOfflineMessageStore)(const char* message, const char* key);
typedef char* (*TOfflineMessagePickUp)(const char* request, const char* key);
typedef void (*TOfflineMessageConfirm)(const char* confirmation, const char* key);
typedef void (*TOfflineFileCall)(const char* text);
typedef char* (*TOfflineFilePickUp)(const char* text);
typedef void* (*TGetTablesData)();
typedef void (*Tdbhandle)(const char* heads, void* buffer, int32_t buffercount, char* context);
typedef void (*TSetDbHandleCallback)(TDBHandleCallback callback);

// The plug-in ldap.dll: non-zero when the LDAP server accepts the user name and password.
typedef bool (*TAuthLDAPUser)(const char* server, const char* base, const char* username,
                              const char* password);
}
