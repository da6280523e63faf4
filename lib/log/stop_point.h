// For tests of crashes: a named step of an install or update at which the
// program stops for good when $ORVELLA_TEST_STOP_AT names it, after one
// diagnostic line "Stopped at <step>", so that a test kills it there and not
// at some moment that happens to come.
#pragma once

#include <string_view>

namespace orvella::log {

void StopPoint(std::string_view step);

}  // namespace orvella::log
