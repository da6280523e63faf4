// For tests: the local sites of a Server record served on a free port of a
// loopback address until the object goes.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "app/server.h"
#include "lib/base/result.h"
#include "testing/loopback_http.h"

namespace orvella::app::testing {

class ServedSites {
 public:
  // max_connections, when not 0, replaces the server's bound on connections.
  static Result<std::unique_ptr<ServedSites>> Start(std::shared_ptr<Server> server,
                                                    size_t max_connections = 0,
                                                    const std::string& ip = "127.0.0.1") {
    std::unique_ptr<ServedSites> sites(new ServedSites(std::move(server)));
    http::HttpSettings settings = SiteSettings(sites->router_);
    if (max_connections != 0) settings.max_connections = max_connections;
    sites->http_ = ORV_TRY(http::testing::LoopbackHttp::Start(
        [s = sites.get()](framework::ResponseWriter& w, framework::Request& r) {
          s->router_.ServeHTTP(w, r);
        },
        std::move(settings), ip));
    return sites;
  }
  ServedSites(const ServedSites&) = delete;
  ServedSites& operator=(const ServedSites&) = delete;

  uint16_t Port() const { return http_->Port(); }
  // "ip:port".
  std::string Address() const { return http_->Address(); }

 private:
  explicit ServedSites(std::shared_ptr<Server> server) : router_(std::move(server)) {}

  Router router_;
  std::unique_ptr<http::testing::LoopbackHttp> http_;  // last: it goes first
};

}  // namespace orvella::app::testing
