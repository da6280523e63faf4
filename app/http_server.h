// The HTTP/1.1 server behind the local sites: one task per connection,
// keep-alive, and the answer rules every handler relies on (nothing written
// gives an empty 200; a missing Content-Type is sniffed from the body).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/framework/request.h"
#include "lib/base/result.h"

namespace orvella::app {

using HandlerFunc = std::function<void(framework::ResponseWriter&, framework::Request&)>;

class HttpServer {
 public:
  explicit HttpServer(HandlerFunc handler);
  // Closes, and waits until every connection's task has ended.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port; port 0 takes a free one (see Port()).
  Status Listen(const std::string& host, uint16_t port);
  uint16_t Port() const;
  // Accepts until the listener fails or Close is called; returns why.
  Status Serve();
  // Stops accepting and ends the open connections.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Decodes %XX escapes; nothing for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace orvella::app
