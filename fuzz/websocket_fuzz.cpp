// What a WebSocket peer sends after its handshake: any bytes are read as
// frames or end the connection, and what the server sends back is whole
// frames of its own (unmasked text replies, pongs, a close), none cut by
// another but the last, which the connection's end may cut.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/http/server.h"
#include "lib/http/websocket.h"
#include "lib/log/diag.h"

namespace {

namespace http = orvella::http;

constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
constexpr std::string_view kEcho = "echo: ";

[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "websocket: %s\n", what.c_str());
  std::abort();
}

// Answers each message with kEcho and the message, on the HTTP worker.
void Serve(http::ResponseWriter& w, http::ServerRequest& r) {
  if (auto why = http::WebSocketRefusal(r)) Broken("the handshake was refused: " + *why);
  auto taken = http::TakeConnection(w);
  if (!taken) Broken("the connection was not handed over");
  http::SendQueue queue = http::SendQueue::Make();
  http::WebSocketSettings settings;
  settings.max_message_bytes = 64 * 1024;
  auto ws = http::WebSocket::Accept(std::move(*taken), r, queue, settings, {});
  if (!ws) return;
  while (auto m = (*ws)->Received().Recv()) {
    (void)queue.Send(std::string(kEcho) + *m);
    (*ws)->Done(m->size());
  }
}

// Checks the server's frames after its handshake's answer.
void CheckAnswer(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 101")) Broken("no 101: " + std::string(answer.substr(0, 80)));
  size_t at = answer.find("\r\n\r\n");
  if (at == std::string_view::npos) Broken("the answer's header never ended");
  std::string_view rest = answer.substr(at + 4);
  while (rest.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(rest[0]);
    const auto b1 = static_cast<unsigned char>(rest[1]);
    if (b1 & 0x80) Broken("a masked frame from the server");
    uint64_t n = b1 & 0x7f;
    size_t header = 2;
    if (n >= 126) {
      header += n == 126 ? 2 : 8;
      if (rest.size() < header) return;  // cut by the end
      n = 0;
      for (size_t i = 2; i < header; ++i) n = n << 8 | static_cast<unsigned char>(rest[i]);
    }
    if (rest.size() - header < n) return;  // cut by the end
    std::string_view payload = rest.substr(header, n);
    switch (b0) {
      case 0x81:
        if (!payload.starts_with(kEcho)) Broken("a text frame that is no reply");
        break;
      case 0x88:  // the close
      case 0x8a:  // a pong
        break;
      default:
        Broken("an unexpected frame header " + std::to_string(b0));
    }
    rest.remove_prefix(header + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(kUpgrade);
  input.append(reinterpret_cast<const char*>(data), size);
  CheckAnswer(http::HttpServer::ServeBytes(Serve, {}, input));
  return 0;
}
