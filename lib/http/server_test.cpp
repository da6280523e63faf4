#include "lib/http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/log/diag_capture.h"
#include "testing/eventually.h"
#include "testing/loopback_http.h"
#include "testing/raw_http_client.h"

namespace orvella::http {
namespace {

using namespace std::chrono_literals;
using app::testing::Answer;
using app::testing::Exchange;
using app::testing::RawClient;
using e2e::Eventually;

// A server on a free loopback port whose handler each test sets.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  void Start(HttpSettings settings) {
    server_.reset();
    auto started = testing::LoopbackHttp::Start(
        [this](ResponseWriter& w, ServerRequest& r) { handler_(w, r); }, std::move(settings));
    ASSERT_TRUE(started) << started.error().text;
    server_ = std::move(*started);
  }
  void TearDown() override { server_.reset(); }
  uint16_t port() const { return server_->Port(); }

  HandlerFunc handler_;
  std::unique_ptr<testing::LoopbackHttp> server_;
};

TEST_F(HttpServerTest, HandlerThatWritesNothingAnswersAnEmpty200) {
  handler_ = [](ResponseWriter&, ServerRequest&) {};
  Answer a = Exchange(port(), "GET", "/", "nowhere");
  EXPECT_EQ(a.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.Get("Content-Length"), "0");
  EXPECT_FALSE(a.Has("Content-Type"));
  EXPECT_EQ(a.body, "");
}

TEST_F(HttpServerTest, MissingContentTypeIsSniffedButAnEmptyOneIsKept) {
  handler_ = [](ResponseWriter& w, ServerRequest& r) {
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
  big[5] = '\n';
  handler_ = [&](ResponseWriter& w, ServerRequest&) {
    for (size_t i = 0; i < big.size(); i += 1000)
      (void)w.Write(std::string_view(big).substr(i, 1000));
  };
  Answer a = Exchange(port(), "GET", "/", "h");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(a.body, big);
}

// A HEAD answer carries no body, so its file is not read: one that never
// ends (a pipe whose writer stays open) is answered at once.
TEST_F(HttpServerTest, AHeadAnswerDoesNotReadItsFile) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  handler_ = [&](ResponseWriter& w, ServerRequest&) {
    w.AddHeader("Content-Type", "application/x-test");
    w.AddHeader("Content-Length", "1000000");
    w.WriteHeader(200);
    (void)w.WriteFile(pipe_fds[0], "pipe");
  };
  auto client = RawClient::Connect(port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send("HEAD /endless HTTP/1.1\r\nHost: h\r\n\r\n"));
  Answer a;
  EXPECT_TRUE(client->Read(a, true));
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.Get("Content-Length"), "1000000");
  ::close(pipe_fds[1]);  // a handler that reads it ends now
  server_.reset();
  ::close(pipe_fds[0]);
}

// A file body goes out straight from the file when its length and type are
// given, and as written bytes otherwise; either way the answer is the one
// Write would give: a HEAD gets no body, a file longer than its given length
// is cut at it (and the write fails, unless it has grown past the length
// measured for it, which the answer then covers), a shorter one ends the
// connection.
TEST_F(HttpServerTest, FileBodiesAreFramedLikeWrittenOnes) {
  const std::string content = "<html>" + std::string(300000, 'f');
  const std::string file = ::testing::TempDir() + "/orvella-http-file-body.html";
  { std::ofstream(file) << content; }
  struct Case {
    std::string path, method;
    int64_t length;  // given as Content-Length; -1: none
    bool typed;      // a Content-Type given
    std::string body, type;
    bool written;     // WriteFile succeeds
    int64_t measured;  // the file's size as told to WriteFile; -1: not told
  };
  const int64_t size = static_cast<int64_t>(content.size());
  const std::vector<Case> cases = {
      {"/whole", "GET", size, true, content, "application/x-test", true, -1},
      {"/measured", "GET", size, true, content, "application/x-test", true, size},
      {"/head", "HEAD", size, true, "", "application/x-test", true, -1},
      {"/sniffed", "GET", size, false, content, "text/html; charset=utf-8", true, size},
      {"/chunked", "GET", -1, true, content, "application/x-test", true, size},
      {"/cut", "GET", size - 10, true, content.substr(0, content.size() - 10), "application/x-test",
       false, -1},
      {"/cut-measured", "GET", size - 10, true, content.substr(0, content.size() - 10),
       "application/x-test", false, size},
      // Measured at a length it has outgrown since: the answer is what was
      // measured, whole.
      {"/grown", "GET", size - 10, true, content.substr(0, content.size() - 10),
       "application/x-test", true, size - 10},
  };
  std::map<std::string, bool> written;
  std::mutex mu;
  handler_ = [&](ResponseWriter& w, ServerRequest& r) {
    const bool shorter = r.path == "/shorter";
    auto c =
        std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.path == r.path; });
    if (c == cases.end() && !shorter) return;
    if (shorter || c->typed) w.AddHeader("Content-Type", "application/x-test");
    const int64_t length = shorter ? size + 10 : c->length;
    if (length >= 0) w.AddHeader("Content-Length", std::to_string(length));
    w.WriteHeader(200);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto st = w.WriteFile(fd, file, shorter ? -1 : c->measured);
    ::close(fd);
    std::lock_guard lock(mu);
    written[r.path] = static_cast<bool>(st);
  };
  auto client = RawClient::Connect(port());  // one connection, kept alive throughout
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    ASSERT_TRUE(client->Send(c.method + " " + c.path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    Answer a;
    ASSERT_TRUE(client->Read(a, c.method == "HEAD")) << c.path;
    EXPECT_EQ(a.code, 200) << c.path;
    EXPECT_TRUE(a.body == c.body) << c.path << ": " << a.body.size() << " bytes";
    EXPECT_EQ(a.Get("Content-Type"), c.type) << c.path;
    if (c.length >= 0) {
      EXPECT_EQ(a.Get("Content-Length"), std::to_string(c.length)) << c.path;
    }
  }
  ASSERT_TRUE(client->Send("GET /shorter HTTP/1.1\r\nHost: h\r\n\r\n"));
  Answer a;
  EXPECT_FALSE(client->Read(a));  // the connection ends before the given length
  // Each handler has returned before the next request was read.
  std::lock_guard lock(mu);
  for (const auto& c : cases) EXPECT_EQ(written[c.path], c.written) << c.path;
  ::unlink(file.c_str());
}

TEST_F(HttpServerTest, ConnectionsAreKeptAliveAndServedConcurrently) {
  std::atomic<int> calls{0};
  handler_ = [&](ResponseWriter& w, ServerRequest& r) {
    ++calls;
    w.AddHeader("Content-Length", std::to_string(r.path.size()));
    (void)w.Write(r.path);
  };
  auto first = RawClient::Connect(port());
  auto second = RawClient::Connect(port());  // open at the same time as the first
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /bb HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(second->Send("GET /c HTTP/1.1\r\nHost: h\r\n\r\n"));
  Answer a, b, c;
  ASSERT_TRUE(second->Read(c));
  ASSERT_TRUE(first->Read(a));
  ASSERT_TRUE(first->Read(b));
  EXPECT_EQ(a.body, "/a");
  EXPECT_EQ(b.body, "/bb");
  EXPECT_EQ(c.body, "/c");
  EXPECT_EQ(calls, 3);
  // A client that asks to close gets "Connection: close" and the end.
  ASSERT_TRUE(first->Send("GET /z HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(first->Read(a));
  EXPECT_EQ(a.Get("Connection"), "close");
  EXPECT_TRUE(first->Closed());
}

TEST_F(HttpServerTest, RequestPartsReachTheHandlerDecoded) {
  ServerRequest seen;
  handler_ = [&](ResponseWriter&, ServerRequest& r) { seen = r; };
  auto c = RawClient::Connect(port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(
      c->Send("POST /a%2e%2e/b%20c?x=%41&y HTTP/1.1\r\nHost: api.orvella:7776\r\n"
              "Origin: http://app.orvella:7776\r\nContent-Length: 4\r\n\r\nbody"));
  Answer a;
  ASSERT_TRUE(c->Read(a));
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/a../b c");
  EXPECT_EQ(seen.raw_query, "x=%41&y");
  EXPECT_EQ(seen.host, "api.orvella:7776");
  EXPECT_EQ(seen.Header("origin"), "http://app.orvella:7776");
  EXPECT_EQ(seen.body, "body");
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheHandlerNeverRuns) {
  bool ran = false;
  handler_ = [&](ResponseWriter&, ServerRequest&) { ran = true; };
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
  handler_ = [](ResponseWriter&, ServerRequest& r) {
    if (r.path == "/abort") throw TaskAbort("JSON Encoding broken");
  };
  auto c = RawClient::Connect(port());
  ASSERT_TRUE(c);
  log::DiagnosticLines lines;
  ASSERT_TRUE(c->Send("GET /abort HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(c->Closed());
  // The server goes on serving others.
  EXPECT_EQ(Exchange(port(), "GET", "/fine", "h").code, 200);
  EXPECT_NE(lines.TakeText().find("JSON Encoding broken"), std::string::npos);
}

TEST_F(HttpServerTest, HeadGetsHeadersOnlyAndHeaderValuesCannotSplitTheAnswer) {
  handler_ = [](ResponseWriter& w, ServerRequest&) {
    w.AddHeader("X-Evil", "a\r\nSet-Cookie: x=1");
    w.AddHeader("Content-Length", "5");
    (void)w.Write("hello");
  };
  auto c = RawClient::Connect(port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  Answer head, get;
  ASSERT_TRUE(c->Read(head, true));
  ASSERT_TRUE(c->Read(get));
  EXPECT_EQ(head.Get("Content-Length"), "5");
  EXPECT_EQ(get.body, "hello");
  EXPECT_FALSE(get.Has("Set-Cookie"));
  EXPECT_EQ(get.Get("X-Evil"), "a  Set-Cookie: x=1");
}

// Beast's own header store throws on a field of 64 KiB, which ended the
// process; a field over our limit is answered 431 and serving goes on.
TEST_F(HttpServerTest, OversizedHeaderFieldGets431AndServingGoesOn) {
  handler_ = [](ResponseWriter& w, ServerRequest&) { (void)w.Write("fine"); };
  for (size_t size : {kMaxHeaderFieldBytes + 1, size_t{65534}, size_t{70000}}) {
    auto c = RawClient::Connect(port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("GET /index.html HTTP/1.1\r\nHost: app.orvella\r\nCookie: a=" +
                        std::string(size, 'a') + "\r\n\r\n"));
    Answer a;
    ASSERT_TRUE(c->Read(a)) << size;
    EXPECT_EQ(a.code, 431) << size;
    EXPECT_EQ(a.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(c->Closed());
    Answer next = Exchange(port(), "GET", "/index.html", "app.orvella");
    EXPECT_EQ(next.code, 200) << size;
    EXPECT_EQ(next.body, "fine");
  }
  // A field just under the limit is an ordinary request.
  auto c = RawClient::Connect(port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: h\r\nCookie: " +
                      std::string(kMaxHeaderFieldBytes - 8, 'a') + "\r\n\r\n"));
  Answer a;
  ASSERT_TRUE(c->Read(a));
  EXPECT_EQ(a.code, 200);
  // So are as many small fields as are allowed, but not one more.
  for (size_t fields : {kMaxHeaderFields, kMaxHeaderFields + 1}) {
    std::string header = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (size_t i = 1; i < fields; ++i) header += "a:\r\n";
    auto many = RawClient::Connect(port());
    ASSERT_TRUE(many);
    ASSERT_TRUE(many->Send(header + "\r\n"));
    Answer answer;
    ASSERT_TRUE(many->Read(answer)) << fields;
    EXPECT_EQ(answer.code, fields > kMaxHeaderFields ? 431 : 200) << fields;
  }
}

TEST_F(HttpServerTest, BodiesAreLimitedPerHost) {
  HttpSettings settings;
  settings.body_limit = [](std::string_view host) -> uint64_t { return host == "api" ? 10 : 0; };
  Start(settings);
  std::string seen;
  handler_ = [&](ResponseWriter&, ServerRequest& r) { seen = r.body; };
  struct Case {
    std::string host, headers, body;
    int code;
  };
  std::vector<Case> cases = {
      {"api", "Content-Length: 10\r\n", "0123456789", 200},
      {"api", "Content-Length: 11\r\n", "0123456789x", 413},
      {"api", "Transfer-Encoding: chunked\r\n", "6\r\n012345\r\n6\r\n6789ab\r\n0\r\n\r\n", 413},
      {"app", "Content-Length: 0\r\n", "", 200},
      {"app", "Content-Length: 1\r\n", "x", 413},
      {"app", "Content-Length: 99999999999\r\n", "", 413},  // refused before any byte comes
  };
  for (const auto& c : cases) {
    auto conn = RawClient::Connect(port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->Send("POST / HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.headers + "\r\n" + c.body));
    Answer a;
    ASSERT_TRUE(conn->Read(a)) << c.host << " " << c.headers;
    EXPECT_EQ(a.code, c.code) << c.host << " " << c.headers;
  }
  EXPECT_EQ(seen, "");  // the last request served was the empty one
}

// Targets past 8 KiB are answered 414 and reach no handler, however long:
// a 1 MB one is refused before its line has ended.
TEST_F(HttpServerTest, LongTargetsGet414) {
  size_t served = 0;
  handler_ = [&](ResponseWriter&, ServerRequest& r) { served = r.target.size(); };
  struct Case {
    size_t length;
    bool whole_line;  // else the client stops in the middle of the target
    int code;
  } cases[] = {
      {kMaxTargetBytes, true, 200},
      {kMaxTargetBytes + 1, true, 414},
      {1'000'000, true, 414},
      {100'000, false, 414},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    served = 0;
    auto conn = RawClient::Connect(port());
    ASSERT_TRUE(conn);
    std::string target = "/" + std::string(c.length - 1, 'a');
    std::string request = "GET " + target;
    if (c.whole_line) request += " HTTP/1.1\r\nHost: app.orvella\r\n\r\n";
    ASSERT_TRUE(conn->Send(request));
    Answer a;
    ASSERT_TRUE(conn->Read(a));
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(served, c.code == 200 ? c.length : 0u);
  }
}

// Bodies being read share one budget: past it a request is answered 503 at
// once, and what it took comes back when its request ends, whatever the end.
TEST_F(HttpServerTest, BodiesShareOneBudget) {
  auto budget = std::make_shared<BodyBudget>(1000);
  HttpSettings settings;
  settings.body_budget = budget;
  Start(settings);
  std::atomic<uint64_t> held{0};
  handler_ = [&](ResponseWriter& w, ServerRequest& r) {
    held = budget->InUse();
    (void)w.Write(std::to_string(r.body.size()));
  };
  auto post = [&](const std::string& headers, const std::string& body) {
    auto conn = RawClient::Connect(port());
    EXPECT_TRUE(conn);
    Answer a;
    if (!conn) return a;
    EXPECT_TRUE(conn->Send("POST / HTTP/1.1\r\nHost: api\r\n" + headers + "\r\n" + body));
    EXPECT_TRUE(conn->Read(a));
    return a;
  };
  auto chunked = [](size_t n) {
    std::string body;
    for (size_t i = 0; i < n; ++i) body += "64\r\n" + std::string(100, 'c') + "\r\n";
    return body + "0\r\n\r\n";
  };
  struct Case {
    std::string headers, body;
    int code;
    uint64_t held;  // by the body while its handler ran
  } cases[] = {
      {"Content-Length: 1000\r\n", std::string(1000, 'x'), 200, 1000},
      {"Content-Length: 1001\r\n", "", 503, 0},  // refused before any byte comes
      {"Transfer-Encoding: chunked\r\n", chunked(10), 200, 0},
      {"Transfer-Encoding: chunked\r\n", chunked(11), 503, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers + std::to_string(c.body.size()));
    held = 0;
    Answer a = post(c.headers, c.body);
    EXPECT_EQ(a.code, c.code);
    if (c.code == 200) {
      EXPECT_LE(held.load(), budget->Max());
      if (c.held > 0) {
        EXPECT_EQ(held.load(), c.held);
      }
    }
    EXPECT_TRUE(Eventually([&] { return budget->InUse() == 0; }));
  }

  // A body under way holds its part: a second one that does not fit beside
  // it is refused, and fits once the first has gone.
  auto first = RawClient::Connect(port());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Send("POST / HTTP/1.1\r\nHost: api\r\nContent-Length: 600\r\n\r\nxx"));
  ASSERT_TRUE(Eventually([&] { return budget->InUse() == 600; }));
  EXPECT_EQ(post("Content-Length: 500\r\n", std::string(500, 'y')).code, 503);
  first.reset();  // the client leaves in the middle of its body
  ASSERT_TRUE(Eventually([&] { return budget->InUse() == 0; }));
  EXPECT_EQ(post("Content-Length: 500\r\n", std::string(500, 'y')).code, 200);
}

// The check of who is at the other end runs before any byte is read; the
// server's own user is served.
TEST_F(HttpServerTest, OwnUserOnlyServesThisUser) {
  HttpSettings settings;
  settings.own_user_only = true;
  Start(settings);
  handler_ = [](ResponseWriter& w, ServerRequest&) { (void)w.Write("mine"); };
  EXPECT_EQ(Exchange(port(), "GET", "/", "h").body, "mine");
}

TEST_F(HttpServerTest, PathsWithControlCharactersGet400) {
  bool ran = false;
  handler_ = [&](ResponseWriter&, ServerRequest&) { ran = true; };
  for (std::string target :
       {"/index.html%00.js", "/a%0d%0aGET%20/forged", "/%1b[2J", "/x%7f", "/tab%09"}) {
    Answer a = Exchange(port(), "GET", target, "app.orvella");
    EXPECT_EQ(a.code, 400) << target;
    EXPECT_EQ(a.Get("X-Content-Type-Options"), "nosniff") << target;
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(Exchange(port(), "GET", "/caf%C3%A9", "h").code, 200);  // UTF-8 is no control
}

TEST_F(HttpServerTest, EveryAnswerForbidsSniffing) {
  handler_ = [](ResponseWriter& w, ServerRequest& r) {
    if (r.path == "/404") w.WriteHeader(404);
  };
  EXPECT_EQ(Exchange(port(), "GET", "/", "h").Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Exchange(port(), "GET", "/404", "h").Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Exchange(port(), "GET", "/%zz", "h").Get("X-Content-Type-Options"), "nosniff");
}

// Deadlines shortened to 300 ms: a connection that sends nothing, one that
// stops in the middle of its header, and one idle after an answer are all
// closed by the server, well before the client's own five seconds.
TEST_F(HttpServerTest, SilentSlowAndIdleConnectionsAreClosed) {
  HttpSettings settings;
  settings.header_timeout = std::chrono::milliseconds(300);
  settings.idle_timeout = std::chrono::milliseconds(300);
  settings.body_timeout = std::chrono::milliseconds(300);
  Start(settings);
  handler_ = [](ResponseWriter&, ServerRequest&) {};
  struct Case {
    const char* what;
    std::string first;  // sent and answered first, when it is a whole request
    std::string then;
  };
  std::vector<Case> cases = {
      {"silent", "", ""},
      {"half a header", "", "GET / HTTP/1.1\r\nHost: h\r\n"},
      {"idle after an answer", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"half a body", "", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    auto conn = RawClient::Connect(port());
    ASSERT_TRUE(conn);
    if (!c.first.empty()) {
      ASSERT_TRUE(conn->Send(c.first));
      Answer a;
      ASSERT_TRUE(conn->Read(a)) << c.what;
    }
    if (!c.then.empty()) {
      ASSERT_TRUE(conn->Send(c.then));
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(conn->Closed()) << c.what;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(3)) << c.what;
  }
  // A kept-alive connection that goes on within its idle time is served.
  auto conn = RawClient::Connect(port());
  ASSERT_TRUE(conn);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    Answer a;
    ASSERT_TRUE(conn->Read(a));
    EXPECT_EQ(a.code, 200);
  }
}

// With room for two connections, two idle ones do not keep a third client
// out: one of them is closed to make room.
TEST_F(HttpServerTest, IdleConnectionsMakeRoomAtTheBound) {
  HttpSettings settings;
  settings.max_connections = 2;
  Start(settings);
  handler_ = [](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); };
  auto a = RawClient::Connect(port());
  auto b = RawClient::Connect(port());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  Answer first;
  ASSERT_TRUE(a->Read(first));  // a is served and now idle; b never sent anything
  for (int i = 0; i < 3; ++i) {
    Answer c = Exchange(port(), "GET", "/", "h");
    EXPECT_EQ(c.code, 200) << i;
    EXPECT_EQ(c.body, "ok") << i;
  }
}

// At the bound, the connection closed to make room is the one that has
// waited longest since its last answer, whatever the order they came in.
TEST_F(HttpServerTest, TheLongestWaitingConnectionMakesRoom) {
  constexpr int kConns = 6;
  HttpSettings settings;
  settings.max_connections = kConns;
  Start(settings);
  handler_ = [](ResponseWriter& w, ServerRequest&) { (void)w.Write("ok"); };
  auto ask = [](RawClient& c) {
    Answer a;
    return c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n") && c.Read(a) && a.body == "ok";
  };
  std::vector<std::unique_ptr<RawClient>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(RawClient::Connect(port()));
    ASSERT_TRUE(conns.back() && ask(*conns.back())) << i;
  }
  // Asked again in another order, which is then the order they wait in.
  // An answer reaches the client just before its connection is parked
  // again; the pause keeps a worker that is slow to park (a busy machine)
  // from swapping two neighbours in the order.
  const int order[kConns] = {3, 0, 5, 1, 4, 2};
  for (int i : order) {
    ASSERT_TRUE(ask(*conns[i])) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int k = 0; k < 3; ++k) {
    auto fresh = RawClient::Connect(port());
    ASSERT_TRUE(fresh && ask(*fresh)) << k;
    EXPECT_TRUE(conns[order[k]]->Closed()) << "expected closed: " << order[k];
    conns[order[k]] = std::move(fresh);
  }
  for (int i = 0; i < kConns; ++i) EXPECT_TRUE(ask(*conns[i])) << "after making room: " << i;
}

// Serving its own user alone, a connection of another user is refused as it
// is accepted: it never counts as one of the user's that wait, so it closes
// none of them to make room, and it gets no answer.
TEST_F(HttpServerTest, AnotherUsersConnectionIsRefusedBeforeItTakesAPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  HttpSettings settings;
  settings.own_user_only = true;
  settings.max_connections = 1;
  settings.header_timeout = 2s;  // ends a stranger's wait if it is ever counted
  Start(settings);
  handler_ = [](ResponseWriter& w, ServerRequest&) { (void)w.Write("mine"); };
  log::DiagnosticLines lines;
  auto own = RawClient::Connect(port());
  ASSERT_TRUE(own);
  Answer a;
  ASSERT_TRUE(own->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n") && own->Read(a));
  ASSERT_EQ(a.body, "mine");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As nobody: the server must close the connection at once, unanswered.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto stranger = RawClient::Connect(port());
    if (!stranger) ::_exit(3);
    const auto start = std::chrono::steady_clock::now();
    if (!stranger->Closed()) ::_exit(4);
    ::_exit(std::chrono::steady_clock::now() - start < 1s ? 0 : 5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The user's own connection was kept.
  ASSERT_TRUE(own->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  Answer again;
  EXPECT_TRUE(own->Read(again));
  EXPECT_EQ(again.body, "mine");
  EXPECT_TRUE(Eventually([&] {
    for (const auto& l : lines.Take())
      if (l.starts_with("http: refused a connection from") && l.find("65534") != std::string::npos)
        return true;
    return false;
  }));
}

// A connection taken over by its handler (a WebSocket) stays counted: with
// room for two, two taken ones keep a third client waiting until one of
// them lets its place go.
TEST_F(HttpServerTest, TakenConnectionsKeepTheirPlaceInTheBound) {
  HttpSettings settings;
  settings.max_connections = 2;
  Start(settings);
  std::mutex mu;
  std::condition_variable changed;
  std::vector<TakenConnection> taken;
  handler_ = [&](ResponseWriter& w, ServerRequest& r) {
    if (r.path != "/take") return (void)w.Write("ok");
    auto t = TakeConnection(w);
    ASSERT_TRUE(t);
    std::lock_guard l(mu);
    taken.push_back(std::move(*t));
    changed.notify_all();
  };
  auto a = RawClient::Connect(port());
  auto b = RawClient::Connect(port());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Send("GET /take HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(b->Send("GET /take HTTP/1.1\r\nHost: h\r\n\r\n"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(changed.wait_for(l, 10s, [&] { return taken.size() == 2; }));
  }
  std::atomic<bool> answered{false};
  Answer c;
  std::thread third([&] {
    c = Exchange(port(), "GET", "/", "h");
    answered = true;
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(answered);
  {
    std::lock_guard l(mu);
    ::close(taken.back().fd);
    taken.pop_back();  // its place goes with it
  }
  third.join();
  EXPECT_EQ(c.code, 200);
  EXPECT_EQ(c.body, "ok");
  std::lock_guard l(mu);
  for (auto& t : taken) ::close(t.fd);
}

// Handlers that wait (on another server, say) hold their workers but not
// the server: with more of them waiting at once than workers are started
// for the cores, each is still served, and so is another client.
TEST_F(HttpServerTest, WaitingHandlersHoldUpNoOtherClient) {
  std::mutex mu;
  std::condition_variable changed;
  int waiting = 0;
  bool release = false;
  handler_ = [&](ResponseWriter& w, ServerRequest& r) {
    if (r.path == "/wait") {
      std::unique_lock l(mu);
      ++waiting;
      changed.notify_all();
      changed.wait(l, [&] { return release; });
    }
    (void)w.Write("ok");
  };
  const int n = static_cast<int>(std::max(4u, std::thread::hardware_concurrency())) + 4;
  // All are open before any sends: none of their requests finds a worker
  // started for its own connection.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(RawClient::Connect(port()));
    ASSERT_TRUE(clients.back());
  }
  for (auto& c : clients) ASSERT_TRUE(c->Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(changed.wait_for(l, 20s, [&] { return waiting == n; }))
        << waiting << " of " << n << " handlers run";
  }
  Answer other = Exchange(port(), "GET", "/", "h");
  EXPECT_EQ(other.body, "ok");
  {
    std::lock_guard l(mu);
    release = true;
    changed.notify_all();
  }
  for (auto& c : clients) {
    Answer a;
    ASSERT_TRUE(c->Read(a));
    EXPECT_EQ(a.body, "ok");
  }
}

// A handler that waits on something else learns when its client has gone,
// and when its time is up, without writing a byte.
TEST_F(HttpServerTest, AWatchedClientThatLeavesOrOutstaysItsTimeIsNoticed) {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, WatchEnd> seen;  // by path
  handler_ = [&](ResponseWriter& w, ServerRequest& r) {
    auto deadline = std::chrono::steady_clock::now() + (r.path == "/short" ? 200ms : 1h);
    auto watch = WatchClient(w, deadline, [&, path = r.path](WatchEnd end) {
      std::lock_guard l(mu);
      seen[path] = end;
      changed.notify_all();
    });
    ASSERT_TRUE(watch) << watch.error().text;
    std::optional<WatchEnd> told;
    {
      std::unique_lock l(mu);
      changed.wait_for(l, 10s, [&] { return seen.count(r.path) > 0; });
      if (seen.count(r.path)) told = seen[r.path];
    }
    auto ended = (*watch)->Ended();
    ASSERT_TRUE(ended && told) << r.path;
    EXPECT_EQ(static_cast<int>(*ended), static_cast<int>(*told)) << r.path;
    (void)w.Write("ended");
  };
  struct Case {
    const char* path;
    bool client_leaves;
    WatchEnd want;
  };
  for (const Case& k :
       {Case{"/long", true, WatchEnd::kClientGone}, Case{"/short", false, WatchEnd::kDeadline}}) {
    auto client = RawClient::Connect(port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Send(std::string("GET ") + k.path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
    const auto left = std::chrono::steady_clock::now();
    if (k.client_leaves) client.reset();
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(changed.wait_for(l, 5s, [&] { return seen.count(k.path) > 0; })) << k.path;
      EXPECT_EQ(static_cast<int>(seen[k.path]), static_cast<int>(k.want)) << k.path;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - left, 2s) << k.path;
    if (!k.client_leaves) {
      Answer a;
      ASSERT_TRUE(client->Read(a));
      EXPECT_EQ(a.body, "ended");
    }
  }
}

// In a child process whose address space is too small for another thread's
// stack, a connection's task cannot start: the server must neither end nor
// miscount, and once threads can be made again the waiting connection is
// served and the server closes without hanging.
TEST(HttpServerThreadTest, AFailedTaskStartIsUndoneAndRetried) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
  int lines[2], control[2];
  ASSERT_EQ(::pipe(lines), 0);
  ASSERT_EQ(::pipe(control), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(lines[0]);
    ::close(control[1]);
    auto say = [fd = lines[1]](std::string_view line) {
      (void)!::write(fd, line.data(), line.size());
    };
    log::SetDiagnosticSink(say);
    {
      HttpServer server([](ResponseWriter& w, ServerRequest&) { (void)w.Write("served"); });
      if (!server.Listen("127.0.0.1", 0)) ::_exit(2);
      std::thread loop([&] { (void)server.Serve(); });
      // Stacks of threads that ended before are kept for reuse: ask for
      // larger ones, which need a new mapping that the limit refuses.
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, 64 << 20);
      pthread_setattr_default_np(&attr);
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      rlimit old{}, low{};
      ::getrlimit(RLIMIT_AS, &old);
      low = old;
      low.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (8 << 20);
      ::setrlimit(RLIMIT_AS, &low);
      say("port " + std::to_string(server.Port()) + "\n");
      char c;
      (void)!::read(control[0], &c, 1);  // the parent has seen the failure
      ::setrlimit(RLIMIT_AS, &old);
      (void)!::read(control[0], &c, 1);  // the parent has its answer
      server.Close();
      loop.join();
    }  // the destructor waits for every task it counted
    ::_exit(0);
  }
  ::close(lines[1]);
  ::close(control[0]);
  std::string seen;
  auto wait_for = [&](std::string_view text) {
    char buf[4096];
    while (seen.find(text) == std::string::npos) {
      pollfd p{lines[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return false;
      ssize_t n = ::read(lines[0], buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(wait_for("\n")) << seen;
  uint16_t port = static_cast<uint16_t>(std::stoi(seen.substr(5)));
  auto c = RawClient::Connect(port);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(wait_for("http: cannot start a connection task:")) << seen;
  ASSERT_EQ(::write(control[1], "g", 1), 1);
  Answer a;
  EXPECT_TRUE(c->Read(a));
  EXPECT_EQ(a.body, "served");
  ASSERT_EQ(::write(control[1], "g", 1), 1);
  int status = -1;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (status == -1) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the server did not close";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(lines[0]);
  ::close(control[1]);
}

TEST(HttpServeBytesTest, OneConnectionIsServedFromMemory) {
  std::vector<std::string> paths;
  auto echo = [&](ResponseWriter& w, ServerRequest& r) {
    paths.push_back(r.path);
    (void)w.Write(r.body.empty() ? r.path : r.body);
  };
  // Pipelined requests, then one that cannot be read.
  std::string answer = HttpServer::ServeBytes(
      echo, {}, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\nBAD\r\n\r\n");
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b"}));
  size_t a = answer.find("HTTP/1.1 200 OK"), b = answer.find("HTTP/1.1 200 OK", a + 1);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_NE(answer.find("\r\n\r\n/a", a), std::string::npos);
  EXPECT_NE(answer.find("\r\n\r\n/b", b), std::string::npos);
  EXPECT_NE(answer.find("HTTP/1.1 400 Bad Request", b), std::string::npos);

  // A request and an answer far larger than a socket's buffers.
  std::string body(4 << 20, 'x');
  paths.clear();
  answer = HttpServer::ServeBytes(echo, {},
                                  "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(paths, (std::vector<std::string>{"/big"}));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(answer.ends_with("0\r\n\r\n"));  // chunked, and complete
  EXPECT_GT(answer.size(), body.size());
}

// The handler sees the client's address as the protocol servers write it:
// an IPv6 one in brackets.
TEST(HttpServerListenTest, ClientAddressesOfBothFamilies) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    auto server = testing::LoopbackHttp::Start(
        [](ResponseWriter& w, ServerRequest& r) { (void)w.Write(r.remote_addr); }, {}, host);
    if (!server) {
      EXPECT_EQ(host, "::1");
      continue;  // no IPv6 loopback here
    }
    const std::string where = host == "::1" ? "[::1]" : host;
    auto c = net::Dial(where + ":" + std::to_string((*server)->Port()));
    ASSERT_TRUE(c) << c.error().text;
    ASSERT_TRUE((*c)->SetTimeout(5s));
    ASSERT_TRUE((*c)->Write("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto answer = ReadAll(**c);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ends_with("\r\n\r\n" + (*c)->LocalAddress())) << *answer;
    EXPECT_TRUE((*c)->LocalAddress().starts_with(where + ":")) << (*c)->LocalAddress();
  }
}

TEST(HttpServerListenTest, BusyPortIsAnError) {
  HttpServer a([](ResponseWriter&, ServerRequest&) {});
  ASSERT_TRUE(a.Listen("127.0.0.1", 0));
  HttpServer b([](ResponseWriter&, ServerRequest&) {});
  auto st = b.Listen("127.0.0.1", a.Port());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("listen tcp 127.0.0.1:"), std::string::npos);
}

}  // namespace
}  // namespace orvella::http
