// Where the sites meet the data model: the settings store and the client
// tables. Every call into it goes through here.
#pragma once

#include <memory>
#include <string>

#include "db/table.h"
#include "lib/base/result.h"

namespace orvella::models {
class Store;
}

namespace orvella::app {

// The settings store on "settings.db", shared by every request.
Result<std::shared_ptr<models::Store>> OpenSettings(const std::string& path);

// The client tables by name, as the data model hands them out; rebuilt for
// every API request.
using TablesPtr = std::shared_ptr<db::TableMap>;

// Makes sure the client tables exist.
Result<TablesPtr> CreateClientTables(const std::shared_ptr<models::Store>& store);

}  // namespace orvella::app
