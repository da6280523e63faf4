/*
 * Reads $ORVELLA_TEST_STOP_AT once, at the first StopPoint call, so later changes go unseen. An
 * unset or empty value stops nowhere; a matching step prints its line, then pauses again after
 * every signal.
 */
#include "lib/log/stop_point.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/log/diag.h"

namespace orvella::log {

void StopPoint(std::string_view step) {
  static const std::string wanted = [] {
    const char* v = std::getenv("ORVELLA_TEST_STOP_AT");
    return std::string(v ? v : "");
  }();
  if (wanted.empty() || wanted != step) return;
  Println("Stopped at", std::string(step));
  for (;;) ::pause();
}

}  // namespace orvella::log
