/*
 * Parses flags into strings supplied by the caller, and maps a usage problem to exit code 2 and a
 * failed or aborted run to exit code 1.
 */
#include "lib/flags/flags.h"

#include <cstdio>

namespace orvella::flags {

Result<bool> Parse(int argc, char** argv, const std::map<std::string_view, std::string*>& into) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Help ends parsing at once: the flags after it are not checked, so an unknown flag that
    // follows --help is no error.
    if (arg == "--help" || arg == "-h") return true;
    std::string_view name = arg;
    std::string value;
    // The name ends at the first '=', so --db=a=b sets db to "a=b".
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      // Without '=', the next argument is taken as the value even if it looks like a flag, and i
      // moves past it.
      value = argv[++i];
    } else {
      return Fail("flag " + std::string(name) + " needs a value");
    }
    auto target = into.find(name);
    if (target == into.end()) return Fail("unknown flag " + std::string(name));
    *target->second = std::move(value);
  }
  return false;
}

int Usage(const char* program, const char* usage, const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n%s", program, problem.c_str(), usage);
  return 2;
}

int Run(const char* program, const std::function<Status()>& run) {
  try {
    if (auto st = run(); !st) {
      std::fprintf(stderr, "%s: %s\n", program, st.error().text.c_str());
      return 1;
    }
  } catch (const TaskAbort& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
  return 0;
}

}  // namespace orvella::flags
