// Paths as the sites, the plugin manager and the updater build them:
// "/"-separated, joined and cleaned lexically before any containment check.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace orvella::paths {

// Lexical cleaning: "." dropped, ".." removes the element before it,
// repeated separators collapsed, no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result.
std::string JoinPath(std::string_view a, std::string_view b);

// True when path is base itself or lies below it (both already cleaned).
bool WithinPath(const std::string& path, const std::string& base);

// Creates a directory with its missing parents, mode 0777 before the umask.
// An existing directory is no error; an empty path is.
Status MakeDirectories(const std::string& path);

}  // namespace orvella::paths
