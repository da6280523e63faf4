// Uploads started over the WebSocket channel.
#include "app/realtime.h"

namespace orvella::app {

std::pair<std::string, json::Json> RealtimeHandler::uploadFile(const json::Json& data) {
  (void)data;
  return {"uploadError", nullptr};
}

}  // namespace orvella::app
