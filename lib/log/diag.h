// Diagnostic lines on standard output: the items joined by single blanks and
// a line end, like Go's fmt.Println; each line is written whole.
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

// Writes `line` and a line end.
void WriteDiagnostic(std::string_view line);

template <typename... Items>
void Println(const Items&... items) {
  WriteDiagnostic(JoinItems(items...));
}

}  // namespace orvella::log
