// The WebSocket connection on Beast. Beast answers the handshake and reads;
// the writer frames its own messages (a server's frames are unmasked) and
// sends every frame waiting, up to a bound, in one write, since Beast's
// stream writes one message per call. Beast's own frames go through the same
// queue of whole writes beneath the stream, so no frame is ever cut by
// another.
//
// A connection's life, in order: Accept (the socket is taken, on the HTTP
// worker), Handshake (on the strand, with its deadline), Begin, then the
// read loop (ReadNext, OnRead) and the writer (Flush, OnWrite) side by
// side, until End.
#include "lib/http/websocket.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23
#include <vector>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/log/diag.h"

namespace orvella::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

// What a read of the peer's message appends at most at a time, so that the
// buffer grows as the message's bytes arrive.
constexpr size_t kReadChunk = 64 * 1024;

std::atomic<size_t> open_connections{0};

bool LostConnection(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == beast::error::timeout || ec == asio::error::broken_pipe;
}

// The one I/O context of every connection and the threads that run it.
class IoThreads {
 public:
  static IoThreads& Get() {
    static IoThreads* threads = new IoThreads;  // never destroyed: detached threads use it
    return *threads;
  }
  asio::io_context& Context() { return ioc_; }

  // Counts a new connection and starts a thread for it up to the bound.
  // Fails when no thread runs and none can be started.
  Status Join() {
    MutexLock lock(mu_);
    if (open_ == 0) {
      work_.emplace(ioc_.get_executor());
      // The last connection's threads may still be leaving a context that
      // ran out of work; it runs again only once they have left.
      if (ioc_.stopped()) {
        left_.Wait(mu_, [&]() REQUIRES(mu_) { return threads_ == 0; });
        ioc_.restart();
      }
    }
    ++open_;
    if (threads_ < std::min(open_, kWebSocketIoThreads)) {
      try {
        std::thread([this] { Run(); }).detach();
        ++threads_;
      } catch (const std::system_error& e) {
        if (threads_ == 0) {
          LeaveLocked();
          return Fail(std::string("cannot start a WebSocket thread: ") + e.what());
        }
      }
    }
    return Ok();
  }
  void Leave() {
    MutexLock lock(mu_);
    LeaveLocked();
  }

 private:
  // The context's descriptors (its epoll set, its wake-up and timer
  // descriptors) are made here, once, by a first timer, not by the first
  // connection: they are the process's from its start.
  IoThreads() { asio::steady_timer first(ioc_); }
  void LeaveLocked() REQUIRES(mu_) {
    // Once the last has gone, the threads leave when what is under way ends.
    if (--open_ == 0) work_.reset();
  }
  void Run() {
    (void)::pthread_setname_np(::pthread_self(), kWebSocketThreadName);
    for (;;) {
      try {
        ioc_.run();
        break;
      } catch (const std::exception& e) {
        // A handler that throws ends its own connection (Guarded below);
        // this is what escaped that.
        log::Println("WebSocket handler failed:", e.what());
      }
    }
    MutexLock lock(mu_);
    --threads_;
    left_.NotifyAll();
  }

  asio::io_context ioc_;
  Mutex mu_;
  CondVar left_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;
  size_t threads_ GUARDED_BY(mu_) = 0;
};

// The header of an unmasked final text frame of n payload bytes; its size.
size_t TextFrameHeader(size_t n, std::array<unsigned char, 10>& out) {
  out[0] = 0x81;  // FIN, text
  if (n < 126) {
    out[1] = static_cast<unsigned char>(n);
    return 2;
  }
  if (n <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(n >> 8);
    out[3] = static_cast<unsigned char>(n);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(uint64_t{n} >> (56 - 8 * i));
  return 10;
}

// The connection's socket beneath Beast's stream. Reads take the bytes the
// HTTP server had read past the request first, then go straight to the
// socket; writes, Beast's and the writer's, are queued and run one at a
// time, each to its last byte, in the order they were asked for. On the
// strand only. A write's completion holds what keeps the connection alive,
// so the layer outlives every write it has queued.
class SerialSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using Done = std::move_only_function<void(const beast::error_code&, size_t)>;

  explicit SerialSocket(const executor_type& ex) : socket_(ex) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  void SetBuffered(std::string bytes) { buffered_ = std::move(bytes); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (buffered_.empty()) return socket_.async_read_some(buffers, std::forward<Token>(token));
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          const size_t n = asio::buffer_copy(b, asio::buffer(buffered_));
          buffered_.erase(0, n);
          asio::post(socket_.get_executor(),
                     [h = std::move(handler), n]() mutable { std::move(h)(beast::error_code(), n); });
        },
        token, buffers);
  }
  // Beast's writes: whole, after every write queued before.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          std::vector<asio::const_buffer> parts;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            parts.emplace_back(*it);
          }
          Write(std::move(parts), [h = std::move(handler)](const beast::error_code& ec,
                                                            size_t n) mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }
  // Beast's stream asks for them; the connection never calls them.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    return socket_.read_some(buffers);
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    return socket_.write_some(buffers);
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }

  // Queues a write of every byte of buffers, which stay valid until done
  // is called. Once a write has failed, every later one fails the same way.
  void Write(std::vector<asio::const_buffer> buffers, Done done) {
    if (failed_) {
      asio::post(socket_.get_executor(),
                 [done = std::move(done), ec = failed_]() mutable { done(ec, 0); });
      return;
    }
    queue_.push_back(Job{std::move(buffers), std::move(done)});
    if (queue_.size() == 1) Next();
  }

 private:
  struct Job {
    std::vector<asio::const_buffer> buffers;
    Done done;
  };
  void Next() {
    asio::async_write(socket_, queue_.front().buffers,
                      [this](const beast::error_code& ec, size_t n) {
                        Job job = std::move(queue_.front());
                        queue_.pop_front();
                        if (ec) {
                          failed_ = ec;
                          std::deque<Job> rest;
                          rest.swap(queue_);
                          job.done(ec, n);
                          for (Job& j : rest) j.done(ec, 0);
                          return;
                        }
                        if (!queue_.empty()) Next();
                        job.done(ec, n);
                      });
  }

  tcp::socket socket_;
  std::string buffered_;
  std::deque<Job> queue_;
  beast::error_code failed_;
};

// Beast closes the socket beneath the stream with these, found by argument.
void beast_close_socket(SerialSocket& s) {
  beast::error_code ignored;
  s.socket().close(ignored);
}
[[maybe_unused]] void teardown(beast::role_type role, SerialSocket& s, beast::error_code& ec) {
  websocket::teardown(role, s.socket(), ec);
}
template <class Handler>
void async_teardown(beast::role_type role, SerialSocket& s, Handler&& handler) {
  websocket::async_teardown(role, s.socket(), std::forward<Handler>(handler));
}

// The request as Beast reads it; nothing, with why, when it cannot be one.
std::optional<bhttp::request<bhttp::empty_body>> BeastRequest(const ServerRequest& r,
                                                              std::string* why) {
  bhttp::request<bhttp::empty_body> req;
  try {
    req.method_string(r.method);
    req.target(r.target);
    req.version(11);
    for (const auto& [name, value] : r.headers) req.insert(name, value);
  } catch (const std::exception& e) {
    *why = e.what();
    return std::nullopt;
  }
  return req;
}

// Made with the program, before it serves anything.
[[maybe_unused]] IoThreads& io_threads_at_start = IoThreads::Get();

}  // namespace

size_t WebSocketsOpen() { return open_connections.load(); }

std::optional<std::string> WebSocketRefusal(const ServerRequest& r) {
  std::string why;
  auto req = BeastRequest(r, &why);
  if (!req) return why;
  if (!websocket::is_upgrade(*req) || (*req)[bhttp::field::sec_websocket_key].empty() ||
      (*req)[bhttp::field::sec_websocket_version] != "13") {
    return "websocket: the client is not using the websocket protocol";
  }
  return std::nullopt;
}

// ---- SendQueue ----

struct SendQueue::State {
  Mutex mu;
  CondVar room;
  std::deque<OutFrame> frames GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;  // of the texts queued; a maker counts as a frame only
  bool closed GUARDED_BY(mu) = false;
  // Set while a call of the writer is posted that has not taken the frames
  // yet: one post serves every frame queued until then.
  bool poked GUARDED_BY(mu) = false;
  std::function<void()> wake GUARDED_BY(mu);

  bool HasRoom() const REQUIRES(mu) {
    return frames.empty() || (frames.size() < kMaxQueuedFrames && bytes < kMaxQueuedBytes);
  }
  void Push(OutFrame frame) REQUIRES(mu) {
    if (const auto* text = std::get_if<std::string>(&frame)) bytes += text->size();
    frames.push_back(std::move(frame));
    WakeLocked();
  }
  void WakeLocked() REQUIRES(mu) {
    if (poked || !wake) return;
    poked = true;
    wake();
  }
};

SendQueue SendQueue::Make() {
  SendQueue q;
  q.state_ = std::make_shared<State>();
  return q;
}

bool SendQueue::Send(OutFrame frame) const {
  if (!state_) return false;
  MutexLock lock(state_->mu);
  state_->room.Wait(state_->mu,
                    [&]() REQUIRES(state_->mu) { return state_->closed || state_->HasRoom(); });
  if (state_->closed) return false;
  state_->Push(std::move(frame));
  return true;
}

bool SendQueue::Offer(OutFrame frame) const {
  if (!state_) return false;
  MutexLock lock(state_->mu);
  if (state_->closed || !state_->HasRoom()) return false;
  state_->Push(std::move(frame));
  return true;
}

void SendQueue::Poke() const {
  if (!state_) return;
  MutexLock lock(state_->mu);
  state_->WakeLocked();
}

bool SendQueue::Close() const {
  if (!state_) return false;
  MutexLock lock(state_->mu);
  if (state_->closed) return false;
  state_->closed = true;
  state_->wake = nullptr;
  state_->frames.clear();
  state_->bytes = 0;
  state_->room.NotifyAll();
  return true;
}

bool SendQueue::IsClosed() const {
  if (!state_) return true;
  MutexLock lock(state_->mu);
  return state_->closed;
}

void SendQueue::TakeAll(std::deque<OutFrame>& out) const {
  if (!state_) return;
  MutexLock lock(state_->mu);
  state_->poked = false;
  if (state_->frames.empty()) return;
  if (out.empty()) {
    out.swap(state_->frames);
  } else {
    for (auto& f : state_->frames) out.push_back(std::move(f));
    state_->frames.clear();
  }
  state_->bytes = 0;
  state_->room.NotifyAll();
}

void SendQueue::SetWake(std::function<void()> wake) const {
  if (!state_) return;
  MutexLock lock(state_->mu);
  if (state_->closed) return;
  state_->wake = std::move(wake);
  state_->poked = false;
}

// ---- the connection ----

struct WebSocket::Impl : std::enable_shared_from_this<WebSocket::Impl> {
  Impl(SendQueue q, WebSocketSettings s, Handlers h)
      : queue(std::move(q)),
        settings(s),
        handlers(std::move(h)),
        strand(asio::make_strand(IoThreads::Get().Context())),
        ws(strand),
        handshake_timer(strand),
        read_timer(strand),
        write_timer(strand),
        received(kMaxPendingMessages) {}

  // All on the strand.
  void Handshake();
  void Begin();
  void ReadNext();
  void ReadMore();
  void OnRead(const beast::error_code& ec);
  void MessageDone(size_t bytes);
  void Flush();
  bool FrontFrame();
  void OnWrite(const beast::error_code& ec);
  void ArmWriteTimer(Steady::time_point at);
  // Ends the connection: the hand-overs are closed and so is the socket.
  void End();
  // Runs fn; a throw ends the connection, not the I/O thread.
  template <class Fn>
  void Guarded(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Println("WebSocket connection failed:", e.what());
      End();
    }
  }
  // Runs fn on the strand, if the connection is still there by then.
  template <class Fn>
  void Post(Fn fn) {
    asio::post(strand, [weak = weak_from_this(), fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) self->Guarded([&] { fn(*self); });
    });
  }

  const SendQueue queue;
  const WebSocketSettings settings;
  Handlers handlers;
  bhttp::request<bhttp::empty_body> request;
  asio::strand<asio::io_context::executor_type> strand;
  websocket::stream<SerialSocket> ws;
  asio::steady_timer handshake_timer;
  asio::steady_timer read_timer;
  asio::steady_timer write_timer;
  // Whole messages for the owner.
  channel::Channel<std::string> received;
  bool joined = false;  // counted in IoThreads
  // Set by End, for Close from outside the strand.
  std::atomic<bool> gone{false};
  // Our place in the HTTP server's bound, held until the socket closes.
  std::shared_ptr<const void> place;

  // The strand's state.
  bool ended = false;
  bool accepted = false;
  beast::flat_buffer read_buf;
  bool message_begun = false;  // some of the next message has arrived
  uint64_t messages_read = 0;  // tells a late message deadline from the current one
  size_t pending = 0;          // messages received and not Done
  size_t pending_bytes = 0;    // and their bytes
  bool read_paused = false;
  // Frames taken from the queue and the owner's source.
  std::deque<OutFrame> batch;
  bool closing = false;  // the peer has sent its close: no more frames
  // What the write under way sends: the frames packed one after another
  // (kept for the next write: at most kMaxWriteBytes and the headers), or
  // one large frame's header with the frame left in place.
  std::string packed;
  std::array<unsigned char, 10> header{};
  std::string large;
  bool writing = false;
  Steady::time_point write_began;
  bool write_timer_armed = false;
};

Result<std::shared_ptr<WebSocket>> WebSocket::Accept(TakenConnection taken, const ServerRequest& r,
                                                     SendQueue queue, WebSocketSettings settings,
                                                     Handlers handlers) {
  std::string why;
  auto req = BeastRequest(r, &why);
  if (!req) {
    ::close(taken.fd);
    queue.Close();
    return Fail(why);
  }
  if (Status joined = IoThreads::Get().Join(); !joined) {
    ::close(taken.fd);
    queue.Close();
    return Fail(joined.error());
  }
  auto impl = std::make_shared<Impl>(std::move(queue), settings, std::move(handlers));
  impl->joined = true;
  open_connections.fetch_add(1);
  impl->request = std::move(*req);
  // The socket in its own address family: the server may listen on IPv6.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const bool v6 = ::getsockname(taken.fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                  local.ss_family == AF_INET6;
  beast::error_code ec;
  impl->ws.next_layer().socket().assign(v6 ? tcp::v6() : tcp::v4(), taken.fd, ec);
  if (ec) {
    ::close(taken.fd);
    auto self = impl;
    asio::post(impl->strand, [self] { self->End(); });
    return Fail(ec.message());
  }
  impl->ws.next_layer().SetBuffered(std::move(taken.buffered));
  impl->place = std::move(taken.place);
  auto self = impl;
  asio::post(impl->strand, [self] { self->Guarded([&] { self->Handshake(); }); });
  return std::shared_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

WebSocket::~WebSocket() { Close(); }

const channel::Channel<std::string>& WebSocket::Received() const { return impl_->received; }

void WebSocket::Done(size_t bytes) {
  impl_->Post([bytes](Impl& c) { c.MessageDone(bytes); });
}

void WebSocket::Close() {
  // Held until it has run: the handle may be going. Once ended, the context
  // may have stopped, and there is nothing left to do.
  if (impl_->gone.load()) return;
  asio::post(impl_->strand, [impl = impl_] { impl->End(); });
}

void WebSocket::Impl::Handshake() {
  if (ended) return;
  ws.read_message_max(settings.max_message_bytes);
  // Beast replies to a close itself; the writer sends nothing after it.
  ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) closing = true;
  });
  handshake_timer.expires_after(settings.handshake_deadline);
  handshake_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->ended || self->accepted) return;
    log::Println("Closing a WebSocket connection whose handshake's answer was not taken within",
                 self->settings.handshake_deadline);
    self->End();
  });
  ws.async_accept(request, [self = shared_from_this()](const beast::error_code& ec) {
    self->Guarded([&] {
      if (self->ended) return;
      self->handshake_timer.cancel();
      if (ec) {
        log::Println("WebSocket Upgrade Error", ec.message());
        return self->End();
      }
      self->accepted = true;
      self->Begin();
    });
  });
}

void WebSocket::Impl::Begin() {
  queue.SetWake([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      asio::post(self->strand, [self] { self->Guarded([&] { self->Flush(); }); });
    }
  });
  ReadNext();
  Flush();  // what was queued during the handshake
}

// ---- reading ----

void WebSocket::Impl::ReadNext() {
  if (ended) return;
  if (pending >= kMaxPendingMessages || pending_bytes >= settings.max_message_bytes) {
    read_paused = true;
    return;
  }
  log::Println("Waiting for new message.");
  ReadMore();
}

void WebSocket::Impl::ReadMore() {
  ws.async_read_some(read_buf, kReadChunk,
                     [self = shared_from_this()](const beast::error_code& ec, size_t) {
                       self->Guarded([&] { self->OnRead(ec); });
                     });
}

void WebSocket::Impl::OnRead(const beast::error_code& ec) {
  if (ended) return;
  if (ec) {
    // A Beast stream cannot be read again after a failed read, so every
    // failure (a message over the limit among them) ends the connection.
    if (LostConnection(ec)) {
      log::Println("Lost connection from websocket.");
    } else {
      log::Println("Error reading from websocket.", ec.message());
    }
    return End();
  }
  if (!ws.is_message_done()) {
    if (!message_begun) {
      // A message may take as long as it likes to begin; once it has, the
      // rest must follow in time.
      message_begun = true;
      read_timer.expires_after(settings.message_deadline);
      read_timer.async_wait([self = shared_from_this(), n = messages_read](beast::error_code ec) {
        if (ec || self->ended || self->messages_read != n) return;
        log::Println("Closing a WebSocket connection whose message was not complete within",
                     self->settings.message_deadline);
        self->End();
      });
    }
    return ReadMore();
  }
  if (message_begun) {
    message_begun = false;
    read_timer.cancel();
  }
  ++messages_read;
  ++pending;
  pending_bytes += read_buf.size();
  (void)received.TrySend(beast::buffers_to_string(read_buf.data()));  // room for every pending one
  read_buf.clear();
  if (read_buf.capacity() > kReadChunk) read_buf.shrink_to_fit();
  ReadNext();
}

void WebSocket::Impl::MessageDone(size_t bytes) {
  --pending;
  pending_bytes -= std::min(bytes, pending_bytes);
  if (read_paused && !ended) {
    read_paused = false;
    ReadNext();
  }
}

// ---- writing ----

void WebSocket::Impl::Flush() {
  if (ended || writing || closing || !accepted) return;
  if (batch.empty()) {
    queue.TakeAll(batch);
    if (handlers.pull && !handlers.pull(batch, kMaxWriteFrames)) return End();
  }
  if (!FrontFrame()) return;
  // Every frame waiting, up to the bound, in one write.
  std::vector<asio::const_buffer> out;
  packed.clear();
  if (std::get<std::string>(batch.front()).size() > kMaxWriteBytes) {
    large = std::move(std::get<std::string>(batch.front()));
    batch.pop_front();
    out.emplace_back(header.data(), TextFrameHeader(large.size(), header));
    out.emplace_back(asio::buffer(large));
  } else {
    for (size_t frames = 0; frames < kMaxWriteFrames && FrontFrame(); ++frames) {
      const std::string& frame = std::get<std::string>(batch.front());
      const size_t header_size = TextFrameHeader(frame.size(), header);
      const size_t size = packed.size() + header_size + frame.size();
      if (frames > 0 && size > kMaxWriteBytes) break;
      // Grown at most to one write's bound, not past it by doubling.
      if (size > packed.capacity()) {
        packed.reserve(
            std::min(std::max(size, 2 * packed.capacity()), kMaxWriteBytes + header.size()));
      }
      packed.append(reinterpret_cast<const char*>(header.data()), header_size);
      packed.append(frame);
      batch.pop_front();
    }
    out.emplace_back(asio::buffer(packed));
  }
  writing = true;
  write_began = Steady::now();
  if (!write_timer_armed) ArmWriteTimer(write_began + settings.write_deadline);
  ws.next_layer().Write(std::move(out),
                        [self = shared_from_this()](const beast::error_code& ec, size_t) {
                          self->Guarded([&] { self->OnWrite(ec); });
                        });
}

// Makes the first frame waiting when it is a maker's; false when nothing is
// left to write. A frame its maker cannot make is left out.
bool WebSocket::Impl::FrontFrame() {
  while (!batch.empty()) {
    OutFrame& frame = batch.front();
    if (std::holds_alternative<std::string>(frame)) return true;
    if (auto text = std::get<FrameMaker>(frame)()) {
      frame = std::move(*text);
      return true;
    }
    batch.pop_front();
  }
  return false;
}

void WebSocket::Impl::OnWrite(const beast::error_code& ec) {
  writing = false;
  large = std::string();
  if (ended) return;
  if (ec) {
    if (!LostConnection(ec)) log::Println("Error writing to WS", ec.message());
    return End();  // the stream is unusable after a failed write
  }
  Flush();
}

// One timer watches every write: it is armed for the deadline of the write
// under way and, when it fires, looks at the write under way then.
void WebSocket::Impl::ArmWriteTimer(Steady::time_point at) {
  write_timer_armed = true;
  write_timer.expires_at(at);
  write_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->write_timer_armed = false;
    if (ec || self->ended || !self->writing) return;
    const auto due = self->write_began + self->settings.write_deadline;
    if (Steady::now() < due) return self->ArmWriteTimer(due);
    log::Println("Closing a WebSocket connection that takes no frames: a write took over",
                 self->settings.write_deadline);
    self->End();
  });
}

void WebSocket::Impl::End() {
  if (ended) return;
  ended = true;
  gone.store(true);
  queue.Close();
  received.Close();
  beast::error_code ignored;
  handshake_timer.cancel();
  read_timer.cancel();
  write_timer.cancel();
  ws.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
  ws.next_layer().socket().close(ignored);
  batch.clear();
  place.reset();
  if (auto ended_handler = std::move(handlers.ended)) ended_handler();
  handlers = Handlers{};
  if (joined) {
    joined = false;
    open_connections.fetch_sub(1);
    IoThreads::Get().Leave();
  }
}

}  // namespace orvella::http
