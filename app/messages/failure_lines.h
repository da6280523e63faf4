// Diagnostic lines about failures of other people's servers, bounded per
// server rather than per alert or message: alerts name their locations, so
// a stranger's flood of alerts naming one refusing or dead server would
// otherwise write a line or two for each. Each server has a small burst and
// then a line now and then; a line written after others were held back
// says how many it stands for. Servers are counted in a bounded table; past
// it, the rest share one budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>

#include "lib/base/clock.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

namespace orvella::messages {

class FailureLines {
 public:
  struct Options {
    size_t burst = 4;                                           // lines at once per server
    std::chrono::milliseconds every{std::chrono::seconds(15)};  // one more line each
    size_t max_servers = 1024;
    Clock clock;  // empty: the system clock
  };
  FailureLines() : FailureLines(Options{}) {}
  explicit FailureLines(Options options);

  // Writes the line (its items joined by blanks) unless this server has
  // used its lines; then the line is only counted, and the next one written
  // for the server ends with how many were held back.
  void Write(const std::string& server, const std::string& line) { Write(server, {line}); }
  // Lines that go together: all are written, or all are held back as one.
  void Write(const std::string& server, std::initializer_list<std::string> lines);
  // For each server whose lines were held back and that may write again:
  // one line with how many. Servers with nothing held and a full budget
  // are forgotten. Called after each pass.
  void Flush();
  // Lines held back in all, since the start.
  uint64_t HeldBack() const;

 private:
  struct Budget {
    double tokens = 0;
    std::chrono::system_clock::time_point at;
    uint64_t held = 0;
  };
  // Refills b up to now.
  void Refill(Budget& b, std::chrono::system_clock::time_point now) const;
  Options options_;
  mutable Mutex mu_;
  std::map<std::string, Budget> servers_ GUARDED_BY(mu_);
  uint64_t held_back_ GUARDED_BY(mu_) = 0;
};

// Whom a location that could not be looked up names, for FailureLines: the
// text after its last "@" (the tracker of an alias), else the text.
std::string FailingServer(const std::string& location);

}  // namespace orvella::messages
