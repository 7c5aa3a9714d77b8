// The private MariaDB server that scripts/db.sh starts, as its environment names it
// (KELVRA_DB_HOST, KELVRA_DB_PORT, KELVRA_DB_USER, KELVRA_DB_PASSWORD). Header-only so the
// benchmarks, which do not link the test support library, share it.
#pragma once

#include <cstdlib>
#include <string>

#include "runtime/db/DbQuery.h"

namespace testenv {

// The variable's value; def when unset or empty.
inline std::string DbEnv(const char* name, const char* def = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

// True when a server is configured.
inline bool DbServerConfigured() { return !DbEnv("KELVRA_DB_HOST").empty() && !DbEnv("KELVRA_DB_USER").empty(); }

// The server's connection parameters, no database chosen.
inline TDbConnParams DbServerParams() {
  TDbConnParams p;
  p.Host = DbEnv("KELVRA_DB_HOST", "127.0.0.1");
  p.Port = std::atoi(DbEnv("KELVRA_DB_PORT", "3306").c_str());
  p.User = DbEnv("KELVRA_DB_USER");
  p.Password = DbEnv("KELVRA_DB_PASSWORD");
  return p;
}

}  // namespace testenv
