// orvella-tracker: runs the tracker server with settings from its flags.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "tracker/tracker.h"

namespace {

constexpr const char* kUsage =
    "usage: orvella-tracker [flags]\n"
    "  --port N        port to listen on, on all IPv4 addresses (default 2048)\n"
    "  --keyfile PATH  the tracker's key file; made when missing (default: a new\n"
    "                  identity at every start)\n"
    "  --db TEXT       PostgreSQL connection text, e.g. \"host=127.0.0.1 dbname=tracker\"\n"
    "  --help          this text\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "orvella-tracker: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto t = std::make_shared<orvella::tracker::Tracker>();
  std::string port = "2048";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string name(arg), value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = std::string(arg.substr(0, eq));
      value = std::string(arg.substr(eq + 1));
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Usage("flag " + name + " needs a value");
    }
    if (name == "--port") {
      port = value;
    } else if (name == "--keyfile") {
      t->KeyFile = value;
    } else if (name == "--db") {
      t->DBString = value;
    } else {
      return Usage("unknown flag " + name);
    }
  }
  char* end = nullptr;
  long n = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || n < 0 || n > 65535) return Usage("bad port " + port);
  if (t->DBString.empty()) return Usage("--db is required");
  try {
    auto st = t->Run(static_cast<int>(n));
    if (!st) {
      std::fprintf(stderr, "orvella-tracker: %s\n", st.error().text.c_str());
      return 1;
    }
  } catch (const orvella::TaskAbort& e) {
    std::fprintf(stderr, "orvella-tracker: %s\n", e.what());
    return 1;
  }
  return 0;
}
