// Matching messages against the plugins' notification rules and rendering
// the rule's texts. The packager keeps the manifests until their files
// change; the rule's templates are parsed again for every check.
#include "app/notifications/notifications.h"

#include "app/notifications/template.h"

namespace orvella::notifications {

Result<std::string> RenderTemplate(const std::string& text, const models::JSONMessage& message) {
  if (text.empty()) return std::string();
  TemplateFuncs funcs;
  // A component's text past what any output may hold is cut one byte past
  // that bound: written out it still fails the bound, tested it is still
  // not empty, and each of the template's steps copies at most that much.
  funcs["component"] = {1, [&message](const std::vector<std::string>& args) {
                          if (!message.Components) return std::string();
                          auto it = message.Components->find(args[0]);
                          if (it == message.Components->end() || !it->second) return std::string();
                          return it->second->String.substr(0, kMaxTemplateOutput + 1);
                        }};
  funcs["from"] = {0, [&message](const std::vector<std::string>&) {
                     return message.From ? message.From->Name : std::string();
                   }};
  auto t = ORV_TRY(Template::Parse(kTemplateName, text, std::move(funcs)));
  return t.Execute();
}

Result<std::optional<activeNotification>> CheckMessageForNotification(
    const packaging::Packager& plugins, const models::JSONMessage& message) {
  auto all = ORV_TRY(plugins.AllPlugins());
  if (!message.Components) return std::nullopt;
  for (auto& plugin : all) {
    if (!plugin.Notifications) continue;
    for (const auto& [component, rule] : *plugin.Notifications) {
      if (!message.Components->contains(component)) continue;
      std::string body = ORV_TRY(RenderTemplate(rule.Body, message));
      std::string title = ORV_TRY(RenderTemplate(rule.Title, message));
      if (title.empty()) title = "Notification From Orvella: " + plugin.Name;
      activeNotification n;
      n.Title = std::move(title);
      if (message.From) n.From = *message.From;
      n.Text = std::move(body);
      n.Time = std::chrono::system_clock::now();
      n.generatingPlugin = std::move(plugin);
      return n;
    }
  }
  return std::nullopt;
}

Status activeNotification::Display(const Notifier& notifier) const {
  const std::string& bundle = notifier.BundleIdentifier();
  return notifier.Show({.Message = Text,
                        .Title = Title,
                        .Sender = bundle,
                        .Group = bundle + "." + generatingPlugin.Id});
}

}  // namespace orvella::notifications
