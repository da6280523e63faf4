// "message" events pushed over "/realtime" to one connected WebSocket
// client (Beast's, with the application's Origin), through the real HTTP
// server and channel on loopback, in two ways:
//   - "startup": the N messages in the cache are replayed, each as a
//     "message" event, before "initDone";
//   - live: N messages handed to the fetcher's watchers, as a fetch does,
//     and read by the client.
// Beside them, in turns (encoding, startup, encoding, startup, ..., then
// encoding, live, encoding, live, ...): the encoding alone (the JSON record,
// its text and the event's text around it) of the same N messages on one
// thread's CPU clock, the part of each event that is not the channel's.
// Each push is timed on the CPU of every thread of the process (the
// server's workers, the connection's reader and writer, the hand-over to
// the watchers) less the browser's reading of the frames. A run sums its
// turns; its share is the encoding's CPU per message over the push's, for
// the same messages. Printed: each run, and the median of the runs' shares
// with the least and the most. The whole process runs on one core (see
// bench::PinToOneCore), so that the encoding alone and the push's threads
// are timed on the same core.
//
//   realtime_bench [messages] [runs] [turns]     (default: 1000 7 8)
#include <algorithm>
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

#include "app/controllers/realtime.h"
#include "app/messages/cache.h"
#include "app/messages/fetcher.h"
#include "app/models/json_records.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "app/server.h"
#include "app/settings.h"
#include "bench/turns.h"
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
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  const int turns = argc > 3 ? std::atoi(argv[3]) : 8;
  if (n < 1 || runs < 1 || turns < 1) Die("usage: realtime_bench [messages] [runs] [turns]");
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  const int core = bench::PinToOneCore();  // before any thread starts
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

  std::printf(
      "%d messages of 2 components (one of 200 bytes), %d runs of %d turns each way, on core %d "
      "alone\n",
      n, runs, turns, core);
  // The encoding alone, on this thread's CPU clock.
  size_t bytes = 0;
  auto encode = [&] {
    const double c0 = bench::ThreadCpuSeconds();
    bytes = 0;
    for (const auto& m : letters) {
      // The record, its text, and the event's text around it.
      std::string text = "{\"data\":";
      text += orvella::json::Dump(Must(models::ToJSON(*m), "encode"));
      text += ",\"type\":\"message\"}\n";
      bytes += text.size();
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
  for (int run = 0; run < runs; ++run) {
    Browser b(sites->Port());
    std::string frame;
    // "startup": the whole cache, then "initDone"; again and again on one
    // connection, in turns with the encoding.
    double encode_s = 0, startup_cpu = 0, startup_wall = 0;
    for (int t = 0; t < turns; ++t) {
      encode_s += encode();
      Push p = push([&] {
        b.ws.write(asio::buffer(std::string(R"({"type":"startup","data":null})")));
        int events = 0;
        while ((frame = b.Read()) != "{\"data\":null,\"type\":\"initDone\"}\n") {
          if (!IsMessageEvent(frame)) Die("unexpected frame: " + frame.substr(0, 200));
          ++events;
        }
        if (events != n) Die("startup pushed " + std::to_string(events) + " messages");
      });
      startup_cpu += p.cpu;
      startup_wall += p.wall;
    }

    // Live: a fetch hands every message to the watchers, as many as the
    // cache holds at a time (well inside a watcher's queue), and the browser
    // reads them; in turns with the encoding. This thread hands them over
    // and is the browser: what it spends handing over counts for the push.
    double encode_l = 0, live_cpu = 0, live_wall = 0;
    for (int t = 0; t < turns; ++t) {
      encode_l += encode();
      double handing = 0;
      Push p = push([&] {
        const double h0 = bench::ThreadCpuSeconds();
        for (const auto& m : letters) fetcher.sendToWatchers(m);
        handing = bench::ThreadCpuSeconds() - h0;
        for (int i = 0; i < n; ++i) {
          if (!IsMessageEvent(frame = b.Read())) Die("unexpected frame: " + frame.substr(0, 200));
        }
      });
      live_cpu += p.cpu + handing / n;
      live_wall += p.wall;
    }
    b.ws.close(websocket::close_code::normal);

    startup_shares.push_back(encode_s / startup_cpu);
    live_shares.push_back(encode_l / live_cpu);
    std::printf(
        "run %d: encoding alone %.1f us CPU a message (%zu bytes a frame); startup %.1f us CPU a "
        "message (%.1f us wall), share %.2f; live %.1f us CPU (%.1f us wall), share %.2f\n",
        run + 1, (encode_s + encode_l) / (2 * turns) * 1e6, bytes / n, startup_cpu / turns * 1e6,
        startup_wall / turns * 1e6, startup_shares.back(), live_cpu / turns * 1e6,
        live_wall / turns * 1e6, live_shares.back());
    std::fflush(stdout);
  }
  std::printf("share of the encoding's CPU per message (goal 0.6 or more): startup %s, live %s\n",
              bench::Show(bench::SpreadOf(startup_shares)).c_str(),
              bench::Show(bench::SpreadOf(live_shares)).c_str());
  // The connections' tasks end on their own once the client has gone.
  for (int i = 0; i < 1000 && orvella::controllers::RealtimeConnections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}
