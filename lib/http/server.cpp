// The server's own side of serving: listening, a connection's turn (its
// requests read, handled and answered while they come without a wait), and
// the in-memory path for fuzzing. The pool that runs turns is in
// worker_pool.cpp, reading a request in request_parser.cpp, answering in
// response_writer.cpp.
#include "lib/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "lib/http/request_parser.h"
#include "lib/http/response_writer.h"
#include "lib/http/worker_pool.h"
#include "lib/log/diag.h"
#include "lib/net/peer_owner.h"
#include "lib/net/tcp.h"

namespace orvella::http {

using namespace serving;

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

serving::TurnEnd HttpServer::Impl::Turn(Session& s) {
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

// Serves the session's requests while they come without a wait: its next
// request's bytes are there when this is called, or come within the
// header deadline.
serving::TurnEnd HttpServer::Impl::ServeRequests(Session& s) {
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
      end = ReadRequest(c, s.buf, parser, deadline, settings.body_timeout);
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
    // Served as the program serves: parked in the set, taken by a worker.
    if (impl->set_error && impl->Admit(*conn) &&
        impl->Add(std::move(conn), std::chrono::steady_clock::now())) {
      MutexLock lock(impl->mu);
      impl->changed.Wait(impl->mu, [&]() REQUIRES(impl->mu) { return impl->live.empty(); });
    }
  }
  {
    MutexLock lock(impl->mu);
    impl->closed = true;
  }
  impl->SignalClosing();
  impl->supervisor_wake.NotifyAll();
  {
    MutexLock lock(impl->mu);
    impl->changed.Wait(impl->mu, [&]() REQUIRES(impl->mu) {
      return impl->workers.empty() && !impl->supervising;
    });
  }
  writer.join();
  reader.join();
  ::close(client);
  return answer;
}

std::optional<TakenConnection> TakeConnection(ResponseWriter& w) {
  auto* res = dynamic_cast<serving::Response*>(&w);
  if (res == nullptr) return std::nullopt;
  return res->Take();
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
