// The browser's live channel at "/realtime": a WebSocket connection over
// which fetched messages are pushed and a few requests are answered.
//
// A connection is shaped as Beast's advanced server example shapes one: its
// socket lives on a strand of the channel's I/O context, one read loop takes
// the browser's messages, and one writer drains the connection's outbox
// with one write at a time, of every frame waiting up to a bound. Nothing
// else touches the socket: every producer (the request task's replies,
// uploads, link tasks, and the fetcher through its watcher queue) puts its
// frame in the outbox and pokes the strand.
// Requests run one at a time, in order, on the connection's request task,
// so that a request that waits on the network holds up neither reading nor
// writing. When the connection ends, the outbox, the watcher queue and the
// link tasks' hand-over are closed, so no producer waits on a connection
// that has gone.
//
// Anyone on this machine can connect, so a connection costs a bounded
// share: at most kMaxRealtimeConnections at once, a message from the browser
// of at most kMaxRealtimeMessageBytes that must be complete within
// MessageDeadline of its start, a producer that is far ahead of the browser
// waits, and a browser that takes no frame for WriteDeadline is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/controllers/account.h"
#include "app/framework/request.h"
#include "app/messages/fetcher.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "app/packaging/packager.h"
#include "dap/client.h"
#include "db/db.h"
#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"
#include "lib/channel/channel.h"
#include "lib/json/json.h"

namespace orvella::controllers {

// A message larger than this closes the connection. The browser's largest
// request is an upload's: a path and a list of recipients' fingerprints, a
// few KiB; 1 MiB leaves room for thousands of recipients.
inline constexpr size_t kMaxRealtimeMessageBytes = 1024 * 1024;

// Connections served at once; a handshake past them is refused (503). A
// browser keeps one per open window; each costs two threads (its I/O thread
// and its request task) and four descriptors, so 32 stay far below the
// process's limits.
inline constexpr size_t kMaxRealtimeConnections = 32;

// What the channel takes from the program: the same for every connection.
struct RealtimeSettings {
  std::shared_ptr<models::Store> Store;
  std::shared_ptr<controllers::Accounts> Accounts;  // the current identity's account
  std::string Zone;    // "orvella": the sites are its subdomains
  std::string Suffix;  // ":7776"
  // Where the connections' watchers are registered; null: majorFetcher().
  messages::Fetcher* Fetcher = nullptr;
  // How often the new device asks for its identity while linking, and for
  // how long either side waits for the other.
  std::chrono::milliseconds LinkPollPeriod{std::chrono::seconds(5)};
  std::chrono::milliseconds LinkPollLimit{std::chrono::seconds(300)};
  // A write that has not ended by then closes the connection: the browser is
  // not taking what it is sent (a reading browser takes a write of a few
  // frames at once).
  std::chrono::milliseconds WriteDeadline{std::chrono::seconds(10)};
  // Once a message from the browser has begun to arrive, the rest of it must
  // follow within this; a request of a few KiB takes milliseconds.
  std::chrono::milliseconds MessageDeadline{std::chrono::seconds(10)};
};

// Accepts a handshake only from the application site's origin.
bool getOriginAllowed(std::string_view zone, const std::string& suffix,
                      const framework::Request& r);

// Connections whose tasks have not all ended yet (and handshakes under way).
size_t RealtimeConnections();

// Link tasks (the new device's poll, the owner's wait) running or about to
// start; there are at most 32.
size_t RealtimeLinkTasks();

// Every connection also ends when a signal arrives here.
channel::Channel<bool>& quitChan();

// An event or reply for the browser: {"type": type, "data": data}.
json::Json RealtimeEvent(std::string type, json::Json data);

// The frame text the browser reads: the object with "data" first, then a
// line end.
std::string FrameText(const json::Json& type, const json::Json& data);

class RealtimeConnection;

// Where a connection's frames wait for its writer. A handle: copies share
// one outbox; one made by the default constructor takes nothing. A producer
// that is far ahead of the browser waits until the writer has taken what is
// queued; once the connection has ended every send fails at once.
class Outbox {
 public:
  Outbox() = default;
  static Outbox Make();

  // The event {"type", "data"} as one frame; false once closed.
  bool Send(const json::Json& event) const;
  // A "message" event for m; false once closed. The writer encodes it as it
  // sends it; a message that cannot be encoded is left out then, after a
  // line, and counts as sent.
  bool SendMessage(const messages::MessagePtr& m) const;
  bool Close() const;
  bool IsClosed() const;

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class RealtimeConnection;
  struct State;
  // A frame, or a message the writer encodes as it sends it: a message
  // waiting costs only its place, it is held by the cache already.
  using Item = std::variant<std::string, messages::MessagePtr>;
  bool Push(Item item) const;
  std::shared_ptr<State> state_;
};

// A message from the browser: a JSON object with a text "type" and any "data".
struct RealtimeRequest {
  std::string type;
  json::Json data;
};
// Nothing, after a diagnostic line, for a payload that is not such an object.
std::optional<RealtimeRequest> DecodeRealtimeMessage(std::string_view payload);

class RealtimeHandler : public std::enable_shared_from_this<RealtimeHandler> {
 public:
  RealtimeHandler(const RealtimeSettings& settings, std::shared_ptr<const db::TableMap> tables,
                  std::shared_ptr<const packaging::Packager> packager);

  std::shared_ptr<models::Store> Store;
  std::shared_ptr<controllers::Accounts> Accounts;  // the current identity's account
  std::shared_ptr<const db::TableMap> Tables;
  std::shared_ptr<const packaging::Packager> Packager;
  std::string Suffix;

  // Performs the handshake and starts the connection; returns at once.
  void UpgradeConnection(framework::ResponseWriter& w, framework::Request& r);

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
  friend class RealtimeConnection;
  struct linkRequest {
    dap::PendingLinkRequest request;
    std::shared_ptr<const dap::Client> Client;
  };

  const RealtimeSettings settings_;
  std::map<std::string, linkRequest> requests GUARDED_BY(requestsLock);
  SharedMutex requestsLock;
  // Replies and events, and the messages "startup" replays, for the writer.
  Outbox dataChan;

  // Uploads (realtime_upload.cpp). An accepted upload's task starts only
  // once the request's reply is in the outbox, so that its events follow it.
  void replySent();
  std::function<void()> uploadAfterReply_;
  std::atomic<int> uploadsRunning_{0};
  // Closed when the connection ends, so that the owner's link waits stop.
  channel::Channel<bool> closedChan;
};

}  // namespace orvella::controllers
