// The JSON API site: a table of exact paths, each answered by a controller
// with two cross-origin headers that let only the application site read it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "app/framework/view.h"
#include "app/settings.h"

namespace orvella::packaging {
class Packager;
}
namespace orvella::controllers {
class Accounts;
}

namespace orvella::app {

struct Server;

// A controller's answer with the API's cross-origin headers in place of the
// controller's own; without an inner view (a preflight) an empty 200.
class APIView : public framework::View {
 public:
  APIView(std::string app_url, std::shared_ptr<framework::Handler> handler)
      : AppURL(std::move(app_url)), Handler(std::move(handler)) {}

  // Runs the controller, except for a preflight ("OPTIONS") request.
  void Handle(framework::Request& request);

  int Code() override { return View ? View->Code() : 200; }
  int64_t ContentLength() override { return View ? View->ContentLength() : 0; }
  std::string ContentType() override { return View ? View->ContentType() : "text/plain"; }
  framework::Headers* Headers() override;
  void Write(Writer& sink) override {
    if (View) View->Write(sink);
  }

  std::string AppURL;
  std::shared_ptr<framework::Handler> Handler;  // null for a path without a controller
  framework::ViewPtr View;

 private:
  framework::Headers headers_;
};

// What the controllers of one request are built from.
struct RouteContext {
  const Server& server;
  std::shared_ptr<models::Store> store;
  TablesPtr tables;
  std::shared_ptr<packaging::Packager> packager;
  std::shared_ptr<controllers::Accounts> accounts;  // the current identity's account
};

// Builds a path's controller afresh for one request.
using ControllerFactory =
    std::function<std::shared_ptr<framework::Handler>(const RouteContext& ctx)>;

// The API's exact paths; an empty factory for a path without a controller
// (a preflight to it is answered, anything else is not found).
using RouteTable = std::map<std::string, ControllerFactory, std::less<>>;

// Built once, on the first call; the server calls it at start-up.
const RouteTable& APIRoutes();

inline constexpr const char* kNoSuchRoute = "Couldn't get that page for you. Sorry.";

}  // namespace orvella::app
