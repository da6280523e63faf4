/*
 * Builds and writes the protocol servers' log lines. Print puts a local date-time prefix, the text
 * and a line end into one reused buffer under the mutex, then hands that line whole to the sink or
 * writes it to the descriptor with WriteAll. ErrorLine and MessageLine build the colored bodies,
 * and PrintError and PrintMessage send them through the single Standard logger. A set clock
 * bypasses the per-second prefix cache.
 */
#include "lib/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "lib/log/output.h"

namespace orvella::log {
namespace detail {

// The loop is needed because write may take fewer bytes than asked; each partial count moves the
// view forward. EINTR retries the same bytes, and any other error drops the rest of the line.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace detail

namespace {

constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

// Whole seconds, rounded down also before 1970.
std::time_t WholeSeconds(std::chrono::system_clock::time_point t) {
  // duration_cast would truncate toward zero, so 1ms before the epoch would become 0 and print
  // 1970; floor gives -1 and 1969/12/31 23:59:59.
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

void AppendDateTimePrefix(std::string& out, std::time_t secs) {
  std::tm tm{};
  // Conversion uses the process's TZ. On failure, a zero placeholder of the same 20-character
  // width keeps every line's text at the same column.
  if (localtime_r(&secs, &tm) == nullptr) {
    out += "0000/00/00 00:00:00 ";
    return;
  }
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets; an ordinary date gives exactly
  // 20 characters.
  const int n =
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A negative snprintf result appends nothing.
  out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Serves both a span of strings and a list of views. Every text, the last included, is followed by
// a blank, so {"a", "b"} gives the yellow code, "a b " and the reset; no texts give just the two
// codes.
template <typename Texts>
std::string BuildMessageLine(const Texts& texts) {
  std::string line(kYellow);
  for (const auto& text : texts) {
    line += text;
    line += ' ';
  }
  line += kReset;
  return line;
}

}  // namespace

Logger::Logger(int fd) : fd_(fd) {}

void Logger::SetSink(Sink sink) {
  MutexLock lock(mu_);
  sink_ = std::move(sink);
}

void Logger::SetClock(Clock clock) {
  MutexLock lock(mu_);
  clock_ = std::move(clock);
}

void Logger::Print(std::string_view text) {
  // The clock is read under the lock too, so that lines come out in time order.
  MutexLock lock(mu_);
  // clear keeps the capacity, so a line of usual length reuses the buffer.
  line_.clear();
  if (clock_) {
    AppendDateTimePrefix(line_, WholeSeconds(clock_()));
  } else {
    // A server writes lines per connection: the local time's text is made
    // once a second, not once a line.
    const std::time_t secs = WholeSeconds(std::chrono::system_clock::now());
    // The empty check covers the first call, where a time of exactly the epoch would match the
    // initial prefix_second_ of 0.
    if (secs != prefix_second_ || prefix_.empty()) {
      prefix_.clear();
      AppendDateTimePrefix(prefix_, secs);
      prefix_second_ = secs;
    }
    line_ += prefix_;
  }
  line_ += text;
  // line_ holds at least the prefix here. A text already ending in a line end gets no second one,
  // and an empty text yields the prefix and a line end.
  if (line_.back() != '\n') line_ += '\n';
  // The sink runs with the lock held, so it receives lines one at a time and in order.
  if (sink_) {
    sink_(line_);
  } else {
    // Writing under the lock keeps lines from concurrent callers from interleaving in the
    // descriptor.
    detail::WriteAll(fd_, line_);
  }
  // A long line's buffer is not kept.
  if (line_.capacity() > 4096) std::string().swap(line_);
}

Logger& Standard() {
  // A function-local static is built once, even when the first calls race.
  static Logger* logger = new Logger(STDERR_FILENO);
  return *logger;
}

std::string ErrorLine(std::string_view location, std::string_view error_text) {
  std::string line(kRed);
  line += "Error Occurred At: ";
  line += location;
  line += " - ";
  line += error_text;
  line += kReset;
  return line;
}

std::string MessageLine(std::span<const std::string> texts) { return BuildMessageLine(texts); }
std::string MessageLine(std::initializer_list<std::string_view> texts) {
  return BuildMessageLine(texts);
}

// Both share Standard's sink, clock and lock.
void PrintError(std::string_view location, std::string_view error_text) {
  Standard().Print(ErrorLine(location, error_text));
}
void PrintMessage(std::span<const std::string> texts) { Standard().Print(MessageLine(texts)); }
void PrintMessage(std::initializer_list<std::string_view> texts) {
  Standard().Print(MessageLine(texts));
}

}  // namespace orvella::log
