// orvella-dispatcher: runs the account server with settings from its flags.
// The object store's credentials and endpoint come from the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_ENDPOINT_URL_S3, ...).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "dispatcher/server.h"

namespace {

constexpr const char* kUsage =
    "usage: orvella-dispatcher [flags]\n"
    "  --port N        port to listen on, on all IPv4 addresses (required)\n"
    "  --me HOST:PORT  the server's own location, as published to the tracker\n"
    "                  (default localhost:<port>)\n"
    "  --keyfile PATH  the server's key file; made when missing (default: a new\n"
    "                  identity at every start)\n"
    "  --tracker HOST:PORT  the tracker to register with (default localhost:2048)\n"
    "  --alias NAME    the name to register under\n"
    "  --dbtype NAME   postgres or sqlite (default postgres)\n"
    "  --db TEXT       the database: a PostgreSQL connection text, or an SQLite file\n"
    "  --help          this text\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "orvella-dispatcher: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto s = std::make_shared<orvella::dispatcher::Server>();
  s->TrackerURL = "localhost:2048";
  s->DBType = "postgres";
  std::string port;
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
    } else if (name == "--me") {
      s->Me = value;
    } else if (name == "--keyfile") {
      s->KeyFile = value;
    } else if (name == "--tracker") {
      s->TrackerURL = value;
    } else if (name == "--alias") {
      s->Alias = value;
    } else if (name == "--dbtype") {
      s->DBType = value;
    } else if (name == "--db") {
      s->DBConn = value;
    } else {
      return Usage("unknown flag " + name);
    }
  }
  if (port.empty()) return Usage("--port is required");
  char* end = nullptr;
  long n = std::strtol(port.c_str(), &end, 10);
  if (*end != '\0' || n < 0 || n > 65535) return Usage("bad port " + port);
  if (s->Me.empty()) s->Me = "localhost:" + port;
  try {
    auto st = s->Run(static_cast<int>(n));
    if (!st) {
      std::fprintf(stderr, "orvella-dispatcher: %s\n", st.error().text.c_str());
      return 1;
    }
  } catch (const orvella::TaskAbort& e) {
    std::fprintf(stderr, "orvella-dispatcher: %s\n", e.what());
    return 1;
  }
  return 0;
}
