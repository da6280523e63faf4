// Device linking over the WebSocket channel.
#include "app/realtime.h"

namespace orvella::app {

// Ignores data and replies with the event type "requestedLink" and an empty JSON object as its
// data.
std::pair<std::string, json::Json> RealtimeHandler::RequestLink(const json::Json& data) {
  (void)data;
  return {"requestedLink", json::Json::object()};
}

// Ignores data and replies "waitingForLinkRequest" with an empty object.
std::pair<std::string, json::Json> RealtimeHandler::StartLink(const json::Json& data) {
  (void)data;
  return {"waitingForLinkRequest", json::Json::object()};
}

// Ignores data and replies "acceptedLink" with an empty object.
std::pair<std::string, json::Json> RealtimeHandler::AcceptLink(const json::Json& data) {
  (void)data;
  return {"acceptedLink", json::Json::object()};
}

// Ignores the fingerprint and succeeds with a default-built Identity.
Result<models::Identity> RealtimeHandler::getIdentityWithFingerprint(const std::string&) {
  return models::Identity{};
}

}  // namespace orvella::app
