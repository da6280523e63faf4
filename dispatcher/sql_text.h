// What the dispatcher's storage files share to write their rows and
// queries; not part of any interface.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "db/row.h"
#include "tarnpost/identity/identity.h"

namespace orvella::dispatcher {

inline constexpr auto kLower = db::ColumnNaming::kLowerCase;

inline std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ",";
    out += parts[i];
  }
  return out;
}

// A "since" beyond what the column holds means nothing is newer.
inline int64_t SinceValue(uint64_t since) {
  return static_cast<int64_t>(std::min<uint64_t>(since, std::numeric_limits<int64_t>::max()));
}

inline std::string Like(const std::string& address) { return "%" + address + "%"; }

// What a row of a message, an upload or a value is counted for: what the
// account chose to store in it.
inline int64_t RowBytes(const std::string& name, const std::string& to, uint64_t data) {
  return static_cast<int64_t>(std::min<uint64_t>(
      data + name.size() + to.size(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

inline std::string TextOf(const tarnpost::identity::AddressPtr& a) {
  return a ? a->String() : std::string();
}

}  // namespace orvella::dispatcher
