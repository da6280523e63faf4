// Plugin versions: three decimal numbers separated by dots, major first.
#pragma once

#include <string>

namespace orvella::semver {

class SemVer {
 public:
  SemVer() = default;
  SemVer(std::string text) : text_(std::move(text)) {}  // NOLINT: a version is its text
  const std::string& str() const { return text_; }
  bool operator==(const SemVer&) const = default;

  // True when this version is strictly greater than other. A version that is
  // not three integers writes a diagnostic line and is never greater.
  bool After(const SemVer& other) const;

 private:
  std::string text_;
};

}  // namespace orvella::semver
