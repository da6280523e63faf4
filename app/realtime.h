// The browser's live channel at "/realtime": a WebSocket connection over
// which fetched messages are pushed and a few requests are answered.
//
// Each connection has one reader, which also runs the request handlers one
// at a time, and one writer, the only one that writes frames; everything else
// reaches the browser through the writer's hand-overs: two unbuffered ones
// (replies and events, and the messages that "startup" replays) and the
// fetcher's watcher queue, which has room of its own so that a fetch never
// waits for this connection. When either side ends, every hand-over is
// closed, so the watcher is retired and no producer waits on a connection
// that has gone.
//
// Anyone on this machine can connect, so a connection costs a bounded
// share: at most kMaxRealtimeConnections at once, a message from the browser
// of at most kMaxRealtimeMessageBytes that must be complete within
// MessageDeadline of its start, and a browser that takes no frame for
// WriteDeadline is closed.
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

#include "app/controllers/account.h"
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

// A message larger than this closes the connection. The browser's largest
// request is an upload's: a path and a list of recipients' fingerprints, a
// few KiB; 1 MiB leaves room for thousands of recipients.
inline constexpr size_t kMaxRealtimeMessageBytes = 1024 * 1024;

// Connections served at once; a handshake past them is refused (503). A
// browser keeps one per open window; each costs three threads and four
// descriptors, so 32 stay far below the process's limits.
inline constexpr size_t kMaxRealtimeConnections = 32;

// Accepts a handshake only from the application site's origin.
bool getOriginAllowed(const std::string& suffix, const framework::Request& r);

// Connections whose tasks have not all ended yet (and handshakes under way).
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
  std::shared_ptr<controllers::Accounts> Accounts;  // the current identity's account
  std::shared_ptr<const db::TableMap> Tables;
  std::shared_ptr<const packaging::Packager> Packager;
  std::string Suffix;

  // Performs the handshake and starts the reader and writer; returns at once.
  void UpgradeConnection(framework::ResponseWriter& w, framework::Request& r);

  // How often the new device asks for its identity while linking, and for
  // how long either side waits for the other.
  std::chrono::milliseconds LinkPollPeriod{std::chrono::seconds(5)};
  std::chrono::milliseconds LinkPollLimit{std::chrono::seconds(300)};
  // A write that has not ended by then closes the connection: the browser is
  // not taking what it is sent (a reading browser takes a frame at once).
  std::chrono::milliseconds WriteDeadline{std::chrono::seconds(10)};
  // Once a message from the browser has begun to arrive, the rest of it must
  // follow within this; a request of a few KiB takes milliseconds.
  std::chrono::milliseconds MessageDeadline{std::chrono::seconds(10)};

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
  // What "startup" replays, taken by the writer before the reply goes out.
  messages::MessageQueue messageChan;
  // The fetcher's watcher: fetched and sent messages, offered without waiting.
  messages::MessageQueue watcherChan;
  channel::Channel<json::Json> dataChan;

  // Uploads (realtime_upload.cpp). An accepted upload's task starts only
  // once the reader's reply has gone out, so that its events follow it.
  void replySent();
  std::function<void()> uploadAfterReply_;
  std::atomic<int> uploadsRunning_{0};
  // Closed when the connection ends, so that the link tasks stop waiting.
  channel::Channel<bool> closedChan;
  // Closes every hand-over of the connection.
  void CloseHandOvers();
};

}  // namespace orvella::app
