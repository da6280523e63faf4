// Diagnostic lines on standard output: the items joined by single blanks and
// a line end, like Go's fmt.Println; each line is written whole. This is the
// program's only writer of them: nothing else writes to standard output.
//
//   log::Println("Got error sending message from Handler:", err);
#pragma once

#include <string>
#include <string_view>

#include "lib/log/format.h"
#include "lib/log/logger.h"

namespace orvella::log {

// Tests catch the lines here; an empty sink restores standard output.
void SetDiagnosticSink(Sink sink);

// Control characters (a line end, ESC, NUL, ...) written as \n, \x1b, ...,
// so that a path or header from outside cannot forge lines or drive a terminal.
std::string EscapeControls(std::string_view text);

// Writes `line`, its control characters escaped, and a line end.
void WriteDiagnostic(std::string_view line);

template <typename... Items>
void Println(const Items&... items) {
  WriteDiagnostic(JoinItems(items...));
}

}  // namespace orvella::log
