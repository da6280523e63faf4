// The "/realtime" channel over real loopback sockets, with Beast's own
// WebSocket client as the browser.
#include "app/realtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23

#include "app/messages/fetcher.h"
#include "app/server.h"
#include "app/settings.h"
#include "app/sites_testing.h"
#include "app/test_client.h"
#include "lib/log/diag_capture.h"

namespace orvella::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

const char* kApiHost = "api.orvella:7776";
const char* kAppOrigin = "http://app.orvella:7776";
const char* kUpgrade =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// The local sites on a free loopback port with a fresh settings database and
// no identity.
class RealtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvella-realtime-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto s = std::make_shared<Server>(MakeServer(7776));
    s->DataDirectory = (root_ / "data").string();
    fs::create_directories(s->DataDirectory);
    auto store = OpenSettings((root_ / "data" / "settings.db").string());
    ASSERT_TRUE(store) << store.error().text;
    s->Settings = *store;
    auto sites = testing::ServedSites::Start(s);
    ASSERT_TRUE(sites) << sites.error().text;
    sites_ = std::move(*sites);
  }
  void TearDown() override {
    // A closed connection's tasks end on their own; wait for them so that
    // nothing of one test outlives it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (RealtimeConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(RealtimeConnections(), 0u) << "a connection's tasks never ended";
    sites_.reset();
    fs::remove_all(root_);
  }

  // A browser connected to "/realtime" from the application site.
  struct Browser {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};

    void Send(const std::string& text) { ws.write(asio::buffer(text)); }
    std::string Read() {
      beast::flat_buffer buf;
      ws.read(buf);
      return beast::buffers_to_string(buf.data());
    }
  };
  std::unique_ptr<Browser> Connect() {
    auto b = std::make_unique<Browser>();
    b->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), sites_->Port()});
    b->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("Origin", kAppOrigin); }));
    b->ws.handshake(kApiHost, "/realtime");
    return b;
  }

  fs::path root_;
  std::unique_ptr<testing::ServedSites> sites_;
};

TEST_F(RealtimeTest, HandshakeIsRefusedWithoutTheApplicationOrigin) {
  struct Case {
    const char* name;
    std::string headers;
    int code;
  };
  const std::vector<Case> cases = {
      {"no Origin", kUpgrade, 403},
      {"foreign Origin", std::string(kUpgrade) + "Origin: http://evil.example\r\n", 403},
      {"another port", std::string(kUpgrade) + "Origin: http://app.orvella:7777\r\n", 403},
      {"not an upgrade", std::string("Origin: ") + kAppOrigin + "\r\n", 400},
      {"no key",
       std::string("Origin: ") + kAppOrigin +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\n",
       400},
  };
  for (const Case& c : cases) {
    log::DiagnosticLines lines;
    testing::Answer a = testing::Exchange(sites_->Port(), "GET", "/realtime", kApiHost, c.headers);
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.body, "Websocket upgrade failed.") << c.name;
    std::string out = lines.TakeText();
    EXPECT_NE(out.find("Requesting a WebSocket Upgrade"), std::string::npos) << c.name;
    EXPECT_NE(out.find("WebSocket Upgrade Error"), std::string::npos) << c.name;
  }
}

TEST_F(RealtimeTest, FramesAreAnsweredInOrderAndMalformedOnesSkipped) {
  log::DiagnosticLines lines;
  auto b = Connect();
  b->Send(R"({"type":"startup"})");      // no "data": skipped
  b->Send(R"({"type":7,"data":null})");  // "type" not a text: skipped
  b->Send("[1,2]");                      // not an object: skipped
  b->Send("not json");                   // skipped
  b->Send(R"({"type":"hello","data":null})");
  EXPECT_EQ(b->Read(), "{\"data\":null,\"type\":\"gotIt\"}\n");
  // No identity yet; the data is ignored whatever it is.
  b->Send(R"({"data":{"x":1},"type":"startup"})");
  EXPECT_EQ(b->Read(), "{\"data\":null,\"type\":\"waitingForSetup\"}\n");
  b->ws.close(websocket::close_code::normal);

  std::string out = lines.TakeText();
  EXPECT_NE(out.find("Websocket doesn't have correct message type."), std::string::npos);
  EXPECT_NE(out.find("Websocket message type has incorrect format."), std::string::npos);
  EXPECT_NE(out.find("Error unmarshalling from websocket"), std::string::npos);
  EXPECT_NE(out.find("Got message hello from ws."), std::string::npos);
  EXPECT_NE(out.find("Unable to construct WS Message Manager"), std::string::npos);
}

// A fetched message reaches a connected browser as a "message" event; once
// the browser has gone, handing a message to the watchers returns.
TEST_F(RealtimeTest, FetchedMessagesArriveLiveAndAClosedConnectionIsRetired) {
  auto& fetcher = messages::majorFetcher();
  auto b = Connect();
  // The watcher is registered before the handshake's answer is sent.
  auto m = std::make_shared<models::JSONMessage>();
  m->Name = "hello";
  auto sent = std::async(std::launch::async, [&] { fetcher.sendToWatchers(m); });
  std::string frame = b->Read();
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto j = json::Parse(frame);
  ASSERT_TRUE(j) << frame;
  EXPECT_EQ(frame.back(), '\n');
  EXPECT_EQ((*j)["type"], "message");
  EXPECT_EQ((*j)["data"]["name"], "hello") << frame;
  EXPECT_EQ(frame.rfind("{\"data\":", 0), 0u) << frame;

  b->ws.close(websocket::close_code::normal);
  b.reset();
  auto later = std::async(std::launch::async, [&] { fetcher.sendToWatchers(m); });
  EXPECT_EQ(later.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the fetcher waits on a connection that has ended";
  // Its watcher is retired by a hand-over once the connection has closed it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fetcher.WatcherCount() > 0 && std::chrono::steady_clock::now() < deadline) {
    fetcher.sendToWatchers(m);
    std::this_thread::yield();
  }
  EXPECT_EQ(fetcher.WatcherCount(), 0u);
}

TEST_F(RealtimeTest, AMessageOverTheLimitClosesTheConnection) {
  auto b = Connect();
  b->Send(R"({"type":"hello","data":null})");
  EXPECT_EQ(b->Read(), "{\"data\":null,\"type\":\"gotIt\"}\n");
  std::string big(kMaxRealtimeMessageBytes + 1, ' ');
  beast::error_code ec;
  b->ws.write(asio::buffer(big), ec);
  beast::flat_buffer buf;
  if (!ec) b->ws.read(buf, ec);
  EXPECT_TRUE(ec) << "the connection stayed open";
}

}  // namespace
}  // namespace orvella::app
