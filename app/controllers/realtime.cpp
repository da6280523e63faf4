// The "/realtime" channel's requests over an http::WebSocket: the handshake's
// checks, the request task, and the request table.
#include "app/controllers/realtime.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/controllers/account.h"
#include "app/framework/view.h"
#include "lib/http/server.h"
#include "lib/log/diag.h"
#include "lib/task/task_group.h"

namespace orvella::controllers {

bool getOriginAllowed(std::string_view zone, const std::string& suffix,
                      const framework::Request& r) {
  if (!r.HasHeader("Origin")) return false;
  return r.Header("Origin") == "http://app." + std::string(zone) + suffix;
}

channel::Channel<bool>& quitChan() {
  static channel::Channel<bool> quit(0);
  return quit;
}

namespace {

// The connections' request tasks. A connection reserves its place before
// its handshake, so these places are also the bound on connections; a place
// comes free only as its task ends. Never destroyed: detached tasks hold its
// places.
task::TaskGroup& ConnectionTasks() {
  static task::TaskGroup* tasks = new task::TaskGroup(kMaxRealtimeConnections);
  return *tasks;
}

constexpr char kRequestThreadName[] = "realtime";

// Watcher messages taken into one write of the writer at most, so that the
// outbox's frames are not held up behind a long backlog.
constexpr size_t kMaxWatcherBatch = 64;

void Refuse(framework::ResponseWriter& w, int status, const std::string& why) {
  log::Println("WebSocket Upgrade Error", why);
  framework::HTTPError refused(status, "Websocket upgrade failed.");
  framework::WriteView(refused, w);
}

// The frame of a "message" event; nothing, after a line, for a message
// that cannot be encoded.
std::optional<std::string> MessageFrame(const messages::MessagePtr& m) {
  if (!m) return FrameText("message", nullptr);
  auto j = models::ToJSON(*m);
  if (!j) {
    log::Println("Error writing to WS", j.error());
    return std::nullopt;
  }
  return FrameText("message", *j);
}

std::string EventText(const json::Json& event) {
  static const json::Json kNull;
  auto type = event.find("type");
  auto data = event.find("data");
  return FrameText(type == event.end() ? kNull : *type, data == event.end() ? kNull : *data);
}

}  // namespace

size_t RealtimeConnections() { return ConnectionTasks().Running(); }

json::Json RealtimeEvent(std::string type, json::Json data) {
  json::Json event = json::Json::object();
  event["type"] = std::move(type);
  event["data"] = std::move(data);
  return event;
}

std::string FrameText(const json::Json& type, const json::Json& data) {
  // What dumping {"data": data, "type": type} writes, without copying data.
  std::string text = "{\"data\":";
  text += json::Dump(data);
  text += ",\"type\":";
  text += json::Dump(type);
  text += "}\n";
  return text;
}

// ---- Outbox ----

Outbox Outbox::Make() {
  Outbox o;
  o.queue_ = http::SendQueue::Make();
  return o;
}

bool Outbox::Send(const json::Json& event) const {
  if (!queue_) return false;
  return queue_.Send(EventText(event));
}

bool Outbox::Offer(const json::Json& event) const {
  if (!queue_) return false;
  return queue_.Offer(EventText(event));
}

bool Outbox::SendMessage(const messages::MessagePtr& m) const {
  if (!queue_) return false;
  return queue_.Send(http::FrameMaker([m] { return MessageFrame(m); }));
}

bool Outbox::Close() const { return queue_.Close(); }

bool Outbox::IsClosed() const { return queue_.IsClosed(); }

// ---- the connection ----

RealtimeHandler::RealtimeHandler(const RealtimeSettings& settings,
                                 std::shared_ptr<const db::TableMap> tables,
                                 std::shared_ptr<const packaging::Packager> packager)
    : Store(settings.Store),
      Accounts(settings.Accounts),
      Tables(std::move(tables)),
      Packager(std::move(packager)),
      Suffix(settings.Suffix),
      settings_(settings) {}

void RealtimeHandler::UpgradeConnection(framework::ResponseWriter& w, framework::Request& r) {
  log::Println("Requesting a WebSocket Upgrade");
  if (!getOriginAllowed(settings_.Zone, Suffix, r)) {
    return Refuse(w, 403, "websocket: request origin not allowed");
  }
  if (auto why = http::WebSocketRefusal(r)) return Refuse(w, 400, *why);
  task::TaskGroup::Place place = ConnectionTasks().Reserve();
  if (!place) {
    return Refuse(
        w, 503,
        "websocket: " + std::to_string(kMaxRealtimeConnections) + " connections are open already");
  }
  auto taken = http::TakeConnection(w);
  if (!taken) return Refuse(w, 500, "websocket: the connection cannot be taken over");

  dataChan = Outbox::Make();
  closed_ = channel::Channel<bool>(0);
  messageChan = messages::MessageQueue(messages::kWatcherQueueCapacity);
  // Registered before the handshake is answered: a message fetched from then
  // on waits in the queue until the writer runs.
  messages::Fetcher& fetcher = settings_.Fetcher ? *settings_.Fetcher : messages::majorFetcher();
  fetcher.addWatcher(messageChan, [queue = dataChan.Queue()] { queue.Poke(); });

  http::WebSocket::Handlers handlers;
  handlers.pull = [watcher = messageChan](std::deque<http::OutFrame>& out, size_t max) {
    channel::Outcome outcome = channel::Outcome::kDone;
    for (size_t i = 0; i < std::min(max, kMaxWatcherBatch); ++i) {
      std::optional<messages::MessagePtr> m = watcher.TryRecv(&outcome);
      if (!m) break;
      out.emplace_back(http::FrameMaker([m = std::move(*m)] { return MessageFrame(m); }));
    }
    // Closed by the fetcher: this connection fell too far behind.
    return outcome != channel::Outcome::kClosed;
  };
  handlers.ended = [watcher = messageChan, closed = closed_] {
    closed.Close();
    watcher.Close();
  };
  http::WebSocketSettings ws_settings;
  ws_settings.handshake_deadline = settings_.WriteDeadline;
  ws_settings.write_deadline = settings_.WriteDeadline;
  ws_settings.message_deadline = settings_.MessageDeadline;
  ws_settings.max_message_bytes = kMaxRealtimeMessageBytes;
  auto ws = http::WebSocket::Accept(std::move(*taken), r, dataChan.Queue(), ws_settings,
                                    std::move(handlers));
  if (!ws) {
    log::Println("WebSocket Upgrade Error", ws.error());
    closed_.Close();
    messageChan.Close();
    return;
  }
  Status started = ConnectionTasks().Spawn(
      std::move(place), [self = shared_from_this(), ws = std::move(*ws)] { self->RunRequests(ws); });
  if (!started) {
    // The place went with the failed start; the socket goes with ws.
    log::Println("WebSocket connection closed: cannot start its thread:", started.error());
  }
}

void RealtimeHandler::RunRequests(const std::shared_ptr<http::WebSocket>& ws) {
  // Named for what it does, not for the HTTP worker it was started from.
  (void)::pthread_setname_np(::pthread_self(), kRequestThreadName);
  std::optional<std::string> payload;
  bool quit = false;
  channel::Select select;
  select.Recv(ws->Received(), [&](std::optional<std::string> p) { payload = std::move(p); })
      .Recv(quitChan(), [&](std::optional<bool>) { quit = true; });
  for (;;) {
    payload.reset();
    select.Wait();
    if (quit) return ws->Close();
    if (!payload || closed_.IsClosed()) return;
    Handle(*payload);
    ws->Done(payload->size());
  }
}

void RealtimeHandler::Handle(const std::string& payload) {
  auto request = DecodeRealtimeMessage(payload);
  if (!request) return;
  RealtimeReply reply;
  try {
    reply = HandleWSRequest(request->type, request->data);
  } catch (const std::exception& e) {
    // One request that fails this way must not end the whole program.
    log::Println("Error handling websocket request", e.what());
    return;
  }
  if (!dataChan.Send(RealtimeEvent(std::move(reply.type), std::move(reply.data)))) return;
  if (reply.then) reply.then();
}

// ---- the request table ----

std::optional<RealtimeRequest> DecodeRealtimeMessage(std::string_view payload) {
  auto parsed = json::Parse(payload, json::kRequestLimits);
  if (!parsed) {
    log::Println("Error unmarshalling from websocket", parsed.error());
    return std::nullopt;
  }
  if (!parsed->is_object()) {
    log::Println("Error unmarshalling from websocket", "not a JSON object");
    return std::nullopt;
  }
  auto type = parsed->find("type");
  auto data = parsed->find("data");
  if (type == parsed->end() || data == parsed->end()) {
    log::Println("Websocket doesn't have correct message type.");
    return std::nullopt;
  }
  if (!type->is_string()) {
    log::Println("Websocket message type has incorrect format.");
    return std::nullopt;
  }
  return RealtimeRequest{type->get<std::string>(), std::move(*data)};
}

RealtimeReply RealtimeHandler::HandleWSRequest(const std::string& type, const json::Json& data) {
  if (type == "startup") {
    auto manager = constructManager(*Accounts, *Tables, Packager);
    if (!manager) {
      log::Println("Unable to construct WS Message Manager", manager.error());
      return {"waitingForSetup", nullptr};
    }
    log::Println("Constructing manager...");
    manager->GetAllMessages(
        [this](const messages::MessagePtr& m) { return dataChan.SendMessage(m); });
    return {"initDone", nullptr};
  }
  if (type == "uploadFile") return uploadFile(data);
  if (type == "requestLink") return RequestLink(data);
  if (type == "startLink") return StartLink(data);
  if (type == "acceptLink") return AcceptLink(data);
  log::Println("Got message", type, "from ws.");
  return {"gotIt", nullptr};
}

}  // namespace orvella::controllers
