/*
 * Passwords are turned into self-describing digest strings and checked against them by deriving
 * again with the stored salt, round count and hash length. Parsing comes first on the checking
 * path and bounds those values before any costly derivation starts. A failing derivation throws,
 * so callers get an exception and not a mismatch.
 */
#include "runtime/base/PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <charconv>
#include <stdexcept>

#include "runtime/base/PubFun.h"

namespace {

std::string Derive(std::string_view Plain, std::string_view Salt, int Iterations, size_t Length) {
  std::string out(Length, '\0');
  if (PKCS5_PBKDF2_HMAC(Plain.data(), static_cast<int>(Plain.size()),
                        reinterpret_cast<const unsigned char*>(Salt.data()), static_cast<int>(Salt.size()),
                        Iterations, EVP_sha256(), static_cast<int>(Length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

// The text up to the next '$' (the rest after it stays in Text); nullopt when there is none.
std::optional<std::string_view> NextPart(std::string_view& Text) {
  size_t p = Text.find('$');
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view part = Text.substr(0, p);
  Text.remove_prefix(p + 1);
  return part;
}

}  // namespace

bool ConstantTimeEquals(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  // Two empty texts are equal, and the comparison is then skipped because an empty view may hold a
  // null pointer.
  return A.empty() || CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

std::optional<TPbkdf2Password> ParsePbkdf2Password(std::string_view Stored) {
  if (!Stored.starts_with(kPbkdf2Prefix)) return std::nullopt;
  std::string_view rest = Stored.substr(kPbkdf2Prefix.size());
  // After the prefix, "100000$salt$hash" is split twice: the first call takes the rounds, the
  // second the salt, and what remains in rest is the hash.
  auto rounds = NextPart(rest);
  auto salt = rounds ? NextPart(rest) : std::nullopt;
  if (!salt) return std::nullopt;
  TPbkdf2Password p;
  // Digits only: from_chars alone would take a sign.
  if (rounds->empty() || rounds->size() > 9 || rounds->find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // At most nine digits reach this call, so the largest value, 999999999, fits an int and the
  // conversion cannot overflow.
  std::from_chars(rounds->data(), rounds->data() + rounds->size(), p.Iterations);
  if (p.Iterations < 1 || p.Iterations > kMaxPbkdf2Iterations) return std::nullopt;
  auto saltBytes = TryBase64Decode(*salt);
  auto hashBytes = TryBase64Decode(rest);
  // An empty hash has to be refused here: a derivation of length 0 would equal it for every
  // password.
  if (!saltBytes || !hashBytes || saltBytes->empty() || hashBytes->empty() || hashBytes->size() > kMaxPbkdf2HashBytes)
    return std::nullopt;
  p.Salt = std::move(*saltBytes);
  p.Hash = std::move(*hashBytes);
  return p;
}

// A round count outside 1 to kMaxPbkdf2Iterations would give a value that ParsePbkdf2Password
// rejects, so it could never be verified.
std::string HashStoredPassword(std::string_view Plain, int Iterations) {
  std::string salt(kPbkdf2SaltBytes, '\0');
  RandomBytes(salt.data(), salt.size());
  std::string hash = Derive(Plain, salt, Iterations, kPbkdf2HashBytes);
  return std::string(kPbkdf2Prefix) + std::to_string(Iterations) + "$" + Base64Encode(salt, false) + "$" +
         Base64Encode(hash, false);
}

// Rounds, salt length and hash length equal the defaults of HashStoredPassword, which makes the
// work comparable. The comparison result is discarded.
bool DecoyPasswordCheck(std::string_view Plain) {
  static const std::string salt(kPbkdf2SaltBytes, '\x5a');
  static const std::string nothing(kPbkdf2HashBytes, '\0');
  (void)ConstantTimeEquals(Derive(Plain, salt, kPbkdf2Iterations, kPbkdf2HashBytes), nothing);
  return false;
}

bool VerifyStoredPassword(std::string_view Stored, std::string_view Plain) {
  // The prefix alone selects the path, so a value that has it but does not parse is never retried
  // as clear text.
  if (!Stored.starts_with(kPbkdf2Prefix)) return ConstantTimeEquals(Stored, Plain);
  auto p = ParsePbkdf2Password(Stored);
  if (!p) return false;
  // Using the stored rounds and length keeps older digests valid when the defaults change.
  return ConstantTimeEquals(Derive(Plain, p->Salt, p->Iterations, p->Hash.size()), p->Hash);
}
