// Desktop notifications on this platform: a notifier program (by default
// notify-send of libnotify) run with the title and body as arguments of
// their own, never through a shell. Without a notifier a notification is
// written as one diagnostic line.
#pragma once

#include <chrono>
#include <string>

#include "lib/base/environment.h"
#include "lib/base/result.h"

namespace orvella::notifications {

// One notification handed to the platform.
struct DesktopNotification {
  std::string Message;
  std::string Title;
  std::string Sender;  // shown as the application that raised it
  std::string Group;
};

class Notifier {
 public:
  struct Settings {
    // The notifier program (a path, or a name looked up on PATH); empty
    // means none: notifications become diagnostic lines.
    std::string program;
    // The application's bundle identifier, the sender of its notifications.
    std::string bundle_id = "app.orvella.Orvella";
    // A notifier that has not ended by then is killed and the call fails.
    std::chrono::milliseconds deadline{10000};
  };

  // $ORVNOTIFIER names the notifier program; unset or empty, notify-send is
  // used when it is on $PATH. $ORVBUNDLEID, when set, is the bundle identifier.
  static Settings FromEnvironment(const Environment& env);

  explicit Notifier(Settings settings) : settings_(std::move(settings)) {}

  const std::string& BundleIdentifier() const { return settings_.bundle_id; }

  // Runs `program --app-name=SENDER --hint=string:x-orvella-group:GROUP --
  // TITLE MESSAGE` and waits for it; a notifier that fails or exits non-zero
  // is an error.
  Status Show(const DesktopNotification& n) const;

 private:
  Settings settings_;
};

// Makes the program's notifier; main calls it once, before anything is
// served.
void StartDesktopNotifier(Notifier::Settings settings);
// The program's notifier; until StartDesktopNotifier, one without a program.
const Notifier& DesktopNotifier();

// The full path of an executable `name` in the directories of path (a
// $PATH value); empty when there is none.
std::string FindOnPath(const std::string& name, const std::string& path);

}  // namespace orvella::notifications
