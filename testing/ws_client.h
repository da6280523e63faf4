// For tests: a browser's WebSocket connection to "/realtime", on Beast's own
// client, sending and reading the channel's JSON frames.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23

#include "lib/json/json.h"

namespace orvella::app::testing {

class Browser {
 public:
  // Connected to 127.0.0.1:port from the application site's origin.
  static std::unique_ptr<Browser> Connect(uint16_t port) {
    namespace websocket = boost::beast::websocket;
    auto b = std::make_unique<Browser>();
    b->ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    b->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("Origin", "http://app.orvella:7776"); }));
    b->ws.handshake("api.orvella:7776", "/realtime");
    return b;
  }

  // The same without throwing: false when the connection or the handshake
  // did not succeed.
  bool TryConnect(uint16_t port) {
    namespace websocket = boost::beast::websocket;
    boost::beast::error_code ec;
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return false;
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("Origin", "http://app.orvella:7776"); }));
    ws.handshake("api.orvella:7776", "/realtime", ec);
    return !ec;
  }

  void Send(const std::string& text) { ws.write(boost::asio::buffer(text)); }
  // False when the frame could not be written (the connection has ended).
  bool TrySend(const std::string& text) {
    boost::beast::error_code ec;
    ws.write(boost::asio::buffer(text), ec);
    return !ec;
  }
  void Send(const std::string& type, const json::Json& data) {
    json::Json frame = json::Json::object();
    frame["type"] = type;
    frame["data"] = data;
    Send(frame.dump());
  }
  std::string Read() {
    boost::beast::flat_buffer buf;
    ws.read(buf);
    return boost::beast::buffers_to_string(buf.data());
  }
  // The next frame; none when the connection ended or nothing came within
  // limit (the connection is then shut down).
  std::optional<std::string> ReadFor(std::chrono::milliseconds limit) {
    auto read = std::async(std::launch::async, [this]() -> std::optional<std::string> {
      boost::beast::flat_buffer buf;
      boost::beast::error_code ec;
      ws.read(buf, ec);
      if (ec) return std::nullopt;
      return boost::beast::buffers_to_string(buf.data());
    });
    if (read.wait_for(limit) != std::future_status::ready) {
      boost::beast::error_code ignored;
      ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    return read.get();
  }
  // The next frame as JSON; a frame that is not JSON comes back as a text.
  json::Json ReadJSON() {
    std::string text = Read();
    auto j = json::Parse(text);
    return j ? *j : json::Json("<not JSON: " + text + ">");
  }
  void Close() {
    boost::beast::error_code ignored;
    ws.close(boost::beast::websocket::close_code::normal, ignored);
  }

  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
};

}  // namespace orvella::app::testing
