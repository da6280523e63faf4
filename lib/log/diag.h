// Diagnostic lines on standard output: the items joined by single blanks and
// a line end, like Go's fmt.Println; each line is written whole. This is the
// program's only writer of them: nothing else writes to standard output.
//
//   log::Println("Got error sending message from Handler:", err);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/log/format.h"
#include "lib/log/logger.h"

namespace orvella::log {

// The most bytes one item takes in a line; the rest of a longer item is
// replaced by the mark "…[cut N bytes]". Items are often paths, headers and
// errors from outside: cut, a request writes a few KiB whatever it sends,
// while a real path or error text (a few hundred bytes) stays whole, and a
// line of three cut items still fits in one atomic write to a pipe.
inline constexpr size_t kOperandLimit = 1024;

// Tests catch the lines here; an empty sink restores standard output.
void SetDiagnosticSink(Sink sink);

// Holds the lines this thread writes from now on and writes them together,
// in one write where they fit whole, at WriteHeldLines or the end of its
// scope, whichever comes first: for the few lines a request writes in quick
// succession. Whoever holds lines writes them before anything that may wait
// (a client, a peer), so that no line is held back for long. Each line
// stays whole and in its order; a hold inside another adds nothing.
class HoldLines {
 public:
  HoldLines();
  ~HoldLines();
  HoldLines(const HoldLines&) = delete;
  HoldLines& operator=(const HoldLines&) = delete;

 private:
  bool outer_;
};
// Writes what this thread holds and ends its hold; nothing when it holds
// none.
void WriteHeldLines();

namespace detail {
// Appends text cut to kOperandLimit bytes with the mark, its control
// characters (a line end, ESC, NUL, ...) written as \n, \x1b, ..., so that a
// path or header from outside cannot forge lines or drive a terminal.
void AppendOperand(std::string& line, std::string_view text);
// Writes line and a line end.
void WriteLine(std::string& line);
}  // namespace detail

template <typename... Items>
void Println(const Items&... items) {
  std::string line;
  [[maybe_unused]] bool first = true;
  [[maybe_unused]] auto append = [&]<typename T>(const T& item) {
    if (!first) line += ' ';
    first = false;
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      detail::AppendOperand(line, std::string_view(item));
    } else {
      std::string text;
      AppendItem(text, item);
      detail::AppendOperand(line, text);
    }
  };
  (append(items), ...);
  detail::WriteLine(line);
}

}  // namespace orvella::log
