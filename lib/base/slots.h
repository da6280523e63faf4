// A bound on how many of one kind of thing may run at once (connections,
// tasks): a Slot holds one place from its making until it goes, or no place
// when every one was taken.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace orvella {

class Slots {
 public:
  explicit Slots(size_t max) : max_(max) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  class Slot {
   public:
    Slot() = default;
    ~Slot() {
      if (owner_) --owner_->used_;
    }
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        if (owner_) --owner_->used_;
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Whether this holds a place.
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class Slots;
    explicit Slot(Slots* owner) : owner_(owner) {}
    Slots* owner_ = nullptr;
  };

  // A place, or an empty Slot when all max are held.
  Slot Take() {
    size_t n = used_.load();
    while (n < max_) {
      if (used_.compare_exchange_weak(n, n + 1)) return Slot(this);
    }
    return Slot();
  }
  size_t InUse() const { return used_.load(); }
  size_t Max() const { return max_; }

 private:
  const size_t max_;
  std::atomic<size_t> used_{0};
};

}  // namespace orvella
