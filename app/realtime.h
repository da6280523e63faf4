// The browser's live channel at "/realtime": a WebSocket connection over
// which fetched messages are pushed and a few requests are answered.
//
// Each connection has one reader, which also runs the request handlers one
// at a time, and one writer, the only one that writes frames; everything else
// reaches the browser through the writer's two unbuffered hand-overs. When
// either side ends, both hand-overs are closed, so the fetcher's watcher is
// retired and no producer waits on a connection that has gone.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "app/framework/request.h"
#include "app/messages/fetcher.h"
#include "app/models/store.h"
#include "app/packaging/packager.h"
#include "db/db.h"
#include "lib/channel/channel.h"
#include "lib/json/json.h"

namespace orvella::app {

// A message larger than this closes the connection.
inline constexpr size_t kMaxRealtimeMessageBytes = 16 * 1024 * 1024;

// Accepts a handshake only from the application site's origin.
bool getOriginAllowed(const std::string& suffix, const framework::Request& r);

// Connections whose tasks have not all ended yet.
size_t RealtimeConnections();

// Every writer also ends when a signal arrives here.
channel::Channel<bool>& quitChan();

class RealtimeHandler : public std::enable_shared_from_this<RealtimeHandler> {
 public:
  std::shared_ptr<models::Store> Store;
  std::shared_ptr<const db::TableMap> Tables;
  std::shared_ptr<const packaging::Packager> Packager;
  std::string Suffix;

  // Performs the handshake and starts the reader and writer; returns at once.
  void UpgradeConnection(framework::ResponseWriter& w, framework::Request& r);

  // The request table: the reply's type and data.
  std::pair<std::string, json::Json> HandleWSRequest(const std::string& type,
                                                     const json::Json& data);

 private:
  struct Connection;

  messages::MessageQueue messageChan;
  channel::Channel<json::Json> dataChan;
};

}  // namespace orvella::app
