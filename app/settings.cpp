#include "app/settings.h"

#include "app/models/store.h"

namespace orvella::app {

struct Tables {};

Result<std::shared_ptr<models::Store>> OpenSettings(const std::string& path) {
  return models::CreateStore(path);
}

Result<TablesPtr> CreateClientTables(const std::shared_ptr<models::Store>& store) {
  if (!store) return Fail("no settings store");
  // The client data model's CreateTables goes here once it is built.
  return std::make_shared<Tables>();
}

}  // namespace orvella::app
