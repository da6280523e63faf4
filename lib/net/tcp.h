// TCP connections and listeners. Client connections block, with an optional
// time-out per operation (SetTimeout); connections served by ConnServer run
// every read and write against a deadline (SetDeadlines).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/base/stream.h"

namespace orvella::net {

// A connection as a handler sees it: a byte stream with the peer's address.
class Stream : public Reader, public Writer {
 public:
  virtual std::string RemoteAddress() const = 0;
  // Ends the connection; the peer reads the end of the stream.
  virtual void Close() = 0;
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
  Status Write(BytesView data) override;
  // Shuts both directions down and releases the socket; safe to call twice
  // and from another thread than the one blocked in Read.
  void Close() override;
  // Half-closes the sending side so the peer reads the end of the stream.
  void CloseWrite();
  // Limits each later read and write; zero removes the limit.
  Status SetTimeout(std::chrono::milliseconds timeout);
  // For a non-blocking socket: each Read waits at most read for bytes, and
  // each Write completes within write.
  void SetDeadlines(std::chrono::milliseconds read, std::chrono::milliseconds write);
  std::string RemoteAddress() const override { return remote_; }
  std::string LocalAddress() const;
  int fd() const { return fd_.load(); }

 private:
  std::atomic<int> fd_;
  std::string remote_;
  // Non-zero: the socket does not block, and these bound the waits.
  std::chrono::milliseconds read_deadline_{0};
  std::chrono::milliseconds write_deadline_{0};
};

// A decimal port number from 0 to 65535 (no sign, blank or other character).
// Fails with "invalid port".
Result<uint16_t> ParsePort(std::string_view text);

// Splits "host:port" ("[v6]:port" too). Fails on a missing or bad port.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view location);

// Connects to "host:port". A connect that takes longer than connect_timeout
// (when above zero) fails with the time-out kind.
Result<std::unique_ptr<Conn>> Dial(std::string_view location,
                                   std::chrono::milliseconds connect_timeout = {});

class Listener {
 public:
  // Listens on host:port; port 0 picks a free one (see Port()).
  static Result<std::unique_ptr<Listener>> Listen(const std::string& host, uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection; fails once Close has been called.
  Result<std::unique_ptr<Conn>> Accept();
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
};

}  // namespace orvella::net
