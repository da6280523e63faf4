// Settings come from environment variables, but only a program's main reads
// the environment: it hands this lookup to the parsers of its settings, and
// tests hand them a table instead.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace orvella {

// A variable's value by name; empty when it is unset.
using Environment = std::function<std::string(const char* name)>;

// The process's own environment, for a program's main.
Environment ProcessEnvironment();

// Exactly these variables, for tests.
Environment FixedEnvironment(std::map<std::string, std::string> vars);

}  // namespace orvella
