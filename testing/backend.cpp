// The real back end for end-to-end tests and benchmarks.
#include "testing/backend.h"

#include "lib/base/bytes.h"
#include "lib/net/tcp.h"
#include "testing/eventually.h"

namespace orvella::e2e {

namespace {

using namespace std::chrono_literals;

// Bounds each of the two waits in Start on its own, so a start can take up to twice this long.
constexpr auto kStartDeadline = 60s;

}  // namespace

json::Json Reply::json() const {
  auto j = json::Parse(body);
  // A body that does not parse becomes a JSON string that wraps the raw body, so a failed
  // comparison shows what came back.
  return j ? *j : json::Json("<not JSON: " + body + ">");
}

std::string Reply::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  // An absent header and an empty one both give "".
  return "";
}

Reply CallApi(const std::string& address, const std::string& path, const std::string& body,
              const std::string& method, long timeout_ms) {
  http::Request r;
  r.method = method;
  // The request goes to the given address but carries the fixed API Host and Origin, whatever port
  // the back end listens on.
  r.url = "http://" + address + path;
  r.headers = {{"Host", "api.orvella:7776"},
               {"Origin", "http://app.orvella:7776"},
               {"Content-Type", "application/json"}};
  r.body = body;
  r.timeout_ms = timeout_ms;
  auto res = http::Do(r);
  // A transport failure becomes status 0, with the error text as the body and no headers.
  if (!res) return {0, res.error().text, {}};
  return {static_cast<int>(res->status), std::string(res->body), std::move(res->headers)};
}

Result<std::string> FirstProviderId(const std::string& address, const std::string& list) {
  Reply r = CallApi(address, list, "", "GET");
  if (r.status != 200) return Fail(list + " answered " + std::to_string(r.status) + ": " + r.body);
  json::Json j = r.json();
  // A non-array, an empty list or a first entry without "id" all give "".
  return j.is_array() && !j.empty() ? j[0].value("id", "") : "";
}

Reply NewIdentity(const std::string& address, json::Json fields) {
  // A provider list that failed still sends the request, with an empty id, so the API's answer to
  // that is what the test sees.
  fields["server"] = FirstProviderId(address, "/servers").value_or("");
  fields["tracker"] = FirstProviderId(address, "/trackers").value_or("");
  return CallApi(address, "/identity/new", fields.dump());
}

bool PortFree(const std::string& ip, uint16_t port) {
  // The port counts as free when a listener can bind it; the listener is discarded at once.
  return static_cast<bool>(net::Listener::Listen(ip, port));
}

bool WaitServing(const std::string& address, std::chrono::milliseconds deadline) {
  return Eventually(
      [&] {
        http::Request r;
        r.url = "http://" + address + "/anything";
        r.headers = {{"Host", "localhost:7776"}};
        // Each attempt is capped at two seconds, so one stalled request cannot use up the whole
        // deadline.
        r.timeout_ms = 2000;
        auto res = http::Do(r);
        return res && res->status == 200 && res->body.empty();
      },
      deadline);
}

Backend::Backend(Options options)
    : options_(std::move(options)),
      address_(options_.listen.empty() ? kDefaultAddress : options_.listen) {
  if (options_.data.empty()) {
    own_dir_ = std::make_unique<s3::testing::TempDir>();
    options_.data = own_dir_->path() / "data";
  }
  // This runs after the data default is set, so with no paths given the log lands beside "data"
  // inside the temporary directory.
  if (options_.log.empty()) options_.log = options_.data.parent_path() / "orvella.log";
}

Status Backend::Start() {
  // Stops any running program first, so two programs never share the data directory.
  Stop();
  address_taken_ = false;
  std::filesystem::create_directories(options_.data);
  auto env = options_.env;
  env.push_back({"ORVDATA", options_.data.string()});
  if (!options_.listen.empty()) env.push_back({"ORVLISTEN", options_.listen});
  std::filesystem::path log = options_.log;
  // The first start writes the log as given; later starts write "orvella.1.log", "orvella.2.log"
  // and so on.
  if (starts_ > 0) {
    log.replace_filename(log.stem().string() + "." + std::to_string(starts_) +
                         log.extension().string());
  }
  // The count rises even when this start then fails, so a failed attempt still uses up its log
  // name.
  ++starts_;
  std::string program = options_.program;
  std::vector<std::string> args;
  // With launcher {"/usr/bin/setpriv", "--reuid=..."}, setpriv is run with "--reuid=..." and then
  // the program path as its arguments; the program itself gets no arguments.
  if (!options_.launcher.empty()) {
    program = options_.launcher.front();
    args.assign(options_.launcher.begin() + 1, options_.launcher.end());
    args.push_back(options_.program);
  }
  child_ = ORV_TRY(s3::testing::Child::Start(program, args, env, log));
  // It listens, or ends at once when the address is taken.
  if (!child_->WaitForOutput("Running HTTP Server", kStartDeadline)) {
    // The ready line never came, so the output is checked for the start-up error to tell
    // AddressTaken that the port was held.
    address_taken_ = child_->Output().find("Error Starting Server") != std::string::npos;
    return Fail(child_->Output());
  }
  // The ready line alone is not enough: the program must also answer HTTP.
  if (!WaitServing(address_, kStartDeadline)) return Fail(child_->Output());
  return Ok();
}

void Backend::Stop() {
  // child_ is kept after Stop, so Output and pid still report the last run.
  if (child_) child_->Stop();
}

Result<int> Backend::Wait(std::chrono::milliseconds deadline) {
  if (!child_) return Fail("the program was not started");
  return child_->Wait(deadline);
}

}  // namespace orvella::e2e
