// Raw HTTP over loopback for the tests: exact bytes out, answers parsed back.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "lib/http/request.h"
#include "lib/net/tcp.h"

namespace orvella::app::testing {

struct Answer {
  std::string status_line;
  int code = 0;
  http::HeaderPairs headers;
  std::string body;
  bool Has(std::string_view name) const;
  std::string Get(std::string_view name) const;
};

// One connection with a five-second deadline on every read and write.
class RawClient {
 public:
  static std::unique_ptr<RawClient> Connect(uint16_t port);
  bool Send(std::string_view bytes);
  // Reads one answer (by Content-Length, chunks, or to the end of the
  // stream); false when the connection ends first.
  bool Read(Answer& out, bool head_request = false);
  // True when the server has closed the connection.
  bool Closed();

 private:
  std::unique_ptr<net::Conn> conn_;
  std::string buf_;
  bool Fill();
};

// A GET (or other method) with the given Host, on a fresh connection.
Answer Exchange(uint16_t port, const std::string& method, const std::string& target,
                const std::string& host, const std::string& extra_headers = "");

}  // namespace orvella::app::testing
