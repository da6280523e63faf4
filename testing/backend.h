// For end-to-end tests and benchmarks: the real orvella program with a data
// directory of its own, reached as the browser reaches it, and the API site
// of any back end (the program, or the sites served in a test) called the
// way the application's pages call it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "testing/child_process.h"

namespace orvella::e2e {

// Where the program listens unless told otherwise.
inline constexpr const char* kDefaultAddress = "127.0.0.1:7776";

// An answer of the API site; status 0 when none came (body then says why).
struct Reply {
  int status = 0;
  std::string body;
  http::HeaderList headers;
  // The body as JSON; a body that is not JSON comes back as a text saying so.
  json::Json json() const;
  // The first value of a header, names compared without regard to case.
  std::string Get(std::string_view name) const;
};

// A request to the API site of the back end at address ("ip:port"), as the
// application's pages send it: Host api.orvella:7776, the application's
// Origin, a JSON body.
Reply CallApi(const std::string& address, const std::string& path, const std::string& body = "",
              const std::string& method = "POST", long timeout_ms = 60'000);

// The id of the first entry of a provider list ("/servers", "/trackers"),
// as the browser picks it; empty when the list has none, an error when the
// list was not answered.
Result<std::string> FirstProviderId(const std::string& address, const std::string& list);

// "/identity/new" with the given fields ("first", "alias", ...) and the
// first server and tracker on offer.
Reply NewIdentity(const std::string& address, json::Json fields);

// The program listens on a fixed port itself; a test that needs it serving
// cannot run while something else holds the address.
bool PortFree(const std::string& ip = "127.0.0.1", uint16_t port = 7776);

// Waits until the back end at address answers a host that names no site
// (an empty 200).
bool WaitServing(const std::string& address = kDefaultAddress,
                 std::chrono::milliseconds deadline = std::chrono::seconds(60));

// The orvella program. Start starts it (again after Stop, on the same data
// directory) and waits until it serves; the program is stopped at the end.
class Backend {
 public:
  struct Options {
    std::string program{};  // the orvella program
    // Where it listens (ORVLISTEN); empty: its own default, kDefaultAddress.
    std::string listen{};
    // Its data directory (ORVDATA); empty: "data" in a directory of its own.
    std::filesystem::path data{};
    // Where its output goes; empty: "orvella.log" beside the data directory.
    // The n-th restart writes "<stem>.<n><extension>" beside it.
    std::filesystem::path log{};
    // Added to its environment.
    std::vector<std::pair<std::string, std::string>> env{};
    // A command that starts it, program and arguments given before the
    // program (as "/usr/bin/setpriv --reuid=..."); empty: none.
    std::vector<std::string> launcher{};
  };

  explicit Backend(Options options);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Starts the program, stopping the one that runs, and waits until it
  // serves; the error holds its output.
  Status Start();
  // After a failed Start: another program held the address.
  bool AddressTaken() const { return address_taken_; }
  void Stop();

  // "ip:port": where it serves.
  const std::string& Address() const { return address_; }
  const std::filesystem::path& DataDirectory() const { return options_.data; }
  // What the program running (or the last one) wrote; empty before Start.
  std::string Output() const { return child_ ? child_->Output() : ""; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  bool Running() { return child_ && child_->Running(); }
  // Waits for the program to end on its own: its exit status.
  Result<int> Wait(std::chrono::milliseconds deadline);

  Reply Call(const std::string& path, const std::string& body = "",
             const std::string& method = "POST", long timeout_ms = 60'000) const {
    return CallApi(address_, path, body, method, timeout_ms);
  }
  Reply CallJSON(const std::string& path, const json::Json& body) const {
    return Call(path, body.dump());
  }
  Result<std::string> FirstProviderId(const std::string& list) const {
    return e2e::FirstProviderId(address_, list);
  }
  Reply NewIdentity(json::Json fields) const {
    return e2e::NewIdentity(address_, std::move(fields));
  }

 private:
  Options options_;
  std::string address_;
  std::unique_ptr<s3::testing::TempDir> own_dir_;  // when no data directory was given
  std::unique_ptr<s3::testing::Child> child_;
  int starts_ = 0;
  bool address_taken_ = false;
};

}  // namespace orvella::e2e
