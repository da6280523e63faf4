// orvella-dispatcher: runs the account server with settings from its flags.
// The object store's credentials and endpoint come from the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_ENDPOINT_URL_S3, ...).
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "dispatcher/server.h"
#include "lib/flags/flags.h"
#include "lib/net/tcp.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr const char* kProgram = "orvella-dispatcher";
  auto s = std::make_shared<orvella::dispatcher::Server>();
  s->TrackerURL = "localhost:2048";
  s->DBType = "postgres";
  std::string port;
  auto help = orvella::flags::Parse(argc, argv,
                                    {{"--port", &port},
                                     {"--me", &s->Me},
                                     {"--keyfile", &s->KeyFile},
                                     {"--tracker", &s->TrackerURL},
                                     {"--alias", &s->Alias},
                                     {"--dbtype", &s->DBType},
                                     {"--db", &s->DBConn}});
  if (!help) return orvella::flags::Usage(kProgram, kUsage, help.error().text);
  if (*help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (port.empty()) return orvella::flags::Usage(kProgram, kUsage, "--port is required");
  auto n = orvella::net::ParsePort(port);
  if (!n) return orvella::flags::Usage(kProgram, kUsage, n.error().text);
  if (s->Me.empty()) s->Me = "localhost:" + port;
  s->ObjectStore = orvella::s3::SettingsFromEnvironment(orvella::ProcessEnvironment());
  return orvella::flags::Run(kProgram, [&] { return s->Run(*n); });
}
