/*
 * Maps a driver name to an opener. "sqlite3" and "sqlite" open SQLite, and "postgres" opens
 * PostgreSQL with the pool options. "mysql" and "mssql" fail as unavailable, and any other name
 * fails as unknown.
 */
#include "lib/sql/drivers.h"
#include "lib/sql/sql.h"

namespace orvella::sql {

Result<std::shared_ptr<Database>> Open(std::string_view driver, std::string_view dsn,
                                       const PoolOptions& options) {
  if (driver == "sqlite3" || driver == "sqlite") return internal::OpenSqlite(std::string(dsn));
  if (driver == "postgres") return internal::OpenPostgres(std::string(dsn), options);
  if (driver == "mysql" || driver == "mssql") {
    return Fail("sql: the " + std::string(driver) + " driver is not available in this build");
  }
  return Fail("sql: unknown driver \"" + std::string(driver) + "\"");
}

}  // namespace orvella::sql
