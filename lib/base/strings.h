// Small text helpers shared by the packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvella {

// The pieces of s between the separators, empty ones included: "a..b" gives
// "a", "", "b", and "" gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace orvella
