// The JSON API site: a table of exact paths, each answered by a controller
// with two cross-origin headers that let only the application site read it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/framework/view.h"
#include "app/settings.h"

namespace orvella::packaging {
class Packager;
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
};

// A path and its controller (null: none yet).
using Route = std::pair<std::string, std::shared_ptr<framework::Handler>>;

// The route table in registration order, with fresh controllers.
std::vector<Route> BuildRoutes(const RouteContext& ctx);

inline constexpr const char* kNoSuchRoute = "Couldn't get that page for you. Sorry.";

}  // namespace orvella::app
