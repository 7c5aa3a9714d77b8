// Domain settings of a distributed installation ([Environment] of config.ini) and the domain
// arithmetic on user ids and names.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// [Environment] "Distributed" (default false), read once on first use.
bool IsDistributedEnvironment();
// [Environment] "Domain" (default -1), read once on first use.
int32_t ThisDomainID();
// Replaces the values read from config.ini (start-up of a process that got them elsewhere, tests).
void SetServerEnvironment(bool Distributed, int32_t Domain);
// Forgets the values, so the next use reads config.ini again.
void ResetServerEnvironment();

// The top 8 bits of the id taken as unsigned 32-bit: 0 .. 255.
int32_t GetUserDomainbyID(int64_t ID);
// The integer after the first "@"; -1 when there is no "@" or the rest is not an integer.
int32_t GetDomainIDByStringName(std::string_view Name);
// Domain := the id's domain; true when it is this domain.
bool IsThisDomainUser(int64_t ID, int32_t& Domain);
// A decimal name as IsThisDomainUser, else the domain after the "@".
bool IsThisDomainStrUser(std::string_view Name, int32_t& Domain);
// "Name@<domain>" in a distributed installation, else Name.
std::string GetServerDeviceName(std::string_view Name);

// A user body: a decimal user id, or "id@domain". Commands meant for servers are refused from these.
bool IsUserBodyName(std::string_view Name);
// A name that reads as a user of this domain: an integer id (a sign or leading zeros too, since
// whoever reads it as a number takes it for that user), alone or before an "@", whose top 8 bits
// or whose "@" domain are this domain. What comes down from an upper router never names one.
bool NamesThisDomainUser(std::string_view Name);

// Router names and groups under which the logical servers meet on the router.
inline constexpr std::string_view kRouterDeviceName = "SystemRouterDevice";
inline constexpr std::string_view kLoginServerDeviceName = "SystemLoginServer";
inline constexpr std::string_view kPresenceServerDeviceName = "SystemPresenceServer";
inline constexpr std::string_view kSubscribeServerDeviceName = "SystemSubscribeServer";
inline constexpr std::string_view kDynamicDataServerDeviceName = "IMDynamicDataAppServer";
inline constexpr std::string_view kGroupChatServerDeviceName = "SystemGroupChatServer";
inline constexpr std::string_view kMessageServerDeviceName = "SystemMessageServer";

inline constexpr std::string_view kPresenceServerGroup = "54D3A025-509A-4178-BAD3-C118CFCCB23D";
inline constexpr std::string_view kDomainMainServerGroup = "6A6D6ED4-6D3F-46AC-A5B2-891ADDE1EB79";
inline constexpr std::string_view kSubscribeServerGroup = "26C19481-09FB-4143-8E06-76B86499880E";
inline constexpr std::string_view kDynamicDataServerGroup = "6564DA44-0A37-4602-A912-FE23BF7D0568";
inline constexpr std::string_view kGroupChatServerGroup = "DE2E70A6-B529-4C63-AE4B-866D984C0903";

// Contexts of the router clients.
inline constexpr std::string_view kRouterDeviceContext = "DomainRouterDevice";
inline constexpr std::string_view kLoginServerContext = "登录验证服务";
inline constexpr std::string_view kPresenceServerContext = "状态服务器路由设备Client";
inline constexpr std::string_view kDomainMainAgentContext = "路由代理Client";
inline constexpr std::string_view kDomainMainDeviceContext = "路由设备Client";
inline constexpr std::string_view kSubscribeServerContext = "RouterDevice_IMSubsicribeServer";
inline constexpr std::string_view kDynamicDataServerContext = "DeviceName_DynamicDataServer";
inline constexpr std::string_view kGroupChatServerContext = "GroupChatServer";
inline constexpr std::string_view kMessageServerContext = "MessageServer";
inline constexpr std::string_view kRelayServerContext = "RelayServer";
inline constexpr std::string_view kFileServerContext = "FileServer";
inline constexpr std::string_view kSimpleFileServerContext = "FileServerA";
inline constexpr std::string_view kUpdateServerContext = "UpdateServer";
inline constexpr std::string_view kDataManagerServerContext = "DataManagerServer";
