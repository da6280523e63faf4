// A bounded group of background tasks, each on a thread of its own, that can
// be closed and waited for: at most Max() run (or are reserved) at once, a
// task that cannot start fails alone, and Wait returns once every task has
// ended, so that whoever owns what the tasks use can let it go.
//
//   TaskGroup uploads(64);
//   if (Status st = uploads.Spawn([=] { ... }); !st) log::Println("...", st.error());
//   ...
//   uploads.Close();  // no new tasks
//   uploads.Wait();   // the running ones have ended
//
// An exception that leaves a task ends that task only: its text is written
// as one diagnostic line. Whatever a task's function holds is released
// before the task counts as ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "lib/base/result.h"
#include "lib/base/mutex.h"

namespace orvella::task {

class TaskGroup {
 public:
  explicit TaskGroup(size_t max_tasks) : max_(max_tasks) {}
  // Closes and waits for the tasks still running.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // A place taken ahead of the work that will need it (so that work is not
  // begun for a task that could not run); given back unless Spawn takes it.
  // Empty when no place could be had.
  struct GiveBack {
    void operator()(TaskGroup* group) const { group->Leave(); }
  };
  using Place = std::unique_ptr<TaskGroup, GiveBack>;

  // A place, or an empty one when Max() are taken or the group is closed.
  Place Reserve();

  // Runs fn on a thread of its own. Fails, and fn does not run, when the
  // group is full or closed, or when no thread could be started.
  Status Spawn(std::move_only_function<void()> fn);
  // The same in a place reserved before; the place is spent either way.
  Status Spawn(Place place, std::move_only_function<void()> fn);

  // No task starts after this; those running go on.
  void Close();
  // Until every task (and reserved place) has ended.
  void Wait();
  // The same with a limit; false when some are still running then.
  bool WaitFor(std::chrono::milliseconds limit);

  // Tasks running or places reserved.
  size_t Running() const;
  size_t Max() const { return max_; }

 private:
  void Leave();

  const size_t max_;
  mutable Mutex mu_;
  CondVar ended_;
  size_t running_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace orvella::task
