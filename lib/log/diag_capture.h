// For tests: the diagnostic lines written while an object lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/log/diag.h"

namespace orvella::log {

class DiagnosticLines {
 public:
  DiagnosticLines() {
    SetDiagnosticSink([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line.substr(0, line.size() - 1));  // without the line end
    });
  }
  ~DiagnosticLines() { SetDiagnosticSink(nullptr); }
  DiagnosticLines(const DiagnosticLines&) = delete;
  DiagnosticLines& operator=(const DiagnosticLines&) = delete;

  // The lines so far; the next call starts afresh.
  std::vector<std::string> Take() {
    std::lock_guard g(mu_);
    return std::exchange(lines_, {});
  }
  // The same, as one text with each line ended, for searching.
  std::string TakeText() {
    std::string out;
    for (const auto& line : Take()) out += line + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orvella::log
