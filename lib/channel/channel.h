// Hand-over channels between tasks, after Go's channels: capacity 0 (a sender
// waits until a receiver takes the value) or N, close, and Select to wait on
// several channels at once.
//
// Unlike Go, nothing here panics: a send on a closed channel fails at once, a
// second Close is harmless, and a channel handle made by the default
// constructor (no channel, like Go's nil channel) is never ready; direct
// operations on it fail at once. Whoever stops consuming (a closed WebSocket
// connection, say) closes its channel, which releases every producer waiting
// on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lib/channel/channel_detail.h"

namespace orvella::channel {

using Clock = std::chrono::steady_clock;

// How an operation with a deadline ended.
enum class Outcome {
  kDone,     // the value was handed over
  kClosed,   // the channel is closed (and, for a receive, drained)
  kTimeout,  // nobody was ready in time (at once, for the Try operations)
};

// Deadline `d` from now, saturating instead of overflowing for huge `d`.
template <typename Rep, typename Period>
Clock::time_point DeadlineAfter(std::chrono::duration<Rep, Period> d) {
  auto now = Clock::now();
  if (d <= d.zero()) return now;
  if (d >= std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(Clock::time_point::max() -
                                                                          now)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

template <typename T>
class Channel {
 public:
  // No channel: never ready. Sends fail and receives find nothing, at once.
  Channel() = default;
  explicit Channel(size_t capacity) : state_(std::make_shared<detail::State<T>>(capacity)) {}
  static Channel Make(size_t capacity = 0) { return Channel(capacity); }

  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const Channel& other) const { return state_ == other.state_; }

  // Waits until a receiver takes the value (or the buffer has room). False when
  // the channel is closed, now or while waiting; the value is then dropped.
  bool Send(T value) const {
    return Do<detail::SendCase<T>>(detail::Mode::kBlock, {}, std::move(value)).ok;
  }
  // Hands the value over only when that needs no waiting: a receiver is
  // waiting or the buffer has room. Otherwise (closed included) the value is
  // dropped and the result is false.
  bool TrySend(T value) const {
    return Do<detail::SendCase<T>>(detail::Mode::kPoll, {}, std::move(value)).ok;
  }
  Outcome SendUntil(T value, Clock::time_point deadline) const {
    return SendOutcome(
        Do<detail::SendCase<T>>(detail::Mode::kDeadline, deadline, std::move(value)));
  }
  template <typename Rep, typename Period>
  Outcome SendFor(T value, std::chrono::duration<Rep, Period> timeout) const {
    return SendUntil(std::move(value), DeadlineAfter(timeout));
  }

  // Waits for a value. Empty once the channel is closed and its buffer drained.
  std::optional<T> Recv() const { return Do<detail::RecvCase<T>>(detail::Mode::kBlock, {}).slot; }
  // A value when one is there without waiting. `outcome`, when given, tells a
  // closed channel from one that has nothing yet.
  std::optional<T> TryRecv(Outcome* outcome = nullptr) const {
    return RecvOutcome(Do<detail::RecvCase<T>>(detail::Mode::kPoll, {}), outcome);
  }
  std::optional<T> RecvUntil(Clock::time_point deadline, Outcome* outcome = nullptr) const {
    return RecvOutcome(Do<detail::RecvCase<T>>(detail::Mode::kDeadline, deadline), outcome);
  }
  template <typename Rep, typename Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout,
                           Outcome* outcome = nullptr) const {
    return RecvUntil(DeadlineAfter(timeout), outcome);
  }

  // Closes the channel and wakes every waiting sender (which fails) and
  // receiver (which finds it closed). Values already buffered can still be
  // received. True when this call closed it.
  bool Close() const { return state_ && state_->Close(); }
  bool IsClosed() const { return state_ && state_->IsClosed(); }
  size_t Size() const { return state_ ? state_->Size() : 0; }
  size_t Capacity() const { return state_ ? state_->capacity() : 0; }

 private:
  friend class Select;

  template <typename C, typename... Args>
  C Do(detail::Mode mode, Clock::time_point deadline, Args&&... args) const {
    C c(state_, std::forward<Args>(args)...);
    if (!state_) {
      c.fired = true;  // no channel: reported like a closed one
      return c;
    }
    detail::Case* cases[] = {&c};
    c.fired = detail::Run(cases, mode, deadline) == 0;
    return c;
  }
  static Outcome SendOutcome(const detail::SendCase<T>& c) {
    if (!c.fired) return Outcome::kTimeout;
    return c.ok ? Outcome::kDone : Outcome::kClosed;
  }
  static std::optional<T> RecvOutcome(detail::RecvCase<T>&& c, Outcome* outcome) {
    if (outcome) {
      *outcome = !c.fired ? Outcome::kTimeout : c.slot ? Outcome::kDone : Outcome::kClosed;
    }
    return std::move(c.slot);
  }

  std::shared_ptr<detail::State<T>> state_;
};

// Waits on several channels at once, like Go's select statement. Cases are
// numbered in the order they are added; when several are ready, one of them is
// picked at random so that none starves. The completed case's callback runs on
// the waiting task after every channel lock has been released.
//
//   Select sel;
//   sel.Recv(conns, [&](std::optional<Conn> c) { ... })   // empty: closed
//      .Recv(quit);
//   switch (sel.Wait()) { ... }
//
// A Select may be waited on again (a loop over the same channels); a send case
// that has completed is spent and never ready again.
class Select {
 public:
  template <typename T, typename F>
  Select& Recv(const Channel<T>& ch, F on_value) {
    cases_.push_back(
        std::make_unique<detail::RecvCallbackCase<T, F>>(ch.state_, std::move(on_value)));
    return *this;
  }
  template <typename T>
  Select& Recv(const Channel<T>& ch) {
    return Recv(ch, [](std::optional<T>) {});
  }
  // `on_done` receives false when the channel was closed.
  template <typename T, typename F>
  Select& Send(const Channel<T>& ch, T value, F on_done) {
    cases_.push_back(std::make_unique<detail::SendCallbackCase<T, F>>(ch.state_, std::move(value),
                                                                      std::move(on_done)));
    return *this;
  }
  template <typename T>
  Select& Send(const Channel<T>& ch, T value) {
    return Send(ch, std::move(value), [](bool) {});
  }

  // The index of the case that completed. -1 only when no case has a channel.
  int Wait() { return Run(detail::Mode::kBlock, {}); }
  // -1 when no case completed by the deadline.
  int WaitUntil(Clock::time_point deadline) { return Run(detail::Mode::kDeadline, deadline); }
  template <typename Rep, typename Period>
  int WaitFor(std::chrono::duration<Rep, Period> timeout) {
    return WaitUntil(DeadlineAfter(timeout));
  }
  // Go's default case: -1 at once when no case is ready.
  int Poll() { return Run(detail::Mode::kPoll, {}); }

 private:
  int Run(detail::Mode mode, Clock::time_point deadline);

  std::vector<std::unique_ptr<detail::Case>> cases_;
};

}  // namespace orvella::channel
