/*
 * Tests Channel and Select from channel.h by running the other side of each operation in a Task.
 * Short DoneWithin checks show that a task is still blocked, and kHang bounds waits that are
 * expected to end. Results a task must report are held in shared_ptrs or atomics that it captures.
 * The last two tests count values across many tasks, so that a lost, duplicated or phantom
 * hand-over fails them.
 */
#include "lib/channel/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "testing/test_task.h"

namespace orvella::channel {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::kHang;
using testing::Task;

// With capacity 0 a send completes only when a receiver takes the value: TrySend and SendFor fail
// with nobody receiving, and the failed offers must leave nothing behind for TryRecv.
TEST(Channel, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "nobody is receiving: the offer is dropped";
  EXPECT_EQ(ch.SendFor(1, 10ms), Outcome::kTimeout);
  EXPECT_EQ(ch.TryRecv(), std::nullopt) << "a dropped offer must not linger";

  auto sent = std::make_shared<std::atomic<bool>>(false);
  // The sender blocks in Send; Size stays 0 because a parked sender's value stays in its waiter,
  // and a zero-capacity buffer never holds anything.
  Task sender([ch, sent] { *sent = ch.Send(42); });
  EXPECT_FALSE(sender.DoneWithin(50ms)) << "Send returned before any receiver";
  EXPECT_EQ(ch.Size(), 0u);
  // RecvFor takes the parked sender's value directly and wakes it, so the sender must then finish
  // with Send having returned true.
  EXPECT_EQ(ch.RecvFor(kHang), 42);
  ASSERT_TRUE(sender.DoneWithin(kHang));
  EXPECT_TRUE(*sent);
}

TEST(Channel, ParkedReceiverTakesAnOffer) {
  Channel<std::string> ch;
  ch = Channel<std::string>::Make();
  auto got = std::make_shared<std::optional<std::string>>();
  // Eventually retries TrySend until it is accepted, which covers the time before the receiver has
  // parked.
  Task receiver([ch, got] { *got = ch.Recv(); });
  ASSERT_TRUE(Eventually([&] { return ch.TrySend("hello"); }));
  ASSERT_TRUE(receiver.DoneWithin(kHang));
  EXPECT_EQ(*got, "hello");
}

// Capacity 2 holds 1 and 2, so a third send parks. When RecvFor takes 1, the freed slot goes to
// the parked sender's 3 and wakes it, which keeps the order 1, 2, 3.
TEST(Channel, BufferKeepsOrderAndHoldsBackSendersWhenFull) {
  Channel<int> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_EQ(ch.SendFor(2, kHang), Outcome::kDone);
  EXPECT_FALSE(ch.TrySend(99)) << "the buffer is full";
  EXPECT_EQ(ch.Size(), 2u);

  Task sender([ch] { EXPECT_TRUE(ch.Send(3)); });
  EXPECT_FALSE(sender.DoneWithin(30ms)) << "Send into a full buffer returned";
  EXPECT_EQ(ch.RecvFor(kHang), 1);
  ASSERT_TRUE(sender.DoneWithin(kHang)) << "the freed slot was not given to the waiting sender";
  EXPECT_EQ(ch.RecvFor(kHang), 2);
  EXPECT_EQ(ch.RecvFor(kHang), 3);
  // An empty channel that is still open makes TryRecv report kTimeout, not kClosed.
  Outcome outcome;
  EXPECT_EQ(ch.TryRecv(&outcome), std::nullopt);
  EXPECT_EQ(outcome, Outcome::kTimeout);
}

// Runs with an unbuffered and a one-slot channel. Four senders park on the full to_consumer and
// four receivers park on the empty from_producer. Close wakes each parked waiter as failed, so
// every Send returns false and every Recv returns nullopt.
TEST(Channel, CloseReleasesEveryWaiter) {
  for (size_t capacity : {0u, 1u}) {
    SCOPED_TRACE(capacity);
    Channel<int> to_consumer(capacity);
    Channel<int> from_producer(capacity);
    // TrySend succeeds until the buffer is full, so the loop accepts nothing for capacity 0 and
    // one value for capacity 1.
    while (to_consumer.TrySend(0)) {
    }  // fill the buffer so that senders park
    auto failed_sends = std::make_shared<std::atomic<int>>(0);
    auto closed_recvs = std::make_shared<std::atomic<int>>(0);
    std::vector<Task> tasks;
    for (int i = 0; i < 4; ++i) {
      tasks.emplace_back([to_consumer, failed_sends] {
        if (!to_consumer.Send(1)) ++*failed_sends;
      });
      tasks.emplace_back([from_producer, closed_recvs] {
        if (!from_producer.Recv()) ++*closed_recvs;
      });
    }
    EXPECT_FALSE(tasks[0].DoneWithin(20ms));
    EXPECT_TRUE(to_consumer.Close());
    EXPECT_TRUE(from_producer.Close());
    for (auto& t : tasks) ASSERT_TRUE(t.DoneWithin(kHang));
    EXPECT_EQ(*failed_sends, 4);
    EXPECT_EQ(*closed_recvs, 4);
  }
}

// Close refuses new sends but keeps buffered values, so 1 and 2 still come out. After that every
// receive reports kClosed without waiting, even with the long timeout.
TEST(Channel, ClosedChannelDrainsThenReportsClosed) {
  Channel<int> ch(3);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close()) << "a second close is harmless";
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.SendFor(3, kHang), Outcome::kClosed);

  EXPECT_EQ(ch.RecvFor(kHang), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  Outcome outcome;
  EXPECT_EQ(ch.RecvFor(kHang, &outcome), std::nullopt);
  EXPECT_EQ(outcome, Outcome::kClosed);
  EXPECT_EQ(ch.TryRecv(&outcome), std::nullopt);
  EXPECT_EQ(outcome, Outcome::kClosed);
  EXPECT_EQ(ch.RecvFor(kHang), std::nullopt);
}

// A Channel with no state acts as closed: each operation fails at once, and Close returns false.
TEST(Channel, AbsentChannelFailsAtOnce) {
  Channel<int> none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.Send(1));
  EXPECT_FALSE(none.TrySend(1));
  EXPECT_EQ(none.Recv(), std::nullopt);
  Outcome outcome;
  EXPECT_EQ(none.RecvFor(kHang, &outcome), std::nullopt);
  EXPECT_EQ(outcome, Outcome::kClosed);
  EXPECT_FALSE(none.Close());

  // A select case on an absent channel has no mutex and can never complete, so with only that case
  // Wait returns -1 instead of blocking.
  Task lone([none] { EXPECT_EQ(Select().Recv(none).Wait(), -1) << "nothing could ever complete"; });
  EXPECT_TRUE(lone.DoneWithin(kHang));
  Channel<int> live(1);
  ASSERT_TRUE(live.TrySend(5));
  std::optional<int> got;
  // Index 1 is the live channel's case, the second one added; the absent case is passed over.
  EXPECT_EQ(Select().Recv(none).Recv(live, [&](std::optional<int> v) { got = v; }).WaitFor(kHang),
            1);
  EXPECT_EQ(got, 5);
}

TEST(Channel, MoveOnlyValuesCrossTasks) {
  Channel<std::unique_ptr<int>> ch;
  // A unique_ptr crosses the unbuffered hand-over by move. got && *got checks both that a value
  // arrived and that the pointer is not null.
  ch = Channel<std::unique_ptr<int>>(0);
  Task sender([ch] { EXPECT_TRUE(ch.Send(std::make_unique<int>(7))); });
  auto got = ch.RecvFor(kHang);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 7);
}

TEST(Channel, DeadlineInThePastStillTakesAReadyValue) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(9));
  // A deadline already in the past still takes a buffered value; only when nothing is ready does
  // it report kTimeout.
  EXPECT_EQ(ch.RecvUntil(Clock::now() - 1s), 9);
  Outcome outcome;
  EXPECT_EQ(ch.RecvUntil(Clock::now() - 1s, &outcome), std::nullopt);
  EXPECT_EQ(outcome, Outcome::kTimeout);

  // A huge timeout must not wrap round into the past.
  Task waiter([ch] { EXPECT_EQ(ch.RecvFor(std::chrono::hours::max()), std::nullopt); });
  EXPECT_FALSE(waiter.DoneWithin(30ms));
  // Close releases the blocked waiter with nullopt, so its task can end.
  ch.Close();
}

// Poll completes at most one ready case and runs its callback. Only b holds a value, so case 1
// fires; after that neither Poll nor a 10ms WaitFor finds anything.
TEST(Select, TakesTheReadyCaseOrNone) {
  Channel<int> a(1);
  Channel<std::string> b(1);
  ASSERT_TRUE(b.TrySend("x"));
  std::optional<std::string> got;
  Select sel;
  sel.Recv(a, [](std::optional<int>) { ADD_FAILURE() << "a was not ready"; })
      .Recv(b, [&](std::optional<std::string> v) { got = v; });
  EXPECT_EQ(sel.Poll(), 1);
  EXPECT_EQ(got, "x");
  EXPECT_EQ(sel.Poll(), -1) << "nothing is ready any more";
  EXPECT_EQ(sel.WaitFor(10ms), -1);
}

TEST(Select, WaitsOnSeveralAndLeavesNoStaleReceiver) {
  Channel<int> a(0);
  Channel<std::string> b(0);
  auto result = std::make_shared<std::pair<int, std::optional<std::string>>>();
  Task waiter([a, b, result] {
    result->first = Select()
                        .Recv(a)
                        .Recv(b, [result](std::optional<std::string> v) { result->second = v; })
                        .Wait();
  });
  // Eventually retries until the select's receive on b is parked and takes the offer.
  ASSERT_TRUE(Eventually([&] { return b.TrySend("from b"); }));
  ASSERT_TRUE(waiter.DoneWithin(kHang));
  EXPECT_EQ(result->first, 1);
  EXPECT_EQ(result->second, "from b");
  // The waiter's receive on a is gone: an offer there must not vanish into it.
  EXPECT_FALSE(a.TrySend(1));
}

// On a buffered channel the send case completes at once as index 0 with ok true. Finish marks the
// SendCase spent and makes its Mutex() null, so a second Poll finds no case that can complete, and
// the buffer holds a single 5.
TEST(Select, SendCaseHandsOverAndIsSpentAfterwards) {
  Channel<int> out(2);
  Channel<bool> quit(0);
  bool sent = false;
  Select sel;
  sel.Send(out, 5, [&](bool ok) { sent = ok; }).Recv(quit);
  EXPECT_EQ(sel.WaitFor(kHang), 0);
  EXPECT_TRUE(sent);
  EXPECT_EQ(sel.Poll(), -1) << "a completed send case must not send again";
  EXPECT_EQ(out.Size(), 1u);
  EXPECT_EQ(out.TryRecv(), 5);

  // Unbuffered: completes once a receiver comes.
  Channel<int> rendezvous(0);
  auto got = std::make_shared<std::optional<int>>();
  Task receiver([rendezvous, got] { *got = rendezvous.Recv(); });
  // quit never completes, so index 0 means the select's send met the receiver task, whichever of
  // the two parked first.
  EXPECT_EQ(Select().Send(rendezvous, 8).Recv(quit).WaitFor(kHang), 0);
  ASSERT_TRUE(receiver.DoneWithin(kHang));
  EXPECT_EQ(*got, 8);
}

TEST(Select, ClosedChannelsCompleteTheirCases) {
  Channel<int> in(0);
  Channel<int> out(0);
  // index starts at -5 so that any result from Wait, including -1, can be told apart. value starts
  // at 0 so that the nullopt written by the callback can be seen.
  auto index = std::make_shared<std::atomic<int>>(-5);
  auto value = std::make_shared<std::optional<int>>(0);
  Task waiter([in, value, index] {
    *index = Select().Recv(in, [value](std::optional<int> v) { *value = v; }).Wait();
  });
  EXPECT_FALSE(waiter.DoneWithin(20ms));
  // Close wakes the parked select, and its receive case completes with nullopt.
  in.Close();
  ASSERT_TRUE(waiter.DoneWithin(kHang)) << "Close did not wake the select";
  EXPECT_EQ(*index, 0);
  EXPECT_EQ(*value, std::nullopt);

  out.Close();
  bool ok = true;
  // A send case on a channel that is already closed also completes at once, and reports false to
  // its callback.
  EXPECT_EQ(Select().Send(out, 1, [&](bool sent) { ok = sent; }).WaitFor(kHang), 0);
  EXPECT_FALSE(ok) << "a send on a closed channel completes as failed";
}

TEST(Select, DoesNotMatchItsOwnCases) {
  Channel<int> ch(0);
  // A send and a receive on the same unbuffered channel must not pair with each other: the select
  // times out with -1, and neither case may remain parked.
  EXPECT_EQ(Select().Send(ch, 1).Recv(ch).WaitFor(30ms), -1);
  EXPECT_FALSE(ch.TrySend(2)) << "no receive case may be left parked";
}

// Both channels are refilled before each Poll, so both cases are ready every time. More than 100
// picks each out of 1000 shows the choice is not fixed to the first ready case.
TEST(Select, SpreadsItsChoiceAmongReadyCases) {
  Channel<int> a(1);
  Channel<int> b(1);
  int picks[2] = {0, 0};
  Select sel;
  sel.Recv(a).Recv(b);
  for (int i = 0; i < 1000; ++i) {
    a.TrySend(0);
    b.TrySend(0);
    int fired = sel.Poll();
    ASSERT_GE(fired, 0);
    ++picks[fired];
  }
  EXPECT_GT(picks[0], 100);
  EXPECT_GT(picks[1], 100);
}

// Producers send 0..N-1 between them, some through a select over two
// channels; consumers take from one channel or select over both. Every value
// must arrive exactly once.
TEST(Channel, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kTasks = 6;
  constexpr int kPerProducer = 3000;
  // Six producers and six consumers, 3000 values per producer, for capacities 0, 1 and 16.
  for (size_t capacity : {0u, 1u, 16u}) {
    SCOPED_TRACE(capacity);
    Channel<int> main(capacity);
    Channel<int> side(capacity);
    std::vector<std::shared_ptr<std::vector<int>>> received;
    std::vector<Task> consumers;
    for (int c = 0; c < kTasks; ++c) {
      auto mine = std::make_shared<std::vector<int>>();
      received.push_back(mine);
      // Even consumers receive from main until it is closed and drained.
      if (c % 2 == 0) {
        consumers.emplace_back([main, mine] {
          while (auto v = main.Recv()) mine->push_back(*v);
        });
      } else {
        // Odd consumers build a new Select each round over the channels still open. A nullopt in a
        // callback marks its channel closed, and the loop ends once both are.
        consumers.emplace_back([main, side, mine] {
          bool main_open = true, side_open = true;
          // take returns a callback bound by reference to one of the two open flags, which live in
          // this task's frame for the whole loop.
          auto take = [&](bool& open) {
            return [&, mine](std::optional<int> v) {
              if (v) {
                mine->push_back(*v);
              } else {
                open = false;
              }
            };
          };
          while (main_open || side_open) {
            Select sel;
            if (main_open) sel.Recv(main, take(main_open));
            if (side_open) sel.Recv(side, take(side_open));
            sel.Wait();
          }
        });
      }
    }
    {
      std::vector<Task> producers;
      for (int p = 0; p < kTasks; ++p) {
        producers.emplace_back([main, side, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            // Values are p*3000+i: producer 2 sends 6000 to 8999, and together the producers cover
            // 0 to 17999 with no overlap.
            int v = p * kPerProducer + i;
            // Odd producers offer the same value on both channels in one select. Only one case
            // completes, so the value is sent once, and done records whether it was refused as
            // closed.
            if (p % 2 == 0) {
              ASSERT_TRUE(main.Send(v));
            } else {
              bool ok = false;
              auto done = [&](bool sent) { ok = sent; };
              ASSERT_GE(Select().Send(main, v, done).Send(side, v, done).Wait(), 0);
              ASSERT_TRUE(ok);
            }
          }
        });
      }
      for (auto& p : producers) ASSERT_TRUE(p.DoneWithin(kHang));
    }
    // The channels are closed only after every producer has finished, so no send can fail as
    // closed.
    main.Close();
    side.Close();
    for (auto& c : consumers) ASSERT_TRUE(c.DoneWithin(kHang));

    // Sorted, the gathered values must equal 0 up to kTasks*kPerProducer-1 exactly: a gap means a
    // lost value, a repeat a duplicate.
    std::vector<int> all;
    for (auto& r : received) all.insert(all.end(), r->begin(), r->end());
    std::sort(all.begin(), all.end());
    std::vector<int> expected(kTasks * kPerProducer);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(all, expected);
  }
}

// Offers and deadline-bound operations that report success must all have
// handed their value over, and no others: a value taken just as a deadline
// passes counts as taken on both sides.
TEST(Channel, OffersAndDeadlinesUnderContentionAreCountedExactly) {
  Channel<int> ch(0);
  auto accepted = std::make_shared<std::atomic<int>>(0);
  auto received = std::make_shared<std::atomic<int>>(0);
  std::vector<Task> consumers;
  for (int c = 0; c < 4; ++c) {
    // Four consumer styles: a blocking Recv, RecvFor with a 20us deadline, and a select with a
    // second case that never completes, which waits without limit for c 2 and 20us for c 3.
    consumers.emplace_back([ch, received, c] {
      if (c == 0) {
        while (ch.Recv()) ++*received;
        return;
      }
      if (c == 1) {
        // outcome starts as kTimeout so the loop runs, and the loop ends once RecvFor reports
        // kClosed.
        Outcome outcome = Outcome::kTimeout;
        while (outcome != Outcome::kClosed) {
          if (ch.RecvFor(20us, &outcome)) ++*received;
        }
        return;
      }
      // Nothing ever sends on never, so only the case on ch can complete.
      Channel<int> never(0);
      bool open = true;
      while (open) {
        Select sel;
        sel.Recv(ch,
                 [&](std::optional<int> v) {
                   if (v) {
                     ++*received;
                   } else {
                     open = false;
                   }
                 })
            .Recv(never);
        if (c == 2) {
          sel.Wait();
        } else {
          sel.WaitFor(20us);
        }
      }
    });
  }
  {
    std::vector<Task> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([ch, accepted, p] {
        for (int i = 0; i < 20000; ++i) {
          // Odd producers use TrySend and even ones SendFor with 20us. On an unbuffered channel
          // either succeeds only by meeting a receiver at that moment.
          bool ok = p % 2 ? ch.TrySend(i) : ch.SendFor(i, 20us) == Outcome::kDone;
          if (ok) ++*accepted;
        }
      });
    }
  }
  ch.Close();
  for (auto& c : consumers) ASSERT_TRUE(c.DoneWithin(kHang));
  // Each accepted value must be counted by exactly one receive, and each received value must have
  // been accepted.
  EXPECT_EQ(*accepted, *received);
  EXPECT_GT(*accepted, 0);
}

}  // namespace
}  // namespace orvella::channel
