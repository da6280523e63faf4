// The "/realtime" WebSocket channel on Beast. Each connection has its own I/O
// context on one thread, which runs both the pending read and the pending
// write (a Beast stream takes no read and write from two threads); the reader
// and writer tasks post their operation to it and wait for its end.
#include "app/realtime.h"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <exception>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23

#include "app/controllers/account.h"
#include "app/framework/view.h"
#include "app/server.h"
#include "lib/base/slots.h"
#include "lib/http/server.h"
#include "lib/log/diag.h"

namespace orvella::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

bool getOriginAllowed(const std::string& suffix, const framework::Request& r) {
  if (!r.HasHeader("Origin")) return false;
  return r.Header("Origin") == "http://app." + std::string(kZone) + suffix;
}

channel::Channel<bool>& quitChan() {
  static channel::Channel<bool> quit(0);
  return quit;
}

namespace {

// The "/realtime" connections open, each holding its place from before the
// handshake until the connection's last thread has ended. Never destroyed:
// detached tasks hold its slots.
Slots& ConnectionPlaces() {
  static Slots* places = new Slots(kMaxRealtimeConnections);
  return *places;
}

using Steady = std::chrono::steady_clock;

// What a read of the browser's message appends at most at a time, so that
// the buffer grows as the message's bytes arrive.
constexpr size_t kReadChunk = 64 * 1024;

constexpr const char* kNoThread = "WebSocket connection closed: cannot start its thread:";

}  // namespace

size_t RealtimeConnections() { return ConnectionPlaces().InUse(); }

struct RealtimeHandler::Connection {
  explicit Connection(Slots::Slot s) : slot(std::move(s)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Slots::Slot slot;
  // Our place in the HTTP server's connection bound, held while any of the
  // connection's threads runs.
  std::shared_ptr<const void> place;
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  asio::steady_timer read_timer{ioc};
  asio::steady_timer write_timer{ioc};

  // Runs one operation on the connection's thread and waits for its end.
  // With a timer, an operation still running at the deadline is cancelled
  // (and the connection with it) and ends with beast::error::timeout.
  template <typename Start>
  beast::error_code Run(asio::steady_timer* timer, Steady::time_point deadline, Start start) {
    struct Pending {
      bool ended = false;
      bool expired = false;
    };
    std::promise<beast::error_code> done;
    auto result = done.get_future();
    asio::post(ioc, [&] {
      auto pending = std::make_shared<Pending>();
      if (timer) {
        timer->expires_at(deadline);
        timer->async_wait([this, pending](beast::error_code ec) {
          if (ec || pending->ended) return;
          pending->expired = true;
          beast::error_code ignored;
          ws.next_layer().cancel(ignored);
        });
      }
      start([&, timer, pending](beast::error_code ec, size_t) {
        pending->ended = true;
        if (timer) timer->cancel();
        done.set_value(pending->expired ? beast::error_code(beast::error::timeout) : ec);
      });
    });
    return result.get();
  }
  template <typename Start>
  beast::error_code Run(Start start) {
    return Run(nullptr, {}, std::move(start));
  }

  // Reads one whole message into buf. A message may take as long as it
  // likes to begin; once its first bytes are in, it must be complete by
  // `limit` after them.
  beast::error_code ReadMessage(beast::flat_buffer& buf, std::chrono::milliseconds limit) {
    bool complete = false;
    auto read_some = [&](auto done) {
      ws.async_read_some(buf, kReadChunk, [&, done](beast::error_code ec, size_t n) {
        complete = ws.is_message_done();
        done(ec, n);
      });
    };
    if (auto ec = Run(read_some)) return ec;
    const auto deadline = Steady::now() + limit;
    while (!complete) {
      if (auto ec = Run(&read_timer, deadline, read_some)) return ec;
    }
    return {};
  }
};

namespace {

bool LostConnection(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == beast::error::timeout || ec == asio::error::broken_pipe;
}

void Refuse(framework::ResponseWriter& w, int status, const std::string& why) {
  log::Println("WebSocket Upgrade Error", why);
  framework::HTTPError refused(status, "Websocket upgrade failed.");
  framework::WriteView(refused, w);
}

}  // namespace

void RealtimeHandler::CloseHandOvers() {
  messageChan.Close();
  watcherChan.Close();
  dataChan.Close();
  closedChan.Close();
}

void RealtimeHandler::UpgradeConnection(framework::ResponseWriter& w, framework::Request& r) {
  log::Println("Requesting a WebSocket Upgrade");
  if (!getOriginAllowed(Suffix, r)) {
    return Refuse(w, 403, "websocket: request origin not allowed");
  }
  bhttp::request<bhttp::empty_body> req;
  try {
    req.method_string(r.method);
    req.target(r.target);
    req.version(11);
    for (const auto& [name, value] : r.headers) req.insert(name, value);
  } catch (const std::exception& e) {
    return Refuse(w, 400, e.what());
  }
  if (!websocket::is_upgrade(req) || req[bhttp::field::sec_websocket_key].empty() ||
      req[bhttp::field::sec_websocket_version] != "13") {
    return Refuse(w, 400, "websocket: the client is not using the websocket protocol");
  }
  Slots::Slot slot = ConnectionPlaces().Take();
  if (!slot) {
    return Refuse(w, 503,
                  "websocket: " + std::to_string(kMaxRealtimeConnections) +
                      " connections are open already");
  }
  auto taken = http::TakeConnection(w);
  if (!taken) return Refuse(w, 500, "websocket: the connection cannot be taken over");

  auto conn = std::make_shared<Connection>(std::move(slot));
  conn->place = std::move(taken->place);
  beast::error_code ec;
  conn->ws.next_layer().assign(tcp::v4(), taken->fd, ec);
  if (ec) {
    ::close(taken->fd);
    log::Println("WebSocket Upgrade Error", ec.message());
    return;
  }
  conn->ws.read_message_max(kMaxRealtimeMessageBytes);
  conn->ws.text(true);

  // Registered before the handshake is answered: a message fetched from then
  // on waits in the queue until the writer runs.
  messageChan = messages::MessageQueue(0);
  watcherChan = messages::MessageQueue(messages::kWatcherQueueCapacity);
  dataChan = channel::Channel<json::Json>(0);
  closedChan = channel::Channel<bool>(0);
  messages::AddFetchWatcher(watcherChan);

  conn->ws.accept(req, ec);
  if (ec) {
    // Beast has answered the refusal itself.
    log::Println("WebSocket Upgrade Error", ec.message());
    CloseHandOvers();
    conn->ws.next_layer().close(ec);
    return;
  }

  auto self = shared_from_this();
  // The supervisor owns the connection's threads: the I/O thread, the reader
  // and the writer. Whichever of the two ends first closes the hand-overs
  // and the socket, which ends the other; nothing joins the supervisor. A
  // thread that cannot be started ends this connection only.
  auto supervise = [self, conn] {
    auto work = asio::make_work_guard(conn->ioc);
    std::thread io;
    try {
      io = std::thread([conn] { conn->ioc.run(); });
    } catch (const std::system_error& e) {
      log::Println(kNoThread, e.what());
      self->CloseHandOvers();
      beast::error_code ignored;
      conn->ws.next_layer().close(ignored);
      return;
    }
    auto finish = [self, conn] {
      self->CloseHandOvers();
      asio::post(conn->ioc, [conn] {
        beast::error_code ignored;
        conn->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      });
    };

    auto write_frames = [self, conn, finish] {
      auto write = [&](const json::Json& type, const json::Json& data) {
        json::Json frame = json::Json::object();
        frame["data"] = data;
        frame["type"] = type;
        std::string text = json::Dump(frame) + "\n";
        auto ec = conn->Run(&conn->write_timer, Steady::now() + self->WriteDeadline,
                            [&](auto done) { conn->ws.async_write(asio::buffer(text), done); });
        if (!ec) return true;
        if (ec == beast::error::timeout) {
          log::Println("Closing a WebSocket connection that takes no frames: a write took over",
                       self->WriteDeadline);
          return false;
        }
        if (ec == asio::error::broken_pipe || LostConnection(ec)) return false;
        log::Println("Error writing to WS", ec.message());
        return true;
      };
      auto write_message = [&](const messages::MessagePtr& m) {
        json::Json data;
        if (m) {
          auto j = models::ToJSON(*m);
          if (!j) {
            log::Println("Error writing to WS", j.error());
            return true;
          }
          data = std::move(*j);
        }
        return write("message", data);
      };
      bool going = true;
      auto on_message = [&](std::optional<messages::MessagePtr> m) {
        going = m && write_message(*m);
      };
      channel::Select sel;
      sel.Recv(self->dataChan,
               [&](std::optional<json::Json> v) { going = v && write((*v)["type"], (*v)["data"]); })
          .Recv(self->messageChan, on_message)
          .Recv(self->watcherChan, on_message)
          .Recv(quitChan(), [&](std::optional<bool>) { going = false; });
      while (going) sel.Wait();
      finish();
    };
    std::thread writer;
    try {
      writer = std::thread(write_frames);
    } catch (const std::system_error& e) {
      log::Println(kNoThread, e.what());
    }

    // The reader: one message at a time, each handled before the next read.
    while (writer.joinable()) {
      log::Println("Waiting for new message.");
      beast::flat_buffer buf;
      auto ec = conn->ReadMessage(buf, self->MessageDeadline);
      if (ec) {
        // A Beast stream cannot be read again after a failed read, so every
        // failure (a message over the limit among them) ends the reader.
        if (ec == beast::error::timeout) {
          log::Println("Closing a WebSocket connection whose message was not complete within",
                       self->MessageDeadline);
        } else if (LostConnection(ec)) {
          log::Println("Lost connection from websocket.");
        } else {
          log::Println("Error reading from websocket.", ec.message());
        }
        break;
      }
      auto request = DecodeRealtimeMessage(beast::buffers_to_string(buf.data()));
      if (!request) continue;
      std::pair<std::string, json::Json> answer;
      try {
        answer = self->HandleWSRequest(request->type, request->data);
      } catch (const std::exception& e) {
        // One request that fails this way must not end the whole program.
        log::Println("Error handling websocket request", e.what());
        continue;
      }
      if (!self->dataChan.Send(RealtimeEvent(std::move(answer.first), std::move(answer.second)))) {
        break;
      }
      self->replySent();
    }
    finish();
    if (writer.joinable()) writer.join();
    // Queued before the guard goes, so that the I/O thread runs it: a
    // handler left in the queue would keep the connection alive for ever.
    asio::post(conn->ioc, [conn] {
      beast::error_code ignored;
      conn->ws.next_layer().close(ignored);
    });
    work.reset();
    io.join();
    conn->ioc.restart();
    conn->ioc.poll();
  };
  try {
    std::thread(std::move(supervise)).detach();
  } catch (const std::system_error& e) {
    log::Println(kNoThread, e.what());
    CloseHandOvers();
    conn->ws.next_layer().close(ec);
  }
}

json::Json RealtimeEvent(std::string type, json::Json data) {
  json::Json event = json::Json::object();
  event["type"] = std::move(type);
  event["data"] = std::move(data);
  return event;
}

std::optional<RealtimeRequest> DecodeRealtimeMessage(std::string_view payload) {
  auto parsed = json::Parse(payload);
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

std::pair<std::string, json::Json> RealtimeHandler::HandleWSRequest(const std::string& type,
                                                                    const json::Json& data) {
  if (type == "startup") {
    auto manager = controllers::constructManager(*Accounts, *Tables, Packager);
    if (!manager) {
      log::Println("Unable to construct WS Message Manager", manager.error());
      return {"waitingForSetup", nullptr};
    }
    log::Println("Constructing manager...");
    manager->GetAllMessages(messageChan);
    return {"initDone", nullptr};
  }
  if (type == "uploadFile") return uploadFile(data);
  if (type == "requestLink") return RequestLink(data);
  if (type == "startLink") return StartLink(data);
  if (type == "acceptLink") return AcceptLink(data);
  log::Println("Got message", type, "from ws.");
  return {"gotIt", nullptr};
}

}  // namespace orvella::app
