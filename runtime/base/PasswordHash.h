// Stored password digests "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>"
// (PBKDF2-HMAC-SHA256), and the check of a password against a stored value, which may also be a
// legacy clear text. Both compare in constant time and never by database collation.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::string_view kPbkdf2Prefix = "pbkdf2-sha256$";
inline constexpr int kPbkdf2Iterations = 100000;
inline constexpr size_t kPbkdf2SaltBytes = 16;
inline constexpr size_t kPbkdf2HashBytes = 32;
// A stored value asking for more rounds than this never matches: a damaged row must not hold a
// login for seconds.
inline constexpr int kMaxPbkdf2Iterations = 10 * kPbkdf2Iterations;
// Longest derived hash a stored value may carry (SHA-256 blocks are cheap, the rounds are not).
inline constexpr size_t kMaxPbkdf2HashBytes = 64;

struct TPbkdf2Password {
  int Iterations = 0;
  std::string Salt;  // raw bytes
  std::string Hash;  // raw bytes
};

// The parts of a stored pbkdf2 value: the prefix, a decimal round count of 1 .. kMaxPbkdf2Iterations,
// a non-empty Base64 salt and a Base64 hash of 1 .. kMaxPbkdf2HashBytes bytes; nullopt otherwise.
std::optional<TPbkdf2Password> ParsePbkdf2Password(std::string_view Stored);
// A new stored value for Plain with a fresh salt from the kernel's random source.
std::string HashStoredPassword(std::string_view Plain, int Iterations = kPbkdf2Iterations);
// True when Plain matches Stored: a value with the pbkdf2 prefix is recomputed (one that does not
// parse never matches); any other value is a legacy clear text, compared byte for byte.
bool VerifyStoredPassword(std::string_view Stored, std::string_view Plain);
// The work of checking Plain against a digest of kPbkdf2Iterations rounds, for a caller with no
// digest to check (an unknown name, a legacy clear text), so that its answer takes as long as one
// that had. Always false.
bool DecoyPasswordCheck(std::string_view Plain);
// Byte-exact equality whose time does not depend on where the texts differ.
bool ConstantTimeEquals(std::string_view A, std::string_view B);
