// Deployment keys of keys.ini [Keys] that peers, clients and plug-ins share with this system.
// Missing ones are generated at first use in the form the system gives them (see SysKey).
// The AES helper uses only the first 16 bytes of a key, so the generated forms put random
// characters there.
#pragma once
#include <string>
#include <string_view>

#include "runtime/base/PubConfiger.h"

namespace keys {

inline constexpr std::string_view kRelayProofText = "RelayProofText";          // 72: two GUID texts
inline constexpr std::string_view kUpdateProofText = "UpdateProofText";        // 144: four GUID texts
inline constexpr std::string_view kManagerPasswordKey = "ManagerPasswordKey";  // 68: 32 hex + a GUID text
inline constexpr std::string_view kTelephonyKey = "TelephonyKey";              // 38: a braced GUID text
inline constexpr std::string_view kMailPluginCheckCode = "MailPluginCheckCode";  // 5 digits

inline std::string RelayProofText() { return SysKey(kRelayProofText, 72, TKeyChars::GuidRun); }
inline std::string UpdateProofText() { return SysKey(kUpdateProofText, 144, TKeyChars::GuidRun); }
inline std::string ManagerPasswordKey() { return SysKey(kManagerPasswordKey, 68, TKeyChars::HexAndGuid); }
inline std::string TelephonyKey() { return SysKey(kTelephonyKey, 38, TKeyChars::BracedGuid); }
inline std::string MailPluginCheckCode() { return SysKey(kMailPluginCheckCode, 5, TKeyChars::Digits); }

}  // namespace keys
