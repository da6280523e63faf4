// For tests: our HTTP server on a free port of a loopback address, serving in
// a thread of its own until the object goes.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "lib/base/result.h"
#include "lib/http/server.h"

namespace orvella::http::testing {

class LoopbackHttp {
 public:
  static Result<std::unique_ptr<LoopbackHttp>> Start(HandlerFunc handler,
                                                     HttpSettings settings = {},
                                                     const std::string& host = "127.0.0.1") {
    std::unique_ptr<LoopbackHttp> served(
        new LoopbackHttp(std::move(handler), std::move(settings), host));
    ORV_CHECK(served->server_.Listen(host, 0));
    served->thread_ = std::thread([s = served.get()] { (void)s->server_.Serve(); });
    return served;
  }
  ~LoopbackHttp() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  uint16_t Port() const { return server_.Port(); }
  // "host:port", the host as given.
  std::string Address() const { return host_ + ":" + std::to_string(Port()); }

 private:
  LoopbackHttp(HandlerFunc handler, HttpSettings settings, std::string host)
      : server_(std::move(handler), std::move(settings)), host_(std::move(host)) {}

  HttpServer server_;
  std::string host_;
  std::thread thread_;
};

}  // namespace orvella::http::testing
