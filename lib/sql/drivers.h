// The drivers behind Open.
#pragma once

#include <memory>
#include <string>

#include "lib/sql/sql.h"

namespace orvella::sql::internal {

std::shared_ptr<Database> OpenSqlite(std::string dsn);
std::shared_ptr<Database> OpenPostgres(std::string dsn, const PoolOptions& options);

}  // namespace orvella::sql::internal
