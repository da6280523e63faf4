// Writing one answer on a connection, as handlers see it through
// ResponseWriter: a status and headers given before the first body byte (a
// handler that writes nothing answers 200 with an empty body), a missing
// Content-Type sniffed from the body's first bytes, short bodies held back
// so that their length goes out with them, longer ones chunked (or ended by
// closing, for HTTP/1.0), header values that cannot split the answer, and a
// file sent from the page cache when its head can go out as it is. Every
// write has the connection's write deadline. A handler may take the socket
// over (TakeConnection) while nothing has been written. Internal to the
// server.
#pragma once

#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23

#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/request.h"
#include "lib/http/server.h"
#include "lib/http/sniff.h"
#include "lib/net/tcp.h"

namespace orvella::http::serving {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using net::Conn;

// Bodies up to this size are held back, so that their length can be given
// and short answers go out in one write.
constexpr size_t kBufferBytes = 32 * 1024;
// With its length given, an answer is held back only for the bytes the
// sniffing reads, so a slow body's head goes out early.
constexpr size_t kSniffBytes = 512;
// A file's body goes out in pieces of this size, each within the write
// time-out.
constexpr int64_t kFileChunk = 64 * 1024;

inline bool BodyAllowed(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

inline std::string Sanitize(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

class Response : public ResponseWriter {
 public:
  Response(Conn& c, bool head, bool http11, bool keep_alive)
      : conn_(c), head_(head), http11_(http11), keep_alive_(keep_alive) {}

  void AddHeader(std::string_view name, std::string_view value) override {
    if (code_ != 0) return;
    headers_.emplace_back(std::string(name), std::string(value));
  }
  bool HasHeader(std::string_view name) const override {
    for (const auto& h : headers_)
      if (EqualFold(h.first, name)) return true;
    return false;
  }
  void WriteHeader(int code) override {
    if (code_ != 0) return;
    if (code < 100 || code > 999) code = 500;
    code_ = code;
    for (const auto& [k, v] : headers_) {
      if (!EqualFold(k, "Content-Length")) continue;
      try {
        size_t used = 0;
        long long n = std::stoll(v, &used);
        if (used == v.size() && n >= 0) declared_ = n;
      } catch (...) {
      }
      break;
    }
  }
  Status Write(BytesView data) override {
    if (code_ == 0) WriteHeader(200);
    if (failed_) return Fail("http: connection has failed");
    if (!BodyAllowed(code_))
      return Fail("http: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      data = data.substr(0, static_cast<size_t>(declared_ - written_));
      (void)Emit(data);  // the overflow is the failure reported
      return Fail("http: wrote more than the declared Content-Length");
    }
    return Emit(data);
  }

  // Sends whatever is still held back. True when the connection may carry
  // another request.
  bool Finish() {
    if (code_ == 0) WriteHeader(200);
    if (!failed_ && !sent_) (void)SendHead({}, true);
    if (!failed_ && chunked_) {
      if (!conn_.Write("0\r\n\r\n")) failed_ = true;
    }
    if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowed(code_)) close_ = true;
    return !failed_ && !close_ && keep_alive_;
  }
  // The file goes from the page cache to the socket when its head can go
  // out as it is (a length given, the type known); otherwise as Write.
  Status WriteFile(int fd, std::string_view name, int64_t size = -1) override {
    if (code_ == 0) WriteHeader(200);
    // A HEAD answer of known length carries nothing of the file, which is
    // then not read at all.
    if (head_ && declared_ >= 0 && BodyAllowed(code_) && !failed_) {
      written_ = declared_;
      return Ok();
    }
    // An empty body has nothing to send after the head, which must then not
    // wait for more.
    if (failed_ || head_ || !BodyAllowed(code_) || declared_ <= 0 || chunked_ || !held_.empty() ||
        (!sent_ && !HasHeader("Content-Type")))
      return ResponseWriter::WriteFile(fd, name, size);
    if (!sent_) ORV_CHECK(SendHead({}, false, /*body_follows=*/true));
    while (written_ < declared_) {
      const auto chunk = static_cast<size_t>(std::min<int64_t>(declared_ - written_, kFileChunk));
      auto n = conn_.SendFile(fd, nullptr, chunk);
      if (!n) {
        failed_ = true;
        return std::unexpected(n.error());
      }
      written_ += static_cast<int64_t>(*n);
      if (*n < chunk) return Ok();  // the file ended early: Finish closes
    }
    // The length given covers the file as it was measured: what it has grown
    // since is not part of this answer.
    if (size >= 0 && size <= declared_) return Ok();
    // A file longer than its declared length fails as Write does.
    char probe;
    ssize_t more;
    do {
      more = ::read(fd, &probe, 1);
    } while (more < 0 && errno == EINTR);
    if (more < 0) return Fail(SystemError("read " + std::string(name), errno));
    if (more > 0) return Fail("http: wrote more than the declared Content-Length");
    return Ok();
  }
  bool HeadSent() const { return sent_; }
  int ClientFd() const { return conn_.fd(); }
  // Keeps a taken connection's place in the server's bound.
  void SetPlaceHolder(std::function<std::shared_ptr<const void>(int fd)> f) {
    hold_place_ = std::move(f);
  }

  // Gives the socket away when nothing has been answered yet.
  std::optional<TakenConnection> Take() {
    if (sent_ || code_ != 0 || taken_) return std::nullopt;
    taken_ = true;
    TakenConnection t;
    if (pending_) {
      t.buffered.assign(static_cast<const char*>(pending_->data().data()), pending_->size());
      pending_->consume(pending_->size());
    }
    t.fd = conn_.Release();
    if (hold_place_) t.place = hold_place_(t.fd);
    return t;
  }
  bool Taken() const { return taken_; }
  void SetPending(beast::flat_buffer* buf) { pending_ = buf; }

 private:
  Status Emit(BytesView data) {
    written_ += static_cast<int64_t>(data.size());
    if (head_) return Ok();
    if (!sent_) {
      size_t hold = kBufferBytes;
      if (declared_ >= 0) hold = HasHeader("Content-Type") ? 0 : kSniffBytes;
      if (held_.size() + data.size() < hold) {
        held_.append(data);
        return Ok();
      }
      return SendHead(data, false);
    }
    return SendBody(data);
  }

  Status SendBody(BytesView data) {
    if (data.empty()) return Ok();
    std::vector<BytesView> parts;
    char size_line[32];
    if (chunked_) {
      int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      parts.emplace_back(size_line, static_cast<size_t>(n));
    }
    parts.push_back(data);
    if (chunked_) parts.emplace_back("\r\n", 2);
    auto st = conn_.WriteParts(parts);
    if (!st) failed_ = true;
    return st;
  }

  // The status line and headers, then the held-back body and `more`.
  // body_follows: more body bytes go out at once, in another call.
  Status SendHead(BytesView more, bool final, bool body_follows = false) {
    sent_ = true;
    bool body_ok = BodyAllowed(code_);
    std::string head;
    head.reserve(1024);  // the sites' heads, their policies included, fit
    head += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(code_);
    head += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code_));
    head.append(reason.data(), reason.size());
    head += "\r\n";

    std::string_view first = !held_.empty() ? std::string_view(held_) : more;
    bool has_type = HasHeader("Content-Type");
    std::string extra;
    if (!has_type && body_ok && !first.empty())
      extra += "Content-Type: " + DetectContentType(first) + "\r\n";
    if (declared_ < 0 && body_ok) {
      if (final) {
        if (!head_) {
          extra += "Content-Length: " + std::to_string(held_.size()) + "\r\n";
        } else if (written_ > 0) {
          extra += "Content-Length: " + std::to_string(written_) + "\r\n";
        }
      } else if (http11_) {
        chunked_ = true;
        extra += "Transfer-Encoding: chunked\r\n";
      } else {
        close_ = true;
      }
    }
    bool closing = close_ || !keep_alive_;
    for (const auto& [k, v] : headers_) {
      if (closing && EqualFold(k, "Connection")) continue;
      if (chunked_ && EqualFold(k, "Transfer-Encoding")) continue;
      head += Sanitize(k);
      head += ": ";
      head += Sanitize(v);
      head += "\r\n";
    }
    head += extra;
    if (!HasHeader("X-Content-Type-Options")) head += "X-Content-Type-Options: nosniff\r\n";
    if (closing && http11_) head += "Connection: close\r\n";
    head += "\r\n";

    BytesView parts[5] = {head};
    size_t count = 1;
    char size_line[32];
    if (!head_ && body_ok) {
      if (chunked_) {
        size_t n = held_.size() + more.size();
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        parts[count++] = BytesView(size_line, static_cast<size_t>(len));
      }
      parts[count++] = held_;
      parts[count++] = more;
      if (chunked_) parts[count++] = BytesView("\r\n", 2);
    }
    auto st = conn_.WriteParts(std::span<const BytesView>(parts, count), body_follows);
    held_.clear();
    if (!st) failed_ = true;
    return st;
  }

  Conn& conn_;
  bool head_, http11_, keep_alive_;
  HeaderPairs headers_;
  int code_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string held_;
  bool sent_ = false, chunked_ = false, failed_ = false, close_ = false;
  bool taken_ = false;
  beast::flat_buffer* pending_ = nullptr;
  std::function<std::shared_ptr<const void>(int fd)> hold_place_;
};

// A plain answer to a request that could not be read, closing the connection.
void SendPlainError(Conn& c, const char* status);

// Ends the sending side and drops what the client still sends for a
// moment; the task's end closes the socket.
void Drain(Conn& c);

}  // namespace orvella::http::serving
