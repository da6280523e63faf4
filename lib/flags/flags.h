// Command-line flags of the host programs: "--name value" and "--name=value".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace orvella::flags {

// Fills the strings named by their flags. Returns true when help was asked
// for ("--help" or "-h"); an unknown flag or one without a value is an error.
Result<bool> Parse(int argc, char** argv, const std::map<std::string_view, std::string*>& into);

// Prints "<program>: <problem>" and the usage text on standard error; returns 2.
int Usage(const char* program, const char* usage, const std::string& problem);

// Calls run and turns its failure (or a task abort) into "<program>: <text>"
// on standard error and exit code 1.
int Run(const char* program, const std::function<Status()>& run);

}  // namespace orvella::flags
