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
#include "lib/log/diag.h"
#include "lib/net/tcp.h"

namespace {

// Printed to stdout for --help, and handed to flags::Usage with the message of every flag error
// below, so a wrong flag always ends with this text.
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
    "  Alerts come from anyone. A source (an IPv4 address, an IPv6 /64) has a\n"
    "  share of one recipient: what it holds there unlisted, freed as the\n"
    "  recipient lists. Past its share a source's next alert is refused with\n"
    "  code 8 (try later), whoever sends it from there, until the recipient\n"
    "  lists; no taken alert is ever dropped to make room. The recipient's\n"
    "  unlisted alerts from all sources, and all it keeps, are bounded too.\n"
    "  --alert-frame-bytes N  the largest alert frame kept (default 8K)\n"
    "  --alerts-per-source N  alerts one source may leave unlisted at one\n"
    "                  recipient (default 200)\n"
    "  --alert-bytes-per-source N  their bytes (default 512K)\n"
    "  --alerts-per-recipient N  unlisted alerts at one recipient, from all\n"
    "                  sources (default 5000)\n"
    "  --alert-bytes-per-recipient N  their bytes (default 16M)\n"
    "  --alert-bytes-kept-per-recipient N  all alerts kept for one recipient,\n"
    "                  listed or not (default 64M)\n"
    "  --alert-days N  days a listed alert is kept before it is removed; an\n"
    "                  alert nobody listed is kept; 0 keeps every alert\n"
    "                  (default 60)\n"
    "  --help          this text\n"
    "The object store of uploads is S3-compatible, with the bucket\n"
    "\"dispatcher-uploads\" (it must exist; region us-east-1, path-style URLs), set by\n"
    "the environment:\n"
    "  AWS_ENDPOINT_URL_S3, else AWS_ENDPOINT_URL  its base URL\n"
    "                  (default https://s3.amazonaws.com)\n"
    "  AWS_ACCESS_KEY_ID, else AWS_ACCESS_KEY       the access key\n"
    "  AWS_SECRET_ACCESS_KEY, else AWS_SECRET_KEY   the secret key\n"
    "  AWS_SECURITY_TOKEN                           a session token, if any\n"
    "Without keys it starts, says so, and refuses every upload.\n";

// "N", or N with K, M, G or T after it for powers of 1024; at least 1.
std::optional<uint64_t> ParseBytes(std::string_view text) {
  // The digits come first and must be at least 1; an unsigned from_chars takes no sign, so "-4G"
  // fails here. Example: "4G" gives n = 4, unit "G", shift 30, result 4294967296.
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data() || n == 0) return std::nullopt;
  // Whatever follows the digits must equal one suffix exactly, so "4g", "4GB" and "4 G" all fail.
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  int shift = -1;
  // The empty suffix maps to shift 0, so a bare number is a count of bytes.
  for (auto [suffix, bits] : {std::pair{"", 0}, {"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}}) {
    if (unit == suffix) shift = bits;
  }
  if (shift < 0) return std::nullopt;
  // Refuses a value that would lose high bits in the shift: with "T", UINT64_MAX >> 40 is
  // 16777215, so "16777215T" passes and "16777216T" fails.
  if (n > (UINT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

// "N" seconds, or N with s, m or h after it; at least one second.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  // A signed read, so "-5m" parses but is refused with 0 by the n <= 0 test.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data() || n <= 0) return std::nullopt;
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  // Empty or "s" scales by 1, "m" by 60, "h" by 3600; any other unit leaves 0 and is refused.
  // Example: "6h" gives 6 * 3600 = 21600 seconds.
  int64_t scale = unit.empty() || unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
  // Caps the result at INT32_MAX seconds: with "h", n may be at most 596523, and the product
  // cannot overflow because n is tested before the multiplication.
  if (scale == 0 || n > INT32_MAX / scale) return std::nullopt;
  return std::chrono::seconds(n * scale);
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a peer that has closed returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  constexpr const char* kProgram = "orvella-dispatcher";
  // The server is filled field by field from defaults and flags and is only started by the last
  // line.
  auto s = std::make_shared<orvella::dispatcher::Server>();
  s->TrackerURL = "localhost:2048";
  s->DBType = "postgres";
  std::string port;
  // Each numeric flag is held as text, with the server's constant as its default, so the default
  // goes through the same parser as a value given on the command line.
  std::string account_bytes = std::to_string(orvella::dispatcher::kMaxAccountBytes);
  // Bounds on one party and on the whole store.
  std::string accounts_per_source = std::to_string(orvella::dispatcher::kNewAccountsPerSource);
  // The text "0" means no bound; it is tested as text at the total-bytes check, because ParseBytes
  // refuses zero.
  std::string total_bytes = "0";
  // The count is written with no unit, so ParseDuration reads the default as seconds.
  std::string upload_deadline = std::to_string(orvella::dispatcher::kUploadDeadline.count());
  // Alert intake.
  namespace d = orvella::dispatcher;
  std::string alert_frame = std::to_string(d::kMaxAlertFrame);
  std::string per_source = std::to_string(d::kMaxAlertsPerSource);
  std::string bytes_per_source = std::to_string(d::kMaxAlertBytesPerSource);
  std::string per_recipient = std::to_string(d::kMaxAlertsPerRecipient);
  std::string bytes_per_recipient = std::to_string(d::kMaxAlertBytesPerRecipient);
  std::string kept_per_recipient = std::to_string(d::kMaxKeptAlertBytesPerRecipient);
  // The division truncates, so the default, turned back into hours by the 24-hour product further
  // down, comes back as whole days only.
  std::string alert_days = std::to_string(d::kAlertLifetime.count() / 86400);
  // Each flag writes into the string it points at. The result is an error for a bad command line,
  // and otherwise true when --help was given.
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
                                     {"--upload-deadline", &upload_deadline},
                                     {"--alert-frame-bytes", &alert_frame},
                                     {"--alerts-per-source", &per_source},
                                     {"--alert-bytes-per-source", &bytes_per_source},
                                     {"--alerts-per-recipient", &per_recipient},
                                     {"--alert-bytes-per-recipient", &bytes_per_recipient},
                                     {"--alert-bytes-kept-per-recipient", &kept_per_recipient},
                                     {"--alert-days", &alert_days}});
  if (!help) return orvella::flags::Usage(kProgram, kUsage, help.error().text);
  if (*help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // ParsePort checks the text before it also becomes the default --me, "localhost:" followed by
  // the port exactly as typed.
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
  // A plain integer with no unit suffix. The end test refuses trailing text such as "10x", the
  // sign test refuses negatives, and 0 passes, meaning no bound.
  int64_t accounts = -1;
  auto [end, ec] = std::from_chars(accounts_per_source.data(),
                                   accounts_per_source.data() + accounts_per_source.size(), accounts);
  if (ec != std::errc() || end != accounts_per_source.data() + accounts_per_source.size() ||
      accounts < 0) {
    return orvella::flags::Usage(kProgram, kUsage, "--accounts-per-source takes a number, such as 10");
  }
  s->NewAccountsPerSource = accounts;
  // Only the exact text "0" means no bound; "00" reaches ParseBytes, which reads zero and refuses
  // it.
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
  // Every alert bound is a positive figure, bytes with K, M or G if wanted.
  struct Bound {
    const char* flag;
    const std::string* text;
    const char* example;
    uint64_t value = 0;
  } bounds[] = {{"--alert-frame-bytes", &alert_frame, "8K"},
                {"--alerts-per-source", &per_source, "200"},
                {"--alert-bytes-per-source", &bytes_per_source, "512K"},
                {"--alerts-per-recipient", &per_recipient, "5000"},
                {"--alert-bytes-per-recipient", &bytes_per_recipient, "16M"},
                {"--alert-bytes-kept-per-recipient", &kept_per_recipient, "64M"},
                {"--alert-days", &alert_days, "60"}};
  // Every alert figure, counts included, goes through ParseBytes, so "1K" alerts per source means
  // 1024. The 2^40 cap keeps each value well inside int64_t for the casts that follow.
  for (Bound& b : bounds) {
    // Only the days may be 0: every alert kept.
    auto v = b.text == &alert_days && *b.text == "0" ? std::optional<uint64_t>(0)
                                                     : ParseBytes(*b.text);
    if (!v || *v >= (uint64_t{1} << 40)) {
      return orvella::flags::Usage(
          kProgram, kUsage, std::string(b.flag) + " takes a positive number, such as " + b.example);
    }
    b.value = *v;
  }
  // The indexes follow the order of the bounds array; reordering that array without changing these
  // lines hands each figure to the wrong server field.
  s->MaxAlertFrame = bounds[0].value;
  s->MaxAlertsPerSource = static_cast<int64_t>(bounds[1].value);
  s->MaxAlertBytesPerSource = static_cast<int64_t>(bounds[2].value);
  s->MaxAlertsPerRecipient = static_cast<int64_t>(bounds[3].value);
  s->MaxAlertBytesPerRecipient = static_cast<int64_t>(bounds[4].value);
  s->MaxKeptAlertBytesPerRecipient = static_cast<int64_t>(bounds[5].value);
  // Days become 24-hour units: 60 gives 1440 hours. 0 gives a zero lifetime, which
  // RemoveExpiredAlerts and the sweep in SaveMessageDescription read as keeping every alert.
  s->AlertLifetime = std::chrono::hours(24) * static_cast<int64_t>(bounds[6].value);
  // Missing keys are not fatal: the error's text is logged in place of "with its keys", and
  // UploadStore later fails on the same error, so every upload and stored-data read is refused.
  s->ObjectStore = orvella::s3::SettingsFromEnvironment(orvella::ProcessEnvironment());
  orvella::log::Println("Object store", s->ObjectStore.endpoint, "bucket",
                        orvella::dispatcher::kUploadBucket,
                        s->ObjectStore.credentials ? std::string("with its keys")
                                                   : s->ObjectStore.credentials.error().text);
  // The server is started on the port parsed earlier, and flags::Run turns its outcome into the
  // process's exit code.
  return orvella::flags::Run(kProgram, [&] { return s->Run(*n); });
}
