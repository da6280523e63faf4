// Diagnostic lines on standard output: the items joined by single blanks.
#pragma once

#include <initializer_list>
#include <string_view>

namespace orvella::framework {

// Writes one whole line with a single write, so that lines of concurrent
// tasks never interleave.
void LogLine(std::initializer_list<std::string_view> items);

}  // namespace orvella::framework
