#include "lib/http/client_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/http/response_writer.h"

namespace orvella::http {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The one thread that watches the clients of answers whose handlers wait on
// something else; it lives as long as the process once started.
class Watcher {
 public:
  static Watcher& Get() {
    static Watcher* w = new Watcher;  // never destroyed: its thread runs on
    return *w;
  }

  Result<uint64_t> Add(int fd, SteadyTime deadline, std::function<void(WatchEnd)> f) {
    MutexLock lock(mu_);
    if (wake_ < 0) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_ < 0) return Fail(SystemError("http: cannot watch the client: eventfd", errno));
    }
    if (!running_) {
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error& e) {
        return Fail(std::string("http: cannot start the client watch: ") + e.what());
      }
      running_ = true;
    }
    uint64_t id = next_++;
    entries_[id] = Entry{fd, deadline, std::move(f), std::nullopt};
    Wake();
    return id;
  }

  // Once this returns the entry's function is not called again.
  void Remove(uint64_t id) {
    MutexLock lock(mu_);
    entries_.erase(id);
  }

  std::optional<WatchEnd> Ended(uint64_t id) {
    MutexLock lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? std::nullopt : it->second.ended;
  }

 private:
  struct Entry {
    int fd;
    SteadyTime deadline;
    std::function<void(WatchEnd)> on_end;
    std::optional<WatchEnd> ended;
  };

  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (true) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.clear();
      int64_t wait_ms = -1;
      {
        MutexLock lock(mu_);
        auto now = std::chrono::steady_clock::now();
        for (const auto& [id, e] : entries_) {
          if (e.ended) continue;
          ids.push_back(id);
          fds.push_back(pollfd{e.fd, static_cast<short>(POLLRDHUP), 0});
          // Rounded up, so that a wait never ends just before its deadline.
          int64_t left =
              std::chrono::duration_cast<std::chrono::milliseconds>(e.deadline - now).count() + 1;
          left = std::clamp<int64_t>(left, 0, 1 << 30);
          if (wait_ms < 0 || left < wait_ms) wait_ms = left;
        }
      }
      int rc = ::poll(fds.data(), fds.size(), static_cast<int>(wait_ms));
      if (rc < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (fds[0].revents != 0) {
        uint64_t drained;
        (void)!::read(wake_, &drained, sizeof drained);
      }
      MutexLock lock(mu_);
      auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < ids.size(); ++i) {
        // A watch removed meanwhile is skipped: its descriptor may be
        // another connection's by now.
        auto it = entries_.find(ids[i]);
        if (it == entries_.end() || it->second.ended) continue;
        std::optional<WatchEnd> end;
        if (fds[i + 1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
          end = WatchEnd::kClientGone;
        } else if (now >= it->second.deadline) {
          end = WatchEnd::kDeadline;
        }
        if (!end) continue;
        it->second.ended = end;
        try {
          it->second.on_end(*end);
        } catch (...) {
          // Its owner notices the end through Ended.
        }
      }
    }
  }

  Mutex mu_;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  bool running_ GUARDED_BY(mu_) = false;
  int wake_ = -1;  // guarded by mu_ until the thread runs
};

}  // namespace

ClientWatch::~ClientWatch() { Watcher::Get().Remove(id_); }

std::optional<WatchEnd> ClientWatch::Ended() const { return Watcher::Get().Ended(id_); }

Result<std::unique_ptr<ClientWatch>> WatchClient(ResponseWriter& w,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::function<void(WatchEnd)> on_gone) {
  auto* res = dynamic_cast<serving::Response*>(&w);
  // A negative descriptor is left out of the wait: only the deadline counts.
  int fd = res ? res->ClientFd() : -1;
  uint64_t id = ORV_TRY(Watcher::Get().Add(fd, deadline, std::move(on_gone)));
  return std::unique_ptr<ClientWatch>(new ClientWatch(id));
}

}  // namespace orvella::http
