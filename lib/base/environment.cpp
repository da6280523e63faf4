/*
 * Builds Environment lookups, one from getenv and one from a map it keeps; both answer an empty
 * string for unset names.
 */
#include "lib/base/environment.h"

#include <cstdlib>

namespace orvella {

Environment ProcessEnvironment() {
  return [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
}

Environment FixedEnvironment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

}  // namespace orvella
