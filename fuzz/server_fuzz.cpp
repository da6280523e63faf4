// Fuzzes the protocol server's connection handling over an in-memory stream,
// with the account server's request handler behind it. The first byte picks
// the input's form:
//   even: the connection's bytes as a peer sends them;
//   odd:  a request (type, body, following bytes; see SplitRequest) that the
//         client identity signs and encrypts for the server here, so that
//         mutations reach the request handling.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dap/handler.h"
#include "dap/link.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/stores.h"
#include "lib/base/clock.h"
#include "lib/net/conn_server.h"
#include "tarnpost/server/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static auto store = std::make_shared<orvella::fuzz::ServerStore>();
  auto bytes =
      orvella::fuzz::ConnectionBytes(orvella::BytesView(reinterpret_cast<const char*>(data), size));
  if (!bytes) return 0;
  orvella::Bytes stream = std::move(*bytes);
  // A link manager of its own for each input: nothing carries over.
  orvella::dap::LinkManager links;
  tarnpost::server::Server server;
  server.Key = orvella::fuzz::ServerIdentity();
  server.Delegate = store;
  server.Handlers = {
      std::make_shared<orvella::dap::Handler>(orvella::fuzz::ServerIdentity(), store, &links)};
  orvella::net::MemoryStream conn(std::move(stream));
  server.ServeStream(conn);
  if (!conn.Closed()) __builtin_trap();  // every connection ends closed
  return 0;
}
