// For tests declared with orvella_pg_test: the throwaway PostgreSQL cluster
// that the CTest fixture "postgres" started (scripts/pg-fixture).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/mutex.h"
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

namespace internal {

// The databases this process made, dropped when it ends. CTest runs each
// case as a process of its own, so a case's databases go with the case and
// the cluster holds what runs at once, not everything that ran: a stop that
// had to delete every database of a whole run took longer than its limit.
class MadeDatabases {
 public:
  static MadeDatabases& Get() {
    // Never destroyed: it is used from the exit handler.
    static MadeDatabases* made = [] {
      auto* m = new MadeDatabases;
      std::atexit([] { Get().DropAll(); });
      return m;
    }();
    return *made;
  }

  void Add(const std::string& admin_dsn, const std::string& name) {
    MutexLock guard(mu_);
    admin_dsn_ = admin_dsn;
    names_.push_back(name);
  }

  // FORCE: a program the test started may still hold a connection.
  void DropAll() {
    MutexLock guard(mu_);
    // A forked child that exits must not drop its parent's databases.
    if (getpid() != owner_ || names_.empty()) return;
    auto admin = Open("postgres", admin_dsn_);
    if (!admin) return;
    for (const std::string& name : names_) {
      (void)(*admin)->NamedExec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)", {});
    }
    names_.clear();
  }

 private:
  MadeDatabases() = default;
  const pid_t owner_ = getpid();
  Mutex mu_;
  std::string admin_dsn_ GUARDED_BY(mu_);
  std::vector<std::string> names_ GUARDED_BY(mu_);
};

}  // namespace internal

// A new, empty database on the cluster, so that test programs running at
// the same time do not see each other's tables. Returns its connection
// string. The database is dropped when the process ends normally; the
// fixture's stop removes the whole cluster, with what a killed test left.
inline Result<std::string> FreshPostgresDatabase(const std::string& prefix = "t") {
  std::string dsn = ORV_TRY(PostgresDsn());
  static std::atomic<int> counter{0};
  std::string name = prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  auto admin = ORV_TRY(Open("postgres", dsn));
  ORV_TRY(admin->NamedExec("DROP DATABASE IF EXISTS " + name, {}));
  internal::MadeDatabases::Get().Add(dsn, name);
  ORV_TRY(admin->NamedExec("CREATE DATABASE " + name, {}));
  // A later dbname= wins in a libpq connection string.
  return dsn + " dbname=" + name;
}

}  // namespace orvella::sql::testing
