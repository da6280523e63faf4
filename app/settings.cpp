/*
 * Opens the settings store and builds the client tables from it, turning the data model's outcomes
 * into Result values.
 */
#include "app/settings.h"

#include "app/models/rows.h"
#include "app/models/store.h"

namespace orvella::app {

Result<std::shared_ptr<models::Store>> OpenSettings(const std::string& path) {
  return models::CreateStore(path);
}

Result<TablesPtr> CreateClientTables(const std::shared_ptr<models::Store>& store) {
  // A null store fails here, before the data model is asked.
  if (!store) return Fail("no settings store");
  auto [tables, status] = models::CreateTables(*store);
  if (!status) return Fail(status.error());
  return std::make_shared<db::TableMap>(std::move(tables));
}

}  // namespace orvella::app
