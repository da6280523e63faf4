// The HTTP/1.1 server behind the local sites: keep-alive, and the answer
// rules every handler relies on (nothing written gives an empty 200; a
// missing Content-Type is sniffed from the body). Connections that wait for
// a request hold no thread; a pool of workers serves those that have sent
// one, and a handler may block its worker without holding up the others.
//
// Any local process or web page can reach it, so what one peer can make it
// spend is bounded: a header must arrive within its deadline, an idle
// keep-alive connection is closed, a request target is at most 8 KiB, a body
// is limited per site, must arrive in time and must fit in the bytes all
// bodies being read may hold at once, and only so many connections are
// served at once (when more arrive, the one idle longest whose next request
// has not come is closed to make room). Every write has a deadline. A request
// that cannot be read is answered 431, 414, 413, 503 or 400 and its
// connection closed; serving goes on. It may serve its own user's processes
// alone, refusing any other connection as it is accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/http/client_watch.h"
#include "lib/http/request.h"

namespace orvella::http {

using HandlerFunc = std::function<void(ResponseWriter&, ServerRequest&)>;

// The bytes that request bodies may hold at once, across every server that
// shares it: a body takes its announced length (a chunked one, what its
// string holds as it grows) before it is read, and gives it back once its
// request is answered.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t bytes) : max_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The one budget of the process: 256 MiB, four bodies of the largest the
  // API takes (64 MiB), where 40 such bodies read at once held 3.1 GiB.
  static const std::shared_ptr<BodyBudget>& Process();

  // Takes n bytes; false, taking nothing, when fewer are left.
  bool Take(uint64_t n);
  void Give(uint64_t n) { used_.fetch_sub(n); }
  uint64_t InUse() const { return used_.load(); }
  uint64_t Max() const { return max_; }

 private:
  const uint64_t max_;
  std::atomic<uint64_t> used_{0};
};

struct HttpSettings {
  // From a new connection, or from a request's first byte, to its header's end.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // From the header's end to the body's end.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
  // For each write of an answer.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // Connections served at once; more wait until one ends.
  size_t max_connections = 256;
  // The largest body a request for this Host value may carry (0: none).
  // Unset: 64 MiB for every host.
  std::function<uint64_t(std::string_view host)> body_limit;
  // What bodies being read may hold at once; unset: BodyBudget::Process().
  std::shared_ptr<BodyBudget> body_budget;
  // Serves only connections whose other end belongs to this process's own
  // user or to root (net::CheckPeerOwner); any other, and one whose owner
  // cannot be told, is closed unanswered with one diagnostic line.
  bool own_user_only = false;
};

class HttpServer {
 public:
  explicit HttpServer(HandlerFunc handler, HttpSettings settings = {});
  // Closes, and waits until every connection has ended and every worker has left.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port; port 0 takes a free one (see Port()).
  Status Listen(const std::string& host, uint16_t port);
  uint16_t Port() const;
  // Accepts until the listener fails or Close is called; returns why.
  Status Serve();
  // Stops accepting and ends the open connections.
  void Close();

  // Serves one connection, without a listener, whose client sends input and
  // then stops sending; returns every byte it was answered. For fuzzing the
  // parser and the sites behind it. A handler that takes the connection over
  // holds a socket whose peer is this call until it closes it.
  static std::string ServeBytes(HandlerFunc handler, HttpSettings settings, std::string_view input);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A request target longer than this is answered 414, as common servers do;
// no route of the sites needs more.
inline constexpr size_t kMaxTargetBytes = 8 * 1024;
// A header field (name and value) longer than this is answered 431.
inline constexpr size_t kMaxHeaderFieldBytes = 32 * 1024;
// So is a header with more fields than this: browsers send a few dozen, and
// each field held costs far more than its bytes on the wire.
inline constexpr size_t kMaxHeaderFields = 1000;

// A connection taken over by its handler (a WebSocket upgrade): the socket,
// which the new owner closes, and the bytes already read past the request.
struct TakenConnection {
  int fd = -1;
  std::string buffered;
  // The connection's place in the server's bound (max_connections): it
  // stays taken while this or a copy lives, so the new owner keeps it for as
  // long as the socket is open.
  std::shared_ptr<const void> place;
};
// Takes the connection behind an answer nothing has been written to; the
// server then forgets its socket. Nothing for any other writer.
std::optional<TakenConnection> TakeConnection(ResponseWriter& w);

// The name of the server's worker threads, which serve the connections that
// have sent something; about one per core while many are busy.
inline constexpr char kWorkerName[] = "http worker";

// Decodes %XX escapes; nothing for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace orvella::http
