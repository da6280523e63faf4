/*
 * Joins the items with single blanks into one newline-ended line and writes it straight to
 * standard output, resuming after partial writes.
 */
#include "app/framework/diag.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvella::framework {

void LogLine(std::initializer_list<std::string_view> items) {
  std::string line;
  bool first = true;
  for (auto item : items) {
    if (!first) line += ' ';
    first = false;
    line += item;
  }
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    // An interrupted write is retried; any other failure, or a write of zero bytes, drops the rest
    // of the line silently.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace orvella::framework
