// Protocol error codes that more than the errors package must name.
#pragma once

#include <cstdint>

namespace tarnpost::wire {

// Our servers' refusal of a request that may pass when sent again later
// (a share that frees as its recipient lists, a store that failed now).
// Every other code from a peer says that the same request will not pass.
inline constexpr uint32_t kTryLater = 8;

}  // namespace tarnpost::wire
