// Alerts taken by the real orvella-dispatcher on PostgreSQL, from 1, 8 and
// 64 senders at once, each from a loopback address of its own and each
// alert for one of 64 registered recipients, beside its floor: the same
// rows an admission writes (the alert, its digest, the recipient's hold and
// its box counted up) with plain SQL over libpq, one transaction each, from
// as many connections, on the same database. Floor
// and path run in turns (floor, path, floor, path, ...); each repetition
// gives one ratio, and the median is the figure (bench/turns.h).
//
// Then the cost of one alert from one sender with 1,000 and with 100,000
// alert rows kept (listed, spread over the recipients), which should not
// grow with the rows.
//
// The alerts are built (signed and encrypted) before the clock starts; the
// path's time is connect, frame, and the dispatcher's answer.
//
// ALERT_BENCH_DISPATCHER names another orvella-dispatcher to measure (an
// older build, to compare), given only the flags it knows.
//
//   ORVELLA_PG_DSN=... alert_intake_bench [alerts per sender and turn]
//   ORVELLA_PG_DSN=... alert_intake_bench load [seconds]
//   (scripts/pg-fixture start DIR makes a cluster; its DIR/dsn is the DSN)
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/turns.h"
#include "dap/client.h"
#include "lib/sql/sql.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/errors/errors.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/server/records.h"
#include "tarnpost/tracker/client.h"
#include "tarnpost/wire/frame.h"
#include "testing/child_process.h"
#include "testing/loopback_source.h"
#include "testing/pg_fixture.h"
#include "testing/server_programs.h"

namespace {

using namespace std::chrono_literals;
using orvella::Bytes;
using orvella::Status;
using tarnpost::identity::AddressPtr;
using tarnpost::identity::Identity;
namespace msg = tarnpost::message;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "alert_intake_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(orvella::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().text);
  return std::move(*r);
}

constexpr int kRecipients = 64;

struct Setup {
  orvella::s3::testing::TempDir dir;
  std::unique_ptr<orvella::e2e::TrackerProgram> tracker;
  std::unique_ptr<orvella::e2e::DispatcherProgram> dispatcher;
  std::string db;  // the dispatcher's database
  tarnpost::crypto::RsaPrivateKey rsa;
  std::vector<std::shared_ptr<Identity>> recipients;
  std::vector<std::shared_ptr<Identity>> senders;
  std::vector<std::shared_ptr<Identity>> strangers;
  bool holds = true;  // the dispatcher keeps holds beside its alerts
};

std::shared_ptr<Identity> NewIdentity(const tarnpost::crypto::RsaPrivateKey& rsa) {
  auto id = std::make_shared<Identity>();
  id->EncryptionKey = rsa;
  id->SigningKey = Must(tarnpost::crypto::GenerateEcKey(), "signing key");
  id->PopulateAddress();
  return id;
}

// Framed alerts, each distinct, from sender to the recipients in turn (or
// to the strangers, who have no account).
std::vector<Bytes> Alerts(const Setup& s, const Identity& from, int n, const std::string& tag,
                          bool to_strangers = false) {
  std::vector<Bytes> out;
  out.reserve(static_cast<size_t>(n));
  const auto& to_whom = to_strangers ? s.strangers : s.recipients;
  for (int i = 0; i < n; ++i) {
    const AddressPtr& to = to_whom[static_cast<size_t>(i % kRecipients)]->Address;
    auto description = tarnpost::server::CreateMessageDescription(tag + "-" + std::to_string(i),
                                                                  "127.0.0.1:9", from.Address, to);
    auto sealed =
        Must(Must(msg::SignMessage(description, from), "sign").EncryptWithKey(to), "encrypt");
    out.push_back(tarnpost::wire::PrefixBytes(Must(sealed.ToBytes(), "encode")));
  }
  return out;
}

// Sends every sender's alerts, each sender from its own address at once;
// returns the seconds until the last answer. refused: each is expected to
// be refused (for nobody here) rather than taken.
double Send(const Setup& s, const std::vector<std::vector<Bytes>>& alerts, bool refused = false) {
  std::atomic<int> failed{0};
  const double start = bench::WallSeconds();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < alerts.size(); ++t) {
    threads.emplace_back([&, t] {
      const std::string source =
          "127.0." + std::to_string(1 + t / 200) + "." + std::to_string(2 + t % 200);
      for (const Bytes& frame : alerts[t]) {
        auto conn = orvella::testing::DialFrom(source, s.dispatcher->Port(), 60s);
        if (!conn || !(*conn)->Write(frame)) {
          ++failed;
          continue;
        }
        Status answer = tarnpost::errors::CheckConnectionForError(**conn);
        if (refused ? answer || answer.error().code != 4 : !answer) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double took = bench::WallSeconds() - start;
  if (failed) Die(std::to_string(failed.load()) + " alerts not taken");
  return took;
}

// The floor: the rows an admission writes (the alert, its digest, the
// recipient's hold and its box counted up), with plain SQL in one
// transaction each, from one libpq connection per sender.
double Floor(const Setup& s, const std::vector<std::vector<Bytes>>& alerts, int turn) {
  std::vector<PGconn*> conns;
  for (size_t t = 0; t < alerts.size(); ++t) {
    PGconn* c = PQconnectdb(s.db.c_str());
    if (PQstatus(c) != CONNECTION_OK) Die(std::string("libpq: ") + PQerrorMessage(c));
    conns.push_back(c);
  }
  std::atomic<int> failed{0};
  const double start = bench::WallSeconds();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < alerts.size(); ++t) {
    threads.emplace_back([&, t] {
      PGconn* c = conns[t];
      auto run = [&](const char* sql, int n, const char* const* values, const int* lengths,
                     const int* formats, ExecStatusType want) {
        PGresult* r = PQexecParams(c, sql, n, nullptr, values, lengths, formats, 0);
        if (PQresultStatus(r) != want) ++failed;
        std::string first = want == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        return first;
      };
      int i = 0;
      for (const Bytes& frame : alerts[t]) {
        const std::string to =
            s.recipients[static_cast<size_t>(i % kRecipients)]->Address->String();
        const std::string digest =
            "floor-" + std::to_string(turn) + "-" + std::to_string(t) + "-" + std::to_string(i++);
        const std::string now = std::to_string(time(nullptr));
        const std::string source = "4/127.0.0." + std::to_string(t);
        const int data = static_cast<int>(frame.size() - tarnpost::wire::kFrameHeaderSize);
        const std::string size = std::to_string(data + static_cast<int>(to.size()));
        PQclear(PQexec(c, "BEGIN"));
        const char* mv[] = {to.c_str(), frame.data() + tarnpost::wire::kFrameHeaderSize,
                            now.c_str(), source.c_str()};
        const int ml[] = {0, data, 0, static_cast<int>(source.size())};
        const int mf[] = {0, 1, 0, 1};
        const std::string id =
            run("insert into orvella_message (\"to\", sender, owner, name, data, type, received, "
                "source) values ($1, '', -1, '', $2, 2, $3, $4) returning id",
                4, mv, ml, mf, PGRES_TUPLES_OK);
        const char* dv[] = {digest.c_str(), now.c_str()};
        run("insert into orvella_alert_digest (digest, received) values ($1, $2)", 2, dv, nullptr,
            nullptr, PGRES_COMMAND_OK);
        // (A dispatcher from before the holds has neither table.)
        const char* hv[] = {id.c_str(), to.c_str(), source.c_str(), size.c_str(), now.c_str()};
        const int hl[] = {0, 0, static_cast<int>(source.size()), 0, 0};
        const int hf[] = {0, 0, 1, 0, 0};
        if (s.holds) {
          run("insert into orvella_alert_hold (alertid, recipient, source, size, listed, received) "
              "values ($1, $2, $3, $4, 0, $5)",
              5, hv, hl, hf, PGRES_COMMAND_OK);
          const char* bv[] = {to.c_str(), size.c_str()};
          run("insert into orvella_alert_box (recipient, unlisted, unlistedsize, keptsize) values "
              "($1, 1, $2, $2) on conflict (recipient) do update set unlisted = "
              "orvella_alert_box.unlisted + 1, unlistedsize = orvella_alert_box.unlistedsize + "
              "excluded.unlistedsize, keptsize = orvella_alert_box.keptsize + excluded.keptsize",
              2, bv, nullptr, nullptr, PGRES_COMMAND_OK);
        }
        PGresult* r = PQexec(c, "COMMIT");
        if (PQresultStatus(r) != PGRES_COMMAND_OK) ++failed;
        PQclear(r);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double took = bench::WallSeconds() - start;
  for (PGconn* c : conns) PQfinish(c);
  if (failed) Die("the floor's inserts failed");
  return took;
}

// The alert rows kept: as many as asked, listed, spread over the recipients.
void FillTo(const Setup& s, int64_t rows) {
  auto db = Must(orvella::sql::Open("postgres", s.db), "open");
  auto have =
      Must(db->NamedQuery("select count(*) from orvella_message where type = 2", {}), "count");
  int64_t n = 0;
  if (have->Next()) n = Must(orvella::sql::ToInt(have->Row()[0]), "count");
  have->Close();
  if (n >= rows) return;
  std::string recipients = "array[";
  for (int i = 0; i < kRecipients; ++i) {
    recipients += (i ? ",'" : "'") + s.recipients[static_cast<size_t>(i)]->Address->String() + "'";
  }
  recipients += "]";
  const std::string more = std::to_string(rows - n);
  Must(db->NamedExec("insert into orvella_message (\"to\", sender, owner, name, data, type, "
                     "received, source) select (" +
                         recipients +
                         ")[1 + g % 64], '', -1, '', decode(repeat('ab', 900), 'hex'), 2, "
                         "extract(epoch from now())::bigint - 3600, 'filler'::bytea from "
                         "generate_series(1, " +
                         more + ") g",
                     {}),
       "fill messages");
  if (!s.holds) {
    Must(db->NamedExec("analyze", {}), "analyze");
    return;
  }
  Must(db->NamedExec("insert into orvella_alert_hold (alertid, recipient, source, size, listed, "
                     "received) select o.id, o.\"to\", o.source, 1000, 1, o.received from "
                     "orvella_message o where o.source = 'filler'::bytea and not exists (select 1 "
                     "from orvella_alert_hold h where h.alertid = o.id)",
                     {}),
       "fill holds");
  Must(db->NamedExec("insert into orvella_alert_digest (digest, received) select 'filler-' || "
                     "o.id, o.received from orvella_message o where o.source = 'filler'::bytea "
                     "on conflict do nothing",
                     {}),
       "fill digests");
  Must(db->NamedExec("analyze", {}), "analyze");
}

// As the operator sees it: clients that each do one operation a second,
// alternately alerting a friend (from an address of its own) and listing
// their own new alerts, for `seconds`; with flood_sources > 0, strangers
// from that many addresses send alerts to the clients meanwhile, 10 a
// second each. Prints operations/s, p50 and p99, and the dispatcher's CPU.
void Load(Setup& s, const AddressPtr& server, int clients, int seconds, int flood_sources) {
  std::vector<std::shared_ptr<Identity>> users;
  for (int i = 0; i < clients; ++i) {
    auto u = NewIdentity(s.rsa);
    auto st = orvella::dap::CreateClient(u, server, 30s).Register({});
    if (!st) Die("register: " + st.error().text);
    users.push_back(u);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<double> latencies;
  const pid_t pid = s.dispatcher->Process().pid();
  const double cpu0 = bench::ProcessCpuSeconds(pid);
  const double start = bench::WallSeconds() + 1;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const auto& me = users[static_cast<size_t>(i)];
      const AddressPtr& to = users[static_cast<size_t>((i + 1) % clients)]->Address;
      auto client = orvella::dap::CreateClient(me, server, 30s);
      const std::string source =
          "127.0." + std::to_string(10 + i / 200) + "." + std::to_string(2 + i % 200);
      uint64_t since = 0;
      std::vector<double> mine;
      // Spread over the second, so that the clients do not move in step.
      const double offset = static_cast<double>(i) / clients;
      for (int k = 0; k < seconds; ++k) {
        const double at = start + k + offset;
        Bytes frame;
        if (k % 2 == 0) {
          auto description = tarnpost::server::CreateMessageDescription(
              "m" + std::to_string(k), "127.0.0.1:9", me->Address, to);
          frame = tarnpost::wire::PrefixBytes(Must(
              Must(Must(msg::SignMessage(description, *me), "sign").EncryptWithKey(to), "encrypt")
                  .ToBytes(),
              "encode"));
        }
        const double wait = at - bench::WallSeconds();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        const double t0 = bench::WallSeconds();
        bool ok = false;
        if (k % 2 == 0) {
          auto conn = orvella::testing::DialFrom(source, s.dispatcher->Port(), 60s);
          ok = conn && (*conn)->Write(frame) &&
               tarnpost::errors::CheckConnectionForError(**conn).has_value();
        } else {
          orvella::dap::ListingCut cut;
          auto listed = client.DownloadMessages(since, true, &cut);
          ok = listed.has_value();
          if (ok) since = cut.next ? *cut.next : static_cast<uint64_t>(time(nullptr) - 2);
        }
        if (!ok) ++failures;
        mine.push_back(bench::WallSeconds() - t0);
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  std::vector<std::thread> flood;
  for (int f = 0; f < flood_sources; ++f) {
    flood.emplace_back([&, f] {
      auto stranger = NewIdentity(s.rsa);
      const std::string source = "127.3.0." + std::to_string(2 + f);
      for (int n = 0; !stop; ++n) {
        const AddressPtr& to = users[static_cast<size_t>((f * 7 + n) % clients)]->Address;
        auto description = tarnpost::server::CreateMessageDescription(
            "flood" + std::to_string(n), "127.0.0.1:9", stranger->Address, to);
        auto frame = tarnpost::wire::PrefixBytes(
            Must(Must(Must(msg::SignMessage(description, *stranger), "sign").EncryptWithKey(to),
                      "encrypt")
                     .ToBytes(),
                 "encode"));
        auto conn = orvella::testing::DialFrom(source, s.dispatcher->Port(), 60s);
        if (conn && (*conn)->Write(frame)) (void)tarnpost::errors::CheckConnectionForError(**conn);
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall = bench::WallSeconds() - start;
  const double cpu = bench::ProcessCpuSeconds(pid) - cpu0;
  stop = true;
  for (auto& t : flood) t.join();
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<size_t>(q * (latencies.size() - 1))]; };
  std::printf("%8d %8d %10.1f %10.1f %10.1f %10.0f%% %8d\n", clients, flood_sources,
              static_cast<double>(latencies.size()) / wall, 1000 * at(0.5), 1000 * at(0.99),
              100 * cpu / wall, failures.load());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // "load [seconds]": the operator's view alone.
  const bool load = argc > 1 && std::string(argv[1]) == "load";
  const int per_sender = !load && argc > 1 ? std::atoi(argv[1]) : 0;
  Setup s;
  auto dsn = Must(orvella::sql::testing::PostgresDsn(), "PostgreSQL");
  (void)dsn;
  s.tracker = Must(
      orvella::e2e::TrackerProgram::Start({.dir = s.dir.path(), .database_prefix = "benchtracker"}),
      "tracker");
  s.db = Must(orvella::sql::testing::FreshPostgresDatabase("benchalerts"), "database");
  // Bounds out of the way: the bench measures the intake, not its refusals.
  std::vector<std::string> flags{
      "--accounts-per-source",       "0",    "--alerts-per-source",    "1000000000",
      "--alert-bytes-per-source",    "512G", "--alerts-per-recipient", "1000000000",
      "--alert-bytes-per-recipient", "512G"};
  std::string program;
  if (const char* other = std::getenv("ALERT_BENCH_DISPATCHER"); other && *other) {
    program = other;
    s.holds = false;
  } else {
    flags.insert(flags.end(), {"--alert-bytes-kept-per-recipient", "512G"});
  }
  s.dispatcher = Must(orvella::e2e::DispatcherProgram::Start({.dir = s.dir.path(),
                                                              .tracker = s.tracker->Url(),
                                                              .db = s.db,
                                                              .flags = flags,
                                                              .program = program}),
                      "dispatcher");
  if (!program.empty()) std::printf("dispatcher: %s\n", program.c_str());
  s.rsa = Must(tarnpost::crypto::GenerateRsaKey(), "RSA key");
  auto me = NewIdentity(s.rsa);
  tarnpost::tracker::Router router(s.tracker->Url(), me);
  AddressPtr server = Must(router.LookupAlias("dispatcher", "_"), "lookup");
  for (int i = 0; i < kRecipients; ++i) {
    auto r = NewIdentity(s.rsa);
    auto st = orvella::dap::CreateClient(r, server, 30s).Register({});
    if (!st) Die("register: " + st.error().text);
    s.recipients.push_back(r);
  }
  for (int i = 0; i < 64; ++i) s.senders.push_back(NewIdentity(s.rsa));
  for (int i = 0; i < kRecipients; ++i) s.strangers.push_back(NewIdentity(s.rsa));

  if (load) {
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    std::printf("clients each doing one operation a second (alert a friend, list), %d s\n",
                seconds);
    std::printf("%8s %8s %10s %10s %10s %11s %8s\n", "clients", "flooders", "ops/s", "p50 ms",
                "p99 ms", "server CPU", "failed");
    Load(s, server, 300, seconds, 0);
    Load(s, server, 300, seconds, 50);
    return 0;
  }
  std::printf(
      "alerts/s taken by orvella-dispatcher on PostgreSQL, beside the floor "
      "(plain inserts of the same rows, one transaction each)\n");
  std::printf("  without the store: alerts for nobody here, refused after one look-up\n");
  std::printf("%8s %12s %12s %8s %s %12s\n", "senders", "path/s", "floor/s", "share", "(spread)",
              "refused/s");
  constexpr int kReps = 5;
  int turn = 0;
  for (int senders : {1, 8, 64}) {
    const int each = per_sender > 0 ? per_sender : std::max(20, 800 / senders);
    std::vector<double> ratios, paths, floors, refusals;
    for (int rep = 0; rep < kReps; ++rep) {
      std::vector<std::vector<Bytes>> alerts;
      for (int t = 0; t < senders; ++t) {
        alerts.push_back(Alerts(s, *s.senders[static_cast<size_t>(t)], each,
                                "t" + std::to_string(turn) + "s" + std::to_string(t)));
      }
      ++turn;
      const double floor = static_cast<double>(senders * each) / Floor(s, alerts, turn);
      const double path = static_cast<double>(senders * each) / Send(s, alerts);
      ratios.push_back(path / floor);
      paths.push_back(path);
      floors.push_back(floor);
      std::vector<std::vector<Bytes>> strays;
      for (int t = 0; t < senders; ++t) {
        strays.push_back(Alerts(s, *s.senders[static_cast<size_t>(t)], each,
                                "x" + std::to_string(turn) + "s" + std::to_string(t), true));
      }
      refusals.push_back(static_cast<double>(senders * each) / Send(s, strays, true));
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    std::sort(ratios.begin(), ratios.end());
    std::printf("%8d %12.0f %12.0f %8.2f (%.2f-%.2f) %12.0f\n", senders, median(paths),
                median(floors), ratios[ratios.size() / 2], ratios.front(), ratios.back(),
                median(refusals));
    std::fflush(stdout);
  }

  std::printf("\ncost of one alert from one sender, by the alert rows kept\n");
  std::printf("%10s %12s %12s\n", "rows kept", "ms/alert", "floor ms");
  for (int64_t rows : {int64_t{1000}, int64_t{100000}}) {
    FillTo(s, rows);
    std::vector<double> costs, floor_costs;
    for (int rep = 0; rep < kReps; ++rep) {
      std::vector<std::vector<Bytes>> alerts{
          Alerts(s, *s.senders[0], 200, "k" + std::to_string(turn))};
      ++turn;
      floor_costs.push_back(1000 * Floor(s, alerts, turn) / 200);
      costs.push_back(1000 * Send(s, alerts) / 200);
    }
    std::sort(costs.begin(), costs.end());
    std::sort(floor_costs.begin(), floor_costs.end());
    std::printf("%10lld %12.3f %12.3f\n", static_cast<long long>(rows), costs[costs.size() / 2],
                floor_costs[floor_costs.size() / 2]);
    std::fflush(stdout);
  }
  return 0;
}
