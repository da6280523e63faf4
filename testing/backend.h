// For the end-to-end tests of the back end's API: the real orvella program on
// 127.0.0.1:7776, reached as the browser reaches it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http/http.h"
#include "lib/net/tcp.h"
#include "testing/child_process.h"

namespace orvella::e2e {

// The program listens on 7776 itself; a test that needs it serving cannot
// run while something else holds the port.
inline bool PortFree() { return static_cast<bool>(net::Listener::Listen("127.0.0.1", 7776)); }

// A request to the API site, as the application's pages send it.
inline Result<http::Response> Api(const std::string& path, const std::string& body = "",
                                  long timeout_ms = 30'000) {
  http::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:7776" + path;
  r.headers = {{"Host", "api.orvella:7776"}, {"Content-Type", "application/json"}};
  r.body = body;
  r.timeout_ms = timeout_ms;
  return http::Do(r);
}

// Waits until the back end answers a host that names no site.
inline bool WaitServing() {
  using namespace std::chrono_literals;
  for (int i = 0; i < 750; ++i) {
    http::Request r;
    r.url = "http://127.0.0.1:7776/anything";
    r.headers = {{"Host", "localhost:7776"}};
    r.timeout_ms = 2000;
    auto res = http::Do(r);
    if (res && res->status == 200 && res->body.empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Starts the program with env added to its environment and its output in
// `output`, and waits until it serves. When another program took the port
// since it was found free, *port_taken is set: the caller skips.
inline Result<std::unique_ptr<s3::testing::Child>> StartBackend(
    const std::string& program, const std::vector<std::pair<std::string, std::string>>& env,
    const std::filesystem::path& output, bool* port_taken) {
  using namespace std::chrono_literals;
  *port_taken = false;
  auto child = ORV_TRY(s3::testing::Child::Start(program, {}, env, output));
  if (!child->WaitForOutput("Running HTTP Server", 30s)) {
    *port_taken = child->Output().find("Error Starting Server") != std::string::npos;
    return Fail(child->Output());
  }
  if (!WaitServing()) return Fail(child->Output());
  return child;
}

}  // namespace orvella::e2e
