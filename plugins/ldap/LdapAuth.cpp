// ldap.dll: checks a user name and password against an LDAP server. The user's entry is looked up
// under the search base, then the password is proven by a simple bind as that entry.
#include <ldap.h>
#include <sys/time.h>

#include <string>

#include "library/TolvexApi.h"

namespace {

constexpr int kTimeoutSeconds = 5;
// Two entries are enough to tell a unique match from an ambiguous one.
constexpr int kSearchSizeLimit = 2;

// Filter value escaping: the user name must never change the filter's structure.
std::string EscapeFilterValue(const char* text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '*' || c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ServerUri(const char* server) {
  std::string s(server);
  if (s.find("://") != std::string::npos) return s;
  return "ldap://" + s;
}

struct LdapHandle {
  LDAP* ld = nullptr;
  ~LdapHandle() {
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
  }
};

struct MessageHolder {
  LDAPMessage* msg = nullptr;
  ~MessageHolder() {
    if (msg) ldap_msgfree(msg);
  }
};

// The DN of the one entry under base whose uid equals the user name; empty when none or several.
std::string FindUserDn(LDAP* ld, const char* base, const char* username) {
  std::string filter = "(uid=" + EscapeFilterValue(username) + ")";
  char noAttributes[] = LDAP_NO_ATTRS;
  char* attrs[] = {noAttributes, nullptr};
  timeval timeout{kTimeoutSeconds, 0};
  MessageHolder result;
  int rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, nullptr, nullptr,
                             &timeout, kSearchSizeLimit, &result.msg);
  if (rc != LDAP_SUCCESS) return {};
  if (ldap_count_entries(ld, result.msg) != 1) return {};
  LDAPMessage* entry = ldap_first_entry(ld, result.msg);
  if (!entry) return {};
  char* dn = ldap_get_dn(ld, entry);
  if (!dn) return {};
  std::string out(dn);
  ldap_memfree(dn);
  return out;
}

bool Authenticate(const char* server, const char* base, const char* username, const char* password) {
  if (!server || !base || !username || !password) return false;
  // An empty password would make a simple bind unauthenticated, which servers accept.
  if (!*password || !*username || !*server) return false;

  LdapHandle h;
  if (ldap_initialize(&h.ld, ServerUri(server).c_str()) != LDAP_SUCCESS || !h.ld) return false;
  int version = LDAP_VERSION3;
  ldap_set_option(h.ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  timeval timeout{kTimeoutSeconds, 0};
  ldap_set_option(h.ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
  ldap_set_option(h.ld, LDAP_OPT_TIMEOUT, &timeout);
  ldap_set_option(h.ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);

  std::string dn = FindUserDn(h.ld, base, username);
  if (dn.empty()) return false;

  berval cred;
  cred.bv_val = const_cast<char*>(password);
  cred.bv_len = std::char_traits<char>::length(password);
  int rc = ldap_sasl_bind_s(h.ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  return rc == LDAP_SUCCESS;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool AuthLDAPUser(const char* server, const char* base,
                                                                    const char* username,
                                                                    const char* password) {
  try {
    return Authenticate(server, base, username, password);
  } catch (...) {
    return false;
  }
}

// The library binds the export through this type.
[[maybe_unused]] static constexpr TAuthLDAPUser kAuthLDAPUserType = &AuthLDAPUser;
