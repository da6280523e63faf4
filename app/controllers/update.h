// The self-update API: ask for an update, download it on a task of its own
// while the browser polls its progress, and install it.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/framework/view.h"
#include "updater/update.h"

namespace orvella::controllers {

// "/update"
class CheckUpdateController : public framework::Handler {
 public:
  CheckUpdateController(updater::Settings settings, std::string version, std::string platform)
      : Settings(std::move(settings)), Version(std::move(version)), Platform(std::move(platform)) {}
  framework::ViewPtr Handle(framework::Request& request) override;

  updater::Settings Settings;
  std::string Version;
  std::string Platform;
};

// The browser polls about once a second while it shows a download; an
// outcome nobody has taken for ten minutes belongs to a page that went away.
inline constexpr std::chrono::milliseconds kOutcomeHold = std::chrono::minutes(10);

// Starts fn on a task of its own; false when no thread could be started.
using TaskStarter = std::function<bool(std::function<void()> fn)>;
bool StartTask(std::function<void()> fn);

// "/update/download": starts the download; refused while one is running. An
// outcome that waits for a poll is dropped for the new download, and by the
// download's task itself after OutcomeHold.
class DownloadUpdateController : public framework::Handler {
 public:
  explicit DownloadUpdateController(updater::Settings settings) : Settings(std::move(settings)) {}
  framework::ViewPtr Handle(framework::Request& request) override;

  updater::Settings Settings;

  std::chrono::milliseconds OutcomeHold = kOutcomeHold;
  TaskStarter Start = StartTask;
};

// A handed-out update that nobody installed in this time is removed: the
// browser installs one as soon as the user agrees, and each holds some
// hundred MiB of the temporary directory.
inline constexpr std::chrono::milliseconds kHandedOutLapse = std::chrono::hours(1);

// "/update/download/progress": hands out the directory of a finished
// download, the only one kept (a newer download's start removes it), until
// it is installed or refused, or Lapse has passed.
class UpdateProgressController : public framework::Handler {
 public:
  framework::ViewPtr Handle(framework::Request& request) override;

  std::chrono::milliseconds Lapse = kHandedOutLapse;
  TaskStarter Start = StartTask;
};

// "/update/install": installs only the directory that a poll of this process
// handed out, and only a bundle newer than Version; the directory is removed
// whatever the outcome.
class InstallUpdateController : public framework::Handler {
 public:
  InstallUpdateController(updater::Settings settings, std::string app, std::string version)
      : Settings(std::move(settings)), AppLocation(std::move(app)), Version(std::move(version)) {}
  framework::ViewPtr Handle(framework::Request& request) override;

  updater::Settings Settings;
  std::string AppLocation;
  std::string Version;  // the running one, from ORVVERSION
};

}  // namespace orvella::controllers
