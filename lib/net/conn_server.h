// The connection server every protocol server runs on: it accepts, waits
// until a connection's first message has fully arrived, and only then lets
// one of a bounded set of reused threads run the handler on it.
//
// Idle and slow connections therefore cost a descriptor and the bytes they
// sent, never a thread: they wait in one epoll set until their message is
// complete or their read deadline passes; before that, the kernel holds a
// new connection back until its first bytes come, for a second at most, so
// most requests are whole when accepted. The threads wait in that same set
// and take turns: whichever takes the listening socket accepts one
// connection and re-arms it at once for the next thread, so no hand-over
// sits between accepting and serving. A thread about to serve starts another
// one only when every other thread is serving, up to MaxThreads; threads
// are kept for the next connections until they have had nothing to do for
// IdleThreadWait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/bytes.h"
#include "lib/base/result.h"
#include "lib/net/tcp.h"

namespace orvella::net {

struct ServerOptions {
  // The first message must have fully arrived this long after accept; the
  // handler's later reads each wait at most this long.
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(30)};
  // Each write of the handler completes within this.
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(30)};
  // Threads serving or waiting, at most.
  int MaxThreads = 256;
  // A thread with nothing to do for this long ends (one always stays).
  std::chrono::milliseconds IdleThreadWait{std::chrono::seconds(2)};
  // After a failed accept the listener rests this long, doubling up to
  // MaxBackoff while failures go on.
  std::chrono::milliseconds MinBackoff{5};
  std::chrono::milliseconds MaxBackoff{std::chrono::seconds(1)};
  // The first message's last byte stays unread in the kernel until the
  // handler reads it, and the handler starts only once it has arrived too.
  // A process that dies before the handler took it leaves unread data, so
  // the kernel resets the connection instead of closing it: a sender can
  // tell "died before it was done" from "done".
  bool KeepLastByte = false;
};

// How many bytes the first message takes, judged from its first bytes: 0
// while that is not known yet. A value not above the bytes given means the
// message is ready to be handled (also the way to hand a bad header to the
// handler at once, which then reports it). It is known at the latest once
// the whole message is given.
using MessageSize = std::function<size_t(BytesView received)>;

// Serves one connection. The stream yields the bytes already received, then
// the socket's; the connection is closed when the handler returns.
using StreamHandler = std::function<void(Stream& stream)>;

// Told about failed accepts, at most once a second.
using AcceptFailureSink = std::function<void(const Error& error)>;

class ConnServer {
 public:
  // Listens on host:port (port 0 picks a free one) and serves at once.
  static Result<std::shared_ptr<ConnServer>> Listen(const std::string& host, uint16_t port,
                                                    ServerOptions options, MessageSize size,
                                                    StreamHandler handler,
                                                    AcceptFailureSink on_accept_failure);
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  uint16_t Port() const;
  // Stops accepting, closes the connections still waiting for their
  // message, and returns once every thread that is not serving has ended and
  // let go of the handler. Handlers still running finish on their threads.
  void Stop();
  // Threads now serving or waiting; connections waiting for their message.
  int Threads() const;
  int Waiting() const;

  class Impl;

 private:
  explicit ConnServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Bytes read ahead, then the connection's own.
class BufferedStream : public Stream {
 public:
  BufferedStream(Stream& inner, Bytes ahead) : inner_(inner), ahead_(std::move(ahead)) {}
  Result<size_t> Read(std::span<char> buf) override;
  bool CanPeek() const override { return inner_.CanPeek(); }
  Result<size_t> Peek(std::span<char> buf) override;
  Status Write(BytesView data) override { return inner_.Write(data); }
  std::string RemoteAddress() const override { return inner_.RemoteAddress(); }
  void Close() override { inner_.Close(); }
  void Abort() override { inner_.Abort(); }

 private:
  Stream& inner_;
  Bytes ahead_;
  size_t pos_ = 0;
};

// An in-memory connection for handler tests: reads the given bytes, keeps
// what is written.
class MemoryStream : public Stream {
 public:
  explicit MemoryStream(Bytes input, std::string remote = "memory")
      : input_(std::move(input)), remote_(std::move(remote)) {}
  Result<size_t> Read(std::span<char> buf) override;
  Status Write(BytesView data) override {
    output_.append(data);
    return Ok();
  }
  std::string RemoteAddress() const override { return remote_; }
  void Close() override { closed_ = true; }
  const Bytes& Written() const { return output_; }
  bool Closed() const { return closed_; }

 private:
  Bytes input_;
  size_t pos_ = 0;
  Bytes output_;
  std::string remote_;
  bool closed_ = false;
};

}  // namespace orvella::net
