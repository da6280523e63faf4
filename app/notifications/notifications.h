// Desktop notifications for newly fetched private messages, raised when an
// installed plugin has a notification rule for one of the message's
// components.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/models/json_records.h"
#include "app/notifications/desktop.h"
#include "app/packaging/packager.h"
#include "lib/base/result.h"

namespace orvella::notifications {

// The name parse errors of rule templates carry.
inline constexpr const char* kTemplateName = "notificationTemplate";

// A notification ready to show.
struct activeNotification {
  std::string Title;
  models::JSONProfile From;
  std::string Text;
  std::chrono::system_clock::time_point Time;

  // Shows it through the program's desktop notifier.
  Status Display() const { return Display(DesktopNotifier()); }
  // Shows it through `notifier`: sent as the bundle identifier, in the group
  // of the bundle identifier, ".", and the plugin's id.
  Status Display(const Notifier& notifier) const;

  const packaging::Plugin& Plugin() const { return generatingPlugin; }

 private:
  friend Result<std::optional<activeNotification>> CheckMessageForNotification(
      const packaging::Packager& plugins, const models::JSONMessage& message);
  packaging::Plugin generatingPlugin;
};

// The notification of the first installed plugin with a rule for one of the
// message's components, or none. Template errors are returned; no later
// plugin is tried then.
Result<std::optional<activeNotification>> CheckMessageForNotification(
    const packaging::Packager& plugins, const models::JSONMessage& message);

// A template of a rule rendered for `message`: {{component "name"}} gives the
// text form of that component (empty when there is none), {{from}} the
// sender's name. Empty text renders to empty text.
Result<std::string> RenderTemplate(const std::string& text, const models::JSONMessage& message);

}  // namespace orvella::notifications
