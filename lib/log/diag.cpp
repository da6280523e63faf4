#include "lib/log/diag.h"

#include <unistd.h>

#include "lib/base/mutex.h"
#include "lib/log/output.h"

namespace orvella::log {
namespace {

struct Diagnostics {
  Mutex mu;
  Sink sink GUARDED_BY(mu);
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
  d.sink = std::move(sink);
}

void WriteDiagnostic(std::string_view text) {
  std::string line = EscapeControls(text);
  line += '\n';
  Diagnostics& d = Shared();
  MutexLock lock(d.mu);
  if (d.sink) {
    d.sink(line);
  } else {
    detail::WriteAll(STDOUT_FILENO, line);
  }
}

}  // namespace orvella::log
