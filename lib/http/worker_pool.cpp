#include "lib/http/worker_pool.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace orvella::http {

using namespace serving;

namespace {

// Whether bytes of the client wait to be read: its next request has come.
bool HasUnread(int fd) {
  int n = 0;
  return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

Status HttpServer::Impl::OpenSet() {
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return Fail(SystemError("http: epoll_create1", errno));
  timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer_fd < 0) return Fail(SystemError("http: timerfd_create", errno));
  closing_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (closing_fd < 0) return Fail(SystemError("http: eventfd", errno));
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &timer_fd;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, timer_fd, &ev) != 0)
    return Fail(SystemError("http: epoll_ctl", errno));
  // Never read: once written, every worker's wait sees it.
  ev.events = EPOLLIN;
  ev.data.ptr = &closing_fd;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, closing_fd, &ev) != 0)
    return Fail(SystemError("http: epoll_ctl", errno));
  return Ok();
}

void HttpServer::Impl::SignalClosing() {
  if (closing_fd < 0) return;
  uint64_t one = 1;
  (void)!::write(closing_fd, &one, sizeof one);
}

// The timer fires no later than deadline. Parked deadlines mostly only grow,
// so this seldom touches the timer.
void HttpServer::Impl::WakeBy(SteadyTime deadline) {
  if (timer_fd < 0 || deadline >= timer_at) return;
  timer_at = deadline;
  itimerspec spec{};
  const auto ns = std::max<SteadyTime::rep>(deadline.time_since_epoch().count(), 1);  // 0 disarms
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  (void)::timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void HttpServer::Impl::ParkLocked(Session& s, SteadyTime deadline) {
  s.deadline = deadline;
  s.parked = true;
  // At the end: nothing parked before it has waited less. (Placing it by
  // when its request came walked the list, a cache miss a step, under the
  // lock every worker takes for every request.)
  if (s.node.empty()) s.node.push_back(&s);
  s.parked_at = s.node.begin();
  parked.splice(parked.end(), s.node, s.parked_at);
  WakeBy(deadline);
}

// A worker has the session: it is no longer parked, and one shut down is
// the worker's to end.
void HttpServer::Impl::Unpark(Session& s) {
  if (s.parked) {
    s.node.splice(s.node.end(), parked, s.parked_at);
    s.parked = false;
  }
  if (s.shut) {
    s.shut = false;
    --shut;
  }
}

// Shuts a parked session down; the worker the set then hands it to reads
// its end and closes it.
void HttpServer::Impl::ShutLocked(Session& s) {
  s.shut = true;
  ++shut;
  if (int fd = s.conn->fd(); fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
}

// Shuts down the parked sessions whose deadline has passed and sets the
// timer for the next.
void HttpServer::Impl::Sweep() {
  uint64_t fired;
  (void)!::read(timer_fd, &fired, sizeof fired);
  MutexLock lock(mu);
  timer_at = SteadyTime::max();
  const auto now = std::chrono::steady_clock::now();
  SteadyTime next = SteadyTime::max();
  for (Session* s : parked) {
    if (s->shut) continue;
    if (s->deadline > now) {
      next = std::min(next, s->deadline);
    } else {
      ShutLocked(*s);
    }
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.ptr = &timer_fd;
  (void)::epoll_ctl(epfd, EPOLL_CTL_MOD, timer_fd, &ev);
  if (next != SteadyTime::max()) WakeBy(next);
}

// Waits for a place in the bound. A connection that only waits for its next
// request costs its client nothing to open again: as many as are wanted are
// shut down, longest waiting first, never one whose request has come.
bool HttpServer::Impl::WaitForRoom() {
  MutexLock lock(mu);
  while (!closed && InUse() >= settings.max_connections) {
    room_wanted = true;
    const size_t want = InUse() - settings.max_connections + 1;
    for (auto it = parked.begin(); it != parked.end() && shut < want; ++it) {
      Session& s = **it;
      if (s.shut || HasUnread(s.conn->fd())) continue;
      ShutLocked(s);
    }
    changed.Wait(mu);
  }
  room_wanted = false;
  return !closed;
}

// Parks a new connection until its first bytes come (or its header
// deadline passes) and makes sure a worker waits for it.
bool HttpServer::Impl::Add(std::shared_ptr<Conn> conn, SteadyTime accepted) {
  auto owned = std::make_unique<Session>(std::move(conn), accepted);
  Session* s = owned.get();
  const int fd = s->conn->fd();
  {
    MutexLock lock(mu);
    if (closed) return false;
    live.emplace(s, std::move(owned));
    ParkLocked(*s, accepted + settings.header_timeout);
  }
  epoll_event ev{};
  ev.events = kParkEvents;
  ev.data.ptr = s;
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Complain("http: cannot wait for a connection:", SystemError("epoll_ctl", errno).text);
    End(*s);
    return true;
  }
  return EnsureWorker();
}

// Counts a worker about to start when none waits and fewer than the cores'
// worth run; true when the caller must launch it.
bool HttpServer::Impl::ReserveWorker() {
  if (closed || waiting > 0 || workers.size() >= std::min(pollers, MaxWorkers())) return false;
  workers.insert(nullptr);  // its place, until it runs and takes its own
  ++waiting;
  return true;
}

// Starts the thread of a reserved worker; false, undoing the reservation
// and leaving the retry to the supervisor, when it cannot be started.
bool HttpServer::Impl::LaunchWorker() {
  try {
    std::thread([self = shared_from_this()] { self->Work(); }).detach();
    return true;
  } catch (const std::system_error& e) {
    {
      MutexLock lock(mu);
      workers.erase(workers.find(nullptr));
      --waiting;
    }
    changed.NotifyAll();
    Complain("http: cannot start a connection task:", std::string(e.what()));
    StartSupervisor();
    return false;
  }
}

// A worker must wait on the set for what comes: started here when none
// does, retried after a rest while none can be started. False once closed.
bool HttpServer::Impl::EnsureWorker() {
  net::Backoff backoff;
  while (true) {
    bool launch, supervise;
    {
      MutexLock lock(mu);
      if (closed) break;
      launch = ReserveWorker();
      supervise = !launch && waiting == 0 && !supervising;
    }
    if (!launch) {
      if (supervise) StartSupervisor();
      return true;
    }
    if (LaunchWorker()) return true;
    const auto rest = backoff.Next();
    Complain("http: cannot start a connection task; retrying in",
             std::to_string(rest.count()) + "ms");
    if (!Pause(rest)) break;
  }
  // Closed with no worker to end the sessions that wait: this thread does.
  bool work;
  {
    MutexLock lock(mu);
    work = workers.empty();
    if (work) {
      workers.insert(nullptr);
      ++waiting;
    }
  }
  if (work) Work();
  return false;
}

void HttpServer::Impl::StartSupervisor() {
  MutexLock lock(mu);
  if (closed || supervising) return;
  try {
    std::thread([self = shared_from_this()] { self->Supervise(); }).detach();
    supervising = true;
  } catch (const std::system_error& e) {
    lock.Unlock();
    Complain("http: cannot start the workers' supervisor:", std::string(e.what()));
  }
}

// A worker's life: takes one ready session at a time from the set and
// serves it. Counted in workers and waiting (under its nullptr place) by
// whoever started it.
void HttpServer::Impl::Work() {
  (void)::pthread_setname_np(::pthread_self(), kWorkerName);
  Worker self;
  {
    MutexLock lock(mu);
    workers.erase(workers.find(nullptr));
    workers.insert(&self);
  }
  epoll_event ev{};
  while (true) {
    int n = ::epoll_wait(epfd, &ev, 1, kWorkerLingerMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      Complain("http: cannot wait for connections:", SystemError("epoll_wait", errno).text);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (n > 0 && ev.data.ptr == &timer_fd) {
      Sweep();
      continue;
    }
    bool launch = false, supervise = false;
    Session* s = nullptr;
    {
      MutexLock lock(mu);
      // Nothing for a while: leave, unless no other worker waits. Closed: leave.
      if (n == 0 ? waiting > 1 : ev.data.ptr == &closing_fd) {
        --waiting;
        workers.erase(&self);
        break;
      }
      if (n == 0) continue;
      s = static_cast<Session*>(ev.data.ptr);
      // Parked under this lock: all the parking worker did is seen here.
      Unpark(*s);
      --waiting;
      ++busy;
      self.busy_since = std::chrono::steady_clock::now();
      // The last waiting worker takes this one: another waits in its place,
      // up to about a worker per core; beyond, or when it cannot start, the
      // supervisor adds them.
      launch = ReserveWorker();
      supervise = !supervising && ((waiting == 0 && !launch) || busy >= pollers);
    }
    if (launch) (void)LaunchWorker();
    if (supervise) StartSupervisor();
    Run(*s, self);  // counts this worker waiting again
  }
  changed.NotifyAll();
}

// While no worker waits or about a worker per core is busy, starts another
// worker whenever none waits and held-up ones leave fewer than that many
// serving. Ends when a worker waits and fewer have been busy for a while.
void HttpServer::Impl::Supervise() {
  (void)::pthread_setname_np(::pthread_self(), "http supervisor");
  MutexLock lock(mu);
  auto calm_since = std::chrono::steady_clock::now();
  while (!closed) {
    supervisor_wake.WaitFor(mu, kSuperviseTick, [&]() REQUIRES(mu) { return closed; });
    if (closed) break;
    const auto now = std::chrono::steady_clock::now();
    if (waiting > 0 && busy < pollers) {
      if (now - calm_since >= kSuperviseLinger) break;
      continue;
    }
    calm_since = now;
    if (waiting > 0 || workers.size() >= MaxWorkers()) continue;
    size_t stuck = 0;
    for (const Worker* w : workers)
      if (w && w->busy_since && now - *w->busy_since >= kHeldUp) ++stuck;
    if (workers.size() >= pollers && workers.size() - std::min(stuck, workers.size()) >= pollers)
      continue;
    workers.insert(nullptr);
    ++waiting;
    lock.Unlock();
    bool started = true;
    try {
      std::thread([self = shared_from_this()] { self->Work(); }).detach();
    } catch (const std::system_error& e) {
      started = false;
      Complain("http: cannot start a connection task:", std::string(e.what()));
    }
    lock.Lock();
    if (!started) {
      workers.erase(workers.find(nullptr));
      --waiting;
    }
  }
  supervising = false;
  changed.NotifyAll();
}

void HttpServer::Impl::Run(Session& s, Worker& self) {
  switch (Turn(s)) {
    case TurnEnd::kPark:
      if (Park(s, self)) return;
      break;
    case TurnEnd::kEnd:
    case TurnEnd::kTaken:
      break;
  }
  End(s, &self);
}

// The worker is done with its session and goes back to wait on the set.
void HttpServer::Impl::Idle(Worker& self) {
  ++waiting;
  --busy;
  self.busy_since.reset();
}

// Parks the session until its next request; false when it cannot be. A
// worker parking its session counts itself waiting again in the same
// hold of the lock.
bool HttpServer::Impl::Park(Session& s, Worker& self) {
  // A parked connection holds no more than a read's worth: one large
  // request does not keep its buffer for as long as the connection lives.
  if (s.buf.size() == 0 && s.buf.capacity() > kReadChunk) s.buf.shrink_to_fit();
  MutexLock lock(mu);
  ParkLocked(s, std::chrono::steady_clock::now() + settings.idle_timeout);
  // The accept loop may be waiting for this one to fall idle.
  if (room_wanted) changed.NotifyAll();
  epoll_event ev{};
  ev.events = kParkEvents;
  ev.data.ptr = &s;
  // From here on another worker may have it. The re-arm is made under the
  // lock that worker takes first, so that it sees all this one did, the
  // re-arm too (ThreadSanitizer, which counts only an added event as a
  // hand-over, sees it through the lock).
  if (::epoll_ctl(epfd, EPOLL_CTL_MOD, s.conn->fd(), &ev) == 0) {
    Idle(self);
    return true;
  }
  Unpark(s);
  return false;
}

void HttpServer::Impl::End(Session& s, Worker* self) {
  std::unique_ptr<Session> owned;
  bool last;
  {
    // Forget the descriptor before closing it, so that nothing here shuts
    // down a number the system has handed out again. A taken one is no
    // longer ours to close.
    MutexLock lock(mu);
    if (self) Idle(*self);
    Unpark(s);
    auto it = live.find(&s);
    owned = std::move(it->second);
    live.erase(it);
    last = closed && live.empty();
  }
  owned->conn->Close();
  owned.reset();
  if (last) SignalClosing();
  changed.NotifyAll();
}

}  // namespace orvella::http
