// Fuzzes the account server's request handler directly, without the layers
// around it: a request (type, body, following bytes; see SplitRequest) from
// the client, whose replies are then encoded as the server would send them.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "dap/handler.h"
#include "dap/link.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/stores.h"
#include "lib/net/conn_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orvella::BytesView in(reinterpret_cast<const char*>(data), size);
  auto parts = orvella::fuzz::SplitRequest(in);
  if (!parts) return 0;
  static auto store = std::make_shared<orvella::fuzz::ServerStore>();
  static const auto header = orvella::fuzz::ClientHeader(orvella::fuzz::kSeedTime);
  orvella::dap::LinkManager links;
  orvella::dap::Handler handler(orvella::fuzz::ServerIdentity(), store, &links);
  if (!handler.HandlesType(parts->type)) return 0;
  orvella::net::MemoryStream conn(parts->rest);
  try {
    auto replies = handler.HandleMessage(parts->type, parts->body, header, conn);
    if (!replies) return 0;
    for (const auto& reply : *replies) {
      if (reply) (void)reply->ToBytes();
    }
  } catch (const orvella::TaskAbort&) {
    // Ends the connection's task, as the server's task boundary does.
  }
  return 0;
}
