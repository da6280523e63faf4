// For end-to-end tests: the product web API's provider lists, served by a
// stand-in HTTP server, naming one dispatcher and one tracker that run as
// programs. The back end under test reads them through ORVAPI.
#pragma once

#include <memory>
#include <string>

#include "lib/base/result.h"
#include "tarnpost/identity/identity.h"
#include "testing/http_stand_in.h"

namespace orvella::e2e {

struct ProviderAPI {
  std::unique_ptr<http::testing::StandIn> server;
  // "dispatcher@<tracker>", and the dispatcher as the tracker gives it.
  std::string dispatcher_alias;
  std::shared_ptr<const tarnpost::identity::Address> dispatcher;

  std::string URL() const { return server->URL(); }
  // The dispatcher's RSA public key blob in hexadecimal, as the lists give it.
  std::string DispatcherKey() const;
};

// Waits until the tracker at tracker_url knows the dispatcher listening at
// dispatcher_location, then serves "/servers" and "/trackers".
Result<ProviderAPI> StartProviderAPI(const std::string& tracker_url,
                                     const std::string& dispatcher_location);

}  // namespace orvella::e2e
