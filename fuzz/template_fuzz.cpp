// Notification texts from plugin manifests: any text parses into a template
// or is refused with an error, and a parsed template always renders.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/models/json_records.h"
#include "app/notifications/notifications.h"
#include "app/notifications/template.h"
#include "lib/log/diag.h"

namespace {

namespace notifications = orvella::notifications;
namespace models = orvella::models;

const models::JSONMessage& Message() {
  static const models::JSONMessage* m = [] {
    auto* msg = new models::JSONMessage;
    msg->From = std::make_shared<models::JSONProfile>();
    msg->From->Name = "Ann Lee";
    msg->Components.emplace();
    (*msg->Components)["chat/text"] =
        std::make_shared<models::JSONComponent>(models::JSONComponent{{}, "hi there"});
    (*msg->Components)["empty"] = std::make_shared<models::JSONComponent>();
    (*msg->Components)["null"] = nullptr;
    (*msg->Components)["loop"] = std::make_shared<models::JSONComponent>(
        models::JSONComponent{{}, "{{component \"loop\"}}"});
    return msg;
  }();
  return *m;
}

// Functions of every arity the parser checks, besides the two rules use.
notifications::TemplateFuncs Funcs() {
  notifications::TemplateFuncs f;
  f["none"] = {0, [](const std::vector<std::string>&) { return std::string("x"); }};
  f["one"] = {1, [](const std::vector<std::string>& a) { return a.at(0); }};
  f["join"] = {2, [](const std::vector<std::string>& a) { return a.at(0) + a.at(1); }};
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)notifications::RenderTemplate(text, Message());
  auto t = notifications::Template::Parse("fuzz", text, Funcs());
  if (t) (void)t->Execute();
  return 0;
}
