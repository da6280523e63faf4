// The self-update API: ask for an update, download it on a task of its own
// while the browser polls its progress, and install it.
#pragma once

#include <string>

#include "app/framework/view.h"

namespace orvella::controllers {

// "/update"
class CheckUpdateController : public framework::Handler {
 public:
  CheckUpdateController(std::string version, std::string platform)
      : Version(std::move(version)), Platform(std::move(platform)) {}
  framework::ViewPtr Handle(framework::Request& request) override;

  std::string Version;
  std::string Platform;
};

// "/update/download": starts the download; refused while one is current.
class DownloadUpdateController : public framework::Handler {
 public:
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/update/download/progress"
class UpdateProgressController : public framework::Handler {
 public:
  framework::ViewPtr Handle(framework::Request& request) override;
};

// "/update/install"
class InstallUpdateController : public framework::Handler {
 public:
  explicit InstallUpdateController(std::string app) : AppLocation(std::move(app)) {}
  framework::ViewPtr Handle(framework::Request& request) override;

  std::string AppLocation;
};

}  // namespace orvella::controllers
