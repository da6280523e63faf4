#include "lib/log/diag.h"

#include <unistd.h>

#include <mutex>

#include "lib/log/output.h"

namespace orvella::log {
namespace {

struct Diagnostics {
  std::mutex mu;
  Sink sink;
};

// Never destroyed: tasks still running at exit may write.
Diagnostics& Shared() {
  static Diagnostics* d = new Diagnostics;
  return *d;
}

}  // namespace

void SetDiagnosticSink(Sink sink) {
  Diagnostics& d = Shared();
  std::lock_guard lock(d.mu);
  d.sink = std::move(sink);
}

void WriteDiagnostic(std::string_view text) {
  std::string line(text);
  line += '\n';
  Diagnostics& d = Shared();
  std::lock_guard lock(d.mu);
  if (d.sink) {
    d.sink(line);
  } else {
    detail::WriteAll(STDOUT_FILENO, line);
  }
}

}  // namespace orvella::log
