// The server's state and its pool of workers: connections that wait for a
// request are parked in one epoll set, and workers take them from it one
// at a time. The rules the pool keeps are told above HttpServer::Impl.
// Internal to the server: server.cpp serves a connection's turn,
// worker_pool.cpp runs the pool.
#pragma once

#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23

#include <sys/epoll.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "lib/base/mutex.h"
#include "lib/http/request_parser.h"
#include "lib/http/server.h"
#include "lib/log/diag.h"
#include "lib/net/tcp.h"

namespace orvella::http {

namespace serving {

using net::Conn;

// A connection and what it keeps between its requests. While it waits for
// a request it is parked in the server's epoll set and no thread holds it;
// the worker that the set hands it to owns it until it parks it again or
// ends it.
struct Session {
  Session(std::shared_ptr<Conn> c, SteadyTime at) : conn(std::move(c)), accepted(at) {}
  std::shared_ptr<Conn> conn;
  // What was read past the last request: a pipelined request's start.
  beast::flat_buffer buf{kMaxHeaderBytes + kReadChunk};
  const SteadyTime accepted;
  bool first = true;  // no request read yet: the header deadline runs from accepted
  // The rest is the pool's, under its mu.
  // Parked: in the pool's parked list at parked_at, in the order they
  // parked: the one waiting longest since its last answer (or since it was
  // accepted) first.
  bool parked = false;
  std::list<Session*>::iterator parked_at;
  // The list node it moves into the parked list and back, so that parking
  // allocates nothing (it holds this session while not parked).
  std::list<Session*> node;
  SteadyTime deadline{};  // while parked: closed unless a request comes by then
  bool shut = false;      // shut down by us (its deadline, or to make room), not yet claimed
  bool taken = false;     // its handler took the socket over
};

// How one turn of a worker on a session ended.
enum class TurnEnd { kPark, kEnd, kTaken };

// A worker, as the supervisor sees it: since when it serves its session
// (unset while it waits for one).
struct Worker {
  std::optional<SteadyTime> busy_since;
};

constexpr uint32_t kParkEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// A worker that has waited this long for a session leaves, unless it is the
// last one waiting.
constexpr int kWorkerLingerMs = 1000;
// How often the supervisor looks at busy workers, and how long one may
// serve a session before it counts as held up (by a slow client, or a
// handler that waits on another server): the others then get a new worker
// beside them.
constexpr auto kSuperviseTick = std::chrono::milliseconds(10);
constexpr auto kHeldUp = std::chrono::milliseconds(20);
// The supervisor ends once a worker waits and fewer than the cores' worth
// have been busy this long.
constexpr auto kSuperviseLinger = std::chrono::seconds(1);

}  // namespace serving


// Connections wait for their requests in one epoll set; a pool of workers
// takes them from it one at a time and serves what each has sent. A worker
// that finishes a request picks up the next waiting connection without
// sleeping, so a busy server does not pay a thread wake-up per request, as
// one thread per connection does. Handlers still run to their end on their
// worker and may block.
//
// The rule the pool keeps: at any time a worker waits on the set, or the
// supervisor runs and will start one. A worker that takes the last waiting
// place starts another while fewer than about a worker per core run; past
// that, or when a start fails, the supervisor runs: every tick it starts a
// worker when none waits and held-up ones (longer than kHeldUp) leave fewer
// than a core's worth serving, and it retries failed starts. A worker that
// waited a second with nothing to do leaves, unless it is the last waiting.
//
// At the connection bound the accept loop makes room by shutting down the
// parked connection that has waited longest and whose next request has not
// come; a worker then reads its end and closes it.
struct HttpServer::Impl : std::enable_shared_from_this<Impl> {
  using Session = serving::Session;
  using TurnEnd = serving::TurnEnd;
  using Worker = serving::Worker;
  using SteadyTime = serving::SteadyTime;

  Impl(HandlerFunc h, HttpSettings s)
      : handler(std::move(h)),
        settings(std::move(s)),
        budget(settings.body_budget ? settings.body_budget : BodyBudget::Process()),
        pollers(std::max<size_t>(4, std::thread::hardware_concurrency())),
        set_error(OpenSet()) {}
  ~Impl() {
    for (int fd : {epfd, timer_fd, closing_fd})
      if (fd >= 0) ::close(fd);
  }

  HandlerFunc handler;
  const HttpSettings settings;
  const std::shared_ptr<BodyBudget> budget;
  // Workers that may wait on the set at once, about the machine's cores.
  const size_t pollers;
  std::unique_ptr<net::Listener> listener;  // set by Listen, before Serve

  // Made with the server and never changed, so any thread may use them:
  // parked sessions, the sweep's timer, and an event that tells the workers
  // to leave.
  int epfd = -1;
  int timer_fd = -1;    // fires at the earliest parked deadline
  int closing_fd = -1;  // readable once closed with no session left
  const Status set_error;  // why the set could not be made

  Mutex mu;
  CondVar changed;  // a session ended or parked, a worker left, the server closed
  CondVar supervisor_wake;  // the server closes
  std::map<Session*, std::unique_ptr<Session>> live GUARDED_BY(mu);  // open connections
  std::list<Session*> parked GUARDED_BY(mu);  // waiting for a request, longest idle first
  size_t shut GUARDED_BY(mu) = 0;             // sessions shut down, not yet claimed or ended
  size_t taken GUARDED_BY(mu) = 0;            // taken connections still open
  bool room_wanted GUARDED_BY(mu) = false;    // the accept loop waits for a place
  bool closed GUARDED_BY(mu) = false;
  SteadyTime last_complaint GUARDED_BY(mu){};
  std::multiset<Worker*> workers GUARDED_BY(mu);  // worker threads, started or running
  size_t waiting GUARDED_BY(mu) = 0;          // workers waiting on the set, or about to
  size_t busy GUARDED_BY(mu) = 0;             // workers serving a session
  bool supervising GUARDED_BY(mu) = false;    // the supervisor's thread runs
  SteadyTime timer_at GUARDED_BY(mu) = SteadyTime::max();  // when the timer fires

  bool Closed() {
    MutexLock lock(mu);
    return closed;
  }
  // At most one line a second about accept or thread failures.
  template <typename... Items>
  void Complain(const Items&... items) EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      auto now = std::chrono::steady_clock::now();
      if (now - last_complaint < std::chrono::seconds(1)) return;
      last_complaint = now;
    }
    log::Println(items...);
  }
  // Waits for the back-off; false when the server closes meanwhile.
  bool Pause(std::chrono::milliseconds rest) {
    MutexLock lock(mu);
    return !changed.WaitFor(mu, rest, [&]() REQUIRES(mu) { return closed; });
  }
  // Workers: one per session at most, and one more to wait.
  size_t MaxWorkers() const { return settings.max_connections + 1; }

  // A taken connection's place in the bound, released with the last copy.
  struct Place {
    explicit Place(std::shared_ptr<Impl> i) : impl(std::move(i)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    std::shared_ptr<Impl> impl;
    ~Place() {
      {
        MutexLock lock(impl->mu);
        --impl->taken;
      }
      impl->changed.NotifyAll();
    }
  };
  // The descriptor is the new owner's from now on, which may close it and
  // so let the system hand its number out again: it is no longer ours to
  // wait on or to shut down.
  std::shared_ptr<const void> HoldPlace(Session* s, int fd) {
    if (epfd >= 0) (void)::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    {
      MutexLock lock(mu);
      s->taken = true;
      ++taken;
    }
    return std::make_shared<const Place>(shared_from_this());
  }
  // Connections that count against max_connections.
  size_t InUse() const REQUIRES(mu) { return live.size() + taken; }

  Status OpenSet();
  void SignalClosing();
  void WakeBy(SteadyTime deadline) REQUIRES(mu);
  void Sweep();
  void ParkLocked(Session& s, SteadyTime deadline) REQUIRES(mu);
  void Unpark(Session& s) REQUIRES(mu);
  void ShutLocked(Session& s) REQUIRES(mu);
  bool WaitForRoom();
  bool Admit(net::Conn& c);
  bool Add(std::shared_ptr<net::Conn> conn, SteadyTime accepted);
  bool EnsureWorker();
  bool ReserveWorker() REQUIRES(mu);
  bool LaunchWorker();
  void StartSupervisor() EXCLUDES(mu);
  void Work();
  void Supervise();
  void Run(Session& s, Worker& self);
  TurnEnd Turn(Session& s);
  TurnEnd ServeRequests(Session& s);
  bool Park(Session& s, Worker& self);
  void End(Session& s, Worker* self = nullptr);
  void Idle(Worker& self) REQUIRES(mu);
};


}  // namespace orvella::http
