// The provider lists and the installed plugins, as the API serves them.
#pragma once

#include <memory>
#include <string>

#include "app/framework/view.h"
#include "app/packaging/packager.h"

namespace orvella::controllers {

// "/servers" and "/trackers": the providers the product web API offers.
class ServerLists : public framework::Handler {
 public:
  ServerLists(std::string url, std::shared_ptr<packaging::Packager> packager)
      : URL(std::move(url)), Packager(std::move(packager)) {}
  framework::ViewPtr Handle(framework::Request& request) override;

  std::string URL;
  std::shared_ptr<packaging::Packager> Packager;
};

// "/plugins": the installed plugins' manifests.
class PluginServer : public framework::Handler {
 public:
  explicit PluginServer(std::shared_ptr<packaging::Packager> packager)
      : Packager(std::move(packager)) {}
  framework::ViewPtr Handle(framework::Request& request) override;

  std::shared_ptr<packaging::Packager> Packager;
};

}  // namespace orvella::controllers
