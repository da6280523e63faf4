// The provider lists and the installed plugins as the API answers them.
#include "app/controllers/server_lists.h"

#include "lib/log/diag.h"

namespace orvella::controllers {

framework::ViewPtr ServerLists::Handle(framework::Request&) {
  std::string path = URL;
  if (Packager->Debug) path += "?debug=true";
  auto list = Packager->DecodeProviders(Packager->API + path);
  if (!list) {
    log::Println(list.error());
    return framework::Error500();
  }
  json::Json out = json::Json::array();
  for (const auto& p : *list) out.push_back(p.ToJSON());
  return std::make_shared<framework::JSONView>(std::move(out));
}

framework::ViewPtr PluginServer::Handle(framework::Request&) {
  auto plugins = Packager->LoadPlugins();
  if (!plugins) {
    log::Println("Error getting all plugins", plugins.error());
    return framework::Error500();
  }
  return std::make_shared<framework::RawView>(json::Dump(*plugins), "application/json");
}

}  // namespace orvella::controllers
