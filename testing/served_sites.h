// For tests: the local sites of a Server record served on a free port of a
// loopback address until the object goes.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "app/server.h"
#include "lib/base/result.h"
#include "lib/http/server.h"

namespace orvella::app::testing {

class ServedSites {
 public:
  // max_connections, when not 0, replaces the server's bound on connections.
  static Result<std::unique_ptr<ServedSites>> Start(std::shared_ptr<Server> server,
                                                    size_t max_connections = 0,
                                                    const std::string& ip = "127.0.0.1") {
    std::unique_ptr<ServedSites> sites(new ServedSites(std::move(server), max_connections));
    ORV_CHECK(sites->http_.Listen(ip, 0));
    sites->ip_ = ip;
    sites->thread_ = std::thread([s = sites.get()] { (void)s->http_.Serve(); });
    return sites;
  }
  ~ServedSites() {
    http_.Close();
    if (thread_.joinable()) thread_.join();
  }
  ServedSites(const ServedSites&) = delete;
  ServedSites& operator=(const ServedSites&) = delete;

  uint16_t Port() const { return http_.Port(); }
  // "ip:port".
  std::string Address() const { return ip_ + ":" + std::to_string(Port()); }

 private:
  ServedSites(std::shared_ptr<Server> server, size_t max_connections)
      : router_(std::move(server)),
        http_([this](framework::ResponseWriter& w,
                     framework::Request& r) { router_.ServeHTTP(w, r); },
              Settings(router_, max_connections)) {}

  static http::HttpSettings Settings(Router& router, size_t max_connections) {
    http::HttpSettings settings = SiteSettings(router);
    if (max_connections != 0) settings.max_connections = max_connections;
    return settings;
  }

  Router router_;
  http::HttpServer http_;
  std::string ip_;
  std::thread thread_;
};

}  // namespace orvella::app::testing
