// ConnServer: one epoll set holds the listening socket, the connections whose
// first message is still arriving, and a wake-up descriptor for the stop.
// Every entry but the wake-up is armed one-shot, so each readiness goes to
// exactly one of the threads waiting in the set.
#include "lib/net/conn_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/base/mutex.h"

namespace orvella::net {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint64_t kWakeId = 0;
constexpr uint64_t kListenId = 1;
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

class ConnServer::Impl : public std::enable_shared_from_this<ConnServer::Impl> {
 public:
  Impl(ServerOptions options, MessageSize size, StreamHandler handler, AcceptFailureSink sink)
      : options_(options),
        size_(std::move(size)),
        handler_(std::move(handler)),
        sink_(std::move(sink)),
        backoff_(options.MinBackoff, options.MaxBackoff) {}

  ~Impl() {
    for (auto& [id, p] : pending_) ::close(p->fd);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  Status Open(const std::string& host, uint16_t port) {
    listener_ = ORV_TRY(Listener::Listen(host, port));
    listen_fd_ = listener_->fd();
    // Accepted sockets inherit these from the listener: no calls per connection.
    int one = 1, idle_s = 60;
    (void)::setsockopt(listen_fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    (void)::setsockopt(listen_fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
    (void)::setsockopt(listen_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The kernel hands a connection over once its first bytes or its end
    // have come, so the thread that accepts it mostly finds the request
    // there and serves it at once: no second wake-up, which could go to
    // another thread on a cold core. One silent for a second is handed over
    // then and waits in the set like any other (meanwhile it costs no
    // descriptor).
    int defer_s = 1;
    (void)::setsockopt(listen_fd_, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof defer_s);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return Fail(SystemError("epoll_create1", errno));
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return Fail(SystemError("eventfd", errno));
    epoll_event wake{};
    wake.events = EPOLLIN;  // level-triggered: once written, it wakes every thread
    wake.data.u64 = kWakeId;
    epoll_event listen{};
    listen.events = EPOLLIN | EPOLLONESHOT;
    listen.data.u64 = kListenId;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0 ||
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listen) != 0) {
      return Fail(SystemError("epoll_ctl", errno));
    }
    MutexLock lock(mu_);
    ++threads_;
    if (!StartThread()) {
      --threads_;
      return Fail("Cannot start a connection thread.");
    }
    return Ok();
  }

  uint16_t Port() const { return listener_->Port(); }

  int Threads() const {
    MutexLock lock(mu_);
    return threads_;
  }
  int Waiting() const {
    MutexLock lock(mu_);
    return static_cast<int>(pending_.size());
  }

  void Stop() {
    std::vector<int> to_close;
    MutexLock lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      if (listener_) {
        (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
        listener_->Close();
      }
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second->busy) {
          ++it;  // its thread closes it
          continue;
        }
        (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
        to_close.push_back(it->second->fd);
        it = pending_.erase(it);
      }
      uint64_t one = 1;
      if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    }
    lock.Unlock();
    for (int fd : to_close) ::close(fd);
    lock.Lock();
    gone_.Wait(mu_, [&]() REQUIRES(mu_) { return threads_ == serving_; });
    handler_ = nullptr;
  }

 private:
  struct Pending {
    int fd;
    std::string remote;
    Bytes data;
    SteadyClock::time_point deadline;
    bool busy = false;     // a thread is reading it
    bool expired = false;  // its deadline passed while busy
  };
  enum class Fill { kReady, kWait };

  bool StartThread() {
    try {
      std::thread([self = shared_from_this()] { self->Run(); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void Run() {
    auto last_work = SteadyClock::now();
    while (true) {
      int timeout_ms;
      {
        MutexLock lock(mu_);
        if (stopping_) return Leave();
        auto until = last_work + options_.IdleThreadWait;
        if (!deadlines_.empty()) until = std::min(until, deadlines_.front().first);
        if (rearm_at_) until = std::min(until, *rearm_at_);
        auto wait = std::chrono::ceil<milliseconds>(until - SteadyClock::now());
        timeout_ms = static_cast<int>(std::max<int64_t>(0, wait.count()));
      }
      epoll_event ev{};
      int n = ::epoll_wait(epoll_fd_, &ev, 1, timeout_ms);
      {
        MutexLock lock(mu_);
        if (stopping_) return Leave();
      }
      Housekeep();
      const auto now = SteadyClock::now();
      if (n <= 0) {
        if (n == 0 && now - last_work >= options_.IdleThreadWait) {
          MutexLock lock(mu_);
          if (threads_ > 1) return Leave();
          last_work = now;
        }
        continue;
      }
      last_work = now;
      if (ev.data.u64 == kWakeId) continue;
      std::unique_ptr<Pending> ready = ev.data.u64 == kListenId ? Accept() : Continue(ev.data.u64);
      if (ready) Serve(std::move(ready));
    }
  }

  // Called with mu_ held, as the thread's last act on the state.
  void Leave() REQUIRES(mu_) {
    --threads_;
    gone_.NotifyAll();
  }

  void ArmListener() {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kListenId;
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
  }

  // Closes connections past their read deadline; re-arms a resting listener.
  void Housekeep() {
    std::vector<int> to_close;
    {
      MutexLock lock(mu_);
      const auto now = SteadyClock::now();
      while (!deadlines_.empty() && deadlines_.front().first <= now) {
        auto it = pending_.find(deadlines_.front().second);
        deadlines_.pop_front();
        if (it == pending_.end()) continue;
        if (it->second->busy) {
          it->second->expired = true;
          continue;
        }
        (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second->fd, nullptr);
        to_close.push_back(it->second->fd);
        pending_.erase(it);
      }
      if (rearm_at_ && *rearm_at_ <= now && !stopping_) {
        rearm_at_.reset();
        ArmListener();
      }
    }
    for (int fd : to_close) ::close(fd);
  }

  std::unique_ptr<Pending> Accept() {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (ClassifyAcceptFailure(err) == AcceptFailure::kRetry) {
        ArmListener();
        return nullptr;
      }
      // Out of descriptors or memory: rest, so that the failure neither
      // spins a core nor floods the log, and try again later. Nothing ends
      // this loop but Stop, not even a listener that looks broken.
      bool report = false;
      {
        MutexLock lock(mu_);
        if (stopping_) return nullptr;
        had_failure_ = true;
        const auto now = SteadyClock::now();
        rearm_at_ = now + backoff_.Next();
        if (!reported_ || now - last_report_ >= std::chrono::seconds(1)) {
          reported_ = true;
          last_report_ = now;
          report = true;
        }
      }
      if (report && sink_) {
        try {
          sink_(SystemError("accept tcp " + listener_address(), err));
        } catch (...) {
        }
      }
      return nullptr;
    }
    if (had_failure_.load(std::memory_order_relaxed)) ResetBackoff();
    ArmListener();

    auto p = std::make_unique<Pending>();
    p->fd = fd;
    p->remote = AddressText(peer);
    p->deadline = SteadyClock::now() + options_.ReadTimeout;
    // The request has often arrived with the connection.
    if (FillFrom(*p) == Fill::kReady) return p;

    MutexLock lock(mu_);
    if (stopping_) {
      ::close(fd);
      return nullptr;
    }
    const uint64_t id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      return nullptr;
    }
    deadlines_.emplace_back(p->deadline, id);
    pending_.emplace(id, std::move(p));
    return nullptr;
  }

  void ResetBackoff() {
    MutexLock lock(mu_);
    backoff_.Reset();
    had_failure_ = false;
  }

  std::string listener_address() const { return ":" + std::to_string(listener_->Port()); }

  // More bytes arrived for a waiting connection.
  std::unique_ptr<Pending> Continue(uint64_t id) {
    Pending* p;
    {
      MutexLock lock(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return nullptr;
      p = it->second.get();
      p->busy = true;
    }
    const Fill fill = FillFrom(*p);
    int to_close = -1;
    std::unique_ptr<Pending> ready;
    {
      MutexLock lock(mu_);
      auto it = pending_.find(id);  // only this thread removes a busy entry
      if (fill == Fill::kReady || p->expired || stopping_) {
        // Its one-shot entry is disarmed and goes when the socket is closed.
        if (fill == Fill::kReady && !stopping_) {
          ready = std::move(it->second);
        } else {
          to_close = p->fd;
        }
        pending_.erase(it);
      } else {
        p->busy = false;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = id;
        (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, p->fd, &ev);
      }
    }
    if (to_close >= 0) ::close(to_close);
    return ready;
  }

  // Reads what has arrived, without waiting. Ready once the first message
  // is complete, or at the end of the stream or a failure, which the
  // handler then meets itself.
  Fill FillFrom(Pending& p) {
    char buf[kReadChunk];
    const size_t keep = options_.KeepLastByte ? 1 : 0;
    while (true) {
      bool arrived = false;
      const size_t need = size_(p.data);
      if (need != 0 && p.data.size() >= need) return Fill::kReady;
      size_t want = sizeof buf;
      if (need != 0) {
        if (p.data.size() + keep == need) return LastByteHere(p.fd);
        want = std::min(want, need - keep - p.data.size());
      } else if (keep) {
        // Look before taking: the message may end within what has come.
        ssize_t n = ::recv(p.fd, buf, want, MSG_PEEK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::kWait;
        if (n <= 0) return Fill::kReady;  // the end or a failure, for the handler
        const size_t had = p.data.size();
        p.data.append(buf, static_cast<size_t>(n));
        const size_t known = size_(p.data);
        p.data.resize(had);
        // Its last byte is among those looked at: ready, it has come.
        if (known != 0 && known <= had + 1) return Fill::kReady;
        // Unknown yet: the message goes on past them, so all may be taken
        // (and no more, however many have come since).
        want = std::min(want, known != 0 ? known - 1 - had : static_cast<size_t>(n));
        // All but the last byte taken, and that one was seen: ready, with
        // no second look.
        arrived = known != 0 && had + static_cast<size_t>(n) >= known;
      }
      ssize_t n = ::recv(p.fd, buf, want, 0);
      if (arrived && n == static_cast<ssize_t>(want)) {
        p.data.append(buf, want);
        return Fill::kReady;
      }
      if (n > 0) {
        p.data.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return Fill::kReady;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::kWait;
      return Fill::kReady;
    }
  }

  // Whether the byte left in the kernel has come (or the end, or a
  // failure, which the handler meets).
  static Fill LastByteHere(int fd) {
    while (true) {
      char byte;
      ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK);
      if (n >= 0) return Fill::kReady;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::kWait;
      return Fill::kReady;
    }
  }

  void Serve(std::unique_ptr<Pending> p) {
    StreamHandler handler;
    bool spawn = false;
    {
      MutexLock lock(mu_);
      // Someone must go on accepting while this thread serves. A thread
      // that is not serving is on its way back to the set without waiting
      // on anything, so it counts as well as one already there: a new
      // thread is made only when every other one is serving.
      if (threads_ - serving_ <= 1 && threads_ < options_.MaxThreads && !stopping_) {
        ++threads_;
        spawn = true;
      }
      ++serving_;
      handler = handler_;
    }
    if (spawn && !StartThread()) {
      MutexLock lock(mu_);
      --threads_;
    }
    {
      Conn conn(p->fd, std::move(p->remote), /*no_delay=*/false);
      conn.SetDeadlines(options_.ReadTimeout, options_.WriteTimeout);
      BufferedStream stream(conn, std::move(p->data));
      if (handler) {
        try {
          handler(stream);
        } catch (...) {
        }
      }
      conn.Close();
    }
    MutexLock lock(mu_);
    --serving_;
  }

  const ServerOptions options_;
  const MessageSize size_;
  StreamHandler handler_ GUARDED_BY(mu_);  // cleared by Stop
  const AcceptFailureSink sink_;
  std::unique_ptr<Listener> listener_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> had_failure_{false};

  mutable Mutex mu_;
  std::unordered_map<uint64_t, std::unique_ptr<Pending>> pending_ GUARDED_BY(mu_);
  // Read deadlines in order: every connection gets the same time-out.
  std::deque<std::pair<SteadyClock::time_point, uint64_t>> deadlines_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 2;
  int threads_ GUARDED_BY(mu_) = 0;  // running threads
  int serving_ GUARDED_BY(mu_) = 0;  // threads running the handler
  bool stopping_ GUARDED_BY(mu_) = false;
  std::optional<SteadyClock::time_point> rearm_at_ GUARDED_BY(mu_);
  Backoff backoff_ GUARDED_BY(mu_);
  bool reported_ GUARDED_BY(mu_) = false;
  SteadyClock::time_point last_report_ GUARDED_BY(mu_);
  CondVar gone_;

  friend class ConnServer;
};

Result<std::shared_ptr<ConnServer>> ConnServer::Listen(const std::string& host, uint16_t port,
                                                       ServerOptions options, MessageSize size,
                                                       StreamHandler handler,
                                                       AcceptFailureSink on_accept_failure) {
  auto impl = std::make_shared<Impl>(options, std::move(size), std::move(handler),
                                     std::move(on_accept_failure));
  if (auto opened = impl->Open(host, port); !opened) {
    impl->Stop();
    return std::unexpected(opened.error());
  }
  return std::shared_ptr<ConnServer>(new ConnServer(std::move(impl)));
}

ConnServer::~ConnServer() { impl_->Stop(); }
uint16_t ConnServer::Port() const { return impl_->Port(); }
void ConnServer::Stop() { impl_->Stop(); }
int ConnServer::Threads() const { return impl_->Threads(); }
int ConnServer::Waiting() const { return impl_->Waiting(); }

Result<size_t> BufferedStream::Read(std::span<char> buf) {
  if (pos_ < ahead_.size()) {
    size_t n = std::min(buf.size(), ahead_.size() - pos_);
    std::memcpy(buf.data(), ahead_.data() + pos_, n);
    pos_ += n;
    if (pos_ == ahead_.size()) {
      Bytes().swap(ahead_);
      pos_ = 0;
    }
    return n;
  }
  return inner_.Read(buf);
}

Result<size_t> BufferedStream::Peek(std::span<char> buf) {
  if (pos_ < ahead_.size()) {
    size_t n = std::min(buf.size(), ahead_.size() - pos_);
    std::memcpy(buf.data(), ahead_.data() + pos_, n);
    return n;
  }
  return inner_.Peek(buf);
}

Result<size_t> MemoryStream::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), input_.size() - pos_);
  if (n) std::memcpy(buf.data(), input_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace orvella::net
