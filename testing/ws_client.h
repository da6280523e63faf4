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
#include <memory>
#include <optional>
#include <string>
#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23

#include "lib/json/json.h"

namespace orvella::app::testing {

class Browser {
 public:
  // Connected to ip:port from the application site's origin.
  static std::unique_ptr<Browser> Connect(uint16_t port, const std::string& ip = "127.0.0.1") {
    namespace websocket = boost::beast::websocket;
    auto b = std::make_unique<Browser>();
    b->ws.next_layer().connect({boost::asio::ip::make_address(ip), port});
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
  // The next frame, waiting as long as it takes. Not after a ReadWithin that
  // came back empty: that read is still waiting.
  std::string Read() {
    boost::beast::flat_buffer buf;
    ws.read(buf);
    return boost::beast::buffers_to_string(buf.data());
  }
  // The next frame; none when the connection ended or nothing came within
  // limit. A read that has not finished goes on at the next call.
  std::optional<std::string> ReadWithin(std::chrono::milliseconds limit) {
    if (!reading_) {
      buf_.clear();
      done_.reset();
      reading_ = true;
      ws.async_read(buf_, [this](boost::beast::error_code ec, size_t) { done_ = ec; });
    }
    ioc.restart();
    ioc.run_for(limit);
    if (!done_) return std::nullopt;
    reading_ = false;
    if (*done_) return std::nullopt;
    return boost::beast::buffers_to_string(buf_.data());
  }
  // The same, but the connection is shut down when nothing came in time.
  std::optional<std::string> ReadFor(std::chrono::milliseconds limit) {
    auto frame = ReadWithin(limit);
    if (!frame && reading_) {
      boost::beast::error_code ignored;
      ws.next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    }
    return frame;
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

 private:
  // The read that ReadWithin started, and its outcome once it has one.
  boost::beast::flat_buffer buf_;
  bool reading_ = false;
  std::optional<boost::beast::error_code> done_;
};

}  // namespace orvella::app::testing
