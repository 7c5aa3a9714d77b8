// A stored manager password as the database may hold it (digest or legacy clear text), checked
// against a password: the input is "<stored>\n<password>". Parsing never fails loudly, a value
// that parses has its bounds, and a clear text matches exactly itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/base/PasswordHash.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view stored = input.substr(0, nl);
  std::string_view plain = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  auto parts = ParsePbkdf2Password(stored);
  if (parts) {
    Check(parts->Iterations >= 1 && parts->Iterations <= kMaxPbkdf2Iterations);
    Check(!parts->Salt.empty() && !parts->Hash.empty() && parts->Hash.size() <= kMaxPbkdf2HashBytes);
    // Rounds cost time, not coverage.
    if (parts->Iterations <= 1000) VerifyStoredPassword(stored, plain);
  } else if (!stored.starts_with(kPbkdf2Prefix)) {
    Check(VerifyStoredPassword(stored, plain) == (stored == plain));
  } else {
    Check(!VerifyStoredPassword(stored, plain));
  }
  return 0;
}
