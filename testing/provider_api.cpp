// The stand-in provider lists of end-to-end tests and benchmarks.
#include "testing/provider_api.h"

#include <utility>

#include "lib/base/bytes.h"
#include "lib/json/json.h"
#include "router/router.h"
#include "tarnpost/crypto/crypto.h"
#include "testing/server_programs.h"

namespace orvella::e2e {

std::string ProviderAPI::DispatcherKey() const {
  // Needs dispatcher set. StartProviderAPI sets it before the first call.
  return HexEncode(tarnpost::crypto::RSAToBytes(dispatcher->EncryptionKey));
}

Result<ProviderAPI> StartProviderAPI(const std::string& tracker_url,
                                     const std::string& dispatcher_location,
                                     const std::string& dispatcher_name) {
  // A throwaway identity acts as the origin of the lookups, and its fingerprint also fills the
  // tracker's entry in the lists.
  auto me = tarnpost::identity::CreateIdentity();
  if (!me) return Fail(me.error());
  router::Router lookups;
  lookups.Origin = *me;
  lookups.TrackerList = {tracker_url};

  ProviderAPI api;
  api.dispatcher_alias = dispatcher_name + "@" + tracker_url;
  // The dispatcher registers itself shortly after it starts.
  if (!Eventually([&] {
        // The lambda returns true only once the lookup succeeds, and it keeps the found address in
        // api.
        auto found = lookups.LookupAlias(api.dispatcher_alias, "_");
        if (found) api.dispatcher = *found;
        return static_cast<bool>(found);
      })) {
    return Fail("the tracker does not know " + api.dispatcher_alias);
  }
  // Taken only after the lookup, because DispatcherKey reads the address it found. The same key is
  // reused for the tracker's entry.
  const std::string key = api.DispatcherKey();
  json::Json servers = json::Json::array({{{"name", "Test Dispatcher"},
                                           {"url", dispatcher_location},
                                           {"alias", api.dispatcher_alias},
                                           {"fingerprint", api.dispatcher->String()},
                                           {"encryption_key", key}}});
  // The tracker's entry needs a valid key form; registration uses its URL only.
  json::Json trackers = json::Json::array({{{"name", "Test Tracker"},
                                            {"url", tracker_url},
                                            {"alias", "tracker"},
                                            {"fingerprint", (*me)->Address->String()},
                                            {"encryption_key", key}}});
  // Both lists are serialised once and captured as strings, so every request gets identical text.
  // Matching by prefix lets a query string follow the path, and any other target gets 404 with no
  // body.
  auto server = http::testing::StandIn::Start(
      [servers = json::Dump(servers),
       trackers = json::Dump(trackers)](const http::testing::SeenRequest& req) {
        http::testing::Answer a;
        a.headers = {{"Content-Type", "application/json"}};
        if (req.target.starts_with("/servers")) {
          a.body = servers;
        } else if (req.target.starts_with("/trackers")) {
          a.body = trackers;
        } else {
          a.status = 404;
        }
        return a;
      });
  if (!server) return Fail(server.error());
  api.server = std::move(*server);
  return api;
}

Result<ProviderServers> StartProviderServers(const std::filesystem::path& dir,
                                             const std::string& database_prefix,
                                             DispatcherProgram::Options dispatcher) {
  ProviderServers servers;
  // The tracker starts first because the dispatcher is given its URL. This overwrites any dir or
  // tracker in the caller's options.
  servers.tracker = ORV_TRY(TrackerProgram::Start({dir, database_prefix}));
  dispatcher.dir = dir;
  dispatcher.tracker = servers.tracker->Url();
  servers.dispatcher = ORV_TRY(DispatcherProgram::Start(std::move(dispatcher)));
  auto api = StartProviderAPI(servers.tracker->Url(), servers.dispatcher->Location());
  // The dispatcher's own output is appended, to show why it never became known to the tracker.
  if (!api) return Fail(api.error().text + "\n" + servers.dispatcher->Output());
  servers.api = std::move(*api);
  return servers;
}

}  // namespace orvella::e2e
