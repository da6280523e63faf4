#include "lib/log/diag.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "lib/base/mutex.h"
#include "lib/log/output.h"

namespace orvella::log {
namespace {

struct Diagnostics {
  // Many writers of short lines, or one of a long line, which waits only
  // for the short writes under way, not for every one that arrives after it.
  WritersFirstMutex lock;
  Sink sink GUARDED_BY(lock);
  std::atomic<bool> captured{false};  // a sink is set
};

// Never destroyed: tasks still running at exit may write.
Diagnostics& Shared() {
  static Diagnostics* d = new Diagnostics;
  return *d;
}

// Whether one write of up to PIPE_BUF bytes to standard output goes out
// whole beside other writers: on a pipe or a file (and /dev/null) it does;
// a terminal or socket may take part of it.
bool WholeWrites() {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return false;
  if (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode)) return true;
  struct stat null;
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev;
}

constexpr char kHex[] = "0123456789abcdef";

// The bytes of c in a line: 1, or 2 for \n \r \t, or 4 for \xNN.
size_t EscapedSize(unsigned char c) {
  if (c >= 0x20 && c != 0x7f) return 1;
  return c == '\n' || c == '\r' || c == '\t' ? 2 : 4;
}

void AppendEscaped(std::string& out, unsigned char c) {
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

// The lines a HoldLines of this thread holds back: at most one atomic
// write's worth, each with its line end.
struct Held {
  bool holding = false;
  std::string lines;
};
thread_local Held held;

// Writes one or more whole lines, each ending in a line end.
void WriteLines(std::string_view lines) {
  Diagnostics& d = Shared();
  // On a pipe or a file, up to PIPE_BUF bytes go out in one write that the
  // system keeps whole beside other writers, so the many tasks that write
  // short lines share the lock and do not queue behind each other's calls.
  // Longer writes go out in several: they hold the lock alone, so that no
  // short line lands inside one. Elsewhere every write holds it alone.
  static const bool whole_writes = WholeWrites();
  if (whole_writes && lines.size() <= PIPE_BUF && !d.captured.load(std::memory_order_acquire)) {
    ReaderLock hold(d.lock);
    // Only an error (a full disk) cuts such a write short; the rest follows
    // at once.
    detail::WriteAll(STDOUT_FILENO, lines);
    return;
  }
  WriterLock hold(d.lock);
  if (!d.sink) {
    detail::WriteAll(STDOUT_FILENO, lines);
    return;
  }
  // A sink takes one line at a time; no line holds a line end of its own.
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    end = end == std::string_view::npos ? lines.size() : end + 1;
    d.sink(lines.substr(0, end));
    lines.remove_prefix(end);
  }
}

}  // namespace

HoldLines::HoldLines() : outer_(!held.holding) { held.holding = true; }

HoldLines::~HoldLines() {
  if (outer_) WriteHeldLines();
}

void WriteHeldLines() {
  if (!held.holding) return;
  held.holding = false;
  if (held.lines.empty()) return;
  WriteLines(held.lines);
  held.lines.clear();
}

namespace detail {

void AppendOperand(std::string& line, std::string_view text) {
  size_t budget = kOperandLimit;
  size_t i = 0;
  while (i < text.size()) {
    // A run of plain bytes goes in whole, as far as the budget allows.
    size_t run = i;
    while (run < text.size() && run - i < budget &&
           EscapedSize(static_cast<unsigned char>(text[run])) == 1)
      ++run;
    line.append(text.data() + i, run - i);
    budget -= run - i;
    i = run;
    if (i == text.size()) return;
    auto c = static_cast<unsigned char>(text[i]);
    size_t size = EscapedSize(c);
    if (size == 1 || size > budget) break;  // budget spent
    AppendEscaped(line, c);
    budget -= size;
    ++i;
  }
  if (i == text.size()) return;
  // Cut before a whole UTF-8 sequence, not inside one.
  for (int back = 0; back < 3 && i > 0 && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80;
       ++back) {
    --i;
    line.pop_back();
  }
  line += "\xe2\x80\xa6[cut ";
  line += std::to_string(text.size() - i);
  line += " bytes]";
}

void WriteLine(std::string& line) {
  line += '\n';
  if (held.holding) {
    // Held while they fit in one atomic write; one that would not fit
    // sends the held ones first, and a line too long to hold follows them.
    if (held.lines.size() + line.size() > PIPE_BUF && !held.lines.empty()) {
      WriteLines(held.lines);
      held.lines.clear();
    }
    if (line.size() <= PIPE_BUF) {
      held.lines += line;
      return;
    }
  }
  WriteLines(line);
}

}  // namespace detail

void SetDiagnosticSink(Sink sink) {
  Diagnostics& d = Shared();
  WriterLock hold(d.lock);
  d.captured = static_cast<bool>(sink);
  d.sink = std::move(sink);
}

}  // namespace orvella::log
