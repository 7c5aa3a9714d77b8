// The mail plug-in both deliverables load from their folder: its file name, its one entry and
// the settings that describe the mail server it talks to.
#pragma once
#include <cstdint>
#include <string_view>

inline constexpr std::string_view kWinMailPluginFile = "winmail_plugin.dll";
inline constexpr std::string_view kMailUserEntry = "MailUser";
// code: the check code of keys.ini (MailPluginCheckCode); xml: the user change. 0 when accepted.
using TMailUser = int32_t (*)(const char16_t* code, const char16_t* xml);

// config.ini section of the mail server and its keys.
inline constexpr std::string_view kWinMailSection = "WinMailServer";
inline constexpr std::string_view kWinMailIpKey = "ip";
inline constexpr std::string_view kWinMailPortKey = "port";
inline constexpr std::string_view kWinMailDomainKey = "domain";
inline constexpr std::string_view kWinMailDefaultIp = "127.0.0.1";
// One default for both deliverables: whichever reads config.ini first writes it back.
inline constexpr int32_t kWinMailDefaultPort = 6080;
inline constexpr std::string_view kWinMailDefaultDomain = "";
