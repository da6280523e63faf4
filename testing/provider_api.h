// For end-to-end tests: the product web API's provider lists, served by a
// stand-in HTTP server, naming one dispatcher and one tracker that run as
// programs. The back end under test reads them through ORVAPI.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "lib/base/result.h"
#include "tarnpost/identity/identity.h"
#include "testing/http_stand_in.h"
#include "testing/server_programs.h"

namespace orvella::e2e {

struct ProviderAPI {
  std::unique_ptr<http::testing::StandIn> server;
  // "<its name>@<tracker>", and the dispatcher as the tracker gives it.
  std::string dispatcher_alias;
  std::shared_ptr<const tarnpost::identity::Address> dispatcher;

  std::string URL() const { return server->URL(); }
  // The dispatcher's RSA public key blob in hexadecimal, as the lists give it.
  std::string DispatcherKey() const;
};

// Waits until the tracker at tracker_url knows the dispatcher listening at
// dispatcher_location under the name it registered (DispatcherProgram's
// alias), then serves "/servers" and "/trackers".
Result<ProviderAPI> StartProviderAPI(const std::string& tracker_url,
                                     const std::string& dispatcher_location,
                                     const std::string& dispatcher_name = "dispatcher");

// What an end-to-end test of the back end starts first: a tracker, a
// dispatcher registered with it, and the provider lists naming both. The
// tracker's database is named after database_prefix; the dispatcher takes
// dir and the tracker from here, the rest of its options as given. Members
// go in reverse: the lists, then the dispatcher, then the tracker.
struct ProviderServers {
  std::unique_ptr<TrackerProgram> tracker;
  std::unique_ptr<DispatcherProgram> dispatcher;
  ProviderAPI api;
};
Result<ProviderServers> StartProviderServers(const std::filesystem::path& dir,
                                             const std::string& database_prefix,
                                             DispatcherProgram::Options dispatcher = {});

}  // namespace orvella::e2e
