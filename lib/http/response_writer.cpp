#include "lib/http/response_writer.h"

#include <chrono>

#include "lib/http/request_parser.h"

namespace orvella::http::serving {

// After an error answer the rest of the request is read and dropped for a
// while, so that closing does not reset the connection before the client
// has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1 << 20;

void SendPlainError(Conn& c, const char* status) {
  std::string body(status);
  std::string msg = std::string("HTTP/1.1 ") + status +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)c.Write(msg);
}

void Drain(Conn& c) {
  if (c.fd() < 0) return;
  c.CloseWrite();
  c.SetReadDeadline(std::chrono::steady_clock::now() + kLingerTime);
  char buf[kReadChunk];
  size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    dropped += *n;
  }
}


}  // namespace orvella::http::serving
