/*
 * Wraps TCP sockets for clients and servers. Conn owns one connected descriptor: Read and Peek go
 * through Receive, writes through WriteParts or SendFile, and each turns EAGAIN into a wait
 * bounded by the connection's deadlines via WaitUntil. Dial splits and resolves host:port, then
 * tries each address with ConnectWithin until one connects; Listener binds the first usable
 * address and hands out Conns from Accept or AcceptServing, which rests with backoff when
 * descriptors or memory run out. Close on either type wakes blocked threads with shutdown, while
 * only the destructor closes the descriptor.
 */
#include "lib/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

namespace orvella::net {

// IPv4 becomes "a.b.c.d:port" and IPv6 "[addr]:port"; any other family gives "", which ServerKey
// treats as no key.
std::string AddressText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "";
}

void IgnoreBrokenPipe() {
  struct sigaction now{};
  // Only the default disposition is replaced: a handler or ignore already installed by the program
  // is left as it is.
  if (::sigaction(SIGPIPE, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);
}

namespace {

std::string PeerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddressText(ss);
}

}  // namespace

// The peer text comes from getpeername and is "" when that call fails.
Conn::Conn(int fd) : Conn(fd, PeerText(fd)) {}

Conn::Conn(int fd, std::string remote, bool no_delay) : fd_(fd), remote_(std::move(remote)) {
  int one = 1;
  if (no_delay) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() {
  // The exchange hands the descriptor to exactly one closer, even if another thread reads fd_ at
  // the same time.
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits until fd is ready for events; false once until has passed first.
bool WaitUntil(int fd, short events, SteadyClock::time_point until) {
  pollfd p{fd, events, 0};
  while (true) {
    // Rounded up, so that a wait never ends just before its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) return false;
    // The cap keeps the cast to int in range for far deadlines; the loop recomputes what is left
    // after each wakeup.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the next call reports the failure
  }
}

}  // namespace

bool Conn::WaitReadable(SteadyClock::time_point until) const {
  return WaitUntil(fd_.load(), POLLIN, until);
}

// Streams that cannot look ahead fail every Peek; Conn overrides this with MSG_PEEK.
Result<size_t> Stream::Peek(std::span<char>) {
  return Fail("read " + RemoteAddress() + ": this stream cannot look ahead");
}

Result<size_t> Conn::Read(std::span<char> buf) { return Receive(buf, 0); }

Result<size_t> Conn::Peek(std::span<char> buf) { return Receive(buf, MSG_PEEK); }

// Read and Peek differ only in flags; with MSG_PEEK the bytes stay queued for the next Read. A
// return of 0 is the peer's end of stream.
Result<size_t> Conn::Receive(std::span<char> buf, int flags) {
  int fd = fd_.load();
  if (fd < 0)
    return Fail(Error::Closed("read tcp " + remote_ + ": use of closed network connection"));
  std::optional<SteadyClock::time_point> until;
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), flags);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A reset reads as end of stream, with reset_ recording that it was not an orderly close.
    if (errno == ECONNRESET) {
      reset_ = true;
      return static_cast<size_t>(0);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The deadline is fixed at the first EAGAIN as the earlier of read_until_ and now plus
      // read_deadline_; with read_deadline_ 500ms and read_until_ at max, it is now+500ms, and
      // later EAGAINs in this call keep that same deadline.
      if (!until) {
        until = read_until_;
        if (read_deadline_.count() > 0) until = std::min(*until, SteadyClock::now() + read_deadline_);
      }
      // With no deadline at all, EAGAIN, as from an SO_RCVTIMEO expiry set by SetTimeout, is
      // reported as a timeout at once instead of waiting.
      if (*until != SteadyClock::time_point::max() && WaitUntil(fd, POLLIN, *until)) continue;
      return Fail(Error::Timeout("read tcp " + remote_ + ": i/o timeout").Later());
    }
    return Fail(SystemError("read tcp " + remote_, errno).Later());
  }
}

Status Conn::Write(BytesView data) {
  const BytesView parts[] = {data};
  return WriteParts(parts);
}

// Gathers up to 16 non-empty parts into iov, sends them with sendmsg, steps past what each call
// took, and refills from the next parts once the batch is gone, until every part is sent.
Status Conn::WriteParts(std::span<const BytesView> parts, bool more) {
  int fd = fd_.load();
  if (fd < 0) {
    return Fail(Error::Closed("write tcp " + remote_ + ": use of closed network connection"));
  }
  // One deadline covers the whole call, however many sends it needs; a zero write_deadline_ makes
  // the first EAGAIN a timeout.
  const auto until = SteadyClock::now() + write_deadline_;
  constexpr size_t kMaxParts = 16;
  iovec iov[kMaxParts];
  size_t next = 0;   // the first part not yet in iov
  size_t count = 0;  // parts in iov
  size_t first = 0;  // iov index of the first part not yet sent
  while (true) {
    if (first == count) {  // refill
      first = count = 0;
      while (next < parts.size() && count < kMaxParts) {
        // Empty parts never enter iov, and a span of only empty parts returns Ok without a system
        // call.
        if (!parts[next].empty()) {
          iov[count].iov_base = const_cast<char*>(parts[next].data());
          iov[count].iov_len = parts[next].size();
          ++count;
        }
        ++next;
      }
      if (count == 0) return Ok();
    }
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = count - first;
    const bool last = next == parts.size();
    // MSG_MORE holds back a partial segment while parts remain or the caller says more follows;
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more || !last ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (write_deadline_.count() > 0 && WaitUntil(fd, POLLOUT, until)) continue;
        return Fail(Error::Timeout("write tcp " + remote_ + ": i/o timeout").Later());
      }
      return Fail(SystemError("write tcp " + remote_, errno).Later());
    }
    auto sent = static_cast<size_t>(n);
    while (first < count && sent >= iov[first].iov_len) sent -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= sent;
    }
  }
}

// Sends up to count bytes of file_fd, with the kernel advancing *offset; it returns fewer than
// count only when the file ends first.
Result<size_t> Conn::SendFile(int file_fd, off_t* offset, size_t count) {
  int fd = fd_.load();
  if (fd < 0) {
    return Fail(Error::Closed("write tcp " + remote_ + ": use of closed network connection"));
  }
  // sendfile cannot be told not to raise SIGPIPE.
  static std::once_flag no_signal;
  // The signal disposition is process-wide, so it is set at most once per process.
  std::call_once(no_signal, IgnoreBrokenPipe);
  const auto until = SteadyClock::now() + write_deadline_;
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::sendfile(fd, file_fd, offset, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;  // the file ended
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (write_deadline_.count() > 0 && WaitUntil(fd, POLLOUT, until)) continue;
      return Fail(Error::Timeout("write tcp " + remote_ + ": i/o timeout"));
    }
    // Errors meaning the peer is gone are worded like WriteParts' write errors; others name
    // sendfile.
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)
      return Fail(SystemError("write tcp " + remote_, errno));
    return Fail(SystemError("sendfile tcp " + remote_, errno));
  }
  return done;
}

// These are per-call waits: the read deadline starts at Receive's first EAGAIN, the write deadline
// when each write call begins; zero means no waiting.
void Conn::SetDeadlines(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  read_deadline_ = read;
  write_deadline_ = write;
}

void Conn::Close() {
  int fd = fd_.load();
  // Shut down first so a read blocked on another thread returns; the
  // descriptor itself is released by the destructor, which no reader outlives.
  // After Abort only the reading side: a FIN now would reach the peer
  // before the reset. Once is enough: the server's loop closes what a
  // handler has closed already.
  if (fd >= 0 && !shut_.exchange(true)) ::shutdown(fd, aborted_.load() ? SHUT_RD : SHUT_RDWR);
}

// SHUT_RD wakes a blocked reader without sending a FIN; the reset itself goes out when the
// destructor closes the descriptor, and a later Close also shuts only the reading side.
void Conn::Abort() {
  int fd = fd_.load();
  if (fd < 0) return;
  // A zero linger makes the release send a reset, whatever is unread or
  // unsent.
  linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  aborted_ = true;
  ::shutdown(fd, SHUT_RD);
}

void Conn::CloseWrite() {
  int fd = fd_.load();
  // A half-close: the peer sees end of stream while this side can still read its answer.
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

// Sets kernel time-outs on both directions; a matching cached value skips the calls. For 1500ms,
// tv is 1 second and 500000 microseconds.
Status Conn::SetTimeout(std::chrono::milliseconds timeout) {
  // Set once per connection, often twice alike (by the layers that made it).
  if (timeout_ == timeout) return Ok();
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  int fd = fd_.load();
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    // Dropping the cache makes the next call try again rather than trusting a half-applied
    // setting.
    timeout_.reset();
    return Fail(SystemError("set timeout", errno));
  }
  timeout_ = timeout;
  return Ok();
}

std::string Conn::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return AddressText(ss);
}

// "[::1]:80" gives ("::1", 80) and "host:80" gives ("host", 80); "a:b:80" is rejected as too many
// colons, "[::1]" as missing its port, while ":80" yields an empty host.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view location) {
  std::string_view host, port;
  if (!location.empty() && location.front() == '[') {
    auto close = location.find(']');
    if (close == std::string_view::npos || close + 1 >= location.size() ||
        location[close + 1] != ':') {
      return Fail("address " + std::string(location) + ": missing port in address");
    }
    host = location.substr(1, close - 1);
    port = location.substr(close + 2);
  } else {
    auto colon = location.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail("address " + std::string(location) + ": missing port in address");
    }
    host = location.substr(0, colon);
    port = location.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Fail("address " + std::string(location) + ": too many colons in address");
    }
  }
  auto number = ParsePort(port);
  if (!number) return Fail("address " + std::string(location) + ": invalid port");
  return std::pair{std::string(host), *number};
}

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars rejects signs and spaces, the end check rejects trailing text such as "80x", and
  // 65536 fails the range check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return Fail("invalid port");
  }
  return static_cast<uint16_t>(value);
}

namespace {

// connect(2), waiting at most timeout (none when 0); returns 0 or an errno
// value. The wait is the socket's own send time-out, which bounds a
// blocking connect, set for the call and lifted after it: no switches to
// non-blocking and back, and a loopback connect completes inside the call.
int ConnectWithin(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) {
    int r;
    do {
      r = ::connect(fd, addr, len);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
  }
  const auto deadline = SteadyClock::now() + timeout;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno;
  // A blocking connect ends with the send time-out, so no non-blocking switch is needed.
  int err = ::connect(fd, addr, len) == 0 ? 0 : errno;
  // The time-out passed: the kernel says "in progress".
  if (err == EINPROGRESS) err = ETIMEDOUT;
  if (err == EINTR) {
    // A signal cut the wait short; the handshake goes on without it.
    if (!WaitUntil(fd, POLLOUT, deadline)) return ETIMEDOUT;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
  }
  const timeval none{};
  // The time-out is lifted only after success, since a failed socket is closed by Dial.
  if (err == 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) err = errno;
  return err;
}

Mutex dial_source_mu;
std::string& DialSource() REQUIRES(dial_source_mu) {
  // Allocated once and never freed, so it outlives static destruction; every access holds
  // dial_source_mu.
  static auto* ip = new std::string;
  return *ip;
}

// Binds fd to the test's source address, if one is set.
int BindDialSource(int fd, int family) {
  std::string ip;
  {
    MutexLock lock(dial_source_mu);
    // Copied under the lock so bind runs without holding it.
    ip = DialSource();
  }
  // Only IPv4 candidates are bound; IPv6 ones connect from whatever address the system chooses.
  if (ip.empty() || family != AF_INET) return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // An unparseable source fails every IPv4 candidate with EINVAL.
  if (inet_pton(AF_INET, ip.c_str(), &local.sin_addr) != 1) return EINVAL;
  return ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? 0 : errno;
}

}  // namespace

void SetDialSourceForTesting(const std::string& ip) {
  MutexLock lock(dial_source_mu);
  DialSource() = ip;
}

namespace {

// The addresses Dial tries for host:port. A fully qualified name
// ("localhost.", as SRV targets come) names the same host; the system
// resolver's hosts file knows it only without the dot.
int Resolve(std::string& host, uint16_t port, addrinfo** found) {
  // Only one trailing dot goes, and a lone "." stays. host is changed in place, so Dial's lookup
  // error shows the stripped name; an empty host resolves 127.0.0.1.
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  return getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), std::to_string(port).c_str(),
                     &hints, found);
}

}  // namespace

// Keys a server by its first resolved address, so two spellings that resolve to the same first
// address share a key; any split, lookup or format failure returns location unchanged.
std::string ServerKey(std::string_view location) {
  auto split = SplitHostPort(location);
  if (!split) return std::string(location);
  addrinfo* found = nullptr;
  if (Resolve(split->first, split->second, &found) != 0 || !found) return std::string(location);
  sockaddr_storage first{};
  std::memcpy(&first, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof first));
  freeaddrinfo(found);
  std::string key = AddressText(first);
  return key.empty() ? std::string(location) : key;
}

Result<std::unique_ptr<Conn>> Dial(std::string_view location,
                                   std::chrono::milliseconds connect_timeout) {
  auto [host, port] = ORV_TRY(SplitHostPort(location));
  addrinfo* found = nullptr;
  int rc = Resolve(host, port, &found);
  if (rc != 0) {
    return Fail(Error::Text("dial tcp " + std::string(location) + ": lookup " + host + ": " +
                            gai_strerror(rc))
                    .Later());
  }
  // Stands as the error when the lookup lists no address at all.
  int last_errno = ECONNREFUSED;
  // Addresses are tried in resolver order; the first to connect wins and only the last failure is
  // reported.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int err = BindDialSource(fd, ai->ai_family);
    if (err == 0) err = ConnectWithin(fd, ai->ai_addr, ai->ai_addrlen, connect_timeout);
    if (err == 0) {
      // The peer is the address connected to: no need to ask the kernel.
      sockaddr_storage peer{};
      std::memcpy(&peer, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof peer));
      freeaddrinfo(found);
      // The Conn takes over the descriptor and closes it in its destructor.
      return std::make_unique<Conn>(fd, AddressText(peer));
    }
    last_errno = err;
    ::close(fd);
  }
  freeaddrinfo(found);
  // No connection now says nothing of a later one: the server may be back.
  return Fail(SystemError("dial tcp " + std::string(location) + ": connect", last_errno).Later());
}

// With an empty host, AI_PASSIVE asks for the wildcard address. The first address that both binds
// and listens is kept; port 0 lets the kernel choose, and the chosen port is read back below.
Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  std::string port_text = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) return Fail("listen tcp " + host + ": " + gai_strerror(rc));
  int fd = -1;
  int last_errno = 0;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    // Lets a restarted server bind its port again while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    last_errno = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) {
    return Fail(SystemError("listen tcp " + host + ":" + port_text, last_errno));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  uint16_t bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::unique_ptr<Listener>(new Listener(fd, bound));
}

// Close wakes any waiting accept or rest first; the exchange then closes the descriptor exactly
// once.
Listener::~Listener() {
  Close();
  int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Blocking accept without backoff. closed_ is checked before and after the call, so a connection
// accepted while Close runs is dropped.
Result<std::unique_ptr<Conn>> Listener::Accept() {
  while (true) {
    if (closed_) return Fail(Error::Closed("accept: use of closed network connection"));
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(fd_.load(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (closed_) {
        ::close(fd);
        return Fail(Error::Closed("accept: use of closed network connection"));
      }
      return std::make_unique<Conn>(fd, AddressText(peer));
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (closed_) return Fail(Error::Closed("accept: use of closed network connection"));
    return Fail(SystemError("accept", errno));
  }
}

// kRetry means accept again at once, kRest means the process is out of descriptors or memory and
// should wait, and kFatal ends serving.
AcceptFailure ClassifyAcceptFailure(int err) {
  // Tested before the switch: where EAGAIN and EWOULDBLOCK share a value, two case labels would
  // not compile.
  if (err == EAGAIN || err == EWOULDBLOCK) return AcceptFailure::kRetry;
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall rule refused this peer
    // Linux reports the new connection's pending network errors here.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::kRetry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kRest;
    default:
      return AcceptFailure::kFatal;
  }
}

// non_blocking applies to the accepted socket, not to the listener. Each success resets backoff,
// so rests grow only over an unbroken run of failures.
Result<std::unique_ptr<Conn>> Listener::AcceptServing(Backoff& backoff, const RestSink& on_rest,
                                                      bool non_blocking) {
  const int flags = SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0);
  while (true) {
    if (closed_) return Fail(Error::Closed("accept: use of closed network connection"));
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(fd_.load(), reinterpret_cast<sockaddr*>(&peer), &len, flags);
    // Saved at once, before the closed_ check or close can change errno.
    const int err = errno;
    if (closed_) {
      if (fd >= 0) ::close(fd);
      return Fail(Error::Closed("accept: use of closed network connection"));
    }
    if (fd >= 0) {
      backoff.Reset();
      return std::make_unique<Conn>(fd, AddressText(peer));
    }
    switch (ClassifyAcceptFailure(err)) {
      case AcceptFailure::kRetry:
        continue;
      case AcceptFailure::kFatal:
        return Fail(SystemError("accept tcp", err));
      case AcceptFailure::kRest: {
        // Out of descriptors or memory: rest, so that the failure neither
        // spins a core nor floods the log, and try again later.
        const auto rest = backoff.Next();
        if (on_rest) on_rest(err, rest);
        // Rest returns false when Close interrupts it, ending the loop with a closed error.
        if (!Rest(rest)) return Fail(Error::Closed("accept: use of closed network connection"));
      }
    }
  }
}

bool Listener::Rest(std::chrono::milliseconds rest) {
  MutexLock lock(rest_mu_);
  // WaitFor yields true when the predicate holds, so the rest reports false as soon as the
  // listener is closed and true after waiting the full time.
  return !rest_cv_.WaitFor(rest_mu_, rest, [&] { return closed_.load(); });
}

void Listener::Close() {
  // The exchange makes Close idempotent: only the first caller shuts down and notifies.
  if (closed_.exchange(true)) return;
  int fd = fd_.load();
  // Wakes an accept blocked on another thread.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  { MutexLock lock(rest_mu_); }
  rest_cv_.NotifyAll();
}

}  // namespace orvella::net
