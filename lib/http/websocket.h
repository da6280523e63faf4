// A WebSocket server connection on a socket the HTTP server hands over: the
// handshake, whole messages from the peer, and text frames to it. It knows
// nothing of what the messages mean; its owner reads them from Received()
// and sends through a SendQueue.
//
// Threads. Every WebSocket of the process runs on one I/O context, run by at
// most kWebSocketIoThreads threads ("websocket io"): the first connection
// starts one, each further one another up to that bound, and they leave once
// no connection is open. A connection's socket, timers and state live on a
// strand of that context, so its handlers never run at once and nothing
// else touches the socket: one read loop takes the peer's messages, one
// writer sends everything queued, a few frames packed in one write, and
// Beast's own frames (pongs, the close's answer) queue behind the write
// under way. The owner's threads meet the connection at three places only:
// the SendQueue (frames down; a producer far ahead waits), Received() (whole
// messages up) and Done (a message handled). A connection costs no thread of
// its own; the HTTP worker that hands it over returns at once, since the
// handshake is answered on the I/O threads.
//
// Bounds of one connection, as any local process may open one:
//   - the handshake's answer must be taken within handshake_deadline;
//   - a message from the peer is at most max_message_bytes, and once it has
//     begun it must be complete within message_deadline;
//   - messages received and not yet Done: at most kMaxPendingMessages of
//     them and max_message_bytes in all; past that the reader waits;
//   - the SendQueue: a producer waits once kMaxQueuedFrames frames or
//     kMaxQueuedBytes bytes are queued; the writer holds at most one write of
//     kMaxWriteBytes (or a single larger frame) besides;
//   - a write that has not ended within write_deadline closes the
//     connection: the peer is not taking what it is sent.
// Bounds of all connections together: kWebSocketIoThreads threads; the
// number of connections is the owner's to bound (it reserves a place before
// it takes the socket), and with it the bytes above.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lib/base/result.h"
#include "lib/channel/channel.h"
#include "lib/http/request.h"
#include "lib/http/server.h"

namespace orvella::http {

inline constexpr size_t kWebSocketIoThreads = 4;
inline constexpr char kWebSocketThreadName[] = "websocket io";

inline constexpr size_t kMaxPendingMessages = 8;
inline constexpr size_t kMaxQueuedFrames = 256;
inline constexpr size_t kMaxQueuedBytes = 1024 * 1024;
inline constexpr size_t kMaxWriteBytes = 256 * 1024;
inline constexpr size_t kMaxWriteFrames = 64;

struct WebSocketSettings {
  std::chrono::milliseconds handshake_deadline{std::chrono::seconds(10)};
  std::chrono::milliseconds write_deadline{std::chrono::seconds(10)};
  std::chrono::milliseconds message_deadline{std::chrono::seconds(10)};
  size_t max_message_bytes = 1024 * 1024;
};

// A frame's text, or what makes it when the writer reaches it (nothing: the
// frame is left out), so that a producer of many frames costs their encoding
// only as they go out.
using FrameMaker = std::function<std::optional<std::string>()>;
using OutFrame = std::variant<std::string, FrameMaker>;

// Where a connection's frames wait for its writer. A handle: copies share one
// queue; one made by the default constructor takes nothing. Safe from any
// thread. Once the connection has ended every send fails at once.
class SendQueue {
 public:
  SendQueue() = default;
  static SendQueue Make();

  // Queues frame, waiting while the queue is at its bound; false once closed.
  bool Send(OutFrame frame) const;
  // The same without waiting: false when the queue is at its bound or closed.
  bool Offer(OutFrame frame) const;
  // Wakes the writer to pull from its owner's source (WebSocket::Handlers).
  void Poke() const;
  // Drops what is queued; every send after fails. False when closed already.
  bool Close() const;
  bool IsClosed() const;
  explicit operator bool() const { return state_ != nullptr; }

  // For the writer: moves every queued frame to the end of out; sets what
  // wakes it (nothing: not running).
  void TakeAll(std::deque<OutFrame>& out) const;
  void SetWake(std::function<void()> wake) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Nothing when r asks for a WebSocket (version 13, with a key); else why not.
std::optional<std::string> WebSocketRefusal(const ServerRequest& r);

class WebSocket {
 public:
  struct Handlers {
    // On the strand, each time the writer has sent all it had: may append
    // up to max frames from a source of the owner's; false ends the
    // connection.
    std::function<bool(std::deque<OutFrame>& out, size_t max)> pull;
    // Once, on the strand, when the connection has ended, from either side.
    std::function<void()> ended;
  };

  // Takes the connection over and answers r's handshake on the I/O threads;
  // returns at once. queue is closed, and Received() too, when the
  // connection ends. Fails, with the socket closed, when it cannot start.
  static Result<std::shared_ptr<WebSocket>> Accept(TakenConnection taken, const ServerRequest& r,
                                                   SendQueue queue, WebSocketSettings settings,
                                                   Handlers handlers);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Whole messages from the peer, text or binary alike; closed when the
  // connection ends. Each counts against the bound until its Done.
  const channel::Channel<std::string>& Received() const;
  void Done(size_t bytes);
  // Ends the connection (the socket is closed, not closed cleanly).
  void Close();

 private:
  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Connections taken over and not ended yet.
size_t WebSocketsOpen();

}  // namespace orvella::http
