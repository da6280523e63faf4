// Writing whole lines to a file descriptor, shared by the logger and the
// diagnostic lines.
#pragma once

#include <string_view>

namespace orvella::log::detail {

// Writes all of `data` with as few calls as the descriptor allows, so that
// lines from concurrent writers do not interleave. Failures are ignored:
// there is nowhere left to report them.
void WriteAll(int fd, std::string_view data);

}  // namespace orvella::log::detail
