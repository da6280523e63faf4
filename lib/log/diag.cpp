#include "lib/log/diag.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "lib/base/mutex.h"
#include "lib/log/output.h"

namespace orvella::log {
namespace {

struct Diagnostics {
  Mutex mu;
  Sink sink GUARDED_BY(mu);
  std::atomic<bool> captured{false};  // a sink is set
};

// Never destroyed: tasks still running at exit may write.
Diagnostics& Shared() {
  static Diagnostics* d = new Diagnostics;
  return *d;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  return out;
}

void SetDiagnosticSink(Sink sink) {
  Diagnostics& d = Shared();
  MutexLock lock(d.mu);
  d.captured = static_cast<bool>(sink);
  d.sink = std::move(sink);
}

void WriteDiagnostic(std::string_view text) {
  std::string line = EscapeControls(text);
  line += '\n';
  Diagnostics& d = Shared();
  // On a pipe or a file, a line of up to PIPE_BUF bytes goes out in one
  // write that the system keeps whole beside other writers, so the many
  // tasks that write lines do not queue behind each other's calls. A
  // terminal or socket may take part of a write: there every line takes the
  // lock, as does a longer line or the rest of a write cut short.
  static const bool whole_writes = [] {
    struct stat st;
    return ::fstat(STDOUT_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
  }();
  if (whole_writes && line.size() <= PIPE_BUF && !d.captured.load(std::memory_order_acquire)) {
    ssize_t n;
    do {
      n = ::write(STDOUT_FILENO, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<size_t>(n) == line.size()) return;
    MutexLock lock(d.mu);
    detail::WriteAll(STDOUT_FILENO, std::string_view(line).substr(static_cast<size_t>(n)));
    return;
  }
  MutexLock lock(d.mu);
  if (d.sink) {
    d.sink(line);
  } else {
    detail::WriteAll(STDOUT_FILENO, line);
  }
}

}  // namespace orvella::log
