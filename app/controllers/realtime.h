// The browser's live channel at "/realtime": a WebSocket connection over
// which fetched messages are pushed and a few requests are answered. The
// connection itself (handshake, frames, deadlines, threads) is
// http::WebSocket's, whose header tells how it runs; this is what the
// channel's messages mean.
//
// Per connection: one request task takes the browser's messages from the
// WebSocket and handles them one at a time, in order, so that a request that
// waits on the network holds up neither reading nor writing. Everything for
// the browser goes down the connection's outbox (dataChan): replies, the
// events of uploads and link tasks, and the messages "startup" replays; the
// fetcher's messages wait in the watcher queue (messageChan), which the
// WebSocket's writer drains when the outbox is empty. An upload runs on one
// task of its own, which also offers its progress; a link waits on one. When
// the connection ends, the outbox and the watcher queue are closed, so no
// producer waits on a connection that has gone.
//
// What all connections may cost together: kMaxRealtimeConnections
// connections; one request task each (the WebSocket's I/O threads are shared
// by all, http::kWebSocketIoThreads); kMaxUploadsPerConnection upload tasks
// each; 32 link tasks (and their tickers) in all. Bytes: per
// connection a message of kMaxRealtimeMessageBytes, the messages received
// and not yet handled (at most that many bytes in all), the outbox's bound
// (http::kMaxQueuedBytes, or http::kMaxQueuedFrames messages to encode) and
// one write (http::kMaxWriteBytes, or one larger frame), and the watcher
// queue's messages, which the cache holds already.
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
#include "lib/http/websocket.h"
#include "lib/json/json.h"

namespace orvella::controllers {

// A message larger than this closes the connection. The browser's largest
// request is an upload's: a path and a list of recipients' fingerprints, a
// few KiB; 1 MiB leaves room for thousands of recipients.
inline constexpr size_t kMaxRealtimeMessageBytes = 1024 * 1024;

// Connections served at once; a handshake past them is refused (503). A
// browser keeps one per open window; each costs one thread (its request
// task) and one descriptor (its socket), so 32 stay far below the process's
// limits.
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
  // frames at once). The handshake's answer has as long.
  std::chrono::milliseconds WriteDeadline{std::chrono::seconds(10)};
  // Once a message from the browser has begun to arrive, the rest of it must
  // follow within this; a request of a few KiB takes milliseconds.
  std::chrono::milliseconds MessageDeadline{std::chrono::seconds(10)};
};

// Accepts a handshake only from the application site's origin.
bool getOriginAllowed(std::string_view zone, const std::string& suffix,
                      const framework::Request& r);

// Connections whose request task has not ended yet (and handshakes under way).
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
  // The same without waiting: false also when the outbox is at its bound.
  bool Offer(const json::Json& event) const;
  // A "message" event for m; false once closed. The writer encodes it as it
  // sends it; a message that cannot be encoded is left out then, after a
  // line, and counts as sent.
  bool SendMessage(const messages::MessagePtr& m) const;
  bool Close() const;
  bool IsClosed() const;

  explicit operator bool() const { return static_cast<bool>(queue_); }
  // What the connection's writer takes from.
  const http::SendQueue& Queue() const { return queue_; }

 private:
  http::SendQueue queue_;
};

// A message from the browser: a JSON object with a text "type" and any "data".
struct RealtimeRequest {
  std::string type;
  json::Json data;
};
// Nothing, after a diagnostic line, for a payload that is not such an object.
std::optional<RealtimeRequest> DecodeRealtimeMessage(std::string_view payload);

// The answer to a request: the reply frame's type and data, and what to do
// once the reply is in the outbox (an upload starts then, so that its
// events follow the reply).
struct RealtimeReply {
  RealtimeReply() = default;
  RealtimeReply(std::string type, json::Json data, std::function<void()> then = nullptr)
      : type(std::move(type)), data(std::move(data)), then(std::move(then)) {}

  std::string type;
  json::Json data;
  std::function<void()> then;
};

// The endpoint of one "/realtime" request, and so of one connection.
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

  // The request table.
  RealtimeReply HandleWSRequest(const std::string& type, const json::Json& data);

  // Answers at once; the upload task starts once the reply has gone out.
  RealtimeReply uploadFile(const json::Json& data);

  // Device linking: the new device's request, and the owner's start and accept.
  RealtimeReply RequestLink(const json::Json& data);
  RealtimeReply StartLink(const json::Json& data);
  RealtimeReply AcceptLink(const json::Json& data);
  // An identity row whose fields are all empty when no row has fingerprint.
  Result<models::Identity> getIdentityWithFingerprint(const std::string& fingerprint);

 private:
  struct linkRequest {
    dap::PendingLinkRequest request;
    std::shared_ptr<const dap::Client> Client;
  };

  // The request task: one request at a time, in the order they came.
  void RunRequests(const std::shared_ptr<http::WebSocket>& ws);
  void Handle(const std::string& payload);

  const RealtimeSettings settings_;
  std::map<std::string, linkRequest> requests GUARDED_BY(requestsLock);
  SharedMutex requestsLock;
  // Replies and events, and the messages "startup" replays, for the writer.
  Outbox dataChan;
  // The fetcher's watcher: fetched and sent messages, offered without waiting.
  messages::MessageQueue messageChan;
  // Closed when the connection ends, so that the owner's link waits stop.
  channel::Channel<bool> closed_;
  std::atomic<int> uploads_running_{0};
};

}  // namespace orvella::controllers
