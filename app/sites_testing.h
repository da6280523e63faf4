// For tests: the local sites of a Server record served on a free loopback
// port until the object goes.
#pragma once

#include <memory>
#include <thread>

#include "app/http_server.h"
#include "app/server.h"
#include "lib/base/result.h"

namespace orvella::app::testing {

class ServedSites {
 public:
  // Port 0 lets the system pick a free port, and the serving thread keeps a raw pointer to the
  // object, which the unique_ptr holds at one fixed address while it runs.
  static Result<std::unique_ptr<ServedSites>> Start(std::shared_ptr<Server> server) {
    std::unique_ptr<ServedSites> sites(new ServedSites(std::move(server)));
    ORV_CHECK(sites->http_.Listen("127.0.0.1", 0));
    sites->thread_ = std::thread([s = sites.get()] { (void)s->http_.Serve(); });
    return sites;
  }
  // The server is closed before the join because the serving thread only ends once Serve returns.
  ~ServedSites() {
    http_.Close();
    if (thread_.joinable()) thread_.join();
  }
  ServedSites(const ServedSites&) = delete;
  ServedSites& operator=(const ServedSites&) = delete;

  uint16_t Port() const { return http_.Port(); }

 private:
  // router_ is declared before http_, so it is built first and both the handler and SiteSettings
  // get a constructed router.
  explicit ServedSites(std::shared_ptr<Server> server)
      : router_(std::move(server)),
        http_([this](framework::ResponseWriter& w,
                     framework::Request& r) { router_.ServeHTTP(w, r); },
              SiteSettings(router_)) {}

  Router router_;
  HttpServer http_;
  std::thread thread_;
};

}  // namespace orvella::app::testing
