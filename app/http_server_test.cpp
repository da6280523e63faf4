/*
 * Tests HttpServer end to end over loopback: each fixture test starts a server whose handler
 * forwards to the test's own handler_, listens on a system-chosen port and runs Serve on a thread
 * of its own until TearDown closes it. Tests talk to it through Exchange for single requests or
 * RawClient for hand-written bytes, then check status line, headers and body. They cover empty
 * answers, Content-Type sniffing, chunking, keep-alive, request decoding, 400 answers, aborted
 * handlers, HEAD and header values with line breaks, plus a listen on a busy port.
 */
#include "app/http_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/test_client.h"

namespace orvella::app {
namespace {

using testing::Answer;
using testing::Exchange;
using testing::RawClient;

// A server on a free loopback port whose handler each test sets.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(
        [this](framework::ResponseWriter& w, framework::Request& r) { handler_(w, r); });
    // Port 0 lets the system pick a free port; port() reads the one chosen back from the server.
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    // Close comes before join so Serve can return and the thread can end; server_ is destroyed
    // only after the thread no longer uses it.
    server_->Close();
    thread_.join();
    server_.reset();
  }
  uint16_t port() const { return server_->Port(); }

  HandlerFunc handler_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST_F(HttpServerTest, HandlerThatWritesNothingAnswersAnEmpty200) {
  handler_ = [](framework::ResponseWriter&, framework::Request&) {};
  Answer a = Exchange(port(), "GET", "/", "nowhere");
  EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.Get("Content-Length"), "0");
  EXPECT_FALSE(a.Has("Content-Type"));
  EXPECT_EQ(a.body, "");
}

TEST_F(HttpServerTest, MissingContentTypeIsSniffedButAnEmptyOneIsKept) {
  handler_ = [](framework::ResponseWriter& w, framework::Request& r) {
    if (r.path == "/empty-type") w.AddHeader("Content-Type", "");
    (void)w.Write(r.path == "/png" ? std::string("\x89PNG\x0D\x0A\x1A\x0A....") : "<html><p>hi");
  };
  EXPECT_EQ(Exchange(port(), "GET", "/html", "h").Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Exchange(port(), "GET", "/png", "h").Get("Content-Type"), "image/png");
  Answer kept = Exchange(port(), "GET", "/empty-type", "h");
  EXPECT_TRUE(kept.Has("Content-Type"));
  EXPECT_EQ(kept.Get("Content-Type"), "");
}

TEST_F(HttpServerTest, LongBodyWithoutLengthIsChunkedAndArrivesWhole) {
  std::string big(200000, 'x');
  // 200000 bytes are written in 200 pieces of 1000 with no Content-Length, so the answer must be
  // chunked; the line break inside the first piece must come back unchanged in the body.
  big[5] = '\n';
  // big is captured by reference; it lives until the test ends, after Exchange has returned.
  handler_ = [&](framework::ResponseWriter& w, framework::Request&) {
    for (size_t i = 0; i < big.size(); i += 1000)
      (void)w.Write(std::string_view(big).substr(i, 1000));
  };
  Answer a = Exchange(port(), "GET", "/", "h");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(a.body, big);
}

TEST_F(HttpServerTest, ConnectionsAreKeptAliveAndServedConcurrently) {
  std::atomic<int> calls{0};
  handler_ = [&](framework::ResponseWriter& w, framework::Request& r) {
    ++calls;
    w.AddHeader("Content-Length", std::to_string(r.path.size()));
    (void)w.Write(r.path);
  };
  auto first = RawClient::Connect(port());
  auto second = RawClient::Connect(port());  // open at the same time as the first
  ASSERT_TRUE(first && second);
  // Two requests are sent on the first connection at once, and the second connection's answer is
  // read before either of them, so the server answers the second connection while the first stays
  // open.
  ASSERT_TRUE(first->Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /bb HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(second->Send("GET /c HTTP/1.1\r\nHost: h\r\n\r\n"));
  Answer a, b, c;
  ASSERT_TRUE(second->Read(c));
  ASSERT_TRUE(first->Read(a));
  ASSERT_TRUE(first->Read(b));
  EXPECT_EQ(a.body, "/a");
  EXPECT_EQ(b.body, "/bb");
  EXPECT_EQ(c.body, "/c");
  // One handler call per request: two on the first connection, one on the second.
  EXPECT_EQ(calls, 3);
  // A client that asks to close gets "Connection: close" and the end.
  ASSERT_TRUE(first->Send("GET /z HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(first->Read(a));
  EXPECT_EQ(a.Get("Connection"), "close");
  EXPECT_TRUE(first->Closed());
}

TEST_F(HttpServerTest, RequestPartsReachTheHandlerDecoded) {
  framework::Request seen;
  // The request is copied out so its fields can be checked after the handler has returned.
  handler_ = [&](framework::ResponseWriter&, framework::Request& r) { seen = r; };
  auto c = RawClient::Connect(port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("POST /a%2e%2e/b%20c?x=%41&y HTTP/1.1\r\nHost: api.orvella:7776\r\n"
              "Origin: http://app.orvella:7776\r\nContent-Length: 4\r\n\r\nbody"));
  Answer a;
  ASSERT_TRUE(c->Read(a));
  EXPECT_EQ(seen.method, "POST");
  // %2e%2e becomes ".." and %20 a space in the path, while raw_query keeps %41 undecoded.
  EXPECT_EQ(seen.path, "/a../b c");
  EXPECT_EQ(seen.raw_query, "x=%41&y");
  EXPECT_EQ(seen.host, "api.orvella:7776");
  EXPECT_EQ(seen.Header("origin"), "http://app.orvella:7776");
  EXPECT_EQ(seen.body, "body");
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheHandlerNeverRuns) {
  bool ran = false;
  handler_ = [&](framework::ResponseWriter&, framework::Request&) { ran = true; };
  // A bad percent escape, a path without a leading slash, no request line at all and a negative
  // Content-Length.
  for (std::string bad :
       {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", "GET nopath HTTP/1.1\r\nHost: h\r\n\r\n",
        "NOT HTTP AT ALL\r\n\r\n", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -5\r\n\r\n"}) {
    auto c = RawClient::Connect(port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(bad));
    Answer a;
    ASSERT_TRUE(c->Read(a)) << bad;
    EXPECT_EQ(a.code, 400) << bad;
  }
  EXPECT_FALSE(ran);
}

TEST_F(HttpServerTest, AbortedTaskClosesTheConnectionWithoutAnAnswer) {
  handler_ = [](framework::ResponseWriter&, framework::Request& r) {
    if (r.path == "/abort") throw TaskAbort("JSON Encoding broken");
  };
  auto c = RawClient::Connect(port());
  ASSERT_TRUE(c);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(c->Send("GET /abort HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(c->Closed());
  // The server goes on serving others.
  EXPECT_EQ(Exchange(port(), "GET", "/fine", "h").code, 200);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("JSON Encoding broken"), std::string::npos);
}

TEST_F(HttpServerTest, HeadGetsHeadersOnlyAndHeaderValuesCannotSplitTheAnswer) {
  handler_ = [](framework::ResponseWriter& w, framework::Request&) {
    w.AddHeader("X-Evil", "a\r\nSet-Cookie: x=1");
    w.AddHeader("Content-Length", "5");
    (void)w.Write("hello");
  };
  auto c = RawClient::Connect(port());
  ASSERT_TRUE(c);
  // The HEAD answer carries Content-Length 5 but no body, so the GET answer behind it on the same
  // connection must read cleanly with body "hello".
  ASSERT_TRUE(c->Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  Answer head, get;
  ASSERT_TRUE(c->Read(head, true));
  ASSERT_TRUE(c->Read(get));
  EXPECT_EQ(head.Get("Content-Length"), "5");
  EXPECT_EQ(get.body, "hello");
  EXPECT_FALSE(get.Has("Set-Cookie"));
  // The CR and LF in the value become two spaces, keeping it on one header line, so no separate
  // Set-Cookie header appears.
  EXPECT_EQ(get.Get("X-Evil"), "a  Set-Cookie: x=1");
}

TEST(HttpServerListenTest, BusyPortIsAnError) {
  HttpServer a([](framework::ResponseWriter&, framework::Request&) {});
  ASSERT_TRUE(a.Listen("127.0.0.1", 0));
  HttpServer b([](framework::ResponseWriter&, framework::Request&) {});
  // b asks for the port a still holds.
  auto st = b.Listen("127.0.0.1", a.Port());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("listen tcp 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace orvella::app
