// The browser's live channel at "/realtime": a WebSocket connection over
// which fetched messages are pushed and a few requests are answered.
//
// Each connection has one reader, which also runs the request handlers one
// at a time, and one writer, the only one that writes frames; everything else
// reaches the browser through the writer's two unbuffered hand-overs. When
// either side ends, both hand-overs are closed, so the fetcher's watcher is
// retired and no producer waits on a connection that has gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/framework/request.h"
#include "app/messages/fetcher.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "app/packaging/packager.h"
#include "dap/client.h"
#include "db/db.h"
#include "lib/base/thread_annotations.h"
#include "lib/channel/channel.h"
#include "lib/json/json.h"

namespace orvella::app {

// A message larger than this closes the connection.
inline constexpr size_t kMaxRealtimeMessageBytes = 16 * 1024 * 1024;

// Accepts a handshake only from the application site's origin.
bool getOriginAllowed(const std::string& suffix, const framework::Request& r);

// Connections whose tasks have not all ended yet.
size_t RealtimeConnections();

// Link tasks (the new device's poll, the owner's wait) running or about to
// start; there are at most 32.
size_t RealtimeLinkTasks();

// Every writer also ends when a signal arrives here.
channel::Channel<bool>& quitChan();

// An event or reply for the browser, as the writer takes it.
json::Json RealtimeEvent(std::string type, json::Json data);

// A message from the browser: a JSON object with a text "type" and any "data".
struct RealtimeRequest {
  std::string type;
  json::Json data;
};
// Nothing, after a diagnostic line, for a payload that is not such an object.
std::optional<RealtimeRequest> DecodeRealtimeMessage(std::string_view payload);

class RealtimeHandler : public std::enable_shared_from_this<RealtimeHandler> {
 public:
  std::shared_ptr<models::Store> Store;
  std::shared_ptr<const db::TableMap> Tables;
  std::shared_ptr<const packaging::Packager> Packager;
  std::string Suffix;

  // Performs the handshake and starts the reader and writer; returns at once.
  void UpgradeConnection(framework::ResponseWriter& w, framework::Request& r);

  // How often the new device asks for its identity while linking, and for
  // how long either side waits for the other.
  std::chrono::milliseconds LinkPollPeriod{std::chrono::seconds(5)};
  std::chrono::milliseconds LinkPollLimit{std::chrono::seconds(300)};

  // The request table: the reply's type and data.
  std::pair<std::string, json::Json> HandleWSRequest(const std::string& type,
                                                     const json::Json& data);

  // Starts an upload task; answers at once.
  std::pair<std::string, json::Json> uploadFile(const json::Json& data);

  // Device linking: the new device's request, and the owner's start and accept.
  std::pair<std::string, json::Json> RequestLink(const json::Json& data);
  std::pair<std::string, json::Json> StartLink(const json::Json& data);
  std::pair<std::string, json::Json> AcceptLink(const json::Json& data);
  // An identity row whose fields are all empty when no row has fingerprint.
  Result<models::Identity> getIdentityWithFingerprint(const std::string& fingerprint);

 private:
  struct Connection;
  struct linkRequest {
    dap::PendingLinkRequest request;
    std::shared_ptr<const dap::Client> Client;
  };

  std::map<std::string, linkRequest> requests GUARDED_BY(requestsLock);
  std::shared_mutex requestsLock;
  messages::MessageQueue messageChan;
  channel::Channel<json::Json> dataChan;

  // Uploads (realtime_upload.cpp). An accepted upload's task starts only
  // once the reader's reply has gone out, so that its events follow it.
  void replySent();
  std::function<void()> uploadAfterReply_;
  std::atomic<int> uploadsRunning_{0};
  // Closed when the connection ends, so that the link tasks stop waiting.
  channel::Channel<bool> closedChan;
};

}  // namespace orvella::app
