// orvella-dispatcher: runs the account server with settings from its flags.
// The object store's credentials and endpoint come from the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_ENDPOINT_URL_S3, ...).
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
    "  --account-bytes N  the most bytes one account stores: its published\n"
    "                  messages, uploads and named values; past it a publish or\n"
    "                  upload is refused. A number, or one with K, M, G or T\n"
    "                  (powers of 1024) after it (default 4G)\n"
    "  --accounts-per-source N  the most new accounts one source (an IPv4\n"
    "                  address or IPv6 /64) makes in an hour; past it a\n"
    "                  registration is refused with the reason; 0: no bound\n"
    "                  (default 10)\n"
    "  --total-bytes N  the most bytes all accounts store together, like\n"
    "                  --account-bytes; past it uploads are refused; 0: no bound\n"
    "                  (default 0)\n"
    "  --upload-deadline D  the longest an upload may take, in seconds or with\n"
    "                  s, m or h after it; an upload a crash cut short is removed\n"
    "                  once it has passed (default 6h)\n"
    "  --help          this text\n";

// "N", or N with K, M, G or T after it for powers of 1024; at least 1.
std::optional<uint64_t> ParseBytes(std::string_view text) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data() || n == 0) return std::nullopt;
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  int shift = -1;
  for (auto [suffix, bits] : {std::pair{"", 0}, {"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}}) {
    if (unit == suffix) shift = bits;
  }
  if (shift < 0) return std::nullopt;
  if (n > (UINT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

// "N" seconds, or N with s, m or h after it; at least one second.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data() || n <= 0) return std::nullopt;
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  int64_t scale = unit.empty() || unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
  if (scale == 0 || n > INT32_MAX / scale) return std::nullopt;
  return std::chrono::seconds(n * scale);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr const char* kProgram = "orvella-dispatcher";
  auto s = std::make_shared<orvella::dispatcher::Server>();
  s->TrackerURL = "localhost:2048";
  s->DBType = "postgres";
  std::string port;
  std::string account_bytes = std::to_string(orvella::dispatcher::kMaxAccountBytes);
  // Bounds on one party and on the whole store.
  std::string accounts_per_source = std::to_string(orvella::dispatcher::kNewAccountsPerSource);
  std::string total_bytes = "0";
  std::string upload_deadline = std::to_string(orvella::dispatcher::kUploadDeadline.count());
  auto help = orvella::flags::Parse(argc, argv,
                                    {{"--port", &port},
                                     {"--me", &s->Me},
                                     {"--keyfile", &s->KeyFile},
                                     {"--tracker", &s->TrackerURL},
                                     {"--alias", &s->Alias},
                                     {"--dbtype", &s->DBType},
                                     {"--db", &s->DBConn},
                                     {"--account-bytes", &account_bytes},
                                     {"--accounts-per-source", &accounts_per_source},
                                     {"--total-bytes", &total_bytes},
                                     {"--upload-deadline", &upload_deadline}});
  if (!help) return orvella::flags::Usage(kProgram, kUsage, help.error().text);
  if (*help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (port.empty()) return orvella::flags::Usage(kProgram, kUsage, "--port is required");
  auto n = orvella::net::ParsePort(port);
  if (!n) return orvella::flags::Usage(kProgram, kUsage, n.error().text);
  if (s->Me.empty()) s->Me = "localhost:" + port;
  auto bytes = ParseBytes(account_bytes);
  if (!bytes) {
    return orvella::flags::Usage(kProgram, kUsage,
                                 "--account-bytes takes a number of bytes, such as 4G");
  }
  s->MaxAccountBytes = *bytes;
  int64_t accounts = -1;
  auto [end, ec] = std::from_chars(accounts_per_source.data(),
                                   accounts_per_source.data() + accounts_per_source.size(), accounts);
  if (ec != std::errc() || end != accounts_per_source.data() + accounts_per_source.size() ||
      accounts < 0) {
    return orvella::flags::Usage(kProgram, kUsage, "--accounts-per-source takes a number, such as 10");
  }
  s->NewAccountsPerSource = accounts;
  auto total = total_bytes == "0" ? std::optional<uint64_t>(0) : ParseBytes(total_bytes);
  if (!total) {
    return orvella::flags::Usage(kProgram, kUsage,
                                 "--total-bytes takes a number of bytes, such as 500G");
  }
  s->MaxTotalBytes = *total;
  auto deadline = ParseDuration(upload_deadline);
  if (!deadline) {
    return orvella::flags::Usage(kProgram, kUsage, "--upload-deadline takes a duration, such as 6h");
  }
  s->UploadDeadline = *deadline;
  s->ObjectStore = orvella::s3::SettingsFromEnvironment(orvella::ProcessEnvironment());
  return orvella::flags::Run(kProgram, [&] { return s->Run(*n); });
}
