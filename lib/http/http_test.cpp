#include "lib/http/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/http_stand_in.h"

namespace orvella::http {
namespace {

using testing::Answer;
using testing::SeenRequest;
using testing::StandIn;

std::unique_ptr<StandIn> Serve(StandIn::Handler h) {
  auto s = StandIn::Start(std::move(h));
  EXPECT_TRUE(s) << s.error().text;
  return std::move(*s);
}

// A 10-second limit makes a hanging exchange fail the test rather than stall it.
Request To(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout_ms = 10000;
  return r;
}

TEST(HttpTest, AnswersCarryStatusHeadersAndBodyWhateverTheStatus) {
  auto server = Serve([](const SeenRequest& r) {
    if (r.target == "/missing") return Answer{404, {}, "nope"};
    return Answer{200, {{"X-Thing", "a b"}}, "hello"};
  });
  auto ok = Do(To(server->URL() + "/x"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  EXPECT_EQ(ok->Get("x-thing"), "a b");
  auto missing = Do(To(server->URL() + "/missing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");
}

TEST(HttpTest, RedirectsAreFollowedAndOnlyTheLastHeadersKept) {
  auto server = Serve([](const SeenRequest& r) {
    if (r.target == "/start") return Answer{302, {{"Location", "/end"}, {"X-First", "1"}}, ""};
    return Answer{200, {{"X-Last", "2"}}, "arrived"};
  });
  auto res = Do(To(server->URL() + "/start"));
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "arrived");
  EXPECT_FALSE(res->Has("X-First"));
  EXPECT_EQ(res->Get("X-Last"), "2");
  EXPECT_EQ(res->effective_url, server->URL() + "/end");
}

TEST(HttpTest, RedirectToALocalFileIsRefused) {
  auto server = Serve([](const SeenRequest&) {
    return Answer{302, {{"Location", "file:///etc/passwd"}}, ""};
  });
  std::string got;
  auto res = Do(To(server->URL() + "/"), [&](BytesView b) {
    got.append(b);
    return Ok();
  });
  // The exchange may fail or stop at the 302, but it must not end in a 200.
  EXPECT_FALSE(res && res->status == 200);
  // No line of the local file may reach the sink.
  EXPECT_EQ(got.find("root:"), std::string::npos);
}

TEST(HttpTest, MethodBodyAndHeadersReachTheServer) {
  auto server = Serve([](const SeenRequest& r) { return Answer{200, {}, r.body}; });
  Request req = To(server->URL() + "/post");
  req.method = "PUT";
  // A 100000-byte body is large enough that curl would normally send Expect: 100-continue; the
  // check on Expect shows that Do suppresses it.
  req.body = std::string(100000, 'z');
  // A Host header given by the caller replaces the one curl would derive from the URL.
  req.headers = {{"Content-Type", "application/json"}, {"Host", "api.orvella:7776"}};
  auto res = Do(req);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->body.size(), 100000u);
  auto seen = server->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Get("Host"), "api.orvella:7776");
  EXPECT_EQ(seen[0].Get("Expect"), "");
}

TEST(HttpTest, BodiesStreamToTheSinkAfterTheHeaders) {
  std::string big(1 << 20, 'q');
  auto server = Serve([&](const SeenRequest&) { return Answer{200, {{"X-Size", "1M"}}, big}; });
  std::string got;
  bool headers_first = false;
  auto res = Do(
      To(server->URL() + "/big"),
      [&](BytesView b) {
        got.append(b);
        return Ok();
      },
      [&](const Response& r) {
        // An empty got at this point shows the headers sink ran before any body piece.
        headers_first = got.empty() && r.status == 200 && r.Get("X-Size") == "1M";
        return Ok();
      });
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_TRUE(headers_first);
  EXPECT_EQ(got, big);
  EXPECT_TRUE(res->body.empty());

  // The sink's own error text comes back unchanged instead of curl's write error.
  auto stopped =
      Do(To(server->URL() + "/big"), [](BytesView) -> Status { return Fail("disk full"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text, "disk full");
}

TEST(HttpTest, UnreachableHostIsAnErrorNamingTheRequest) {
  // Port 0 picks a free port; closing it at once leaves a port where connecting is refused.
  auto listener = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::string url = "http://127.0.0.1:" + std::to_string((*listener)->Port()) + "/startup";
  (*listener)->Close();
  auto res = Do(To(url));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().text.starts_with("Get \"" + url + "\": ")) << res.error().text;
}

// A web API that takes the connection and never answers must not hold the
// caller for ever.
TEST(HttpLimitsTest, AServerThatNeverAnswersTimesOut) {
  EXPECT_EQ(Request{}.timeout_ms, 30'000);
  EXPECT_EQ(Request{}.connect_timeout_ms, 30'000);
  // The kernel completes the handshake, so connecting succeeds and only the 300 ms total limit can
  // end the exchange.
  auto listener = net::Listener::Listen("127.0.0.1", 0);  // never accepts: the kernel does
  ASSERT_TRUE(listener);
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string((*listener)->Port()) + "/api/servers";
  r.timeout_ms = 300;
  auto start = std::chrono::steady_clock::now();
  auto res = Do(r);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().IsTimeout()) << res.error().text;
  EXPECT_TRUE(res.error().text.starts_with("Get \"" + r.url + "\": ")) << res.error().text;
  // A loose bound: the point is only that the exchange ends, not how soon.
  EXPECT_LT(took, std::chrono::seconds(5));
}

// Replies of 1 MiB + 1 against a limit of 1 MiB, announced by Content-Length
// or not (a body that runs to the end of the connection), in memory or
// streamed: all fail; the limit itself passes.
TEST(HttpLimitsTest, RepliesOverTheSizeLimitFail) {
  EXPECT_EQ(Request{}.max_reply_bytes, 16u << 20);
  constexpr size_t kLimit = 1 << 20;
  auto announced = Serve([](const SeenRequest& r) {
    return Answer{200, {}, std::string(r.target == "/exact" ? kLimit : kLimit + 1, 'b')};
  });
  // Without a length: the answer ends when the connection does.
  auto raw = net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(raw);
  // This server sends no Content-Length, so curl cannot refuse the reply up front; only the byte
  // count in OnBody can stop it.
  std::thread unannounced([l = raw->get()] {
    auto conn = l->Accept();
    if (!conn) return;
    (void)(*conn)->SetTimeout(std::chrono::seconds(5));
    char buf[4096];
    (void)(*conn)->Read(buf);
    (void)(*conn)->Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                         std::string(kLimit + 1, 'u'));
    (*conn)->Close();
  });
  auto limited = [&](const std::string& url) {
    Request r = To(url);
    r.max_reply_bytes = kLimit;
    return r;
  };
  auto memory = Do(limited(announced->URL() + "/big"));
  EXPECT_FALSE(memory);
  size_t streamed_bytes = 0;
  auto streamed = Do(limited(announced->URL() + "/big"), [&](BytesView b) {
    streamed_bytes += b.size();
    return Ok();
  });
  EXPECT_FALSE(streamed);
  // The streamed case also shows that the sink never received bytes past the limit.
  EXPECT_LE(streamed_bytes, kLimit);
  auto open_ended = Do(limited("http://127.0.0.1:" + std::to_string((*raw)->Port()) + "/big"));
  // Joined only after Do returns, since the thread blocks until the client connects and sends its
  // request.
  unannounced.join();
  ASSERT_FALSE(open_ended);
  EXPECT_NE(open_ended.error().text.find("larger than"), std::string::npos)
      << open_ended.error().text;
  // A reply exactly at the limit is accepted.
  auto exact = Do(limited(announced->URL() + "/exact"));
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_EQ(exact->body.size(), kLimit);
}

}  // namespace
}  // namespace orvella::http
