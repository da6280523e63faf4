// The plugin API: the store list, installing, removing and updating plugins.
#pragma once

#include <memory>
#include <string>

#include "app/framework/view.h"
#include "app/packaging/packager.h"
#include "db/row.h"

namespace orvella::controllers {

// The body of "/plugins/install" and "/plugins/uninstall".
struct AppRequest {
  // Read by "/plugins/install"; Id is read by "/plugins/uninstall".
  std::string Repository;
  std::string Id;
  static const db::RowType& Describe();
};

// Each controller holds the request's plugin manager.
class PluginController : public framework::Handler {
 public:
  // Every Handle dereferences Packager without a check, so a controller must be given a non-null
  // packager.
  explicit PluginController(std::shared_ptr<packaging::Packager> packager)
      : Packager(std::move(packager)) {}
  std::shared_ptr<packaging::Packager> Packager;
};

// "/plugins/store"
class PluginStoreController : public PluginController {
 public:
  using PluginController::PluginController;
  // Ignores the request; answers the store list, null as the web API sent it, or a 500.
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/plugins/install"
class InstallPluginController : public PluginController {
 public:
  using PluginController::PluginController;
  // Answers 200 "OK" once the plugin from the body's Repository is installed.
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/plugins/uninstall"
class UninstallPluginController : public PluginController {
 public:
  using PluginController::PluginController;
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/plugins/updates"
class CheckForPluginUpdatesController : public PluginController {
 public:
  using PluginController::PluginController;
  // Ignores the request; answers the packager's updates as a JSON array.
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/plugins/update"
class UpdatePluginController : public PluginController {
 public:
  using PluginController::PluginController;
  framework::ViewPtr Handle(framework::Request& request) override;
};

}  // namespace orvella::controllers
