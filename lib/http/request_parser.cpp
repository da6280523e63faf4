/*
 * Reads one HTTP request from a connection and turns its outcome into an answer. ReadRequest feeds
 * buffered bytes to the parser and reads more as needed. The header must arrive by a fixed
 * deadline, and the body gets a fresh time budget once the header is complete. Each way the read
 * can end is a ReadEnd, which RefusalStatus maps to a status line. SplitTarget breaks a
 * request-target into path, query and, for absolute form, host.
 */
#include "lib/http/request_parser.h"

#include <algorithm>
#include <string>

namespace orvella::http::serving {

namespace {

// Whether the buffer holds more than a request line may without its end.
bool RequestLineTooLong(const beast::flat_buffer& buf) {
  // True only when more than kMaxRequestLineBytes bytes are buffered and no newline falls within
  // the first kMaxRequestLineBytes of them.
  if (buf.size() <= kMaxRequestLineBytes) return false;
  std::string_view head(static_cast<const char*>(buf.data().data()), kMaxRequestLineBytes);
  return head.find('\n') == std::string_view::npos;
}


}  // namespace

bool SplitTarget(std::string_view target, ServerRequest& r) {
  if (target == "*") {
    r.path = "*";
    return true;
  }
  if (target.starts_with("http://") || target.starts_with("https://")) {
    target.remove_prefix(target.find("//") + 2);
    size_t slash = target.find_first_of("/?");
    r.host = std::string(target.substr(0, slash));
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    // With only a query after the host, raw_path below is empty and the path would stay unset.
    if (target.starts_with('?')) r.path = "/";
  }
  if (!target.starts_with('/') && !target.starts_with('?')) return false;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  if (!raw_path.empty()) {
    auto path = PathUnescape(raw_path);
    if (!path) return false;
    // Checked after decoding, so an escape such as %0a in the target is refused.
    for (char c : *path)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    r.path = std::move(*path);
  }
  return true;
}


// The status of the answer to a request that could not be read.
const char* RefusalStatus(ReadEnd end) {
  switch (end) {
    case ReadEnd::kHeaderTooLarge:
      return "431 Request Header Fields Too Large";
    case ReadEnd::kTargetTooLong:
      return "414 URI Too Long";
    case ReadEnd::kBodyTooLarge:
      return "413 Request Entity Too Large";
    case ReadEnd::kOverBudget:
      return "503 Service Unavailable";
    case ReadEnd::kRequest:
    case ReadEnd::kQuiet:
    case ReadEnd::kBad:
      break;
  }
  return "400 Bad Request";
}

// The loop first parses what is buffered, then reads more. It continues after a successful parse
// step and reads only when the parser needs more.
ReadEnd ReadRequest(net::Conn& c, beast::flat_buffer& buf, RequestParser& parser,
                    SteadyTime header_deadline, std::chrono::milliseconds body_timeout) {
  SteadyTime deadline = header_deadline;
  bool header_done = false;
  while (!parser.is_done()) {
    if (buf.size() > 0) {
      beast::error_code ec;
      size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (!ec) {
        if (!header_done && parser.is_header_done()) {
          header_done = true;
          // Switching to the body budget at this point lets a slow header not eat into the body's
          // time, and the reverse.
          deadline = std::chrono::steady_clock::now() + body_timeout;
          // 100 Continue is sent only when the client asked for it, a body is still to come, and
          // the version is HTTP/1.1 or later.
          if (!parser.is_done() && parser.expects_continue() && parser.version() >= 11) {
            if (!c.Write("HTTP/1.1 100 Continue\r\n\r\n")) return ReadEnd::kQuiet;
          }
        }
        continue;
      }
      if (parser.target_too_long()) return ReadEnd::kTargetTooLong;
      if (parser.over_budget()) return ReadEnd::kOverBudget;
      if (ec == bhttp::error::header_limit) return ReadEnd::kHeaderTooLarge;
      if (ec == bhttp::error::body_limit) return ReadEnd::kBodyTooLarge;
      if (ec != bhttp::error::need_more) return ReadEnd::kBad;
      // Before the request line is complete, a buffer past kMaxRequestLineBytes with no line end
      // is answered as a long target rather than left to the header limit.
      if (!parser.request_line_seen() && RequestLineTooLong(buf)) return ReadEnd::kTargetTooLong;
    }
    size_t room = std::min(kReadChunk, buf.max_size() - buf.size());
    // A full buffer before the header ends means the header is too large; after that, the request
    // is treated as bad.
    if (room == 0) return header_done ? ReadEnd::kBad : ReadEnd::kHeaderTooLarge;
    auto space = buf.prepare(room);
    c.SetReadDeadline(deadline);
    auto n = c.Read(std::span<char>(static_cast<char*>(space.data()), space.size()));
    // A time-out, a reset or the end of the stream: the client is gone or
    // too slow; nothing is answered.
    if (!n || *n == 0) return ReadEnd::kQuiet;
    buf.commit(*n);
  }
  return ReadEnd::kRequest;
}

}  // namespace orvella::http::serving
