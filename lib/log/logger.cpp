#include "lib/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "lib/log/output.h"

namespace orvella::log {
namespace detail {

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

std::string DateTimePrefix(std::chrono::system_clock::time_point t) {
  // Whole seconds, rounded down also before 1970.
  std::time_t secs = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return "0000/00/00 00:00:00 ";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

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
  std::string line = DateTimePrefix(clock_ ? clock_() : std::chrono::system_clock::now());
  line += text;
  if (line.back() != '\n') line += '\n';
  if (sink_) {
    sink_(line);
  } else {
    detail::WriteAll(fd_, line);
  }
}

Logger& Standard() {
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

void PrintError(std::string_view location, std::string_view error_text) {
  Standard().Print(ErrorLine(location, error_text));
}
void PrintMessage(std::span<const std::string> texts) { Standard().Print(MessageLine(texts)); }
void PrintMessage(std::initializer_list<std::string_view> texts) {
  Standard().Print(MessageLine(texts));
}

}  // namespace orvella::log
