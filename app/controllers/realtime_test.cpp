// The "/realtime" channel over real loopback sockets, with Beast's own
// WebSocket client as the browser.
#include "app/controllers/realtime.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23
#include <vector>

#include "app/messages/fetcher.h"
#include "app/models/json_records.h"
#include "lib/http/server.h"
#include "lib/log/diag_capture.h"
#include "lib/net/tcp.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/raw_http_client.h"
#include "testing/realtime_serving.h"
#include "testing/ws_client.h"

namespace orvella::controllers {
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

// "/realtime" on a free loopback port with a fresh settings database and
// no identity.
class RealtimeTest : public ::testing::Test {
 protected:
  void SetUp() override { StartSites(0); }
  void StartSites(size_t max_connections) {
    sites_.reset();
    if (!root_.empty()) fs::remove_all(root_);
    char tmpl[] = "/tmp/orvella-realtime-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    auto sites = testing::ServedChannel::Start(root_, {}, max_connections);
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
  std::unique_ptr<app::testing::Browser> Connect() {
    return app::testing::Browser::Connect(sites_->Port());
  }

  fs::path root_;
  std::unique_ptr<testing::ServedChannel> sites_;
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
    app::testing::Answer a =
        app::testing::Exchange(sites_->Port(), "GET", "/realtime", kApiHost, c.headers);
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
  auto read = std::async(std::launch::async, [&] { return b->Read(); });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the message never arrived";
  std::string frame = read.get();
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

// Frames of each length the header tells in its own way (the replies of
// a few bytes, messages on either side of 64 KiB), bursts of small
// ones packed together and ones larger than a whole write arrive whole and
// in order, with the browser's pings answered among them, and the close that
// follows is answered too.
TEST_F(RealtimeTest, EveryFrameArrivesWholeAndInOrderAmongPongsAndTheClose) {
  auto letter = [](size_t i, size_t body) {
    auto m = std::make_shared<models::JSONMessage>();
    char name[16];
    std::snprintf(name, sizeof name, "m%05zu", i);  // every name as long
    m->Name = name;
    m->Components.emplace();
    (*m->Components)["body"] =
        std::make_shared<models::JSONComponent>(models::JSONComponent{{}, std::string(body, 'x')});
    return m;
  };
  auto frame_size = [&](size_t body) {
    return FrameText("message", *models::ToJSON(*letter(0, body))).size();
  };
  const size_t base = frame_size(0);
  std::vector<size_t> bodies(300, 40);  // a burst of small frames
  // A message's frame is never under 126 bytes; the replies below are.
  for (size_t frame : {size_t{65535}, size_t{65536}, size_t{65537}, size_t{300} << 10,
                       size_t{1} << 20}) {
    bodies.push_back(frame - base);
    bodies.insert(bodies.end(), 20, 10);
  }
  bodies.insert(bodies.end(), 300, 60);
  ASSERT_LT(base, 65535u);

  auto& fetcher = messages::majorFetcher();
  auto b = Connect();
  int pongs = 0;
  b->ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  std::atomic<size_t> taken{0};
  std::thread producer([&] {
    // Never a whole watcher's queue ahead of the browser.
    for (size_t i = 0; i < bodies.size(); ++i) {
      while (i - taken.load() >= messages::kWatcherQueueCapacity / 2) std::this_thread::yield();
      fetcher.sendToWatchers(letter(i, bodies[i]));
    }
  });
  struct Joined {
    std::thread& t;
    ~Joined() { t.join(); }
  } joined{producer};
  int pings = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (i % 25 == 0) {
      b->ws.ping({});
      ++pings;
    }
    auto frame = b->ReadFor(std::chrono::seconds(20));
    ASSERT_TRUE(frame) << "frame " << i << " never arrived";
    auto j = json::Parse(*frame);
    ASSERT_TRUE(j) << "frame " << i << " is not whole: " << frame->substr(0, 100);
    ASSERT_EQ((*j)["data"]["name"], letter(i, 0)->Name) << "out of order";
    ASSERT_EQ(frame->size(), frame_size(bodies[i])) << "frame " << i;
    ++taken;
  }
  // The last pongs come before the answer to a request sent after them.
  b->Send(R"({"type":"hello","data":null})");
  EXPECT_EQ(b->ReadFor(std::chrono::seconds(20)), "{\"data\":null,\"type\":\"gotIt\"}\n");
  EXPECT_EQ(pongs, pings);
  beast::error_code ec;
  b->ws.close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << "the close was not answered: " << ec.message();
}

// Threads and open descriptors of this process, from /proc.
size_t Count(const char* dir) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}
// Threads of this process, less the HTTP server's workers: they serve every
// connection that has sent something, about one per core while many are
// busy, and stay a while after.
size_t Threads() {
  size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != http::kWorkerName) ++n;
  }
  return n;
}
size_t Descriptors() { return Count("/proc/self/fd"); }

using e2e::Eventually;

// A listener on IPv6 hands over IPv6 sockets; the channel takes them as
// they are.
TEST_F(RealtimeTest, AChannelOnAnIPv6ListenerIsServed) {
  s3::testing::TempDir dir;
  auto v6 = testing::ServedChannel::Start(dir.path(), {}, 0, "::1");
  if (!v6) GTEST_SKIP() << "cannot listen on ::1: " << v6.error().text;
  auto b = app::testing::Browser::Connect((*v6)->Port(), "::1");
  b->Send(R"({"type":"hello","data":null})");
  EXPECT_EQ(b->Read(), "{\"data\":null,\"type\":\"gotIt\"}\n");
  b->Close();
}

// A producer far ahead of the writer waits, and closing the outbox (as the
// connection's end does) releases it at once.
TEST(OutboxTest, AProducerFarAheadWaitsUntilTheOutboxCloses) {
  Outbox outbox = Outbox::Make();
  int queued = 0;
  while (queued < 100000) {
    auto sent = std::async(std::launch::async, [&] { return outbox.Send(RealtimeEvent("e", 1)); });
    if (sent.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      outbox.Close();
      EXPECT_FALSE(sent.get()) << "a waiting producer reported its frame sent";
      break;
    }
    ASSERT_TRUE(sent.get());
    ++queued;
  }
  EXPECT_GT(queued, 0);
  EXPECT_LT(queued, 100000) << "nobody takes the frames, and the outbox took them all";
  EXPECT_FALSE(outbox.Send(RealtimeEvent("e", 1)));
  EXPECT_FALSE(Outbox().Send(RealtimeEvent("e", 1))) << "no outbox takes nothing";
}

// A request that waits on the network holds up neither side of its
// connection: a fetched message still reaches the browser, and a browser
// that goes is noticed at once, while the request is still waiting.
TEST_F(RealtimeTest, ARequestWaitingOnTheNetworkHoldsUpNeitherSide) {
  // A tracker that takes connections and never answers.
  auto silent = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent) << silent.error().text;
  std::mutex mu;
  std::vector<std::unique_ptr<net::Conn>> held;
  std::thread taking([&] {
    while (auto c = (*silent)->Accept()) {
      std::lock_guard lock(mu);
      held.push_back(std::move(*c));
    }
  });
  // However the test ends, the tracker goes and its thread with it.
  struct Joined {
    std::function<void()> end;
    ~Joined() { end(); }
  } joined{[&] {
    (*silent)->Close();
    if (taking.joinable()) taking.join();
  }};
  auto reached = [&] {
    std::lock_guard lock(mu);
    return !held.empty();
  };

  log::DiagnosticLines lines;
  auto b = Connect();
  json::Json request = {
      {"type", "requestLink"},
      {"data", {{"address", "someone@127.0.0.1:" + std::to_string((*silent)->Port())}}}};
  b->Send(request.dump());
  ASSERT_TRUE(Eventually(reached, std::chrono::seconds(10))) << "the lookup never went out";

  auto m = std::make_shared<models::JSONMessage>();
  m->Name = "while-waiting";
  messages::majorFetcher().sendToWatchers(m);
  auto read = b->ReadWithin(std::chrono::seconds(10));
  ASSERT_TRUE(read) << "the writer waited for the request";
  EXPECT_NE(read->find("while-waiting"), std::string::npos);

  b->ws.close(websocket::close_code::normal);
  EXPECT_TRUE(Eventually(
      [&] { return lines.TakeText().find("Lost connection from websocket.") != std::string::npos; },
      std::chrono::seconds(10)))
      << "the reader waited for the request";
  EXPECT_EQ(RealtimeConnections(), 1u) << "the request is still waiting";

  // The tracker goes: the lookup fails and the connection's last task ends.
  (*silent)->Close();
  taking.join();
  {
    std::lock_guard lock(mu);
    for (auto& c : held) c->Close();
  }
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

// The cap on connections, through the real sites: the one past it is
// refused, the API still answers, and what the connections cost stays put.
TEST_F(RealtimeTest, ConnectionsPastTheCapAreRefusedAndTheApiStillAnswers) {
  (void)messages::majorFetcher();  // its threads are there before the count
  const size_t threads = Threads(), descriptors = Descriptors();
  log::DiagnosticLines lines;
  std::vector<std::unique_ptr<app::testing::Browser>> open;
  for (size_t i = 0; i < kMaxRealtimeConnections; ++i) open.push_back(Connect());
  for (size_t i = 0; i < 3; ++i) {
    app::testing::Answer a =
        app::testing::Exchange(sites_->Port(), "GET", "/realtime", kApiHost,
                               std::string(kUpgrade) + "Origin: " + kAppOrigin + "\r\n");
    EXPECT_EQ(a.code, 503);
    EXPECT_EQ(a.body, "Websocket upgrade failed.");
  }
  EXPECT_NE(lines.TakeText().find("connections are open already"), std::string::npos);
  app::testing::Answer api =
      app::testing::Exchange(sites_->Port(), "GET", "/nothing-here", kApiHost, "");
  EXPECT_NE(api.code, 0) << "the API did not answer";
  // Two threads and four descriptors each (and the client's own four), and
  // nothing for the refused.
  EXPECT_LE(Threads(), threads + 2 * kMaxRealtimeConnections + 4);
  EXPECT_LE(Descriptors(), descriptors + 8 * kMaxRealtimeConnections + 4);
  // Every connection still works, and a place that comes free is taken again
  // by a connection that works too, however quickly it comes.
  for (auto& b : open) {
    b->Send(R"({"type":"hello","data":null})");
    EXPECT_EQ(b->Read(), "{\"data\":null,\"type\":\"gotIt\"}\n");
  }
  for (int round = 0; round < 20; ++round) {
    open.back()->ws.close(websocket::close_code::normal);
    open.pop_back();
    ASSERT_TRUE(Eventually([] { return RealtimeConnections() < kMaxRealtimeConnections; },
                           std::chrono::seconds(10)));
    open.push_back(Connect());
    open.back()->Send(R"({"type":"hello","data":null})");
    ASSERT_EQ(open.back()->Read(), "{\"data\":null,\"type\":\"gotIt\"}\n") << "round " << round;
  }
  EXPECT_EQ(lines.TakeText().find("cannot start its thread"), std::string::npos);
  for (auto& b : open) b->ws.close(websocket::close_code::normal);
}

// A WebSocket keeps its place in the HTTP server's bound on connections for
// as long as it is open: with room for two, two channels keep a third
// client waiting until one of them closes.
TEST_F(RealtimeTest, OpenChannelsCountAgainstTheServersBound) {
  StartSites(2);
  auto a = Connect();
  auto b = Connect();
  std::atomic<bool> answered{false};
  app::testing::Answer api;
  std::thread third([&] {
    api = app::testing::Exchange(sites_->Port(), "GET", "/nothing-here", kApiHost, "");
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(answered) << "a third connection was served beside two open channels";
  b->ws.close(websocket::close_code::normal);
  third.join();
  EXPECT_NE(api.code, 0) << "the API did not answer once a place came free";
  a->ws.close(websocket::close_code::normal);
}

// "/realtime" served alone, by handlers with short deadlines.
class RealtimeDeadlinesTest : public ::testing::Test {
 protected:
  static constexpr auto kDeadline = std::chrono::milliseconds(500);
  void SetUp() override {
    RealtimeSettings settings;
    settings.WriteDeadline = kDeadline;
    settings.MessageDeadline = kDeadline;
    auto served = testing::ServedChannel::Start(dir_.path(), settings);
    ASSERT_TRUE(served) << served.error().text;
    served_ = std::move(*served);
  }
  void TearDown() override {
    EXPECT_TRUE(Eventually([] { return RealtimeConnections() == 0; }, std::chrono::seconds(10)))
        << "a connection's tasks never ended";
    served_.reset();
  }

  // Connected and past the handshake; receive_buffer, when set, is the
  // socket's receive buffer, set before it connects.
  std::unique_ptr<app::testing::Browser> Connect(int receive_buffer = 0) {
    auto b = std::make_unique<app::testing::Browser>();
    b->ws.next_layer().open(tcp::v4());
    if (receive_buffer > 0) {
      b->ws.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    b->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), served_->Port()});
    b->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("Origin", kAppOrigin); }));
    b->ws.handshake(kApiHost, "/realtime");
    return b;
  }

  s3::testing::TempDir dir_;
  std::unique_ptr<testing::ServedChannel> served_;
};

// A message of 1 MiB of text: a few of them fill a socket's buffers.
messages::MessagePtr Big(const std::string& name) {
  auto m = std::make_shared<models::JSONMessage>();
  m->Name = name;
  m->Components.emplace();
  (*m->Components)["airdispat.ch/notes/body"] =
      std::make_shared<models::JSONComponent>(models::JSONComponent{{}, std::string(1 << 20, 'x')});
  return m;
}

// A client that never reads holds up neither the fetches nor the browser:
// every message reaches the browser, each fetch task ends, and the client
// that takes nothing is closed after the write deadline.
TEST_F(RealtimeDeadlinesTest, AClientThatNeverReadsStallsNobody) {
  auto& fetcher = messages::majorFetcher();
  log::DiagnosticLines lines;
  const size_t threads = Threads();
  auto stuck = Connect(/*receive_buffer=*/4096);  // first in the watchers' order
  auto browser = Connect();
  constexpr int kMessages = 13;
  std::promise<void> all;
  std::thread reader([&] {
    int got = 0;
    beast::error_code ec;
    while (got < kMessages) {
      beast::flat_buffer buf;
      browser->ws.read(buf, ec);
      if (ec) return;
      if (beast::buffers_to_string(buf.data()).find("\"name\":\"m") != std::string::npos) ++got;
    }
    all.set_value();
  });
  std::atomic<int> ended{0};
  for (int i = 0; i < kMessages; ++i) {
    // Each as a fetch hands it over: on a task of its own.
    fetcher.Spawn([&fetcher, &ended, i] {
      fetcher.sendToWatchers(Big("m" + std::to_string(i)));
      ++ended;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto arrived = all.get_future();
  EXPECT_EQ(arrived.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the browser missed messages while another client did not read";
  EXPECT_TRUE(Eventually([&] { return ended == kMessages; }, std::chrono::seconds(20)))
      << ended << " of " << kMessages << " fetch tasks ended";
  EXPECT_LE(Threads(), threads + 2 * 3 + 2) << "fetch tasks are left waiting";
  // The client that takes nothing is closed; the browser stays.
  EXPECT_TRUE(Eventually([] { return RealtimeConnections() == 1; }, std::chrono::seconds(10)));
  EXPECT_NE(lines.TakeText().find("Closing a WebSocket connection that takes no frames"),
            std::string::npos);
  beast::error_code ignored;
  browser->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  reader.join();
  stuck->ws.next_layer().close();
}

// A message begun and never finished closes its connection after the
// message deadline, however many such connections there are.
TEST_F(RealtimeDeadlinesTest, AnUnfinishedMessageClosesTheConnection) {
  (void)messages::majorFetcher();  // its threads are there before the count
  const size_t threads = Threads(), descriptors = Descriptors();
  log::DiagnosticLines lines;
  std::vector<std::unique_ptr<app::testing::Browser>> clients;
  for (int i = 0; i < 20; ++i) {
    auto b = Connect();
    // A binary frame (no text to check as it arrives) that announces just
    // under the size limit, masked as a client's are, and half its payload.
    std::string frame = {'\x82', '\xff'};
    const uint64_t announced = kMaxRealtimeMessageBytes - 16;
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(announced >> shift);
    frame += std::string(4, '\x5a');
    frame += std::string(announced / 2, 'y');
    asio::write(b->ws.next_layer(), asio::buffer(frame));
    clients.push_back(std::move(b));
  }
  const bool closed =
      Eventually([] { return RealtimeConnections() == 0; }, std::chrono::seconds(10));
  EXPECT_TRUE(closed) << "connections holding an unfinished message stay open";
  for (auto& b : clients) {
    if (!closed) break;  // a read would wait for ever
    char byte;
    beast::error_code ec;
    b->ws.next_layer().read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec) << "the connection stayed open";
  }
  EXPECT_NE(lines.TakeText().find("whose message was not complete within"), std::string::npos);
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return Threads() <= threads + 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(
      Eventually([&] { return Descriptors() <= descriptors + 1; }, std::chrono::seconds(10)));
  // A message that arrives in pieces within the deadline is answered.
  auto b = Connect();
  b->ws.auto_fragment(true);
  b->ws.write_buffer_bytes(8);
  b->Send(R"({"type":"hello","data":null})");
  EXPECT_EQ(b->Read(), "{\"data\":null,\"type\":\"gotIt\"}\n");
  b->Close();
}

// The server's end of a loopback connection of this process: the
// descriptor whose peer is the client's own address.
int ServerEndOf(tcp::socket& client) {
  sockaddr_storage mine{};
  socklen_t mine_len = sizeof mine;
  if (::getsockname(client.native_handle(), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) {
    return -1;
  }
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (fd == client.native_handle() ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      continue;
    }
    if (len == mine_len && std::memcmp(&peer, &mine, len) == 0) return fd;
  }
  return -1;
}

// HTTP workers inside a write, or waiting to write: what a worker that
// answers a handshake to a peer that reads nothing is doing.
size_t WorkersWriting() {
  const std::vector<long> writes = {
#ifdef SYS_write
      SYS_write,
#endif
#ifdef SYS_writev
      SYS_writev,
#endif
#ifdef SYS_sendto
      SYS_sendto,
#endif
#ifdef SYS_sendmsg
      SYS_sendmsg,
#endif
#ifdef SYS_poll
      SYS_poll,
#endif
#ifdef SYS_ppoll
      SYS_ppoll,
#endif
  };
  size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != http::kWorkerName) continue;
    long call = -1;
    std::ifstream(task.path() / "syscall") >> call;
    if (std::find(writes.begin(), writes.end(), call) != writes.end()) ++n;
  }
  return n;
}

// A client that asks for the channel and never reads its answer (the
// socket's buffers are full) holds no HTTP worker: the answer is written
// beside the workers, and the connection is closed at its deadline.
TEST_F(RealtimeDeadlinesTest, AClientThatNeverReadsTheHandshakesAnswerHoldsNoWorker) {
  log::DiagnosticLines lines;
  asio::io_context ioc;
  tcp::socket client(ioc);
  client.open(tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.connect({asio::ip::make_address("127.0.0.1"), served_->Port()});
  int server_end = -1;
  ASSERT_TRUE(Eventually([&] { return (server_end = ServerEndOf(client)) >= 0; },
                         std::chrono::seconds(10)));
  // What the client leaves unread fills both ends' buffers; once more after
  // a pause, for what the acknowledgements of the last bytes freed. The
  // server's send buffer is set, so that the kernel does not grow it later
  // and let the answer through after all.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string junk(64 * 1024, 'j');
  for (int round = 0; round < 3; ++round) {
    while (::send(server_end, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  asio::write(client, asio::buffer(std::string("GET /realtime HTTP/1.1\r\nHost: ") + kApiHost +
                                   "\r\nOrigin: " + kAppOrigin + "\r\n" + kUpgrade + "\r\n"));
  std::string out;
  EXPECT_TRUE(Eventually(
      [&] {
        out += lines.TakeText();
        return out.find("whose handshake's answer was not taken within") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << "the connection is still open past its deadline";
  EXPECT_NE(out.find("Requesting a WebSocket Upgrade"), std::string::npos);
  EXPECT_TRUE(Eventually([] { return RealtimeConnections() == 0; }, std::chrono::seconds(10)))
      << "the connection's task is still there";
  EXPECT_EQ(WorkersWriting(), 0u) << "an HTTP worker still writes the handshake's answer";
  beast::error_code ignored;
  client.close(ignored);
}

// A message handed over while the handshake is being answered is pushed.
// The whole process runs on one processor, so that the client, woken by the
// answer, runs before the server goes on from it.
TEST_F(RealtimeDeadlinesTest, AMessageHandedOverDuringTheHandshakeIsPushed) {
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  auto pin = [](const cpu_set_t& set) {
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
      (void)sched_setaffinity(std::stoi(t.path().filename().string()), sizeof set, &set);
    }
  };
  pin(one);
  auto& fetcher = messages::majorFetcher();
  int lost = 0;
  for (int round = 0; round < 20; ++round) {
    auto m = std::make_shared<models::JSONMessage>();
    m->Name = "during-" + std::to_string(round);
    auto b = std::make_unique<app::testing::Browser>();
    b->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), served_->Port()});
    b->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("Origin", kAppOrigin); }));
    b->ws.handshake(kApiHost, "/realtime");
    fetcher.sendToWatchers(m);
    auto read = std::async(std::launch::async, [&] { return b->Read(); });
    if (read.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
      ++lost;
      beast::error_code ignored;
      b->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      read.wait();
      continue;
    }
    EXPECT_NE(read.get().find(m->Name), std::string::npos);
    b->Close();
    ASSERT_TRUE(Eventually([] { return RealtimeConnections() == 0; }, std::chrono::seconds(10)));
  }
  pin(all);
  EXPECT_EQ(lost, 0) << "messages handed over during the handshake were lost";
}

}  // namespace
}  // namespace orvella::controllers
