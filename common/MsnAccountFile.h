// A user's message account ({"msncode","msnps"} as the back office stored it): one file per user,
// data/Msn/<userid>.txt, shared by the back office and the library. The user id must be a
// canonical positive integer, so no request text ever becomes another path.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "runtime/base/SuperObjectEx.h"

namespace msnfile {

// DataDir() + "Msn/<userid>.txt"; nullopt unless userid is canonical (IsCanonicalUserId).
std::optional<std::string> PathOf(std::string_view userid);
// The stored record as compact JSON; "" when there is none (or the id is refused), "{}" when
// the file does not hold JSON.
std::string Read(std::string_view userid);
// Replaces the record atomically, mode 0600 (it holds a password). False for a refused id or a
// failed write.
bool Write(std::string_view userid, const TJson& record);
// True when the file is gone afterwards (also when there was none); false for a refused id.
bool Delete(std::string_view userid);

}  // namespace msnfile
