/*
 * Each controller here reads at most one JSON body, makes one call on its Packager and turns the
 * result into a view: a JSON list for the store and the updates, a 200 "OK" view for install,
 * uninstall and update, or a 500 from Fail500 naming the step that failed. A body that cannot be
 * decoded ends the request before the packager is used.
 */
#include "app/controllers/plugins.h"

#include "app/controllers/answer.h"
#include "app/controllers/json_body.h"
#include "app/packaging/install.h"

namespace orvella::controllers {

namespace {

using json::Json;

// The one answer text for a body that DecodeJSONBody rejects, shared by the install, uninstall and
// update routes.
constexpr const char* kBadBody = "Couldn't deocde JSON Body";

// A success is an HTTPError view carrying code 200 and the text "OK".
framework::ViewPtr OK() { return std::make_shared<framework::HTTPError>(200, "OK"); }

}  // namespace

// Built once, on the first call, and shared by every later call; both fields are read as text.
const db::RowType& AppRequest::Describe() {
  static const db::RowType type = db::RowType::Record<AppRequest>(
      "a request", {
                       db::Text("Repository", &AppRequest::Repository),
                       db::Text("Id", &AppRequest::Id),
                   });
  return type;
}

// The request is not read. A failed DecodeStore gives a 500 whose line starts "Getting store", as
// for a list sent as "{}", "[7]" or "not JSON".
framework::ViewPtr PluginStoreController::Handle(framework::Request&) {
  auto store = Packager->DecodeStore();
  if (!store) return Fail500("Getting store", store.error());
  Json list = nullptr;  // a list the web API sent as null stays null
  // A store that holds no list leaves list as JSON null; an empty list gives "[]".
  if (*store) {
    list = Json::array();
    // Plugins keep their order, each written by its ToJSON, e.g.
    // {"Id":"com.github.a.one","Name":"One",...,"Installed":true}.
    for (const auto& p : **store) list.push_back(p.ToJSON());
  }
  return std::make_shared<framework::JSONView>(std::move(list));
}

framework::ViewPtr InstallPluginController::Handle(framework::Request& request) {
  AppRequest body;
  if (auto st = DecodeJSONBody(request, body); !st) return Fail500(kBadBody, st.error());
  // Install uses only the body's Repository; uninstall uses only its Id.
  if (auto st = Packager->InstallPlugin(body.Repository); !st)
    return Fail500("Error install application", st.error());
  return OK();
}

framework::ViewPtr UninstallPluginController::Handle(framework::Request& request) {
  AppRequest body;
  if (auto st = DecodeJSONBody(request, body); !st) return Fail500(kBadBody, st.error());
  if (auto st = Packager->UninstallPlugin(body.Id); !st)
    return Fail500("Error uninstalling application", st.error());
  return OK();
}

framework::ViewPtr CheckForPluginUpdatesController::Handle(framework::Request&) {
  auto updates = Packager->CheckForPluginUpdates();
  if (!updates) return Fail500("Got error looking for plugin updates", updates.error());
  // Unlike the store's answer, this is always an array, empty when there are no updates.
  Json list = Json::array();
  for (const auto& u : *updates) list.push_back(u.ToJSON());
  return std::make_shared<framework::JSONView>(std::move(list));
}

framework::ViewPtr UpdatePluginController::Handle(framework::Request& request) {
  packaging::PluginUpdate body;
  // The update body is a whole PluginUpdate, passed as it was decoded to ExecuteUpdate.
  if (auto st = DecodeJSONBody(request, body); !st) return Fail500(kBadBody, st.error());
  if (auto st = Packager->ExecuteUpdate(body); !st)
    return Fail500("Error updating plugin", st.error());
  return OK();
}

}  // namespace orvella::controllers
