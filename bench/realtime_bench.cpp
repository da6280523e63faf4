// "message" events per second pushed over "/realtime" to one connected
// WebSocket client (Beast's, with the application's Origin), through the real
// HTTP server and channel on loopback, in two ways:
//   - "startup": N messages in the cache are replayed, each as a "message"
//     event, before "initDone"; timed from sending "startup" to "initDone";
//   - live: one task hands N messages to the fetcher's watchers, as a fetch
//     does (at most half a watcher's queue ahead of the client); timed from
//     the first hand-over to the N-th frame read.
// Beside them, in turns (encoding, startup, encoding, live, encoding, ...):
// the encoding alone (the JSON record and its text) of the same N messages
// on one thread, the part of each event that is not the channel's. Each
// push is timed on the CPU of every thread of the process (the producer,
// the server's workers, the connection's reader and writer) less the
// browser's, which is the main thread; its share is the encoding's CPU per
// message, the mean of the turns either side of it, over the push's. The
// medians are of each run's shares, with the least and the most.
//
//   realtime_bench [messages] [runs]
#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23
#include <vector>

#include "app/messages/cache.h"
#include "app/messages/fetcher.h"
#include "app/models/json_records.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "app/controllers/realtime.h"
#include "app/server.h"
#include "bench/turns.h"
#include "app/settings.h"
#include "dap/client.h"
#include "lib/base/bytes.h"
#include "lib/base/clock.h"
#include "lib/json/json.h"
#include "lib/log/diag.h"
#include "router/router.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/identity.h"
#include "testing/child_process.h"
#include "testing/served_sites.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace models = orvella::models;
namespace messages = orvella::messages;
namespace db = orvella::db;
using tcp = asio::ip::tcp;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "realtime_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(orvella::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().text);
  return std::move(*r);
}

void Must(orvella::Status s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().text);
}

// A browser connected to "/realtime" from the application site.
struct Browser {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};

  explicit Browser(uint16_t port) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("Origin", "http://app.orvella:7776"); }));
    ws.handshake("api.orvella:7776", "/realtime");
  }
  std::string Read() {
    buf.clear();
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  beast::flat_buffer buf;
};

bool IsMessageEvent(const std::string& frame) {
  return frame.ends_with(",\"type\":\"message\"}\n");
}

// A received chat message as the cache holds it: a sender, one recipient and
// two components.
messages::MessagePtr Letter(int i, const std::string& me, int64_t now) {
  auto m = std::make_shared<models::JSONMessage>();
  m->Name = "message-" + std::to_string(i);
  m->Date = models::Time::Unix(now - i);
  m->From = std::make_shared<models::JSONProfile>(models::JSONProfile{
      "Sender " + std::to_string(i % 50), "http://data.orvella:7776/sender/avatar",
      "sender" + std::to_string(i % 50) + "@127.0.0.1:1", std::string(48, 'f')});
  m->To.emplace();
  m->To->push_back(std::make_shared<models::JSONProfile>(
      models::JSONProfile{"Bench", "", "bench@127.0.0.1:1", me}));
  m->Components.emplace();
  (*m->Components)["airdispat.ch/chat/text"] =
      std::make_shared<models::JSONComponent>(models::JSONComponent{{}, std::string(200, 'x')});
  (*m->Components)["airdispat.ch/chat/thread"] =
      std::make_shared<models::JSONComponent>(models::JSONComponent{{}, "thread-7"});
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  orvella::s3::testing::TempDir dir;

  // The back end's sites on a free loopback port, with one identity whose
  // account server nothing here dials.
  auto server = std::make_shared<orvella::app::Server>(orvella::app::MakeServer(7776));
  server->DataDirectory = (dir.path() / "data").string();
  std::filesystem::create_directories(server->DataDirectory);
  auto store = Must(orvella::app::OpenSettings(server->DataDirectory + "/settings.db"), "settings");
  server->Settings = store;
  auto tables = Must(orvella::app::CreateClientTables(store), "tables");
  auto id = Must(tarnpost::identity::CreateIdentity(), "identity");
  id->SetLocation("127.0.0.1:1");
  auto row = Must(models::CreateIdentityFromDispatch(*id, ""), "identity row");
  row.Server = "127.0.0.1:1";
  row.ServerKey = orvella::HexEncode(tarnpost::crypto::RSAToBytes(id->Address->EncryptionKey));
  row.ServerFingerprint = id->Address->String();
  row.ServerAlias = "self@127.0.0.1:1";
  Must((*tables)["identity"]->Insert(db::RowRef(&row)).Exec(*store), "insert identity");
  models::Alias alias{0, db::ForeignKey(db::RowRef(&row)), "127.0.0.1:1", "bench"};
  Must((*tables)["alias"]->Insert(db::RowRef(&alias)).Exec(*store), "insert alias");
  Must(store->Set("current_identity", id->Address->String()), "current identity");
  auto sites = Must(orvella::app::testing::ServedSites::Start(server), "sites");

  // The fetcher holds credentials, so "startup" replays the cache; its loop
  // is stopped, so nothing else fetches.
  auto& fetcher = messages::majorFetcher();
  auto self = std::make_shared<tarnpost::identity::Address>(*id->Address);
  auto client = std::make_shared<const orvella::dap::Client>(
      orvella::dap::CreateClient(id, self, std::chrono::seconds(5)));
  auto router = std::make_shared<orvella::router::Router>();
  router->Origin = id;
  fetcher.LoadCredentials(client, router, {}, nullptr, nullptr);
  fetcher.Stop();

  const int64_t now = orvella::UnixNow();
  const std::string me = id->Address->String();
  std::vector<messages::MessagePtr> letters;
  for (int i = 0; i < n; ++i) {
    letters.push_back(Letter(i, me, now));
    messages::majorStore().AddMessage(
        letters.back(), [] { return orvella::Result<models::JSONMessage>(orvella::Fail("none")); });
  }

  std::printf("%d messages of 2 components (one of 200 bytes), %d runs\n", n, runs);
  // The encoding alone, on this thread's CPU clock.
  size_t bytes = 0;
  auto encode = [&] {
    const double c0 = bench::ThreadCpuSeconds();
    bytes = 0;
    for (const auto& m : letters) {
      orvella::json::Json frame = orvella::json::Json::object();
      frame["data"] = Must(models::ToJSON(*m), "encode");
      frame["type"] = "message";
      bytes += orvella::json::Dump(frame).size() + 1;
    }
    return (bench::ThreadCpuSeconds() - c0) / n;
  };
  // A push's CPU: every thread of the process but the browser's, which is
  // this one and reads the frames.
  struct Push {
    double cpu = 0, wall = 0;
  };
  auto push = [&](auto&& work) {
    const double p0 = bench::ProcessCpuSeconds(), b0 = bench::ThreadCpuSeconds();
    const double w0 = bench::WallSeconds();
    work();
    Push p;
    p.wall = (bench::WallSeconds() - w0) / n;
    p.cpu = ((bench::ProcessCpuSeconds() - p0) - (bench::ThreadCpuSeconds() - b0)) / n;
    return p;
  };

  std::vector<double> startup_shares, live_shares;
  double floor_before = encode();
  for (int run = 0; run < runs; ++run) {
    // "startup": the whole cache, then "initDone".
    Browser b(sites->Port());
    std::string frame;
    Push startup = push([&] {
      b.ws.write(asio::buffer(std::string(R"({"type":"startup","data":null})")));
      int events = 0;
      while ((frame = b.Read()) != "{\"data\":null,\"type\":\"initDone\"}\n") {
        if (!IsMessageEvent(frame)) Die("unexpected frame: " + frame.substr(0, 200));
        ++events;
      }
      if (events != n) Die("startup pushed " + std::to_string(events) + " messages");
    });
    const double floor_between = encode();

    // Live: a fetch hands every message to the watchers, never more ahead of
    // the client than half a watcher's queue (one that falls a whole queue
    // behind is closed; a real fetch is far slower than this loop). The
    // producer sleeps while it is ahead, so that it spends no CPU waiting.
    std::atomic<int> taken{0};
    Push live = push([&] {
      std::thread producer([&] {
        const int ahead = static_cast<int>(messages::kWatcherQueueCapacity / 2);
        for (int i = 0; i < n; ++i) {
          for (int t; i - (t = taken.load()) >= ahead;) taken.wait(t);
          fetcher.sendToWatchers(letters[i]);
        }
      });
      for (int i = 0; i < n; ++i) {
        if (!IsMessageEvent(frame = b.Read())) Die("unexpected frame: " + frame.substr(0, 200));
        ++taken;
        taken.notify_one();
      }
      producer.join();
    });
    b.ws.close(websocket::close_code::normal);
    const double floor_after = encode();

    const double startup_share = (floor_before + floor_between) / 2 / startup.cpu;
    const double live_share = (floor_between + floor_after) / 2 / live.cpu;
    startup_shares.push_back(startup_share);
    live_shares.push_back(live_share);
    std::printf(
        "run %d: encoding alone %.1f / %.1f / %.1f us CPU a message (%zu bytes a frame); startup "
        "%.1f us CPU a message (%.1f us wall), share %.2f; live %.1f us CPU (%.1f us wall), share "
        "%.2f\n",
        run + 1, floor_before * 1e6, floor_between * 1e6, floor_after * 1e6, bytes / n,
        startup.cpu * 1e6, startup.wall * 1e6, startup_share, live.cpu * 1e6, live.wall * 1e6,
        live_share);
    floor_before = floor_after;
  }
  std::printf(
      "share of the encoding's CPU per message (goal 0.6 or more): startup %s, live %s\n",
      bench::Show(bench::SpreadOf(startup_shares)).c_str(),
      bench::Show(bench::SpreadOf(live_shares)).c_str());
  // The connections' tasks end on their own once the client has gone.
  for (int i = 0; i < 1000 && orvella::controllers::RealtimeConnections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}
