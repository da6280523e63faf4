#include "app/controllers/server_lists.h"

#include "app/framework/diag.h"

namespace orvella::controllers {

framework::ViewPtr ServerLists::Handle(framework::Request&) {
  std::string path = URL;
  if (Packager->Debug) path += "?debug=true";
  auto list = Packager->DecodeProviders(Packager->API + path);
  if (!list) {
    framework::LogLine({list.error().text});
    return framework::Error500();
  }
  json::Json out = json::Json::array();
  for (const auto& p : *list) out.push_back(p.ToJSON());
  return std::make_shared<framework::JSONView>(std::move(out));
}

}  // namespace orvella::controllers
