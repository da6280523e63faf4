// The process-wide logger of the protocol servers: every line goes to
// standard error, prefixed with the local date and time
// ("2024/01/02 15:04:05 "), and is written whole even when many tasks log at
// once.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/clock.h"
#include "lib/base/mutex.h"

namespace orvella::log {

// Receives each finished line, line end included.
using Sink = std::function<void(std::string_view line)>;

class Logger {
 public:
  // Writes to the file descriptor `fd` until a sink is set.
  explicit Logger(int fd = 2);

  // An empty sink or clock restores the descriptor or the system clock.
  void SetSink(Sink sink);
  void SetClock(Clock clock);

  // Writes the prefix, the text and a line end (unless the text has one).
  void Print(std::string_view text);

 private:
  Mutex mu_;
  int fd_;
  Sink sink_ GUARDED_BY(mu_);
  Clock clock_ GUARDED_BY(mu_);
  // The system clock's prefix of the second last written, and the line
  // being written: reused, so that a line costs no allocation.
  std::string prefix_ GUARDED_BY(mu_);
  std::time_t prefix_second_ GUARDED_BY(mu_) = 0;
  std::string line_ GUARDED_BY(mu_);
};

// The logger the protocol servers write through; never destroyed, so tasks
// still running at exit can use it.
Logger& Standard();

// The red line of a server failure:
// ESC "[31m" "Error Occurred At: " location " - " text ESC "[0m".
std::string ErrorLine(std::string_view location, std::string_view error_text);
// The yellow notice line: ESC "[33m", each text followed by a blank, ESC "[0m".
std::string MessageLine(std::span<const std::string> texts);
std::string MessageLine(std::initializer_list<std::string_view> texts);

// Both through Standard().
void PrintError(std::string_view location, std::string_view error_text);
void PrintMessage(std::span<const std::string> texts);
void PrintMessage(std::initializer_list<std::string_view> texts);

}  // namespace orvella::log
