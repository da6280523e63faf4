// The provider lists and the installed plugins as the API answers them.
#include "app/controllers/server_lists.h"

#include "app/controllers/answer.h"

namespace orvella::controllers {

// Fetches the API base plus URL, adding "?debug=true" when the packager is in debug mode. A fetch
// or decode failure becomes a 500.
framework::ViewPtr ServerLists::Handle(framework::Request&) {
  std::string path = URL;
  if (Packager->Debug) path += "?debug=true";
  auto list = Packager->DecodeProviders(Packager->API + path);
  if (!list) return Fail500(list.error());
  json::Json out = json::Json::array();
  // Each provider's ToJSON becomes one array element, in list order.
  for (const auto& p : *list) out.push_back(p.ToJSON());
  return std::make_shared<framework::JSONView>(std::move(out));
}

framework::ViewPtr PluginServer::Handle(framework::Request&) {
  auto plugins = Packager->LoadPlugins();
  // The loaded plugins are dumped to JSON text and served unchanged.
  if (!plugins) return Fail500("Error getting all plugins", plugins.error());
  return std::make_shared<framework::RawView>(json::Dump(*plugins), "application/json");
}

}  // namespace orvella::controllers
