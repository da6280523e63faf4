// Noticing that the client of an answer went away while its handler waits
// on something else (another server) and writes nothing for a while: one
// thread of the process polls every such client, and calls its owner once
// when it closes or at a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "lib/base/result.h"
#include "lib/http/request.h"

namespace orvella::http {

// Why a ClientWatch called its owner.
enum class WatchEnd { kClientGone, kDeadline };

// Watches the client behind an answer while its handler waits on something
// else (another server) and writes nothing for a while, so that a client
// that went away is noticed without a write. One thread of the server's own
// watches every such answer.
class ClientWatch {
 public:
  // Ends the watch; on_gone is not called after this returns (a call under
  // way is waited for).
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Whether on_gone was called, and why.
  std::optional<WatchEnd> Ended() const;

 private:
  friend Result<std::unique_ptr<ClientWatch>> WatchClient(ResponseWriter&,
                                                          std::chrono::steady_clock::time_point,
                                                          std::function<void(WatchEnd)>);
  explicit ClientWatch(uint64_t id) : id_(id) {}
  uint64_t id_;
};
// Calls on_gone once, on the watching thread, when the client closes or
// resets its connection (a half-close counts: its request is whole) or at
// deadline, whichever comes first. on_gone must be quick and must not touch
// the watch (closing the handler's other connection is the use). For a
// writer that is not this server's only the deadline is watched. Fails
// when the watching thread cannot be started.
Result<std::unique_ptr<ClientWatch>> WatchClient(ResponseWriter& w,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::function<void(WatchEnd)> on_gone);

}  // namespace orvella::http
