// Internals of channel.h. A task that has to wait parks on a Parker and leaves
// a Waiter in the queue of every channel it waits on; whoever completes one of
// its operations first claims the Parker, so that a task waiting on several
// channels is completed exactly once. Stale waiters (whose Parker was claimed
// elsewhere) are skipped and dropped by the next task that meets them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "lib/base/mutex.h"

namespace orvella::channel::detail {

struct Parker {
  static constexpr int kUnclaimed = -1;
  static constexpr int kGaveUp = -2;

  // The index of the case that completed; claimed with the lock of that
  // case's channel held.
  std::atomic<int> claimed{kUnclaimed};
  Mutex mu;
  CondVar cv;
  bool woken GUARDED_BY(mu) = false;
  bool ok = false;     // false: completed because the channel was closed

  bool Claim(int index) {
    int expected = kUnclaimed;
    return claimed.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  // Called by the claimer, with the channel lock still held, so that the
  // parked task cannot return (and drop its Parker) before this is done.
  void Wake(bool success);
};

template <typename T>
struct Waiter {
  Parker* parker = nullptr;
  int index = 0;
  T* send_value = nullptr;                // a parked sender's value
  std::optional<T>* recv_slot = nullptr;  // where a parked receiver's value goes
};

template <typename T>
class State {
 public:
  explicit State(size_t capacity) : capacity_(capacity) {}
  size_t capacity() const { return capacity_; }

  mutable Mutex mu;

  // The operations below run with mu held.

  // Ready when a value was taken (into out) or the channel is closed and
  // drained (out stays empty).
  bool TryRecvLocked(std::optional<T>& out) REQUIRES(mu) {
    if (!buffer_.empty()) {
      out.emplace(std::move(buffer_.front()));
      buffer_.pop_front();
      // The slot just freed goes to the first parked sender.
      if (Waiter<T>* s = Take(senders_)) {
        buffer_.push_back(std::move(*s->send_value));
        s->parker->Wake(true);
      }
      return true;
    }
    if (Waiter<T>* s = Take(senders_)) {
      out.emplace(std::move(*s->send_value));
      s->parker->Wake(true);
      return true;
    }
    return closed_;
  }

  // Ready when the value was handed over (sent = true) or the channel is
  // closed (sent = false, value untouched).
  bool TrySendLocked(T& value, bool& sent) REQUIRES(mu) {
    sent = false;
    if (closed_) return true;
    if (Waiter<T>* r = Take(receivers_)) {
      r->recv_slot->emplace(std::move(value));
      r->parker->Wake(true);
      sent = true;
      return true;
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      sent = true;
      return true;
    }
    return false;
  }

  void ParkReceiver(Waiter<T>* w) REQUIRES(mu) { receivers_.push_back(w); }
  void ParkSender(Waiter<T>* w) REQUIRES(mu) { senders_.push_back(w); }
  void Unpark(Waiter<T>* w) REQUIRES(mu) {
    std::erase(receivers_, w);
    std::erase(senders_, w);
  }

  // The operations below take mu themselves.

  bool Close() {
    MutexLock lock(mu);
    if (closed_) return false;
    closed_ = true;
    for (auto* queue : {&receivers_, &senders_}) {
      for (Waiter<T>* w : *queue) {
        if (w->parker->Claim(w->index)) w->parker->Wake(false);
      }
      queue->clear();
    }
    return true;
  }
  bool IsClosed() const {
    MutexLock lock(mu);
    return closed_;
  }
  size_t Size() const {
    MutexLock lock(mu);
    return buffer_.size();
  }

 private:
  // The first parked waiter that can still be claimed; stale ones are dropped.
  static Waiter<T>* Take(std::deque<Waiter<T>*>& queue) {
    while (!queue.empty()) {
      Waiter<T>* w = queue.front();
      queue.pop_front();
      if (w->parker->Claim(w->index)) return w;
    }
    return nullptr;
  }

  const size_t capacity_;
  bool closed_ GUARDED_BY(mu) = false;
  std::deque<T> buffer_ GUARDED_BY(mu);
  std::deque<Waiter<T>*> receivers_ GUARDED_BY(mu);
  std::deque<Waiter<T>*> senders_ GUARDED_BY(mu);
};

// One case of a wait: a receive or a send on one channel.
class Case {
 public:
  virtual ~Case() = default;
  // The channel's lock; null when the case can never complete.
  virtual orvella::Mutex* Mutex() = 0;
  // With Mutex() held: completes the case now when possible.
  virtual bool Attempt() = 0;
  // With Mutex() held: parks on the channel / stops doing so.
  virtual void Park(Parker* parker, int index) = 0;
  virtual void Unpark() = 0;
  // Runs the completed case's callback, outside every lock.
  virtual void Finish() {}

  bool ok = false;     // sent, or received; false when the channel was closed
  bool fired = false;  // completed (set by the single-channel operations)
};

enum class Mode { kBlock, kPoll, kDeadline };

// Completes at most one of `cases` and returns its index; -1 when none
// completed (poll: nothing ready; deadline: time is up; block: no case has a
// channel).
int Run(std::span<Case* const> cases, Mode mode, std::chrono::steady_clock::time_point deadline);

template <typename T>
class RecvCase : public Case {
 public:
  explicit RecvCase(std::shared_ptr<State<T>> state) : state_(std::move(state)) {}
  orvella::Mutex* Mutex() override { return state_ ? &state_->mu : nullptr; }
  bool Attempt() override {
    state_->mu.AssertHeld();
    slot.reset();
    if (!state_->TryRecvLocked(slot)) return false;
    ok = slot.has_value();
    return true;
  }
  void Park(Parker* parker, int index) override {
    state_->mu.AssertHeld();
    slot.reset();
    waiter_ = Waiter<T>{parker, index, nullptr, &slot};
    state_->ParkReceiver(&waiter_);
  }
  void Unpark() override {
    state_->mu.AssertHeld();
    state_->Unpark(&waiter_);
  }

  std::optional<T> slot;

 private:
  std::shared_ptr<State<T>> state_;
  Waiter<T> waiter_;
};

template <typename T>
class SendCase : public Case {
 public:
  SendCase(std::shared_ptr<State<T>> state, T value)
      : value(std::move(value)), state_(std::move(state)) {}
  orvella::Mutex* Mutex() override { return state_ && !spent_ ? &state_->mu : nullptr; }
  bool Attempt() override {
    state_->mu.AssertHeld();
    return state_->TrySendLocked(*value, ok);
  }
  void Park(Parker* parker, int index) override {
    state_->mu.AssertHeld();
    waiter_ = Waiter<T>{parker, index, &*value, nullptr};
    state_->ParkSender(&waiter_);
  }
  void Unpark() override {
    state_->mu.AssertHeld();
    state_->Unpark(&waiter_);
  }
  void Finish() override { spent_ = true; }

  std::optional<T> value;

 private:
  std::shared_ptr<State<T>> state_;
  Waiter<T> waiter_;
  bool spent_ = false;
};

template <typename T, typename F>
class RecvCallbackCase final : public RecvCase<T> {
 public:
  RecvCallbackCase(std::shared_ptr<State<T>> state, F f)
      : RecvCase<T>(std::move(state)), f_(std::move(f)) {}
  void Finish() override { f_(std::move(this->slot)); }

 private:
  F f_;
};

template <typename T, typename F>
class SendCallbackCase final : public SendCase<T> {
 public:
  SendCallbackCase(std::shared_ptr<State<T>> state, T value, F f)
      : SendCase<T>(std::move(state), std::move(value)), f_(std::move(f)) {}
  void Finish() override {
    SendCase<T>::Finish();
    f_(this->ok);
  }

 private:
  F f_;
};

}  // namespace orvella::channel::detail
