// HTTP client over libcurl: redirects are followed, HTTPS trusts the system's
// root certificates, bodies can be streamed to a sink as they arrive.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/bytes.h"
#include "lib/base/result.h"

namespace orvella::http {

struct Header {
  std::string name;
  std::string value;
};
using HeaderList = std::vector<Header>;

inline constexpr long kDefaultTimeoutMs = 30'000;
inline constexpr uint64_t kDefaultMaxReplyBytes = 16ull << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  Bytes body;  // sent with every method but GET and HEAD
  // Limits in milliseconds on connecting and on the whole exchange, so that
  // a stalled server cannot hold the caller's task; 0 waits for ever. A
  // time-out fails with an error of kind kTimeout.
  long connect_timeout_ms = kDefaultTimeoutMs;
  long timeout_ms = kDefaultTimeoutMs;
  // A reply body longer than this fails the exchange, whether it is kept in
  // memory or streamed to a sink; 0: no limit.
  uint64_t max_reply_bytes = kDefaultMaxReplyBytes;
  // For long downloads: the connection must open, and then bytes keep
  // arriving, within this many milliseconds; 0 for no limit.
  long stall_timeout_ms = 0;
};

struct Response {
  long status = 0;
  HeaderList headers;  // of the final answer, after redirects
  Bytes body;          // empty when a body sink was given
  std::string effective_url;

  // The first value of a header, names compared without regard to case.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// Called once with status and headers of the final answer, before its body.
using HeadersSink = std::function<Status(const Response&)>;
// Called with each piece of the body; an error stops the transfer, and Do
// returns that error.
using BodySink = std::function<Status(BytesView)>;

// Performs one exchange. A failed exchange (no answer) is an error; any status
// code is a successful answer.
Result<Response> Do(const Request& request, const BodySink& body = {},
                    const HeadersSink& headers = {});

// A GET without headers of its own, with the default limits.
Result<Response> Get(const std::string& url);

using orvella::EqualFold;

}  // namespace orvella::http
