#include "lib/task/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/log/diag_capture.h"

namespace orvella::task {
namespace {

using namespace std::chrono_literals;

// Tasks that wait until released, so that the test controls when each ends.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::function<void()> Task(std::atomic<int>& ended) {
    return [f = opened, &ended] {
      f.wait();
      ++ended;
    };
  }
};

// At most the bound run at once, counting reserved places; a place that
// comes back is taken again, and Wait returns once every task has ended.
TEST(TaskGroup, RunsAtMostTheBoundAndWaitsForAll) {
  TaskGroup group(3);
  Gate gate;
  std::atomic<int> ended{0};
  ASSERT_TRUE(group.Spawn(gate.Task(ended)));
  ASSERT_TRUE(group.Spawn(gate.Task(ended)));
  TaskGroup::Place place = group.Reserve();
  ASSERT_TRUE(place);
  EXPECT_EQ(group.Running(), 3u);
  EXPECT_FALSE(group.Reserve());
  Status full = group.Spawn([] {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text, "too many tasks are running");
  {
    TaskGroup::Place moved = std::move(place);
    EXPECT_FALSE(place);
  }  // given back unused
  EXPECT_EQ(group.Running(), 2u);
  ASSERT_TRUE(group.Spawn(group.Reserve(), gate.Task(ended)));
  EXPECT_FALSE(group.WaitFor(50ms));
  gate.open.set_value();
  group.Wait();
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(group.Running(), 0u);
  // A place of another group runs nothing here.
  TaskGroup other(1);
  EXPECT_FALSE(group.Spawn(other.Reserve(), [] {}));
  EXPECT_EQ(other.Running(), 0u);
}

// Closing refuses new tasks and leaves the running ones alone; the
// destructor waits for them.
TEST(TaskGroup, ClosedRefusesNewTasksAndTheDestructorWaits) {
  std::atomic<int> ended{0};
  Gate gate;
  std::future<void> released;
  {
    TaskGroup group(4);
    ASSERT_TRUE(group.Spawn(gate.Task(ended)));
    group.Close();
    Status refused = group.Spawn([&] { ++ended; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "no task starts any more");
    EXPECT_FALSE(group.Reserve());
    released = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(50ms);
      gate.open.set_value();
    });
  }
  EXPECT_EQ(ended, 1);
  released.get();
}

// An exception ends its task alone, with its text as one line; what a task
// holds is gone by the time it counts as ended.
TEST(TaskGroup, AnExceptionEndsItsTaskAndWhatTasksHoldGoesFirst) {
  log::DiagnosticLines lines;
  TaskGroup group(2);
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(
      group.Spawn([held = std::move(held)] { throw std::runtime_error("the task broke"); }));
  ASSERT_TRUE(group.Spawn([] { throw 7; }));
  group.Wait();
  EXPECT_TRUE(watch.expired());
  std::vector<std::string> out = lines.Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0] == "the task broke" || out[1] == "the task broke");
  ASSERT_TRUE(group.Spawn([] {}));
  group.Wait();
}

}  // namespace
}  // namespace orvella::task
