// Reading one request of a connection: Beast's parser writes it straight
// into a ServerRequest, within the bounds lib/http/server.h states (target,
// field and header sizes, the body's limit per host and the bodies' shared
// budget, the header and body deadlines). Internal to the server.
#pragma once

#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "lib/http/server.h"
#include "lib/net/tcp.h"

namespace orvella::http::serving {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using SteadyTime = std::chrono::steady_clock::time_point;

// A header larger than this is answered 431.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// A request line longer than this is refused before its end has come.
constexpr size_t kMaxRequestLineBytes = kMaxTargetBytes + 256;
constexpr uint64_t kDefaultBodyLimit = 64ull << 20;
// What one read of a connection asks for.
constexpr size_t kReadChunk = 16 * 1024;

// Splits the request-target into path and query; absolute-form gives the host
// too. A path with a NUL or another control character, once decoded, is
// refused: it would cut or forge file names and log lines.
bool SplitTarget(std::string_view target, ServerRequest& r);

// Reads one request straight into a ServerRequest. Beast's own field
// store keeps offsets in 16 bits and throws on a field of 64 KiB; this one
// refuses a field over kMaxHeaderFieldBytes with header_limit instead.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  using BodyLimitFunc = std::function<uint64_t(std::string_view host)>;

  RequestParser(ServerRequest& req, const BodyLimitFunc& limit, BodyBudget& budget)
      : req_(req), limit_(limit), budget_(budget) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(Limit(""));
  }
  // What the body took of the budget goes back once its request is done.
  ~RequestParser() override { budget_.Give(taken_); }

  int version() const { return version_; }
  bool expects_continue() const { return expect_continue_; }
  bool request_line_seen() const { return request_line_seen_; }
  bool target_too_long() const { return target_too_long_; }
  bool over_budget() const { return over_budget_; }

 private:
  uint64_t Limit(std::string_view host) const { return limit_ ? limit_(host) : kDefaultBodyLimit; }

  // Makes room in the body for n more bytes within what it took of the
  // budget: a body of known length took it all at the header's end, a
  // chunked one takes more as it grows (twice what it held, or what it
  // needs when that does not fit).
  bool Grow(size_t n, beast::error_code& ec) {
    const size_t need = req_.body.size() + n;
    if (need > taken_) {
      size_t want = std::max<size_t>(need, taken_ * 2);
      if (!budget_.Take(want - taken_)) {
        want = need;
        if (!budget_.Take(want - taken_)) {
          over_budget_ = true;
          ec = bhttp::error::body_limit;
          return false;
        }
      }
      taken_ = want;
    }
    if (need > req_.body.capacity())
      req_.body.reserve(std::min<size_t>(std::max(need, req_.body.capacity() * 2), taken_));
    return true;
  }

  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code& ec) override {
    request_line_seen_ = true;
    if (target.size() > kMaxTargetBytes) {
      target_too_long_ = true;
      ec = bhttp::error::bad_target;
      return;
    }
    req_.method = std::string(method.data(), method.size());
    req_.target = std::string(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_version;
  }
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    if (name_string.size() + value.size() > kMaxHeaderFieldBytes ||
        req_.headers.size() >= kMaxHeaderFields) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (name == bhttp::field::host && !seen_host_) {
      seen_host_ = true;
      req_.host = std::string(value.data(), value.size());
      // Set before the header ends, when Beast checks the Content-Length.
      body_limit(Limit(req_.host));
    }
    if (name == bhttp::field::expect &&
        EqualFold(std::string_view(value.data(), value.size()), "100-continue"))
      expect_continue_ = true;
    req_.headers.emplace_back(std::string(name_string.data(), name_string.size()),
                              std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code& ec) override {
    if (!SplitTarget(req_.target, req_)) {
      ec = bhttp::error::bad_target;
      return;
    }
    // An announced length takes its bytes of the budget at the header's
    // end, before any comes.
    auto length = content_length();
    if (!length || *length == 0) return;
    if (!budget_.Take(*length)) {
      over_budget_ = true;
      ec = bhttp::error::body_limit;
      return;
    }
    taken_ = *length;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    // The budget holds the whole length already: the string takes it at
    // once, so it is never copied as it grows, and only the pages the bytes
    // fill are resident.
    if (length) req_.body.reserve(static_cast<size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    if (!Grow(body.size(), ec)) return 0;
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    if (!Grow(body.size(), ec)) return 0;
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  ServerRequest& req_;
  const BodyLimitFunc& limit_;
  BodyBudget& budget_;
  uint64_t taken_ = 0;  // of the budget
  int version_ = 11;
  bool seen_host_ = false;
  bool expect_continue_ = false;
  bool request_line_seen_ = false;
  bool target_too_long_ = false;
  bool over_budget_ = false;
};

// How reading a request ended.
enum class ReadEnd {
  kRequest,
  kQuiet,
  kHeaderTooLarge,
  kTargetTooLong,
  kBodyTooLarge,
  kOverBudget,
  kBad
};

// The status of the answer to a request that could not be read.
const char* RefusalStatus(ReadEnd end);

// Reads one request from buf and then the connection into parser: its
// header by header_deadline, its body within body_timeout of the header's
// end (a 100 Continue is sent when asked for). What is read past the
// request stays in buf. kQuiet: the client went away or was too slow, and
// nothing is to be answered.
ReadEnd ReadRequest(net::Conn& c, beast::flat_buffer& buf, RequestParser& parser,
                    SteadyTime header_deadline, std::chrono::milliseconds body_timeout);

}  // namespace orvella::http::serving
