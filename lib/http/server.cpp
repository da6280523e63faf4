// The only file that sees Boost.Beast: its parser reads requests into our own
// Request, and our ResponseWriter writes the answers.
#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23

// Beast's parser trips GCC's -Wmaybe-uninitialized under the sanitizers
// (clang, for the fuzz targets, has no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/http/server.h"
#include "lib/http/sniff.h"
#include "lib/log/diag.h"
#include "lib/net/peer_owner.h"
#include "lib/net/tcp.h"

// ThreadSanitizer's hooks for a hand-over it cannot see.
#if defined(__SANITIZE_THREAD__)
#define ORVELLA_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVELLA_TSAN_BUILD 1
#endif
#endif
#ifdef ORVELLA_TSAN_BUILD
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#else
inline void __tsan_acquire(void*) {}
inline void __tsan_release(void*) {}
#endif

namespace orvella::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using net::Conn;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr size_t kMaxHeaderBytes = 1 << 20;
// A request line longer than this is refused before its end has come.
constexpr size_t kMaxRequestLineBytes = kMaxTargetBytes + 256;
constexpr uint64_t kDefaultBodyLimit = 64ull << 20;
// Bodies up to this size are held back, so that their length can be given
// and short answers go out in one write.
constexpr size_t kBufferBytes = 32 * 1024;
// With its length given, an answer is held back only for the bytes the
// sniffing reads, so a slow body's head goes out early.
constexpr size_t kSniffBytes = 512;
constexpr size_t kReadChunk = 16 * 1024;
// A file's body goes out in pieces of this size, each within the write
// time-out.
constexpr int64_t kFileChunk = 64 * 1024;
// After an error answer the rest of the request is read and dropped for a
// while, so that closing does not reset the connection before the client
// has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 1 << 20;

bool BodyAllowed(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

std::string Sanitize(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

// Ends the sending side and drops what the client still sends for a
// moment; the task's end closes the socket.
void Drain(Conn& c) {
  if (c.fd() < 0) return;
  c.CloseWrite();
  c.SetReadDeadline(std::chrono::steady_clock::now() + kLingerTime);
  char buf[kReadChunk];
  size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto n = c.Read(buf);
    if (!n || *n == 0) break;
    dropped += *n;
  }
}

// Splits the request-target into path and query; absolute-form gives the host
// too. A path with a NUL or another control character, once decoded, is
// refused: it would cut or forge file names and log lines.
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
    if (target.starts_with('?')) r.path = "/";
  }
  if (!target.starts_with('/') && !target.starts_with('?')) return false;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  if (!raw_path.empty()) {
    auto path = PathUnescape(raw_path);
    if (!path) return false;
    for (char c : *path)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    r.path = std::move(*path);
  }
  return true;
}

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

// The one thread that watches the clients of answers whose handlers wait on
// something else; it lives as long as the process once started.
class Watcher {
 public:
  static Watcher& Get() {
    static Watcher* w = new Watcher;  // never destroyed: its thread runs on
    return *w;
  }

  Result<uint64_t> Add(int fd, SteadyTime deadline, std::function<void(WatchEnd)> f) {
    MutexLock lock(mu_);
    if (wake_ < 0) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_ < 0) return Fail(SystemError("http: cannot watch the client: eventfd", errno));
    }
    if (!running_) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error& e) {
        return Fail(std::string("http: cannot start the client watch: ") + e.what());
      }
      running_ = true;
    }
    uint64_t id = next_++;
    entries_[id] = Entry{fd, deadline, std::move(f), std::nullopt};
    Wake();
    return id;
  }

  // Once this returns the entry's function is not called again.
  void Remove(uint64_t id) {
    MutexLock lock(mu_);
    entries_.erase(id);
  }

  std::optional<WatchEnd> Ended(uint64_t id) {
    MutexLock lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? std::nullopt : it->second.ended;
  }

 private:
  struct Entry {
    int fd;
    SteadyTime deadline;
    std::function<void(WatchEnd)> on_end;
    std::optional<WatchEnd> ended;
  };

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (true) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.clear();
      int64_t wait_ms = -1;
      {
        MutexLock lock(mu_);
        auto now = std::chrono::steady_clock::now();
        for (const auto& [id, e] : entries_) {
          if (e.ended) continue;
          ids.push_back(id);
          fds.push_back(pollfd{e.fd, static_cast<short>(POLLRDHUP), 0});
          // Rounded up, so that a wait never ends just before its deadline.
          int64_t left =
              std::chrono::duration_cast<std::chrono::milliseconds>(e.deadline - now).count() + 1;
          left = std::clamp<int64_t>(left, 0, 1 << 30);
          if (wait_ms < 0 || left < wait_ms) wait_ms = left;
        }
      }
      int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait_ms));
      if (rc < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents != 0) {
        uint64_t drained;
        (void)!::read(wake_, &drained, sizeof drained);
      }
      MutexLock lock(mu_);
      auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < ids.size(); ++i) {
        // A watch removed meanwhile is skipped: its descriptor may be
        // another connection's by now.
        auto it = entries_.find(ids[i]);
        if (it == entries_.end() || it->second.ended) continue;
        std::optional<WatchEnd> end;
        if (fds[i + 1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
          end = WatchEnd::kClientGone;
        } else if (now >= it->second.deadline) {
          end = WatchEnd::kDeadline;
        }
        if (!end) continue;
        it->second.ended = end;
        try {
          it->second.on_end(*end);
        } catch (...) {
          // Its owner notices the end through Ended.
        }
      }
    }
  }

  Mutex mu_;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  bool running_ GUARDED_BY(mu_) = false;
  int wake_ = -1;  // guarded by mu_ until the thread runs
};

void SendPlainError(Conn& c, const char* status) {
  std::string body(status);
  std::string msg = std::string("HTTP/1.1 ") + status +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "X-Content-Type-Options: nosniff\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  (void)c.Write(msg);
}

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

// Whether the buffer holds more than a request line may without its end.
bool RequestLineTooLong(const beast::flat_buffer& buf) {
  if (buf.size() <= kMaxRequestLineBytes) return false;
  std::string_view head(static_cast<const char*>(buf.data().data()), kMaxRequestLineBytes);
  return head.find('\n') == std::string_view::npos;
}

}  // namespace

const std::shared_ptr<BodyBudget>& BodyBudget::Process() {
  static const auto* budget =
      new std::shared_ptr<BodyBudget>(std::make_shared<BodyBudget>(256ull << 20));
  return *budget;
}

bool BodyBudget::Take(uint64_t n) {
  uint64_t used = used_.load();
  while (used <= max_ && n <= max_ - used) {
    if (used_.compare_exchange_weak(used, used + n)) return true;
  }
  return false;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto byte = HexDecode(s.substr(i + 1, 2));
    if (!byte) return std::nullopt;
    out += (*byte)[0];
    i += 2;
  }
  return out;
}

namespace {

// A connection and what it keeps between its requests. While it waits for
// a request it is parked in the server's epoll set and no thread holds it;
// the worker that the set hands it to owns it until it parks it again or
// ends it.
struct Session {
  Session(std::shared_ptr<Conn> c, SteadyTime at) : conn(std::move(c)), accepted(at) {}
  std::shared_ptr<Conn> conn;
  // What was read past the last request: a pipelined request's start.
  beast::flat_buffer buf{kMaxHeaderBytes + kReadChunk};
  const SteadyTime accepted;
  bool first = true;  // no request read yet: the header deadline runs from accepted
  // The rest is the pool's, under its mu.
  // Parked: in the pool's parked list at parked_at, in the order of
  // active_at, when its last request came (or it was accepted).
  bool parked = false;
  SteadyTime active_at{};
  std::list<Session*>::iterator parked_at;
  SteadyTime deadline{};  // while parked: closed unless a request comes by then
  bool shut = false;      // shut down by us (its deadline, or to make room), not yet claimed
  bool taken = false;     // its handler took the socket over
};

// How one turn of a worker on a session ended.
enum class TurnEnd { kPark, kEnd, kTaken };

// A worker, as the supervisor sees it: since when it serves its session
// (unset while it waits for one).
struct Worker {
  std::optional<SteadyTime> busy_since;
};

constexpr uint32_t kParkEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// A worker that has waited this long for a session leaves, unless it is the
// last one waiting.
constexpr int kWorkerLingerMs = 1000;
// How often the supervisor looks at busy workers, and how long one may
// serve a session before it counts as held up (by a slow client, or a
// handler that waits on another server): the others then get a new worker
// beside them.
constexpr auto kSuperviseTick = std::chrono::milliseconds(10);
constexpr auto kHeldUp = std::chrono::milliseconds(20);
// The supervisor ends once a worker waits and fewer than the cores' worth
// have been busy this long.
constexpr auto kSuperviseLinger = std::chrono::seconds(1);

// Whether bytes of the client wait to be read: its next request has come.
bool HasUnread(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

// Connections wait for their requests in one epoll set; a pool of workers
// takes them from it one at a time and serves what each has sent. A worker
// that finishes a request picks up the next waiting connection without
// sleeping, so a busy server does not pay a thread wake-up per request, as
// one thread per connection does. Handlers still run to their end on their
// worker and may block.
//
// The rule the pool keeps: at any time a worker waits on the set, or the
// supervisor runs and will start one. A worker that takes the last waiting
// place starts another while fewer than about a worker per core run; past
// that, or when a start fails, the supervisor runs: every tick it starts a
// worker when none waits and held-up ones (longer than kHeldUp) leave fewer
// than a core's worth serving, and it retries failed starts. A worker that
// waited a second with nothing to do leaves, unless it is the last waiting.
//
// At the connection bound the accept loop makes room by shutting down the
// parked connection that has waited longest and whose next request has not
// come; a worker then reads its end and closes it.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(HandlerFunc h, HttpSettings s)
      : handler(std::move(h)),
        settings(std::move(s)),
        budget(settings.body_budget ? settings.body_budget : BodyBudget::Process()),
        pollers(std::max<size_t>(4, std::thread::hardware_concurrency())),
        set_error(OpenSet()) {}
  ~Impl() {
    for (int fd : {epfd, timer_fd, closing_fd})
      if (fd >= 0) ::close(fd);
  }

  HandlerFunc handler;
  const HttpSettings settings;
  const std::shared_ptr<BodyBudget> budget;
  // Workers that may wait on the set at once, about the machine's cores.
  const size_t pollers;
  std::unique_ptr<net::Listener> listener;  // set by Listen, before Serve

  // Made with the server and never changed, so any thread may use them:
  // parked sessions, the sweep's timer, and an event that tells the workers
  // to leave.
  int epfd = -1;
  int timer_fd = -1;    // fires at the earliest parked deadline
  int closing_fd = -1;  // readable once closed with no session left
  const Status set_error;  // why the set could not be made

  Mutex mu;
  CondVar changed;  // a session ended or parked, a worker left, the server closed
  CondVar supervisor_wake;  // the server closes
  std::map<Session*, std::unique_ptr<Session>> live GUARDED_BY(mu);  // open connections
  std::list<Session*> parked GUARDED_BY(mu);  // waiting for a request, longest idle first
  size_t shut GUARDED_BY(mu) = 0;             // sessions shut down, not yet claimed or ended
  size_t taken GUARDED_BY(mu) = 0;            // taken connections still open
  bool room_wanted GUARDED_BY(mu) = false;    // the accept loop waits for a place
  bool closed GUARDED_BY(mu) = false;
  SteadyTime last_complaint GUARDED_BY(mu){};
  std::multiset<Worker*> workers GUARDED_BY(mu);  // worker threads, started or running
  size_t waiting GUARDED_BY(mu) = 0;          // workers waiting on the set, or about to
  size_t busy GUARDED_BY(mu) = 0;             // workers serving a session
  bool supervising GUARDED_BY(mu) = false;    // the supervisor's thread runs
  SteadyTime timer_at GUARDED_BY(mu) = SteadyTime::max();  // when the timer fires

  bool Closed() {
    MutexLock lock(mu);
    return closed;
  }
  // At most one line a second about accept or thread failures.
  template <typename... Items>
  void Complain(const Items&... items) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      auto now = std::chrono::steady_clock::now();
      if (now - last_complaint < std::chrono::seconds(1)) return;
      last_complaint = now;
    }
    log::Println(items...);
  }
  // Waits for the back-off; false when the server closes meanwhile.
  bool Pause(std::chrono::milliseconds rest) {
    MutexLock lock(mu);
    return !changed.WaitFor(mu, rest, [&]() REQUIRES(mu) { return closed; });
  }
  // Workers: one per session at most, and one more to wait.
  size_t MaxWorkers() const { return settings.max_connections + 1; }

  // A taken connection's place in the bound, released with the last copy.
  struct Place {
    explicit Place(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    std::shared_ptr<Impl> impl;
    ~Place() {
      {
        MutexLock lock(impl->mu);
        --impl->taken;
      }
      impl->changed.NotifyAll();
    }
  };
  // The descriptor is the new owner's from now on, which may close it and
  // so let the system hand its number out again: it is no longer ours to
  // wait on or to shut down.
  std::shared_ptr<const void> HoldPlace(Session* s, int fd) {
    if (epfd >= 0) (void)::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    {
      MutexLock lock(mu);
      s->taken = true;
      ++taken;
    }
    return std::make_shared<const Place>(shared_from_this());
  }
  // Connections that count against max_connections.
  size_t InUse() const REQUIRES(mu) { return live.size() + taken; }

  Status OpenSet();
  void SignalClosing();
  void WakeBy(SteadyTime deadline) REQUIRES(mu);
  void Sweep();
  void ParkLocked(Session& s, SteadyTime deadline) REQUIRES(mu);
  void Unpark(Session& s) REQUIRES(mu);
  void ShutLocked(Session& s) REQUIRES(mu);
  bool WaitForRoom();
  bool Admit(Conn& c);
  bool Add(std::shared_ptr<Conn> conn, SteadyTime accepted);
  bool EnsureWorker();
  bool ReserveWorker() REQUIRES(mu);
  bool LaunchWorker();
  void StartSupervisor() EXCLUDES(mu);
  void Work();
  void Supervise();
  void Run(Session& s);
  void RunBlocking(Session& s);
  TurnEnd Turn(Session& s);
  TurnEnd ServeRequests(Session& s);
  bool Park(Session& s);
  void End(Session& s);
  ReadEnd ReadRequest(Conn& c, beast::flat_buffer& buf, RequestParser& parser,
                      SteadyTime deadline);
};

Status HttpServer::Impl::OpenSet() {
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return Fail(SystemError("http: epoll_create1", errno));
  timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_fd < 0) return Fail(SystemError("http: timerfd_create", errno));
  closing_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (closing_fd < 0) return Fail(SystemError("http: eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &timer_fd;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, timer_fd, &ev) != 0)
    return Fail(SystemError("http: epoll_ctl", errno));
  // Never read: once written, every worker's wait sees it.
  ev.events = EPOLLIN;
  ev.data.ptr = &closing_fd;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, closing_fd, &ev) != 0)
    return Fail(SystemError("http: epoll_ctl", errno));
  return Ok();
}

void HttpServer::Impl::SignalClosing() {
  if (closing_fd < 0) return;
  uint64_t one = 1;
  (void)!::write(closing_fd, &one, sizeof one);
}

// The timer fires no later than deadline. Parked deadlines mostly only grow,
// so this seldom touches the timer.
void HttpServer::Impl::WakeBy(SteadyTime deadline) {
  if (timer_fd < 0 || deadline >= timer_at) return;
  timer_at = deadline;
  itimerspec spec{};
  const auto ns = std::max<SteadyTime::rep>(deadline.time_since_epoch().count(), 1);  // 0 disarms
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  (void)::timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void HttpServer::Impl::ParkLocked(Session& s, SteadyTime deadline) {
  s.deadline = deadline;
  s.parked = true;
  // Workers park in about the order their requests came: the place is
  // found from the end.
  auto at = parked.end();
  while (at != parked.begin() && (*std::prev(at))->active_at > s.active_at) --at;
  s.parked_at = parked.insert(at, &s);
  WakeBy(deadline);
}

// A worker has the session: it is no longer parked, and one shut down is
// the worker's to end.
void HttpServer::Impl::Unpark(Session& s) {
  if (s.parked) {
    parked.erase(s.parked_at);
    s.parked = false;
  }
  if (s.shut) {
    s.shut = false;
    --shut;
  }
}

// Shuts a parked session down; the worker the set then hands it to reads
// its end and closes it.
void HttpServer::Impl::ShutLocked(Session& s) {
  s.shut = true;
  ++shut;
  if (int fd = s.conn->fd(); fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
}

// Shuts down the parked sessions whose deadline has passed and sets the
// timer for the next.
void HttpServer::Impl::Sweep() {
  uint64_t fired;
  (void)!::read(timer_fd, &fired, sizeof fired);
  MutexLock lock(mu);
  timer_at = SteadyTime::max();
  const auto now = std::chrono::steady_clock::now();
  SteadyTime next = SteadyTime::max();
  for (Session* s : parked) {
    if (s->shut) continue;
    if (s->deadline > now) {
      next = std::min(next, s->deadline);
    } else {
      ShutLocked(*s);
    }
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &timer_fd;
  (void)::epoll_ctl(epfd, EPOLL_CTL_MOD, timer_fd, &ev);
  if (next != SteadyTime::max()) WakeBy(next);
}

// Waits for a place in the bound. A connection that only waits for its next
// request costs its client nothing to open again: as many as are wanted are
// shut down, longest waiting first, never one whose request has come.
bool HttpServer::Impl::WaitForRoom() {
  MutexLock lock(mu);
  while (!closed && InUse() >= settings.max_connections) {
    room_wanted = true;
    const size_t want = InUse() - settings.max_connections + 1;
    for (auto it = parked.begin(); it != parked.end() && shut < want; ++it) {
      Session& s = **it;
      if (s.shut || HasUnread(s.conn->fd())) continue;
      ShutLocked(s);
    }
    changed.Wait(mu);
  }
  room_wanted = false;
  return !closed;
}

// Whether the connection may be served at all: with own_user_only, its
// other end must be this user's (or root's). Runs before it takes a place.
bool HttpServer::Impl::Admit(Conn& c) {
  if (!settings.own_user_only) return true;
  if (Status own = net::CheckPeerOwner(c.fd()); !own) {
    log::Println("http: refused a connection from", c.RemoteAddress() + ":", own.error());
    return false;
  }
  return true;
}

// Parks a new connection until its first bytes come (or its header
// deadline passes) and makes sure a worker waits for it.
bool HttpServer::Impl::Add(std::shared_ptr<Conn> conn, SteadyTime accepted) {
  auto owned = std::make_unique<Session>(std::move(conn), accepted);
  Session* s = owned.get();
  const int fd = s->conn->fd();
  {
    MutexLock lock(mu);
    if (closed) return false;
    live.emplace(s, std::move(owned));
    s->active_at = accepted;
    ParkLocked(*s, accepted + settings.header_timeout);
  }
  epoll_event ev{};
  ev.events = kParkEvents;
  ev.data.ptr = s;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Complain("http: cannot wait for a connection:", SystemError("epoll_ctl", errno).text);
    End(*s);
    return true;
  }
  return EnsureWorker();
}

// Counts a worker about to start when none waits and fewer than the cores'
// worth run; true when the caller must launch it.
bool HttpServer::Impl::ReserveWorker() {
  if (closed || waiting > 0 || workers.size() >= std::min(pollers, MaxWorkers())) return false;
  workers.insert(nullptr);  // its place, until it runs and takes its own
  ++waiting;
  return true;
}

// Starts the thread of a reserved worker; false, undoing the reservation
// and leaving the retry to the supervisor, when it cannot be started.
bool HttpServer::Impl::LaunchWorker() {
  try {
    std::thread([self = shared_from_this()] { self->Work(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    {
      MutexLock lock(mu);
      workers.erase(workers.find(nullptr));
      --waiting;
    }
    changed.NotifyAll();
    Complain("http: cannot start a connection task:", std::string(e.what()));
    StartSupervisor();
    return false;
  }
}

// A worker must wait on the set for what comes: started here when none
// does, retried after a rest while none can be started. False once closed.
bool HttpServer::Impl::EnsureWorker() {
  net::Backoff backoff;
  while (true) {
    bool launch, supervise;
    {
      MutexLock lock(mu);
      if (closed) break;
      launch = ReserveWorker();
      supervise = !launch && waiting == 0 && !supervising;
    }
    if (!launch) {
      if (supervise) StartSupervisor();
      return true;
    }
    if (LaunchWorker()) return true;
    const auto rest = backoff.Next();
    Complain("http: cannot start a connection task; retrying in",
             std::to_string(rest.count()) + "ms");
    if (!Pause(rest)) break;
  }
  // Closed with no worker to end the sessions that wait: this thread does.
  bool work;
  {
    MutexLock lock(mu);
    work = workers.empty();
    if (work) {
      workers.insert(nullptr);
      ++waiting;
    }
  }
  if (work) Work();
  return false;
}

void HttpServer::Impl::StartSupervisor() {
  MutexLock lock(mu);
  if (closed || supervising) return;
  try {
    std::thread([self = shared_from_this()] { self->Supervise(); }).detach();
    supervising = true;
  } catch (const std::system_error& e) {
    lock.Unlock();
    Complain("http: cannot start the workers' supervisor:", std::string(e.what()));
  }
}

// A worker's life: takes one ready session at a time from the set and
// serves it. Counted in workers and waiting (under its nullptr place) by
// whoever started it.
void HttpServer::Impl::Work() {
  (void)::pthread_setname_np(::pthread_self(), kWorkerName);
  Worker self;
  {
    MutexLock lock(mu);
    workers.erase(workers.find(nullptr));
    workers.insert(&self);
  }
  epoll_event ev{};
  while (true) {
    int n = ::epoll_wait(epfd, &ev, 1, kWorkerLingerMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      Complain("http: cannot wait for connections:", SystemError("epoll_wait", errno).text);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (n > 0 && ev.data.ptr == &timer_fd) {
      Sweep();
      continue;
    }
    bool launch = false, supervise = false;
    Session* s = nullptr;
    {
      MutexLock lock(mu);
      // Nothing for a while: leave, unless no other worker waits. Closed: leave.
      if (n == 0 ? waiting > 1 : ev.data.ptr == &closing_fd) {
        --waiting;
        workers.erase(&self);
        break;
      }
      if (n == 0) continue;
      s = static_cast<Session*>(ev.data.ptr);
      // The epoll set hands the session over from the worker that parked it.
      __tsan_acquire(s);
      Unpark(*s);
      --waiting;
      ++busy;
      self.busy_since = s->active_at = std::chrono::steady_clock::now();
      // The last waiting worker takes this one: another waits in its place,
      // up to about a worker per core; beyond, or when it cannot start, the
      // supervisor adds them.
      launch = ReserveWorker();
      supervise = !supervising && ((waiting == 0 && !launch) || busy >= pollers);
    }
    if (launch) (void)LaunchWorker();
    if (supervise) StartSupervisor();
    Run(*s);
    MutexLock lock(mu);
    ++waiting;
    --busy;
    self.busy_since.reset();
  }
  changed.NotifyAll();
}

// While no worker waits or about a worker per core is busy, starts another
// worker whenever none waits and held-up ones leave fewer than that many
// serving. Ends when a worker waits and fewer have been busy for a while.
void HttpServer::Impl::Supervise() {
  (void)::pthread_setname_np(::pthread_self(), "http supervisor");
  MutexLock lock(mu);
  auto calm_since = std::chrono::steady_clock::now();
  while (!closed) {
    supervisor_wake.WaitFor(mu, kSuperviseTick, [&]() REQUIRES(mu) { return closed; });
    if (closed) break;
    const auto now = std::chrono::steady_clock::now();
    if (waiting > 0 && busy < pollers) {
      if (now - calm_since >= kSuperviseLinger) break;
      continue;
    }
    calm_since = now;
    if (waiting > 0 || workers.size() >= MaxWorkers()) continue;
    size_t stuck = 0;
    for (const Worker* w : workers)
      if (w && w->busy_since && now - *w->busy_since >= kHeldUp) ++stuck;
    if (workers.size() >= pollers && workers.size() - std::min(stuck, workers.size()) >= pollers)
      continue;
    workers.insert(nullptr);
    ++waiting;
    lock.Unlock();
    bool started = true;
    try {
      std::thread([self = shared_from_this()] { self->Work(); }).detach();
    } catch (const std::system_error& e) {
      started = false;
      Complain("http: cannot start a connection task:", std::string(e.what()));
    }
    lock.Lock();
    if (!started) {
      workers.erase(workers.find(nullptr));
      --waiting;
    }
  }
  supervising = false;
  changed.NotifyAll();
}

void HttpServer::Impl::Run(Session& s) {
  switch (Turn(s)) {
    case TurnEnd::kPark:
      if (Park(s)) return;
      break;
    case TurnEnd::kEnd:
    case TurnEnd::kTaken:
      break;
  }
  End(s);
}

// The same without a set: one thread waits on the connection itself.
void HttpServer::Impl::RunBlocking(Session& s) {
  bool ready = s.conn->WaitReadable(s.accepted + settings.header_timeout);
  while (ready) {
    if (Turn(s) != TurnEnd::kPark) break;
    ready = s.conn->WaitReadable(std::chrono::steady_clock::now() + settings.idle_timeout);
  }
  End(s);
}

TurnEnd HttpServer::Impl::Turn(Session& s) {
  Conn& c = *s.conn;
  try {
    return ServeRequests(s);
  } catch (const std::exception& e) {
    log::Println("http: connection failed", c.RemoteAddress() + ":", e.what());
  } catch (...) {
    log::Println("http: connection failed", c.RemoteAddress());
  }
  return TurnEnd::kEnd;
}

// Parks the session until its next request; false when it cannot be.
bool HttpServer::Impl::Park(Session& s) {
  // A parked connection holds no more than a read's worth: one large
  // request does not keep its buffer for as long as the connection lives.
  if (s.buf.size() == 0 && s.buf.capacity() > kReadChunk) s.buf.shrink_to_fit();
  {
    MutexLock lock(mu);
    ParkLocked(s, std::chrono::steady_clock::now() + settings.idle_timeout);
    // The accept loop may be waiting for this one to fall idle.
    if (room_wanted) changed.NotifyAll();
  }
  epoll_event ev{};
  ev.events = kParkEvents;
  ev.data.ptr = &s;
  // From here on another worker may have it. The kernel orders the re-arm
  // before that worker's epoll_wait, which ThreadSanitizer does not see for
  // a modified (not added) event: told here, and taken in Work.
  __tsan_release(&s);
  if (::epoll_ctl(epfd, EPOLL_CTL_MOD, s.conn->fd(), &ev) == 0) return true;
  MutexLock lock(mu);
  Unpark(s);
  return false;
}

void HttpServer::Impl::End(Session& s) {
  std::unique_ptr<Session> owned;
  bool last;
  {
    // Forget the descriptor before closing it, so that nothing here shuts
    // down a number the system has handed out again. A taken one is no
    // longer ours to close.
    MutexLock lock(mu);
    Unpark(s);
    auto it = live.find(&s);
    owned = std::move(it->second);
    live.erase(it);
    last = closed && live.empty();
  }
  owned->conn->Close();
  owned.reset();
  if (last) SignalClosing();
  changed.NotifyAll();
}

ReadEnd HttpServer::Impl::ReadRequest(Conn& c, beast::flat_buffer& buf, RequestParser& parser,
                                      SteadyTime deadline) {
  bool header_done = false;
  while (!parser.is_done()) {
    if (buf.size() > 0) {
      beast::error_code ec;
      size_t used = parser.put(buf.data(), ec);
      buf.consume(used);
      if (!ec) {
        if (!header_done && parser.is_header_done()) {
          header_done = true;
          deadline = std::chrono::steady_clock::now() + settings.body_timeout;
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
      if (!parser.request_line_seen() && RequestLineTooLong(buf)) return ReadEnd::kTargetTooLong;
    }
    size_t room = std::min(kReadChunk, buf.max_size() - buf.size());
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

// Serves the session's requests while they come without a wait: its next
// request's bytes are there when this is called, or come within the
// header deadline.
TurnEnd HttpServer::Impl::ServeRequests(Session& s) {
  Conn& c = *s.conn;
  while (true) {
    ServerRequest req;
    RequestParser parser(req, settings.body_limit, *budget);
    // A new connection has the header deadline from its start; a kept-alive
    // one from its next request's first byte.
    const SteadyTime deadline =
        (s.first ? s.accepted : std::chrono::steady_clock::now()) + settings.header_timeout;
    s.first = false;

    ReadEnd end;
    try {
      end = ReadRequest(c, s.buf, parser, deadline);
    } catch (const std::exception&) {
      end = ReadEnd::kBad;  // memory, or a length the parser could not hold
    }
    if (end == ReadEnd::kQuiet) return TurnEnd::kEnd;
    if (end != ReadEnd::kRequest) {
      SendPlainError(c, RefusalStatus(end));
      Drain(c);
      return TurnEnd::kEnd;
    }

    req.remote_addr = c.RemoteAddress();
    Response res(c, req.method == "HEAD", parser.version() >= 11, parser.keep_alive());
    res.SetPending(&s.buf);
    res.SetPlaceHolder([this, session = &s](int fd) { return HoldPlace(session, fd); });
    try {
      handler(res, req);
    } catch (const TaskAbort& e) {
      log::Println(e.what());
      return res.Taken() ? TurnEnd::kTaken : TurnEnd::kEnd;  // no answer: the connection closes
    } catch (const std::exception& e) {
      log::Println("http: panic serving", c.RemoteAddress() + ":", e.what());
      return res.Taken() ? TurnEnd::kTaken : TurnEnd::kEnd;
    }
    if (res.Taken()) return TurnEnd::kTaken;
    if (!res.Finish()) return TurnEnd::kEnd;
    if (s.buf.size() == 0) return TurnEnd::kPark;
  }
}

std::string HttpServer::ServeBytes(HandlerFunc handler, HttpSettings settings,
                                   std::string_view input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  const int client = fds[0];
  std::string answer;
  // The answer is read while the input is still being sent: either may be
  // larger than the socket's buffers.
  std::thread reader([client, &answer] {
    char buf[kReadChunk];
    while (true) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  });
  std::thread writer([client, input] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::send(client, input.data() + done, input.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // the server closed first
      }
    }
    (void)::shutdown(client, SHUT_WR);
  });
  auto impl = std::make_shared<Impl>(std::move(handler), std::move(settings));
  {
    int flags = ::fcntl(fds[1], F_GETFL);
    if (flags >= 0) (void)::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    auto conn = std::make_shared<Conn>(fds[1], "127.0.0.1:0");
    conn->SetDeadlines(std::chrono::milliseconds(0), impl->settings.write_timeout);
    if (impl->Admit(*conn)) {
      auto owned = std::make_unique<Session>(std::move(conn), std::chrono::steady_clock::now());
      Session* s = owned.get();
      {
        MutexLock lock(impl->mu);
        impl->live.emplace(s, std::move(owned));
      }
      impl->RunBlocking(*s);
    }
  }
  writer.join();
  reader.join();
  ::close(client);
  return answer;
}

std::optional<TakenConnection> TakeConnection(ResponseWriter& w) {
  auto* res = dynamic_cast<Response*>(&w);
  if (res == nullptr) return std::nullopt;
  return res->Take();
}

ClientWatch::~ClientWatch() { Watcher::Get().Remove(id_); }

std::optional<WatchEnd> ClientWatch::Ended() const { return Watcher::Get().Ended(id_); }

Result<std::unique_ptr<ClientWatch>> WatchClient(ResponseWriter& w,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::function<void(WatchEnd)> on_gone) {
  auto* res = dynamic_cast<Response*>(&w);
  // A negative descriptor is left out of the wait: only the deadline counts.
  int fd = res ? res->ClientFd() : -1;
  uint64_t id = ORV_TRY(Watcher::Get().Add(fd, deadline, std::move(on_gone)));
  return std::unique_ptr<ClientWatch>(new ClientWatch(id));
}

HttpServer::HttpServer(HandlerFunc handler, HttpSettings settings)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(settings))) {}

HttpServer::~HttpServer() {
  Close();
  MutexLock lock(impl_->mu);
  impl_->changed.Wait(impl_->mu, [&]() REQUIRES(impl_->mu) {
    return impl_->live.empty() && impl_->workers.empty() && !impl_->supervising;
  });
}

Status HttpServer::Listen(const std::string& host, uint16_t port) {
  // An address, not a name: the sites answer on exactly what was asked for.
  in6_addr any;
  if (::inet_pton(AF_INET, host.c_str(), &any) != 1 && ::inet_pton(AF_INET6, host.c_str(), &any) != 1)
    return Fail("listen tcp " + host + ":" + std::to_string(port) + ": Invalid argument");
  impl_->listener = ORV_TRY(net::Listener::Listen(host, port));
  return Ok();
}

uint16_t HttpServer::Port() const { return impl_->listener ? impl_->listener->Port() : 0; }

Status HttpServer::Serve() {
  auto impl = impl_;
  if (!impl->listener) return Fail("http: Server closed");
  if (!impl->set_error) return impl->set_error;
  net::Backoff backoff;
  auto complain = [&impl](int err, std::chrono::milliseconds rest) {
    impl->Complain("http: Accept error:", SystemError("accept", err).text + "; retrying in",
                   std::to_string(rest.count()) + "ms");
  };
  while (true) {
    auto conn = impl->listener->AcceptServing(backoff, complain, /*non_blocking=*/true);
    if (impl->Closed()) return Fail("http: Server closed");
    if (!conn) return std::unexpected(conn.error());
    (*conn)->SetDeadlines(std::chrono::milliseconds(0), impl->settings.write_timeout);
    // Another user's connection is refused before it takes a place, so it
    // never counts as one of ours that waits.
    if (!impl->Admit(**conn)) continue;
    std::shared_ptr<Conn> shared = std::move(*conn);
    if (!impl->WaitForRoom()) return Fail("http: Server closed");
    // The header deadline runs from here, not from a wait for room.
    if (!impl->Add(std::move(shared), std::chrono::steady_clock::now()))
      return Fail("http: Server closed");
  }
}

void HttpServer::Close() {
  bool none;
  {
    MutexLock lock(impl_->mu);
    if (!impl_->closed) {
      impl_->closed = true;
      if (impl_->listener) impl_->listener->Close();
    }
    for (const auto& [key, s] : impl_->live) {
      if (s->taken) continue;
      if (int fd = s->conn->fd(); fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
    }
    none = impl_->live.empty();
  }
  if (none) impl_->SignalClosing();
  impl_->changed.NotifyAll();
  impl_->supervisor_wake.NotifyAll();
}

}  // namespace orvella::http
