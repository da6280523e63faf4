// The "/realtime" WebSocket channel on Beast. Every connection has its own
// I/O context, run by the connection's I/O thread, with the socket on a
// strand of it; the strand runs the connection's read loop, its writer and
// its deadlines, and nothing else touches the socket. Requests are handled
// on the connection's request task; producers reach the writer through the
// outbox, whose first frame posts the writer to the strand.
//
// Beast answers the handshake and reads; the writer frames its own messages
// (a server's frames are unmasked) and sends every frame waiting, up to a
// bound, in one write, since Beast's stream writes one message per call.
// Beast's own frames (a pong, the reply to a close) go through the same
// queue of whole writes beneath the stream, so no frame is ever cut by
// another.
#include "app/controllers/realtime.h"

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
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23
#include <variant>
#include <vector>

#include "app/controllers/account.h"
#include "app/framework/view.h"
#include "lib/base/mutex.h"
#include "lib/http/server.h"
#include "lib/log/diag.h"
#include "lib/task/task_group.h"

namespace orvella::controllers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

bool getOriginAllowed(std::string_view zone, const std::string& suffix,
                      const framework::Request& r) {
  if (!r.HasHeader("Origin")) return false;
  return r.Header("Origin") == "http://app." + std::string(zone) + suffix;
}

channel::Channel<bool>& quitChan() {
  static channel::Channel<bool> quit(0);
  return quit;
}

namespace {

using Steady = std::chrono::steady_clock;

// The connections' threads: two each, its I/O thread and its request task.
// A connection reserves both before its handshake, so these places are also
// the bound on connections; a connection's places come free only as its
// tasks end, and a new one never finds its connection place free but its
// thread's place still taken. Never destroyed: detached tasks hold its places.
constexpr size_t kTasksPerConnection = 2;
task::TaskGroup& ConnectionTasks() {
  static task::TaskGroup* tasks =
      new task::TaskGroup(kTasksPerConnection * kMaxRealtimeConnections);
  return *tasks;
}

// Both places of a new connection, or none when the connections are at
// their bound. Taken together, so that two handshakes never hold one each of
// the last two.
std::optional<std::pair<task::TaskGroup::Place, task::TaskGroup::Place>> ReserveConnection() {
  static Mutex reserving;
  MutexLock lock(reserving);
  auto io = ConnectionTasks().Reserve();
  if (!io) return std::nullopt;
  auto requests = ConnectionTasks().Reserve();
  if (!requests) return std::nullopt;
  return std::pair{std::move(io), std::move(requests)};
}

// What a read of the browser's message appends at most at a time, so that
// the buffer grows as the message's bytes arrive.
constexpr size_t kReadChunk = 64 * 1024;

// Messages read and waiting for the request task; past either bound the
// reader waits for it.
constexpr size_t kMaxPendingRequests = 8;
constexpr size_t kMaxPendingBytes = kMaxRealtimeMessageBytes;

// What a producer may have queued before it waits for the writer: enough
// to keep the writer busy while the producer makes the next frames. The
// bytes are those of the frames made already; a message still to encode
// counts only as an item.
constexpr size_t kMaxQueuedFrames = 256;
constexpr size_t kMaxQueuedBytes = 1024 * 1024;

// Watcher messages taken into one batch of the writer at most, so that
// the outbox's frames are not held up behind a long backlog.
constexpr size_t kMaxWatcherBatch = 64;

constexpr const char* kNoThread = "WebSocket connection closed: cannot start its thread:";

bool LostConnection(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == beast::error::timeout || ec == asio::error::broken_pipe;
}

void Refuse(framework::ResponseWriter& w, int status, const std::string& why) {
  log::Println("WebSocket Upgrade Error", why);
  framework::HTTPError refused(status, "Websocket upgrade failed.");
  framework::WriteView(refused, w);
}

// The frame of a "message" event; nothing, after a line, for a message
// that cannot be encoded.
std::optional<std::string> MessageFrame(const messages::MessagePtr& m) {
  if (!m) return FrameText("message", nullptr);
  auto j = models::ToJSON(*m);
  if (!j) {
    log::Println("Error writing to WS", j.error());
    return std::nullopt;
  }
  return FrameText("message", *j);
}

// What one write of the writer takes at most: frames are added while their
// bytes stay within kMaxWriteBytes, and at most kMaxWriteFrames of them; a
// frame larger than that goes alone, in place.
constexpr size_t kMaxWriteBytes = 256 * 1024;
constexpr size_t kMaxWriteFrames = 64;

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

// The connection's socket beneath Beast's stream. Reads go straight to the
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

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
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
  // The handshake's answer, before any write is queued.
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

}  // namespace

size_t RealtimeConnections() {
  const size_t tasks = ConnectionTasks().Running();
  return (tasks + kTasksPerConnection - 1) / kTasksPerConnection;
}

json::Json RealtimeEvent(std::string type, json::Json data) {
  json::Json event = json::Json::object();
  event["type"] = std::move(type);
  event["data"] = std::move(data);
  return event;
}

std::string FrameText(const json::Json& type, const json::Json& data) {
  // What dumping {"data": data, "type": type} writes, without copying data.
  std::string text = "{\"data\":";
  text += json::Dump(data);
  text += ",\"type\":";
  text += json::Dump(type);
  text += "}\n";
  return text;
}

// ---- Outbox ----

struct Outbox::State {
  Mutex mu;
  CondVar room;
  std::deque<Item> frames GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;
  // Set while a call of the writer is posted that has not taken the frames
  // yet: one post serves every frame queued until then.
  bool poked GUARDED_BY(mu) = false;
  // Posts the writer to its strand; unset until the connection runs and
  // once it has ended.
  std::function<void()> wake GUARDED_BY(mu);

  void WakeLocked() REQUIRES(mu) {
    if (poked || !wake) return;
    poked = true;
    wake();
  }
  void Poke() {
    MutexLock lock(mu);
    WakeLocked();
  }
  // Moves every queued item to the end of out.
  void TakeAll(std::deque<Item>& out) {
    MutexLock lock(mu);
    poked = false;
    if (frames.empty()) return;
    if (out.empty()) {
      out.swap(frames);
    } else {
      for (auto& f : frames) out.push_back(std::move(f));
      frames.clear();
    }
    bytes = 0;
    room.NotifyAll();
  }
};

Outbox Outbox::Make() {
  Outbox o;
  o.state_ = std::make_shared<State>();
  return o;
}

bool Outbox::Push(Item item) const {
  if (!state_) return false;
  MutexLock lock(state_->mu);
  state_->room.Wait(state_->mu, [&]() REQUIRES(state_->mu) {
    return state_->closed || state_->frames.empty() ||
           (state_->frames.size() < kMaxQueuedFrames && state_->bytes < kMaxQueuedBytes);
  });
  if (state_->closed) return false;
  if (const auto* frame = std::get_if<std::string>(&item)) state_->bytes += frame->size();
  state_->frames.push_back(std::move(item));
  state_->WakeLocked();
  return true;
}

bool Outbox::Send(const json::Json& event) const {
  if (!state_) return false;
  static const json::Json kNull;
  auto type = event.find("type");
  auto data = event.find("data");
  return Push(FrameText(type == event.end() ? kNull : *type, data == event.end() ? kNull : *data));
}

bool Outbox::SendMessage(const messages::MessagePtr& m) const {
  if (!state_) return false;
  return Push(m);
}

bool Outbox::Close() const {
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

bool Outbox::IsClosed() const {
  if (!state_) return true;
  MutexLock lock(state_->mu);
  return state_->closed;
}

// ---- the connection ----

class RealtimeConnection : public std::enable_shared_from_this<RealtimeConnection> {
 public:
  RealtimeConnection(task::TaskGroup::Place io_place, task::TaskGroup::Place request_place,
                     std::shared_ptr<RealtimeHandler> h)
      : io_place_(std::move(io_place)),
        request_place_(std::move(request_place)),
        handler_(std::move(h)),
        settings_(handler_->settings_),
        ioc_(1),
        work_(asio::make_work_guard(ioc_)),
        strand_(asio::make_strand(ioc_)),
        ws_(strand_),
        read_timer_(strand_),
        write_timer_(strand_) {}

  // Sets the connection up on the taken socket and answers the handshake;
  // false, after a line, when that failed (the socket is then closed).
  bool Accept(int fd, std::shared_ptr<const void> place,
              const bhttp::request<bhttp::empty_body>& req);
  // Starts the I/O thread and the request task, and on them the read loop
  // and the writer.
  void Start();

 private:
  // All on the strand.
  void Begin();
  void ReadNext();
  void ReadMore();
  void OnRead(const beast::error_code& ec);
  void RequestDone(size_t bytes);
  void Flush();
  bool FrontFrame();
  void OnWrite(const beast::error_code& ec);
  void ArmWriteTimer(Steady::time_point at);
  // Ends the connection: every hand-over is closed and so is the socket.
  void End();

  // The request task: one request at a time, in the order they came.
  void RunRequests();
  void Handle(const std::string& payload);

  // Reserved before the handshake, spent when the two tasks start.
  task::TaskGroup::Place io_place_, request_place_;
  // Our place in the HTTP server's connection bound, held while the socket
  // is open.
  std::shared_ptr<const void> place_;
  const std::shared_ptr<RealtimeHandler> handler_;
  const RealtimeSettings& settings_;
  asio::io_context ioc_;
  // Keeps the I/O thread running until the connection ends.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_;
  websocket::stream<SerialSocket> ws_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;
  // The fetcher's watcher: fetched and sent messages, offered without waiting.
  messages::MessageQueue watcher_;
  // Whole messages from the browser for the request task.
  channel::Channel<std::string> requests_;

  // The strand's state.
  bool ended_ = false;
  beast::flat_buffer read_buf_;
  bool message_begun_ = false;  // some of the next message has arrived
  uint64_t messages_read_ = 0;  // tells a late message deadline from the current one
  size_t pending_ = 0;          // messages read whose request has not been handled
  size_t pending_bytes_ = 0;    // and their bytes
  bool read_paused_ = false;
  // Frames and messages taken from the outbox and the watcher; the messages
  // are encoded as they are written.
  std::deque<Outbox::Item> batch_;
  bool closing_ = false;           // the browser has sent its close: no more frames
  // What the write under way sends: the frames packed one after another
  // (kept for the next write: at most kMaxWriteBytes and the headers), or
  // one large frame's header with the frame left in place.
  std::string packed_;
  std::array<unsigned char, 10> header_{};
  std::string large_;
  bool writing_ = false;
  Steady::time_point write_began_;
  bool write_timer_armed_ = false;
};

bool RealtimeConnection::Accept(int fd, std::shared_ptr<const void> place,
                                const bhttp::request<bhttp::empty_body>& req) {
  place_ = std::move(place);
  // The socket in its own address family: the server may listen on IPv6.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
                  local.ss_family == AF_INET6;
  beast::error_code ec;
  ws_.next_layer().socket().assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    log::Println("WebSocket Upgrade Error", ec.message());
    End();
    return false;
  }
  ws_.read_message_max(kMaxRealtimeMessageBytes);
  // Beast replies to a close itself; the writer sends nothing after it.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) closing_ = true;
  });

  RealtimeHandler& h = *handler_;
  h.dataChan = Outbox::Make();
  h.closedChan = channel::Channel<bool>(0);
  watcher_ = messages::MessageQueue(messages::kWatcherQueueCapacity);
  requests_ = channel::Channel<std::string>(kMaxPendingRequests);
  // Registered before the handshake is answered: a message fetched from then
  // on waits in the queue until the writer runs.
  messages::Fetcher& fetcher = settings_.Fetcher ? *settings_.Fetcher : messages::majorFetcher();
  fetcher.addWatcher(watcher_, [outbox = h.dataChan.state_] { outbox->Poke(); });

  ws_.accept(req, ec);
  if (ec) {
    // Beast has answered the refusal itself.
    log::Println("WebSocket Upgrade Error", ec.message());
    End();
    return false;
  }
  return true;
}

void RealtimeConnection::Start() {
  auto self = shared_from_this();
  // The thread's reference goes only once run has returned, so that the
  // context is never destroyed by one of its own handlers.
  // A handler that throws ends its connection, not the I/O thread: the
  // request task and both places wait for End.
  auto io = [self] {
    for (;;) {
      try {
        self->ioc_.run();
        return;
      } catch (const std::exception& e) {
        log::Println("WebSocket connection failed:", e.what());
        asio::post(self->strand_, [self] { self->End(); });
      }
    }
  };
  if (Status started = ConnectionTasks().Spawn(std::move(io_place_), std::move(io)); !started) {
    log::Println(kNoThread, started.error());
    return End();  // nothing runs on the strand yet
  }
  // The request task keeps the I/O thread until it has ended, so that what
  // it posts last is run.
  if (Status started = ConnectionTasks().Spawn(
          std::move(request_place_),
          [self, work = asio::make_work_guard(ioc_)] { self->RunRequests(); });
      !started) {
    log::Println(kNoThread, started.error());
    asio::post(strand_, [self] { self->End(); });
    return;
  }
  asio::post(strand_, [self] { self->Begin(); });
}

void RealtimeConnection::Begin() {
  if (ended_) return;
  {
    std::weak_ptr<RealtimeConnection> weak = weak_from_this();
    auto& outbox = *handler_->dataChan.state_;
    MutexLock lock(outbox.mu);
    outbox.wake = [weak] {
      if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->Flush(); });
    };
  }
  ReadNext();
  Flush();  // what was offered during the handshake
}

// ---- reading ----

void RealtimeConnection::ReadNext() {
  if (ended_) return;
  if (pending_ >= kMaxPendingRequests || pending_bytes_ >= kMaxPendingBytes) {
    read_paused_ = true;
    return;
  }
  log::Println("Waiting for new message.");
  ReadMore();
}

void RealtimeConnection::ReadMore() {
  ws_.async_read_some(
      read_buf_, kReadChunk,
      [self = shared_from_this()](const beast::error_code& ec, size_t) { self->OnRead(ec); });
}

void RealtimeConnection::OnRead(const beast::error_code& ec) {
  if (ended_) return;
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
  if (!ws_.is_message_done()) {
    if (!message_begun_) {
      // A message may take as long as it likes to begin; once it has, the
      // rest must follow in time.
      message_begun_ = true;
      read_timer_.expires_after(settings_.MessageDeadline);
      read_timer_.async_wait([self = shared_from_this(), n = messages_read_](beast::error_code ec) {
        if (ec || self->ended_ || self->messages_read_ != n) return;
        log::Println("Closing a WebSocket connection whose message was not complete within",
                     self->settings_.MessageDeadline);
        self->End();
      });
    }
    return ReadMore();
  }
  if (message_begun_) {
    message_begun_ = false;
    read_timer_.cancel();
  }
  ++messages_read_;
  ++pending_;
  pending_bytes_ += read_buf_.size();
  (void)requests_.TrySend(
      beast::buffers_to_string(read_buf_.data()));  // room for every pending one
  read_buf_.clear();
  if (read_buf_.capacity() > kReadChunk) read_buf_.shrink_to_fit();
  ReadNext();
}

void RealtimeConnection::RequestDone(size_t bytes) {
  --pending_;
  pending_bytes_ -= bytes;
  if (read_paused_ && !ended_) {
    read_paused_ = false;
    ReadNext();
  }
}

// ---- writing ----

void RealtimeConnection::Flush() {
  if (ended_ || writing_ || closing_) return;
  if (batch_.empty()) {
    handler_->dataChan.state_->TakeAll(batch_);
    channel::Outcome outcome = channel::Outcome::kDone;
    for (size_t i = 0; i < kMaxWatcherBatch; ++i) {
      std::optional<messages::MessagePtr> m = watcher_.TryRecv(&outcome);
      if (!m) break;
      batch_.emplace_back(std::move(*m));
    }
    // Closed by the fetcher: this connection fell too far behind.
    if (outcome == channel::Outcome::kClosed) return End();
  }
  if (!FrontFrame()) return;
  // Every frame waiting, up to the bound, in one write.
  std::vector<asio::const_buffer> out;
  packed_.clear();
  if (std::get<std::string>(batch_.front()).size() > kMaxWriteBytes) {
    large_ = std::move(std::get<std::string>(batch_.front()));
    batch_.pop_front();
    out.emplace_back(header_.data(), TextFrameHeader(large_.size(), header_));
    out.emplace_back(asio::buffer(large_));
  } else {
    for (size_t frames = 0; frames < kMaxWriteFrames && FrontFrame(); ++frames) {
      const std::string& frame = std::get<std::string>(batch_.front());
      const size_t header_size = TextFrameHeader(frame.size(), header_);
      const size_t size = packed_.size() + header_size + frame.size();
      if (frames > 0 && size > kMaxWriteBytes) break;
      // Grown at most to one write's bound, not past it by doubling.
      if (size > packed_.capacity()) {
        packed_.reserve(std::min(std::max(size, 2 * packed_.capacity()),
                                 kMaxWriteBytes + header_.size()));
      }
      packed_.append(reinterpret_cast<const char*>(header_.data()), header_size);
      packed_.append(frame);
      batch_.pop_front();
    }
    out.emplace_back(asio::buffer(packed_));
  }
  writing_ = true;
  write_began_ = Steady::now();
  if (!write_timer_armed_) ArmWriteTimer(write_began_ + settings_.WriteDeadline);
  ws_.next_layer().Write(std::move(out),
                         [self = shared_from_this()](const beast::error_code& ec, size_t) {
                           self->OnWrite(ec);
                         });
}

// Encodes the first item waiting when it is a message; false when nothing
// is left to write. A message that cannot be encoded is left out.
bool RealtimeConnection::FrontFrame() {
  while (!batch_.empty()) {
    Outbox::Item& item = batch_.front();
    if (std::holds_alternative<std::string>(item)) return true;
    if (auto frame = MessageFrame(std::get<messages::MessagePtr>(item))) {
      item = std::move(*frame);
      return true;
    }
    batch_.pop_front();
  }
  return false;
}

void RealtimeConnection::OnWrite(const beast::error_code& ec) {
  writing_ = false;
  large_ = std::string();
  if (ended_) return;
  if (ec) {
    if (!LostConnection(ec)) log::Println("Error writing to WS", ec.message());
    return End();  // the stream is unusable after a failed write
  }
  Flush();
}

// One timer watches every write: it is armed for the deadline of the write
// under way and, when it fires, looks at the write under way then.
void RealtimeConnection::ArmWriteTimer(Steady::time_point at) {
  write_timer_armed_ = true;
  write_timer_.expires_at(at);
  write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->write_timer_armed_ = false;
    if (ec || self->ended_ || !self->writing_) return;
    const auto due = self->write_began_ + self->settings_.WriteDeadline;
    if (Steady::now() < due) return self->ArmWriteTimer(due);
    log::Println("Closing a WebSocket connection that takes no frames: a write took over",
                 self->settings_.WriteDeadline);
    self->End();
  });
}

void RealtimeConnection::End() {
  if (ended_) return;
  ended_ = true;
  handler_->dataChan.Close();
  handler_->closedChan.Close();
  watcher_.Close();
  requests_.Close();
  beast::error_code ignored;
  read_timer_.cancel();
  write_timer_.cancel();
  ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
  ws_.next_layer().socket().close(ignored);
  place_.reset();
  batch_.clear();
  work_.reset();
}

// ---- the request task ----

void RealtimeConnection::RunRequests() {
  auto self = shared_from_this();
  std::optional<std::string> payload;
  bool quit = false;
  channel::Select select;
  select.Recv(requests_, [&](std::optional<std::string> p) { payload = std::move(p); })
      .Recv(quitChan(), [&](std::optional<bool>) { quit = true; });
  for (;;) {
    payload.reset();
    select.Wait();
    if (quit) {
      asio::post(strand_, [self] { self->End(); });
      return;
    }
    if (!payload || handler_->closedChan.IsClosed()) return;
    Handle(*payload);
    asio::post(strand_, [self, bytes = payload->size()] { self->RequestDone(bytes); });
  }
}

void RealtimeConnection::Handle(const std::string& payload) {
  auto request = DecodeRealtimeMessage(payload);
  if (!request) return;
  std::pair<std::string, json::Json> answer;
  try {
    answer = handler_->HandleWSRequest(request->type, request->data);
  } catch (const std::exception& e) {
    // One request that fails this way must not end the whole program.
    log::Println("Error handling websocket request", e.what());
    return;
  }
  if (!handler_->dataChan.Send(RealtimeEvent(std::move(answer.first), std::move(answer.second)))) {
    return;
  }
  handler_->replySent();
}

// ---- the handler ----

RealtimeHandler::RealtimeHandler(const RealtimeSettings& settings,
                                 std::shared_ptr<const db::TableMap> tables,
                                 std::shared_ptr<const packaging::Packager> packager)
    : Store(settings.Store),
      Accounts(settings.Accounts),
      Tables(std::move(tables)),
      Packager(std::move(packager)),
      Suffix(settings.Suffix),
      settings_(settings) {}

void RealtimeHandler::UpgradeConnection(framework::ResponseWriter& w, framework::Request& r) {
  log::Println("Requesting a WebSocket Upgrade");
  if (!getOriginAllowed(settings_.Zone, Suffix, r)) {
    return Refuse(w, 403, "websocket: request origin not allowed");
  }
  bhttp::request<bhttp::empty_body> req;
  try {
    req.method_string(r.method);
    req.target(r.target);
    req.version(11);
    for (const auto& [name, value] : r.headers) req.insert(name, value);
  } catch (const std::exception& e) {
    return Refuse(w, 400, e.what());
  }
  if (!websocket::is_upgrade(req) || req[bhttp::field::sec_websocket_key].empty() ||
      req[bhttp::field::sec_websocket_version] != "13") {
    return Refuse(w, 400, "websocket: the client is not using the websocket protocol");
  }
  auto places = ReserveConnection();
  if (!places) {
    return Refuse(
        w, 503,
        "websocket: " + std::to_string(kMaxRealtimeConnections) + " connections are open already");
  }
  auto taken = http::TakeConnection(w);
  if (!taken) return Refuse(w, 500, "websocket: the connection cannot be taken over");

  auto conn = std::make_shared<RealtimeConnection>(std::move(places->first),
                                                   std::move(places->second), shared_from_this());
  if (conn->Accept(taken->fd, std::move(taken->place), req)) conn->Start();
}

std::optional<RealtimeRequest> DecodeRealtimeMessage(std::string_view payload) {
  auto parsed = json::Parse(payload, json::kRequestLimits);
  if (!parsed) {
    log::Println("Error unmarshalling from websocket", parsed.error());
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    log::Println("Error unmarshalling from websocket", "not a JSON object");
    return std::nullopt;
  }
  auto type = parsed->find("type");
  auto data = parsed->find("data");
  if (type == parsed->end() || data == parsed->end()) {
    log::Println("Websocket doesn't have correct message type.");
    return std::nullopt;
  }
  if (!type->is_string()) {
    log::Println("Websocket message type has incorrect format.");
    return std::nullopt;
  }
  return RealtimeRequest{type->get<std::string>(), std::move(*data)};
}

std::pair<std::string, json::Json> RealtimeHandler::HandleWSRequest(const std::string& type,
                                                                    const json::Json& data) {
  if (type == "startup") {
    auto manager = constructManager(*Accounts, *Tables, Packager);
    if (!manager) {
      log::Println("Unable to construct WS Message Manager", manager.error());
      return {"waitingForSetup", nullptr};
    }
    log::Println("Constructing manager...");
    manager->GetAllMessages(
        [this](const messages::MessagePtr& m) { return dataChan.SendMessage(m); });
    return {"initDone", nullptr};
  }
  if (type == "uploadFile") return uploadFile(data);
  if (type == "requestLink") return RequestLink(data);
  if (type == "startLink") return StartLink(data);
  if (type == "acceptLink") return AcceptLink(data);
  log::Println("Got message", type, "from ws.");
  return {"gotIt", nullptr};
}

}  // namespace orvella::controllers
