// TCP connections and listeners. Client connections block, with an optional
// time-out per operation (SetTimeout); connections a server accepts run
// every read and write against a deadline (SetDeadlines, SetReadDeadline).
// The accept loop's rules live here too, for every server: which failures
// are retried at once, which rest, and how long a rest lasts.
//
// No write raises a signal: a peer that went away, or a side we shut down
// ourselves, fails that write (EPIPE, ECONNRESET) and nothing else. Sends
// pass MSG_NOSIGNAL; sendfile has no such flag, so the first file send
// makes SIGPIPE ignored for the process (see IgnoreBrokenPipe), which every
// program's main does before anything else anyway.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/mutex.h"
#include "lib/base/result.h"
#include "lib/base/stream.h"

namespace orvella::net {

// A connection as a handler sees it: a byte stream with the peer's address.
class Stream : public Reader, public Writer {
 public:
  virtual std::string RemoteAddress() const = 0;
  // Ends the connection; the peer reads the end of the stream.
  virtual void Close() = 0;
  // Whether Peek works: a socket can leave bytes in the kernel until read,
  // an in-memory stream cannot.
  virtual bool CanPeek() const { return false; }
  // Copies bytes that Read would give next into buf without taking them,
  // waiting for the first as Read does; 0 at the end of the stream. Fails
  // where CanPeek is false.
  virtual Result<size_t> Peek(std::span<char> buf);
  // Ends the connection with a reset rather than an end of stream, so that
  // the peer cannot take it for a quiet "done": for a task that fails
  // before it has done what the peer asked. A later Close sends nothing
  // more. Without a socket it just closes.
  virtual void Abort() { Close(); }
};

// Read and write failures are kTimeout when a time-out or deadline passed
// ("... i/o timeout") and kClosed on a connection already closed here.
class Conn : public Stream {
 public:
  explicit Conn(int fd);
  // remote: the peer's "host:port", as accept reported it. no_delay: set
  // TCP_NODELAY (false where the socket has it already, from its listener).
  Conn(int fd, std::string remote, bool no_delay = true);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  bool CanPeek() const override { return true; }
  // Waits as Read does; a reset reads as the end of the stream here too.
  Result<size_t> Peek(std::span<char> buf) override;
  Status Write(BytesView data) override;
  // Writes the pieces in order, as one Write of their concatenation. more:
  // the kernel may hold them back for what is sent next (MSG_MORE).
  Status WriteParts(std::span<const BytesView> parts, bool more = false);
  // Sends up to count bytes of the file from *offset on, straight from the
  // page cache, and advances *offset; fewer only at the file's end. Failures
  // are Write's, or a read failure of the file.
  Result<size_t> SendFile(int file_fd, off_t* offset, size_t count);
  // Shuts both directions down and releases the socket; safe to call twice
  // and from another thread than the one blocked in Read.
  void Close() override;
  // The socket resets the connection when it is released (no FIN before);
  // a Read blocked on another thread returns.
  void Abort() override;
  // Half-closes the sending side so the peer reads the end of the stream.
  void CloseWrite();
  // Limits each later read and write; zero removes the limit.
  Status SetTimeout(std::chrono::milliseconds timeout);
  // For a non-blocking socket: each Read waits at most read for bytes, and
  // each Write completes within write.
  void SetDeadlines(std::chrono::milliseconds read, std::chrono::milliseconds write);
  // For a non-blocking socket: reads wait no later than until (as well);
  // time_point::max() lifts it.
  void SetReadDeadline(std::chrono::steady_clock::time_point until) { read_until_ = until; }
  // Waits until a read would not block (bytes, the end, or a failure); false
  // when until passed first.
  bool WaitReadable(std::chrono::steady_clock::time_point until) const;
  // Hands the socket over: this connection no longer reads, writes or
  // closes it.
  int Release() { return fd_.exchange(-1); }
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const;
  int fd() const { return fd_.load(); }
  // Whether a read ended with a reset: Read gives it as the end of the
  // stream, but a peer that reset the connection may not have read what
  // was written to it (a server that ends with the request unread).
  bool WasReset() const { return reset_.load(); }

 private:
  std::atomic<int> fd_;
  std::atomic<bool> reset_{false};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> shut_{false};  // Close has shut it down
  std::string remote_;
  // Non-zero: the socket does not block, and these bound the waits.
  std::chrono::milliseconds read_deadline_{0};
  std::chrono::milliseconds write_deadline_{0};
  // The socket's own time-outs, as SetTimeout last set them (unknown before).
  std::optional<std::chrono::milliseconds> timeout_;
  std::chrono::steady_clock::time_point read_until_ = std::chrono::steady_clock::time_point::max();

  Result<size_t> Receive(std::span<char> buf, int flags);
};

// Ignores SIGPIPE for the whole process unless the program has a handler
// of its own for it: a write to a closed connection or pipe then fails with
// EPIPE instead of ending the process. Safe to call more than once.
void IgnoreBrokenPipe();

// "host:port" of a socket address, "[host]:port" for IPv6; empty for another
// family.
std::string AddressText(const sockaddr_storage& address);

// A decimal port number from 0 to 65535 (no sign, blank or other character).
// Fails with "invalid port".
Result<uint16_t> ParsePort(std::string_view text);

// Splits "host:port" ("[v6]:port" too). Fails on a missing or bad port.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view location);

// The server a location names, as the first address Dial would try
// ("203.0.113.5:7000"), so that many names of one server give one key; a
// location that does not resolve is its own key.
std::string ServerKey(std::string_view location);
// Connects to "host:port". A connect that takes longer than connect_timeout
// (when above zero) fails with the time-out kind.
Result<std::unique_ptr<Conn>> Dial(std::string_view location,
                                   std::chrono::milliseconds connect_timeout = {});

// For tests that play clients from several loopback addresses: the local
// IPv4 address every later Dial binds to ("127.0.0.2"); empty (the start)
// leaves it to the system.
void SetDialSourceForTesting(const std::string& ip);

// What a server does after a failed accept.
enum class AcceptFailure {
  kRetry,  // an interruption, or a failure of that one connection: at once
  kRest,   // out of descriptors or memory: passes, but not at once
  kFatal,  // the listening socket itself is unusable
};
AcceptFailure ClassifyAcceptFailure(int err);

// How long a server rests after failures that pass by themselves: min
// first, doubling up to max while they go on.
class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds min = std::chrono::milliseconds(5),
                   std::chrono::milliseconds max = std::chrono::seconds(1))
      : min_(min), max_(max) {}
  // The rest after one more failure.
  std::chrono::milliseconds Next() {
    current_ = current_.count() == 0 ? min_ : std::min(current_ * 2, max_);
    return current_;
  }
  // After a success: the next failure rests min again.
  void Reset() { current_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds min_, max_;
  std::chrono::milliseconds current_{0};
};

class Listener {
 public:
  // Listens on host:port; port 0 picks a free one (see Port()).
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection; fails once Close has been called.
  Result<std::unique_ptr<Conn>> Accept();

  // Told about a rest after a failed accept: the errno value and the rest.
  using RestSink = std::function<void(int err, std::chrono::milliseconds rest)>;
  // A server's accept loop in one call: waits for the next connection,
  // retrying failures of one connection at once and resting after those
  // that pass (see Backoff; on_rest hears of each rest, which Close cuts
  // short). The connection's socket does not block when non_blocking is
  // set. Fails with kClosed once Close has been called, or with the
  // failure of a listener that cannot accept.
  Result<std::unique_ptr<Conn>> AcceptServing(Backoff& backoff, const RestSink& on_rest,
                                              bool non_blocking);
  // Waits for rest, or less when Close is called; false once it has been.
  bool Rest(std::chrono::milliseconds rest);

  // Wakes a blocked Accept and stops listening.
  void Close();
  uint16_t Port() const { return port_; }
  // The listening socket, for a server that waits on it itself.
  int fd() const { return fd_.load(); }

 private:
  Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  std::atomic<int> fd_;
  std::atomic<bool> closed_{false};
  uint16_t port_;
  Mutex rest_mu_;
  CondVar rest_cv_;  // woken by Close
};

}  // namespace orvella::net
