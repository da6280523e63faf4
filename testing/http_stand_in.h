// A stand-in HTTP server on loopback for tests: it records every request and
// answers each from a handler, one request per connection.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/http/http.h"
#include "lib/net/tcp.h"

namespace orvella::http::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent, query included
  HeaderList headers;
  Bytes body;
  std::string Get(std::string_view name) const;
};

struct Answer {
  int status = 200;
  HeaderList headers;
  Bytes body;
};

class StandIn {
 public:
  using Handler = std::function<Answer(const SeenRequest&)>;

  // Listens on 127.0.0.1 at a free port.
  static Result<std::unique_ptr<StandIn>> Start(Handler handler);
  ~StandIn();

  uint16_t Port() const { return listener_->Port(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::vector<SeenRequest> Requests() const;
  // Waits until at least n requests have been answered; false at the deadline.
  bool WaitForRequests(size_t n, std::chrono::milliseconds deadline) const;

 private:
  StandIn(std::unique_ptr<net::Listener> l, Handler h)
      : listener_(std::move(l)), handler_(std::move(h)) {}
  void Loop();
  void Serve(net::Conn& conn);

  std::unique_ptr<net::Listener> listener_;
  Handler handler_;
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::vector<SeenRequest> seen_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace orvella::http::testing
