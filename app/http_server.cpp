// The only file that sees Boost.Beast: it parses requests and writes the
// answers of our own ResponseWriter.
#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23

// Beast's parser trips GCC's -Wmaybe-uninitialized under the sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/framework/diag.h"
#include "app/framework/sniff.h"
#include "app/http_server.h"

namespace orvella::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Going over these limits makes ServeConnection answer 431 for the header or 413 for the body.
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr uint64_t kMaxBodyBytes = 64ull << 20;
// Bodies up to this size are held back, so that their length can be given
// and short answers go out in one write.
constexpr size_t kBufferBytes = 32 * 1024;

// 1xx, 204 and 304 answers carry no body: Write fails for them, and SendHead adds neither a length
// nor a type.
bool BodyAllowed(int code) {
  if (code >= 100 && code <= 199) return false;
  return code != 204 && code != 304;
}

// CR and LF become spaces, so a value can never start a new header line or end the head early.
std::string Sanitize(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// asio::write sends the buffers in order and returns once all are sent or an error occurs.
Status WriteAll(tcp::socket& s, const std::vector<asio::const_buffer>& bufs) {
  boost::system::error_code ec;
  asio::write(s, bufs, ec);
  if (ec) return Fail("write: " + ec.message());
  return Ok();
}

// Holds headers until the status is set. Bodies smaller than kBufferBytes are held back until
// Finish. The framing is chosen when the head goes out: a declared length, an exact length known
// at Finish, chunked for HTTP/1.1, or connection close for HTTP/1.0.
class Response : public framework::ResponseWriter {
 public:
  Response(tcp::socket& s, bool head, bool http11, bool keep_alive)
      : sock_(s), head_(head), http11_(http11), keep_alive_(keep_alive) {}

  void AddHeader(std::string_view name, std::string_view value) override {
    if (code_ != 0) return;
    headers_.emplace_back(std::string(name), std::string(value));
  }
  bool HasHeader(std::string_view name) const override {
    for (const auto& h : headers_)
      if (framework::EqualFold(h.first, name)) return true;
    return false;
  }
  void WriteHeader(int code) override {
    if (code_ != 0) return;
    if (code < 100 || code > 999) code = 500;
    code_ = code;
    // Only the first Content-Length is read. Values such as "12abc" or "-1" leave declared_ at -1,
    // so the length is then worked out as if none had been given.
    for (const auto& [k, v] : headers_) {
      if (!framework::EqualFold(k, "Content-Length")) continue;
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
    // Writing before WriteHeader implies 200.
    if (code_ == 0) WriteHeader(200);
    if (failed_) return Fail("http: connection has failed");
    if (!BodyAllowed(code_))
      return Fail("http: request method or response status code does not allow body");
    // For example, with 10 declared and 8 written, a 5-byte write sends only 2 bytes and then
    // fails.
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
    // An unsent head here means the whole body fits in held_, so the exact Content-Length can be
    // given.
    if (!failed_ && !sent_) (void)SendHead({}, true);
    if (!failed_ && chunked_) {
      // A zero-size chunk ends a chunked body.
      static const std::string last = "0\r\n\r\n";
      if (!WriteAll(sock_, {asio::buffer(last)})) failed_ = true;
    }
    // If fewer bytes than declared were sent, the peer would still wait for the rest, so the
    // connection must close.
    if (declared_ >= 0 && written_ < declared_ && !head_ && BodyAllowed(code_)) close_ = true;
    return !failed_ && !close_ && keep_alive_;
  }
  bool HeadSent() const { return sent_; }

 private:
  // written_ grows even for HEAD, where nothing is sent, so SendHead can report the length of the
  // body the handler wrote.
  Status Emit(BytesView data) {
    written_ += static_cast<int64_t>(data.size());
    if (head_) return Ok();
    if (!sent_) {
      // For example, 30000 bytes held plus 3000 new gives 33000, which is not under 32768, so the
      // head goes out with both parts.
      if (held_.size() + data.size() < kBufferBytes) {
        held_.append(data);
        return Ok();
      }
      return SendHead(data, false);
    }
    return SendBody(data);
  }

  Status SendBody(BytesView data) {
    if (data.empty()) return Ok();
    std::vector<asio::const_buffer> bufs;
    char size_line[32];
    if (chunked_) {
      // The chunk size is hex: 4096 bytes give "1000\r\n".
      int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", data.size());
      bufs.push_back(asio::buffer(size_line, static_cast<size_t>(n)));
    }
    bufs.push_back(asio::buffer(data.data(), data.size()));
    if (chunked_) bufs.push_back(asio::buffer("\r\n", 2));
    auto st = WriteAll(sock_, bufs);
    if (!st) failed_ = true;
    return st;
  }

  // The status line and headers, then the held-back body and `more`.
  Status SendHead(BytesView more, bool final) {
    sent_ = true;
    bool body_ok = BodyAllowed(code_);
    std::string head = http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    head += std::to_string(code_);
    head += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(code_));
    head.append(reason.data(), reason.size());
    head += "\r\n";

    // The type is sniffed from the first bytes of the body: the held ones, or else `more`.
    std::string_view first = !held_.empty() ? std::string_view(held_) : more;
    bool has_type = HasHeader("Content-Type");
    std::string extra;
    if (!has_type && body_ok && !first.empty())
      extra += "Content-Type: " + framework::DetectContentType(first) + "\r\n";
    if (declared_ < 0 && body_ok) {
      if (final) {
        // For a non-HEAD answer the whole body is in held_. For HEAD, Emit never fills held_, so
        // written_ gives the length, and it is left out when nothing was written.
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
      // When closing, the handler's own Connection header is dropped, and "Connection: close" is
      // added below for HTTP/1.1 only.
      if (closing && framework::EqualFold(k, "Connection")) continue;
      // The handler's Transfer-Encoding is dropped so that chunked is not given twice.
      if (chunked_ && framework::EqualFold(k, "Transfer-Encoding")) continue;
      head += Sanitize(k);
      head += ": ";
      head += Sanitize(v);
      head += "\r\n";
    }
    head += extra;
    if (closing && http11_) head += "Connection: close\r\n";
    head += "\r\n";

    std::vector<asio::const_buffer> bufs{asio::buffer(head)};
    std::string framed_held;
    char size_line[32];
    // HEAD answers and answers without a body send only the head.
    if (!head_ && body_ok) {
      if (chunked_) {
        // The held bytes and `more` go out together as one chunk.
        size_t n = held_.size() + more.size();
        int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        bufs.push_back(asio::buffer(size_line, static_cast<size_t>(len)));
      }
      if (!held_.empty()) bufs.push_back(asio::buffer(held_));
      if (!more.empty()) bufs.push_back(asio::buffer(more.data(), more.size()));
      if (chunked_) bufs.push_back(asio::buffer("\r\n", 2));
    }
    auto st = WriteAll(sock_, bufs);
    // held_ is emptied even when the write fails.
    held_.clear();
    if (!st) failed_ = true;
    return st;
  }

  tcp::socket& sock_;
  bool head_, http11_, keep_alive_;
  framework::HeaderList headers_;
  int code_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string held_;
  bool sent_ = false, chunked_ = false, failed_ = false, close_ = false;
};

// Gives a fixed answer whose body is the status text, with no length; callers return right after
// it, so the closing connection ends the body.
void SendPlainError(tcp::socket& s, const char* status) {
  std::string msg = std::string("HTTP/1.1 ") + status +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    status;
  (void)WriteAll(s, {asio::buffer(msg)});
}

// Splits the request-target into path and query; absolute-form gives the host too.
bool SplitTarget(std::string_view target, framework::Request& r) {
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
  // The target must now start with '/' or '?'.
  if (!target.starts_with('/') && !target.starts_with('?')) return false;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  if (!raw_path.empty()) {
    auto path = PathUnescape(raw_path);
    if (!path) return false;
    r.path = std::move(*path);
  }
  return true;
}

}  // namespace

// "%41" gives "A", and "%2F" gives '/'. "a%4" and "%zz" give nothing: the first has fewer than two
// characters after '%', the second is not hex.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Each connection thread and Serve share this through shared_ptr. mu guards live, tasks and
// closed; idle tells the destructor when tasks reaches zero.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(HandlerFunc h) : handler(std::move(h)), acceptor(io) {}

  HandlerFunc handler;
  asio::io_context io;
  tcp::acceptor acceptor;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable idle;
  std::set<int> live;  // descriptors of open connections
  size_t tasks = 0;
  bool closed = false;

  void ServeConnection(tcp::socket& sock);
};

void HttpServer::Impl::ServeConnection(tcp::socket& sock) {
  beast::flat_buffer buffer;
  std::string remote;
  boost::system::error_code ec;
  // If the peer's address cannot be read, remote stays empty.
  auto ep = sock.remote_endpoint(ec);
  if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());

  while (true) {
    // There is a fresh parser for each request, but the buffer is kept, so bytes read past one
    // request stay for the next.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    bhttp::read_header(sock, buffer, parser, ec);
    // These errors mean the peer went away or Close shut the socket, so the connection ends with
    // no answer.
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor || ec == asio::error::not_connected)
      return;
    if (ec == bhttp::error::header_limit)
      return SendPlainError(sock, "431 Request Header Fields Too Large");
    if (ec) return SendPlainError(sock, "400 Bad Request");
    // The interim answer must go out before the body is read, since such a client waits for it
    // before sending the body.
    if (framework::EqualFold(std::string(parser.get()[bhttp::field::expect]), "100-continue")) {
      static const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!WriteAll(sock, {asio::buffer(cont)})) return;
    }
    bhttp::read(sock, buffer, parser, ec);
    if (ec == bhttp::error::body_limit) return SendPlainError(sock, "413 Request Entity Too Large");
    if (ec) return SendPlainError(sock, "400 Bad Request");

    auto& msg = parser.get();
    framework::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // The Host header comes first, so that an absolute-form target can overwrite it.
    req.host = std::string(msg[bhttp::field::host]);
    if (!SplitTarget(req.target, req)) return SendPlainError(sock, "400 Bad Request");
    for (const auto& f : msg)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    req.remote_addr = remote;

    bool http11 = msg.version() >= 11;
    // HEAD answers count their body but do not send it.
    Response res(sock, req.method == "HEAD", http11, msg.keep_alive());
    try {
      handler(res, req);
    } catch (const TaskAbort& e) {
      framework::LogLine({e.what()});
      return;  // no answer: the connection just closes
    } catch (const std::exception& e) {
      framework::LogLine({"http: panic serving", remote + ":", e.what()});
      return;
    }
    // When Finish returns false, the loop ends and the thread closes the socket.
    if (!res.Finish()) return;
  }
}

HttpServer::HttpServer(HandlerFunc handler) : impl_(std::make_shared<Impl>(std::move(handler))) {}

HttpServer::~HttpServer() {
  Close();
  std::unique_lock lock(impl_->mu);
  // This waits until every detached connection thread has finished with Impl.
  impl_->idle.wait(lock, [&] { return impl_->tasks == 0; });
}

Status HttpServer::Listen(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Fail("listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message());
  tcp::endpoint ep(addr, port);
  auto& a = impl_->acceptor;
  std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  a.open(ep.protocol(), ec);
  // reuse_address has to be set before bind in order to take effect.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return Fail(where + ec.message());
  }
  // With port 0 this records the port the system picked.
  impl_->port = a.local_endpoint().port();
  return Ok();
}

uint16_t HttpServer::Port() const { return impl_->port; }

Status HttpServer::Serve() {
  // The copy of impl_ keeps Impl alive while connections run.
  auto impl = impl_;
  int backoff_ms = 0;
  while (true) {
    boost::system::error_code ec;
    tcp::socket sock(impl->io);
    // accept blocks; when Close shuts the listener, accept returns, and closed is checked before
    // ec, so the result reads "Server closed".
    impl->acceptor.accept(sock, ec);
    {
      std::lock_guard lock(impl->mu);
      if (impl->closed) return Fail("http: Server closed");
    }
    if (ec) {
      // Running out of descriptors or memory passes; wait and go on.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted || ec.value() == ENFILE) {
        // The waits run 5, 10, 20 and so on up to 640, then 1000 ms from there on, and drop back
        // to 0 after any accept that succeeds.
        backoff_ms = backoff_ms ? std::min(backoff_ms * 2, 1000) : 5;
        framework::LogLine({"http: Accept error:", ec.message() + "; retrying in",
                            std::to_string(backoff_ms) + "ms"});
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        continue;
      }
      return Fail("accept tcp: " + ec.message());
    }
    backoff_ms = 0;
    // This sends small writes at once; a failure to set it is ignored.
    sock.set_option(tcp::no_delay(true), ec);
    int fd = sock.native_handle();
    {
      std::lock_guard lock(impl->mu);
      impl->live.insert(fd);
      ++impl->tasks;
    }
    // The thread owns the socket and impl, so it can outlive this loop.
    std::thread([impl, fd, s = std::move(sock)]() mutable {
      impl->ServeConnection(s);
      {
        // Forget the descriptor before closing it, so that Close never
        // shuts down a number the system has handed out again.
        std::lock_guard lock(impl->mu);
        impl->live.erase(fd);
      }
      boost::system::error_code ignored;
      s.shutdown(tcp::socket::shutdown_both, ignored);
      s.close(ignored);
      std::lock_guard lock(impl->mu);
      // The last task to end wakes the destructor.
      if (--impl->tasks == 0) impl->idle.notify_all();
    }).detach();
  }
}

// Shuts the listener down only once, but shuts every live connection on each call, so blocked
// reads return and their threads close the sockets.
void HttpServer::Close() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) {
    impl_->closed = true;
    if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  }
  for (int fd : impl_->live) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace orvella::app
