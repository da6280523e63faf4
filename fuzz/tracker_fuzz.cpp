// Fuzzes the tracker's request handling over an in-memory stream. The first
// byte picks the input's form:
//   even: the connection's bytes as a peer sends them;
//   odd:  a request (type, body, following bytes; see SplitRequest) that the
//         client identity signs and encrypts for the tracker here, so that
//         mutations reach the query and registration handling.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "fuzz/stores.h"
#include "lib/base/clock.h"
#include "lib/net/conn_server.h"
#include "tarnpost/tracker/tracker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto bytes =
      orvella::fuzz::ConnectionBytes(orvella::BytesView(reinterpret_cast<const char*>(data), size));
  if (!bytes) return 0;
  orvella::Bytes stream = std::move(*bytes);
  static auto* tracker = [] {
    auto* t = new tarnpost::tracker::Tracker;
    t->Key = orvella::fuzz::ServerIdentity();
    t->Delegate = std::make_shared<orvella::fuzz::TrackerStore>();
    return t;
  }();
  orvella::net::MemoryStream conn(std::move(stream));
  tracker->ServeStream(conn);
  return 0;
}
