// For tests declared with orvella_pg_test: the throwaway PostgreSQL cluster
// that the CTest fixture "postgres" started (scripts/pg-fixture).
#pragma once

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>

#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace orvella::sql::testing {

// The cluster's connection string: ORVELLA_PG_DSN, else the fixture's file.
inline Result<std::string> PostgresDsn() {
  if (const char* env = std::getenv("ORVELLA_PG_DSN"); env && *env) return std::string(env);
#ifdef ORVELLA_PG_DSN_FILE
  std::ifstream in(ORVELLA_PG_DSN_FILE);
  std::string dsn;
  if (in && std::getline(in, dsn) && !dsn.empty()) return dsn;
  return Fail(std::string("no PostgreSQL for tests: run through ctest (fixture \"postgres\") "
                          "or set ORVELLA_PG_DSN; missing ") +
              ORVELLA_PG_DSN_FILE);
#else
  return Fail("no PostgreSQL for tests: set ORVELLA_PG_DSN");
#endif
}

// A new, empty database on the cluster, so that test programs running at
// the same time do not see each other's tables. Returns its connection string.
inline Result<std::string> FreshPostgresDatabase(const std::string& prefix = "t") {
  std::string dsn = ORV_TRY(PostgresDsn());
  static std::atomic<int> counter{0};
  std::string name = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  auto admin = ORV_TRY(Open("postgres", dsn));
  ORV_TRY(admin->NamedExec("DROP DATABASE IF EXISTS " + name, {}));
  ORV_TRY(admin->NamedExec("CREATE DATABASE " + name, {}));
  // A later dbname= wins in a libpq connection string.
  return dsn + " dbname=" + name;
}

}  // namespace orvella::sql::testing
