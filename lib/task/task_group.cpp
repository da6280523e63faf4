/*
 * Counts running tasks and reserved places under one mutex. Reserve raises the count, and each
 * task's thread lowers it through Leave once its function has ended, waking waiters when the count
 * reaches zero.
 */
#include "lib/task/task_group.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "lib/log/diag.h"

namespace orvella::task {

// Closing first means no task starts while the destructor waits.
TaskGroup::~TaskGroup() {
  Close();
  Wait();
}

TaskGroup::Place TaskGroup::Reserve() {
  MutexLock lock(mu_);
  if (closed_ || running_ >= max_) return nullptr;
  ++running_;
  return Place(this);
}

Status TaskGroup::Spawn(std::move_only_function<void()> fn) {
  Place place = Reserve();
  if (!place) {
    MutexLock lock(mu_);
    // Reserve gives no reason, so the state is read again to tell a closed group from a full one.
    return Fail(closed_ ? "no task starts any more" : "too many tasks are running");
  }
  return Spawn(std::move(place), std::move(fn));
}

Status TaskGroup::Spawn(Place place, std::move_only_function<void()> fn) {
  // A place from another group goes back to that group when it is destroyed on this return.
  if (place.get() != this) return Fail("no place to run the task in");
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (const std::exception& e) {
        log::Println(e.what());
      } catch (...) {
        log::Println("A task ended by an unknown exception");
      }
      fn = nullptr;  // what the task holds goes before the group may
      Leave();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(std::string("cannot start a thread: ") + e.what());
  }
  (void)place.release();  // the thread gives it back
  return Ok();
}

void TaskGroup::Leave() {
  MutexLock lock(mu_);
  if (--running_ == 0) ended_.NotifyAll();
}

void TaskGroup::Close() {
  MutexLock lock(mu_);
  closed_ = true;
}

void TaskGroup::Wait() {
  MutexLock lock(mu_);
  ended_.Wait(mu_, [&]() REQUIRES(mu_) { return running_ == 0; });
}

bool TaskGroup::WaitFor(std::chrono::milliseconds limit) {
  MutexLock lock(mu_);
  return ended_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return running_ == 0; });
}

size_t TaskGroup::Running() const {
  MutexLock lock(mu_);
  return running_;
}

}  // namespace orvella::task
