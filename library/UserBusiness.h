// The library's business object: one per export call, never shared between calls.
#pragma once
#include <string>

// keys.ini entry of the text the LDAP password key is built from (the clients hold the same).
inline constexpr const char* kLdapPasswordKeyName = "LdapPasswordKey";
inline constexpr int kLdapPasswordKeyLength = 78;

class TUserBusiness {
 public:
  TUserBusiness() = default;
  TUserBusiness(const TUserBusiness&) = delete;
  TUserBusiness& operator=(const TUserBusiness&) = delete;

  // The database path of user validation: the answer JSON, or "" when the user is refused.
  // Throws when the request is not JSON or the database cannot be read.
  std::string ValidateUserEx(const std::string& validateInfo);
  // Deciphers the client's password and asks ldap.dll; false when either step fails.
  bool LdapCheck(const std::string& server, const std::string& base, const std::string& username,
                 const std::string& password, const std::string& challengeCode);
};
