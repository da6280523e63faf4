// WebSocket connections taken over from our HTTP server on loopback, with
// Beast's own client as the peer.
#include "lib/http/websocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23
#include <vector>

#include "lib/http/server.h"
#include "lib/log/diag_capture.h"
#include "testing/eventually.h"
#include "testing/loopback_http.h"

namespace orvella::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using e2e::Eventually;
using namespace std::chrono_literals;

// What one served connection did, for the test to look at.
struct Served {
  std::mutex mu;
  std::shared_ptr<WebSocket> ws;
  SendQueue queue;
  std::atomic<bool> ended{false};
  std::atomic<bool> handler_returned{false};
  std::atomic<bool> ended_before_handler_returned{false};
  std::vector<std::string> received;  // guarded by mu
};

// "/ws" as a WebSocket whose messages are answered by an echo task, each
// reply "echo: " and the message; with fill, the socket's send buffer is
// filled before the handshake, as a peer that never reads leaves it.
class WebSocketTest : public ::testing::Test {
 protected:
  void Start(WebSocketSettings settings, bool fill = false) {
    auto http = testing::LoopbackHttp::Start([this, settings, fill](ResponseWriter& w,
                                                                   ServerRequest& r) {
      if (auto why = WebSocketRefusal(r)) {
        w.WriteHeader(400);
        (void)w.Write(*why);
        return;
      }
      auto taken = TakeConnection(w);
      ASSERT_TRUE(taken);
      if (fill) {
        // Once more after a pause, for what the acknowledgements freed. The
        // send buffer is set, so that the kernel does not grow it later.
        const int small = 4096;
        ASSERT_EQ(::setsockopt(taken->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        std::string junk(64 * 1024, 'j');
        for (int round = 0; round < 3; ++round) {
          while (::send(taken->fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
          }
          std::this_thread::sleep_for(50ms);
        }
      }
      auto served = std::make_shared<Served>();
      served->queue = SendQueue::Make();
      WebSocket::Handlers handlers;
      handlers.ended = [served] {
        if (!served->handler_returned) served->ended_before_handler_returned = true;
        served->ended = true;
      };
      auto ws = WebSocket::Accept(std::move(*taken), r, served->queue, settings,
                                  std::move(handlers));
      ASSERT_TRUE(ws) << ws.error().text;
      served->handler_returned = true;  // all that is left is bookkeeping
      served->ws = *ws;
      std::lock_guard lock(mu_);
      served_.push_back(served);
      echoes_.emplace_back([served, ws = *ws] {
        while (auto m = ws->Received().Recv()) {
          {
            std::lock_guard lock(served->mu);
            served->received.push_back(*m);
          }
          (void)served->queue.Send("echo: " + *m);
          ws->Done(m->size());
        }
      });
    });
    ASSERT_TRUE(http) << http.error().text;
    http_ = std::move(*http);
  }
  void TearDown() override {
    std::vector<std::thread> echoes;
    {
      std::lock_guard lock(mu_);
      for (auto& s : served_) s->ws->Close();
      echoes.swap(echoes_);
    }
    for (auto& t : echoes) t.join();
    EXPECT_TRUE(Eventually([] { return WebSocketsOpen() == 0; }, 20s));
    http_.reset();
  }

  // The handler registers its connection after handing it over, so a
  // client's handshake can end first.
  std::shared_ptr<Served> Only() {
    EXPECT_TRUE(Eventually(
        [&] {
          std::lock_guard lock(mu_);
          return !served_.empty();
        },
        10s));
    std::lock_guard lock(mu_);
    EXPECT_EQ(served_.size(), 1u);
    return served_.empty() ? nullptr : served_.front();
  }

  struct Client {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    std::string Read() {
      beast::flat_buffer buf;
      ws.read(buf);
      return beast::buffers_to_string(buf.data());
    }
  };
  std::unique_ptr<Client> Connect(int receive_buffer = 0) {
    auto c = std::make_unique<Client>();
    c->ws.next_layer().open(tcp::v4());
    if (receive_buffer > 0) {
      c->ws.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    c->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), http_->Port()});
    c->ws.handshake("127.0.0.1", "/ws");
    return c;
  }

  std::unique_ptr<testing::LoopbackHttp> http_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Served>> served_;
  std::vector<std::thread> echoes_;  // guarded by mu_
};

// Bytes read from a raw socket until the end of an HTTP header.
std::string ReadHeader(tcp::socket& s) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && asio::read(s, asio::buffer(&c, 1)) == 1) {
    got += c;
  }
  return got;
}

TEST_F(WebSocketTest, TheHandshakeIsAnsweredAndOnlyAWebSocketRequestIsTaken) {
  Start({});
  struct Case {
    const char* name;
    const char* headers;
    const char* status;
  };
  const Case cases[] = {
      {"a WebSocket",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       "HTTP/1.1 101"},
      {"not an upgrade", "", "HTTP/1.1 400"},
      {"no key", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n",
       "HTTP/1.1 400"},
      {"another version",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       "HTTP/1.1 400"},
  };
  for (const Case& c : cases) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), http_->Port()});
    asio::write(s, asio::buffer("GET /ws HTTP/1.1\r\nHost: h\r\n" + std::string(c.headers) + "\r\n"));
    std::string answer = ReadHeader(s);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.name << ": " << answer;
    if (std::string(c.status) == "HTTP/1.1 101") {
      // The accept key of RFC 6455's own example.
      EXPECT_NE(answer.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << answer;
    }
  }
}

// Frames the peer sends before it has read the answer (taken by the HTTP
// server along with the request) are the connection's first message.
TEST_F(WebSocketTest, AMessageSentWithTheRequestIsReceived) {
  Start({});
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), http_->Port()});
  // A masked text frame "hi", key 0.
  const std::string frame = {'\x81', '\x82', 0, 0, 0, 0, 'h', 'i'};
  asio::write(s, asio::buffer(
                     "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
                     frame));
  EXPECT_EQ(ReadHeader(s).rfind("HTTP/1.1 101", 0), 0u);
  char reply[2 + 8];
  asio::read(s, asio::buffer(reply));
  EXPECT_EQ(std::string(reply + 2, 8), "echo: hi");
}

// A message in many fragments arrives whole, binary as text; pings among
// them are answered, and so is the peer's close.
TEST_F(WebSocketTest, FragmentedAndControlFramesAreHandled) {
  Start({});
  auto c = Connect();
  int pongs = 0;
  c->ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs;
  });
  c->ws.auto_fragment(true);
  c->ws.write_buffer_bytes(8);
  const std::string long_text(1000, 'a');
  c->ws.ping({});
  c->ws.write(asio::buffer(long_text));
  c->ws.ping({});
  c->ws.binary(true);
  c->ws.write(asio::buffer(std::string("bin\x00\x01", 5)));
  EXPECT_EQ(c->Read(), "echo: " + long_text);
  EXPECT_EQ(c->Read(), "echo: " + std::string("bin\x00\x01", 5));
  EXPECT_EQ(pongs, 2);
  EXPECT_TRUE(c->ws.got_text()) << "the server's frames are text";
  beast::error_code ec;
  c->ws.close(websocket::close_code::normal, ec);
  EXPECT_FALSE(ec) << "the close was not answered: " << ec.message();
  auto s = Only();
  EXPECT_TRUE(Eventually([&] { return s->ended.load(); }, 10s));
  EXPECT_FALSE(s->queue.Send(std::string("late"))) << "the queue takes frames after the end";
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->received.size(), 2u);
}

// Frames of each length the header tells in its own way, many small ones
// packed into few writes and one larger than a write, arrive whole and in
// order.
TEST_F(WebSocketTest, EveryFrameArrivesWholeAndInOrder) {
  Start({});
  auto c = Connect();
  auto s = Only();
  std::vector<size_t> sizes(500, 30);
  for (size_t n : {size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, kMaxWriteBytes + 1}) {
    sizes.push_back(n);
    sizes.insert(sizes.end(), 20, 5);
  }
  auto text = [](size_t i, size_t n) {
    std::string t = std::to_string(i) + ":";
    return t + std::string(n > t.size() ? n - t.size() : 0, 'x');
  };
  std::thread producer([&] {
    for (size_t i = 0; i < sizes.size(); ++i) {
      // Every other one made only as the writer reaches it.
      if (i % 2) {
        ASSERT_TRUE(s->queue.Send(text(i, sizes[i])));
      } else {
        ASSERT_TRUE(s->queue.Send(FrameMaker([=] { return text(i, sizes[i]); })));
      }
    }
    // A maker with nothing to make leaves its frame out.
    ASSERT_TRUE(s->queue.Send(FrameMaker([] { return std::optional<std::string>(); })));
    ASSERT_TRUE(s->queue.Send(std::string("last")));
  });
  for (size_t i = 0; i < sizes.size(); ++i) ASSERT_EQ(c->Read(), text(i, sizes[i])) << i;
  EXPECT_EQ(c->Read(), "last");
  producer.join();
}

// The owner's source is drained whenever the queue is empty, and a source
// that says so ends the connection.
TEST_F(WebSocketTest, TheWriterPullsFromTheOwnersSource) {
  asio::io_context ioc;
  std::atomic<int> left{5};
  std::promise<void> ended;
  std::promise<std::shared_ptr<WebSocket>> accepted_ws;
  SendQueue queue = SendQueue::Make();
  auto http = testing::LoopbackHttp::Start([&](ResponseWriter& w, ServerRequest& r) {
    auto taken = TakeConnection(w);
    WebSocket::Handlers handlers;
    handlers.pull = [&](std::deque<OutFrame>& out, size_t max) {
      EXPECT_GT(max, 0u);
      if (left.load() < 0) return false;
      while (left.load() > 0) out.emplace_back("pulled " + std::to_string(left--));
      return true;
    };
    handlers.ended = [&] { ended.set_value(); };
    auto accepted = WebSocket::Accept(std::move(*taken), r, queue, {}, std::move(handlers));
    ASSERT_TRUE(accepted);
    accepted_ws.set_value(*accepted);
  });
  ASSERT_TRUE(http);
  websocket::stream<tcp::socket> peer(ioc);
  peer.next_layer().connect({asio::ip::make_address("127.0.0.1"), (*http)->Port()});
  peer.handshake("127.0.0.1", "/ws");
  std::shared_ptr<WebSocket> ws = accepted_ws.get_future().get();  // kept: dropping it closes
  for (int i = 5; i > 0; --i) {
    beast::flat_buffer buf;
    peer.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "pulled " + std::to_string(i));
  }
  left = -1;
  queue.Poke();
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  beast::flat_buffer buf;
  beast::error_code ec;
  peer.read(buf, ec);
  EXPECT_TRUE(ec) << "the connection stayed open";
  ws.reset();
}

// A producer far ahead of the writer waits at the queue's bound, in frames
// or in bytes; an offer is refused there; closing the queue (as the
// connection's end does) releases the producer at once.
TEST(SendQueueTest, AProducerFarAheadWaitsUntilTheQueueCloses) {
  struct Case {
    const char* name;
    size_t frame_bytes;
    size_t fits;  // frames queued before the bound
  };
  const Case cases[] = {
      {"small frames: the count", 10, kMaxQueuedFrames},
      {"large frames: the bytes", kMaxQueuedBytes / 4, 4},
      {"one larger than the bound still goes", 2 * kMaxQueuedBytes, 1},
  };
  for (const Case& c : cases) {
    SendQueue q = SendQueue::Make();
    for (size_t i = 0; i < c.fits; ++i) ASSERT_TRUE(q.Offer(std::string(c.frame_bytes, 'x')));
    EXPECT_FALSE(q.Offer(std::string(1, 'x'))) << c.name;
    auto sent = std::async(std::launch::async, [&] { return q.Send(std::string(1, 'x')); });
    EXPECT_EQ(sent.wait_for(200ms), std::future_status::timeout) << c.name << ": did not wait";
    q.Close();
    EXPECT_FALSE(sent.get()) << c.name << ": a waiting producer reported its frame sent";
    EXPECT_FALSE(q.Send(std::string("x"))) << c.name;
  }
  EXPECT_FALSE(SendQueue().Send(std::string("x"))) << "no queue takes nothing";
}

// A peer that takes nothing is closed after the write deadline; its
// producer is released and the owner told.
TEST_F(WebSocketTest, APeerThatNeverReadsIsClosedAfterTheWriteDeadline) {
  WebSocketSettings settings;
  settings.write_deadline = 500ms;
  Start(settings);
  log::DiagnosticLines lines;
  auto c = Connect(/*receive_buffer=*/4096);
  auto s = Only();
  auto producer = std::async(std::launch::async, [&] {
    while (s->queue.Send(std::string(64 * 1024, 'x'))) {
    }
  });
  EXPECT_EQ(producer.wait_for(20s), std::future_status::ready) << "the producer still waits";
  EXPECT_TRUE(Eventually([&] { return s->ended.load(); }, 10s));
  EXPECT_NE(lines.TakeText().find("Closing a WebSocket connection that takes no frames"),
            std::string::npos);
}

TEST_F(WebSocketTest, EitherSideMayClose) {
  Start({});
  {
    auto c = Connect();
    c->ws.write(asio::buffer(std::string("one")));
    EXPECT_EQ(c->Read(), "echo: one");
    c->ws.close(websocket::close_code::going_away);
    auto s = Only();
    EXPECT_TRUE(Eventually([&] { return s->ended.load(); }, 10s)) << "the peer's close";
    EXPECT_TRUE(s->ws->Received().IsClosed());
  }
  {
    std::lock_guard lock(mu_);
    served_.clear();
  }
  auto c = Connect();
  auto s = Only();
  s->ws->Close();
  beast::flat_buffer buf;
  beast::error_code ec;
  c->ws.read(buf, ec);
  EXPECT_TRUE(ec) << "the connection stayed open";
  EXPECT_TRUE(Eventually([&] { return s->ended.load(); }, 10s)) << "our close";
  EXPECT_FALSE(s->queue.Send(std::string("late")));
}

// Threads of this process with the given name.
size_t ThreadsNamed(const std::string& want) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == want) ++n;
  }
  return n;
}

// Connections share the I/O threads, at most kWebSocketIoThreads of them,
// which leave once none is open.
TEST_F(WebSocketTest, ConnectionsShareAFewThreadsThatLeaveWithTheLast) {
  Start({});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(Connect());
    clients.back()->ws.write(asio::buffer(std::string("hi")));
    EXPECT_EQ(clients.back()->Read(), "echo: hi");
  }
  EXPECT_LE(ThreadsNamed(kWebSocketThreadName), kWebSocketIoThreads);
  EXPECT_GE(ThreadsNamed(kWebSocketThreadName), 1u);
  for (auto& c : clients) c->ws.close(websocket::close_code::normal);
  clients.clear();
  EXPECT_TRUE(Eventually([] { return ThreadsNamed(kWebSocketThreadName) == 0; }, 20s));
  // And come back for the next.
  auto c = Connect();
  c->ws.write(asio::buffer(std::string("again")));
  EXPECT_EQ(c->Read(), "echo: again");
}

// The handshake's answer is written on the I/O threads with a deadline: the
// HTTP worker is back before the peer has taken anything, and a peer that
// never reads it is closed after the deadline.
TEST_F(WebSocketTest, APeerThatNeverReadsTheHandshakesAnswerIsClosedAtItsDeadline) {
  WebSocketSettings settings;
  settings.handshake_deadline = 2s;
  Start(settings, /*fill=*/true);
  log::DiagnosticLines lines;
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(4096));
  s.connect({asio::ip::make_address("127.0.0.1"), http_->Port()});
  asio::write(s, asio::buffer(std::string(
                     "GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu_);
    return !served_.empty();
  }, 10s));
  auto served = Only();
  EXPECT_TRUE(Eventually([&] { return served->ended.load(); }, 20s)) << "still open";
  EXPECT_FALSE(served->ended_before_handler_returned) << "the HTTP worker waited for the peer";
  EXPECT_NE(lines.TakeText().find("whose handshake's answer was not taken within"),
            std::string::npos);
}

}  // namespace
}  // namespace orvella::http
