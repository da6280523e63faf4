// orvella-tracker: runs the tracker server with settings from its flags.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/flags/flags.h"
#include "lib/net/tcp.h"
#include "tracker/tracker.h"

namespace {

constexpr const char* kUsage =
    "usage: orvella-tracker [flags]\n"
    "  --port N        port to listen on, on all IPv4 addresses (default 2048)\n"
    "  --keyfile PATH  the tracker's key file; made when missing (default: a new\n"
    "                  identity at every start)\n"
    "  --dbtype NAME   postgres or sqlite (default postgres)\n"
    "  --db TEXT       the database: a PostgreSQL connection text, e.g.\n"
    "                  \"host=127.0.0.1 dbname=tracker\", or an SQLite file\n"
    "  --registrations-per-source N  the most registrations one source (an IPv4\n"
    "                  address or IPv6 /64) sends in a minute; past it they are\n"
    "                  refused with the reason; 0: no bound (default 60)\n"
    "  --help          this text\n";

}  // namespace

int main(int argc, char** argv) {
  // A write to a peer that has closed its connection then returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  constexpr const char* kProgram = "orvella-tracker";
  // Made before parsing so the key file, database type and database flags write straight into its
  // fields.
  auto t = std::make_shared<orvella::tracker::Tracker>();
  std::string port = "2048";
  // Kept as text like the other flags and parsed below; left alone it yields
  // kRegistrationsPerSource.
  std::string per_source = std::to_string(orvella::tracker::kRegistrationsPerSource);
  auto help = orvella::flags::Parse(argc, argv,
                                    {{"--port", &port},
                                     {"--keyfile", &t->KeyFile},
                                     {"--dbtype", &t->DBType},
                                     {"--db", &t->DBString},
                                     {"--registrations-per-source", &per_source}});
  // An error result means the flags could not be parsed; a true value means --help was given.
  if (!help) return orvella::flags::Usage(kProgram, kUsage, help.error().text);
  if (*help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto n = orvella::net::ParsePort(port);
  if (!n) return orvella::flags::Usage(kProgram, kUsage, n.error().text);
  char* end = nullptr;
  // Rejects empty text, trailing characters and negatives: "60x" leaves end at 'x' and "-5" gives
  // -5, while "0" passes and means no bound.
  long long limit = std::strtoll(per_source.c_str(), &end, 10);
  if (per_source.empty() || *end != '\0' || limit < 0) {
    return orvella::flags::Usage(kProgram, kUsage,
                                 "--registrations-per-source takes a number, such as 60");
  }
  t->RegistrationsPerSource = limit;
  if (t->DBString.empty()) return orvella::flags::Usage(kProgram, kUsage, "--db is required");
  // Run needs t to be owned by a shared_ptr, since MakeTracker hands shared_from_this() to the
  // framework.
  return orvella::flags::Run(kProgram, [&] { return t->Run(*n); });
}
