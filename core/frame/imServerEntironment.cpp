/*
 * Holds the process's distributed flag and domain number and tells whether a user id or name
 * belongs to this domain. Both values sit in one cached record under GEnvLock, filled from the
 * configuration on first use, replaced by SetServerEnvironment or emptied by
 * ResetServerEnvironment. The domain checks take a domain from the id's bits or from the text
 * after "@" and compare it with ThisDomainID.
 */
#include "core/frame/imServerEntironment.h"

#include <mutex>
#include <optional>

#include "runtime/base/PubConfiger.h"
#include "runtime/base/PubFun.h"

namespace {

constexpr std::string_view kSection = "Environment";
constexpr bool kDefaultDistributed = false;
constexpr int32_t kDefaultDomain = -1;

struct TEnvironment {
  bool Distributed = kDefaultDistributed;
  int32_t Domain = kDefaultDomain;
};

std::mutex GEnvLock;
std::optional<TEnvironment> GEnv;

// Returns a copy, so no caller reads GEnv after the lock is released.
TEnvironment Environment() {
  std::lock_guard<std::mutex> g(GEnvLock);
  if (!GEnv) {
    TEnvironment env;
    env.Distributed = SysPubConfig().GetBoolean(kSection, "Distributed", kDefaultDistributed);
    env.Domain = SysPubConfig().GetInteger(kSection, "Domain", kDefaultDomain);
    GEnv = env;
  }
  return *GEnv;
}

}  // namespace

bool IsDistributedEnvironment() { return Environment().Distributed; }

int32_t ThisDomainID() { return Environment().Domain; }

void SetServerEnvironment(bool Distributed, int32_t Domain) {
  std::lock_guard<std::mutex> g(GEnvLock);
  GEnv = TEnvironment{Distributed, Domain};
}

void ResetServerEnvironment() {
  std::lock_guard<std::mutex> g(GEnvLock);
  GEnv.reset();
}

int32_t GetUserDomainbyID(int64_t ID) {
  // The cast drops the upper 32 bits before the shift: 83886081 (0x05000001) gives 5, and -1 gives
  // 255.
  return static_cast<int32_t>(static_cast<uint32_t>(ID) >> 24);
}

int32_t GetDomainIDByStringName(std::string_view Name) {
  size_t at = Name.find('@');
  if (at == std::string_view::npos) return -1;
  std::optional<int64_t> n = TextToInt64(Name.substr(at + 1));
  // Checked before narrowing, so an oversized number cannot wrap into a valid domain.
  if (!n || *n < INT32_MIN || *n > INT32_MAX) return -1;
  return static_cast<int32_t>(*n);
}

bool IsThisDomainUser(int64_t ID, int32_t& Domain) {
  Domain = GetUserDomainbyID(ID);
  return Domain == ThisDomainID();
}

bool IsThisDomainStrUser(std::string_view Name, int32_t& Domain) {
  if (std::optional<int64_t> id = TextToInt64(Name)) return IsThisDomainUser(*id, Domain);
  Domain = GetDomainIDByStringName(Name);
  return Domain == ThisDomainID();
}

std::string GetServerDeviceName(std::string_view Name) {
  if (!IsDistributedEnvironment()) return std::string(Name);
  return std::string(Name) + "@" + std::to_string(ThisDomainID());
}

// Digits only on both sides: "12" and "12@3" pass, while "@3", "12@", "-12" and "12@3@4" do not.
bool IsUserBodyName(std::string_view Name) {
  std::string_view id = Name.substr(0, Name.find('@'));
  if (id.empty()) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  if (id.size() == Name.size()) return true;
  std::string_view domain = Name.substr(id.size() + 1);
  if (domain.empty()) return false;
  for (char c : domain)
    if (c < '0' || c > '9') return false;
  return true;
}

bool NamesThisDomainUser(std::string_view Name) {
  const int32_t here = ThisDomainID();
  // GetDomainIDByStringName returns -1 for a bad suffix, which would match an unset domain of -1.
  if (here < 0) return false;
  const size_t at = Name.find('@');
  std::optional<int64_t> id = TextToInt64(Name.substr(0, at));
  if (!id) return false;
  // With domain 5, "83886081" matches by its top bits and "1@5" by its suffix.
  if (GetUserDomainbyID(*id) == here) return true;
  return at != std::string_view::npos && GetDomainIDByStringName(Name) == here;
}
