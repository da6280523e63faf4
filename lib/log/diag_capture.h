// For tests: the diagnostic lines written while an object lives.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/mutex.h"
#include "lib/log/diag.h"

namespace orvella::log {

class DiagnosticLines {
 public:
  DiagnosticLines() {
    SetDiagnosticSink([this](std::string_view line) {
      MutexLock g(mu_);
      lines_.emplace_back(line.substr(0, line.size() - 1));  // without the line end
    });
  }
  ~DiagnosticLines() { SetDiagnosticSink(nullptr); }
  DiagnosticLines(const DiagnosticLines&) = delete;
  DiagnosticLines& operator=(const DiagnosticLines&) = delete;

  // The lines so far; the next call starts afresh.
  std::vector<std::string> Take() {
    MutexLock g(mu_);
    return std::exchange(lines_, {});
  }
  // The same, as one text with each line ended, for searching.
  std::string TakeText() {
    std::string out;
    for (const auto& line : Take()) out += line + "\n";
    return out;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

}  // namespace orvella::log
