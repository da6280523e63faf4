// Diagnostic lines for the sites and controllers, written by lib/log's one
// writer (log::Println), so that they never interleave with other lines.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "lib/log/diag.h"

namespace orvella::framework {

// The items joined by single blanks, as one line.
inline void LogLine(std::initializer_list<std::string_view> items) {
  std::string line;
  bool first = true;
  for (auto item : items) {
    if (!first) line += ' ';
    first = false;
    line += item;
  }
  log::WriteDiagnostic(line);
}

}  // namespace orvella::framework
