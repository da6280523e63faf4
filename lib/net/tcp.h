// Blocking TCP connections and listeners. The protocol itself sets no
// time-outs; SetTimeout exists so that tests can make a fault fail, not hang.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/base/stream.h"

namespace orvella::net {

class Conn : public Reader, public Writer {
 public:
  explicit Conn(int fd);
  // remote: the peer's "host:port", as accept reported it.
  Conn(int fd, std::string remote);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<size_t> Read(std::span<char> buf) override;
  Status Write(BytesView data) override;
  // Shuts both directions down and releases the socket; safe to call twice
  // and from another thread than the one blocked in Read.
  void Close();
  // Half-closes the sending side so the peer reads the end of the stream.
  void CloseWrite();
  // Limits each later read and write; zero removes the limit.
  Status SetTimeout(std::chrono::milliseconds timeout);
  std::string RemoteAddress() const { return remote_; }
  std::string LocalAddress() const;
  int fd() const { return fd_.load(); }

 private:
  std::atomic<int> fd_;
  std::string remote_;
};

// Splits "host:port" ("[v6]:port" too). Fails on a missing or bad port.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view location);

// Connects to "host:port".
Result<std::unique_ptr<Conn>> Dial(std::string_view location);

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

 private:
  Listener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  std::atomic<int> fd_;
  std::atomic<bool> closed_{false};
  uint16_t port_;
};

}  // namespace orvella::net
