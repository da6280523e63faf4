// What a fetch works with: the current request's DAP client, router, client
// tables, statement executor and plugin manager (none: no notifications).
#pragma once

#include <memory>

#include "app/messages/retrieval.h"
#include "app/packaging/packager.h"
#include "dap/client.h"
#include "db/db.h"
#include "lib/sql/sql.h"

namespace orvella::messages {

struct Credentials {
  std::shared_ptr<const dap::Client> Client;
  RouterPtr Router;
  db::TableMap Tables;
  std::shared_ptr<sql::Executor> Store;
  std::shared_ptr<const packaging::Packager> Packager;
};

}  // namespace orvella::messages
