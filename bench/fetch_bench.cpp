// B's fetcher takes 1,000 waiting alerts of a contact from a local dispatcher (the
// orvella-dispatcher program on an SQLite file, with an in-process tracker)
// and fetches, translates, caches and hands over every message; the fetcher
// runs several downloads at once on its helper threads. Each repetition is
// one fetch of every alert by a fresh fetcher and message store, in turn
// with the floor (floor, fetch; the next repetition fetch, floor): the
// public-key crypto those steps need on both sides, on one core with raw
// OpenSSL. Printed per repetition and as medians with their spread, and the
// peak memory of this process.
//
// The CPU figures count every thread: the client's is this process's CPU
// time over the fetch (the fetcher's threads, the consumer and the
// in-process tracker, which the fetch asks only for the dispatcher's
// address, cached after the first look-up), the dispatcher's is its
// process's user and system time over the same span. So that:
//   - the wall speed-up is the wall rate over the one-core floor of both
//     sides: more than 1 when the fetch keeps more than one core busy;
//   - each share is the floor's CPU time over the CPU time spent, per
//     message: the share of the floor per busy core, at most 1.
//
//   fetch_bench [messages] [repetitions]    (default: 1000 3)
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/messages/fetcher.h"
#include "app/models/rows.h"
#include "app/models/store.h"
#include "bench/raw_openssl.h"
#include "bench/turns.h"
#include "lib/log/diag.h"
#include "lib/net/tcp.h"
#include "router/router.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/tracker/client.h"
#include "testing/child_process.h"
#include "testing/dns_responder.h"
#include "testing/memory_tracker.h"

namespace {

using namespace std::chrono_literals;
namespace messages = orvella::messages;
using orvella::s3::testing::Child;
using orvella::s3::testing::TempDir;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fetch_bench: %s\n", what.c_str());
  std::exit(1);
}

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system time of every thread of this process, ended ones too.
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

// User and system time of every thread of another process, from its
// /proc/<pid>/stat (fields 14 and 15, in clock ticks).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: count from its end.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) Die("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Field 3 (the state) comes first; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

uint16_t FreePort() {
  auto l = orvella::net::Listener::Listen("127.0.0.1", 0);
  return l ? (*l)->Port() : 0;
}

struct User {
  std::shared_ptr<tarnpost::identity::Identity> id;
  std::string alias;
  std::shared_ptr<orvella::dap::Client> client;
  std::shared_ptr<orvella::router::Router> router;
};

User Enrol(const std::string& name, const std::string& tracker, const std::string& dispatcher) {
  User u;
  auto id = tarnpost::identity::CreateIdentity();
  if (!id) Die(id.error().text);
  u.id = *id;
  u.id->SetLocation(dispatcher);
  u.alias = name + "@" + tracker;
  auto address = std::make_shared<tarnpost::identity::Address>(*u.id->Address);
  address->Alias = u.alias;
  u.id->Address = address;
  u.router = std::make_shared<orvella::router::Router>();
  u.router->Origin = u.id;
  u.router->TrackerList = {tracker};
  auto server = u.router->LookupAlias("dispatcher@" + tracker, "_");
  if (!server) Die(server.error().text);
  auto with_alias = std::make_shared<tarnpost::identity::Address>(**server);
  with_alias->Alias = "dispatcher@" + tracker;
  u.client =
      std::make_shared<orvella::dap::Client>(orvella::dap::CreateClient(u.id, with_alias, 30s));
  if (auto st = u.client->Register({{"name", name}}); !st) Die(st.error().text);
  tarnpost::tracker::Router t(tracker, u.id);
  auto st = t.Register(*u.id, name, {{"TX", {"TX", (*server)->String(), "dispatcher@" + tracker}}});
  if (!st) Die(st.error().text);
  return u;
}

// The raw OpenSSL operations, timed over n rounds each; CPU seconds per call.
struct Floor {
  double rsa_decrypt = 0, rsa_encrypt = 0, ec_sign = 0, ec_verify = 0;
};

Floor MeasureFloor(int n) {
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  auto pair = tarnpost::crypto::GenerateEcKey();
  if (!rsa || !pair) Die("key generation failed");
  // Signing with the key pair; verifying with the public key as a receiver
  // reads it from the signature's form.
  EVP_PKEY* ec = pair->get();
  auto read = tarnpost::crypto::BytesToKey(tarnpost::crypto::KeyToBytes(pair->Public()));
  if (!read) Die("key form");
  EVP_PKEY* ec_public = read->get();
  unsigned char key[32] = {1}, wrapped[512], plain[512], digest[32] = {2}, sig[128];
  size_t wrapped_len = sizeof(wrapped), plain_len, sig_len;
  OSSL_PARAM params[4];
  // On this thread's CPU clock, as the fetch is counted in CPU time, so that
  // the load of other processes does not count.
  auto now = [] { return ThreadCpuSeconds(); };
  auto seconds = [](double d) { return d; };
  Floor f;

  auto t0 = now();
  for (int i = 0; i < n; ++i) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(rsa, nullptr);
    bench::OaepParams(params);
    wrapped_len = sizeof(wrapped);
    if (EVP_PKEY_encrypt_init_ex(c, params) <= 0 ||
        EVP_PKEY_encrypt(c, wrapped, &wrapped_len, key, sizeof(key)) <= 0) {
      Die("RSA encrypt");
    }
    EVP_PKEY_CTX_free(c);
  }
  f.rsa_encrypt = seconds(now() - t0) / n;

  t0 = now();
  for (int i = 0; i < n; ++i) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(rsa, nullptr);
    bench::OaepParams(params);
    plain_len = sizeof(plain);
    if (EVP_PKEY_decrypt_init_ex(c, params) <= 0 ||
        EVP_PKEY_decrypt(c, plain, &plain_len, wrapped, wrapped_len) <= 0) {
      Die("RSA decrypt");
    }
    EVP_PKEY_CTX_free(c);
  }
  f.rsa_decrypt = seconds(now() - t0) / n;

  t0 = now();
  for (int i = 0; i < n; ++i) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ec, nullptr);
    sig_len = sizeof(sig);
    if (EVP_PKEY_sign_init(c) <= 0 || EVP_PKEY_sign(c, sig, &sig_len, digest, 32) <= 0) {
      Die("ECDSA sign");
    }
    EVP_PKEY_CTX_free(c);
  }
  f.ec_sign = seconds(now() - t0) / n;

  t0 = now();
  for (int i = 0; i < n; ++i) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(ec_public, nullptr);
    if (EVP_PKEY_verify_init(c) <= 0 || EVP_PKEY_verify(c, sig, sig_len, digest, 32) != 1) {
      Die("ECDSA verify");
    }
    EVP_PKEY_CTX_free(c);
  }
  f.ec_verify = seconds(now() - t0) / n;
  EVP_PKEY_free(rsa);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  if (n < 1 || reps < 1) Die("usage: fetch_bench [messages] [repetitions]");
  orvella::log::SetDiagnosticSink([](std::string_view) {});  // lines cost nothing here
  tarnpost::tracker::testing::DnsResponder dns;
  tarnpost::tracker::SetDnsServers(dns.Server());
  tarnpost::tracker::testing::RunningTracker tracker;
  TempDir dir;
  uint16_t port = FreePort();
  std::string location = "127.0.0.1:" + std::to_string(port);
  auto d = Child::Start(
      ORVELLA_DISPATCHER_BIN,
      {"--port", std::to_string(port), "--me", location, "--keyfile",
       (dir.path() / "dispatcher.key").string(), "--tracker", tracker.URL(), "--alias",
       "dispatcher", "--dbtype", "sqlite", "--db", (dir.path() / "dispatcher.db").string(),
       // Every alert comes from this one source, past what a stranger may leave.
       "--alerts-per-source", std::to_string(n), "--alert-bytes-per-source", "1G",
       "--alerts-per-recipient", std::to_string(n), "--alert-bytes-per-recipient", "1G"},
      {{"AWS_ACCESS_KEY_ID", "x"},
       {"AWS_SECRET_ACCESS_KEY", "x"},
       {"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:1"}},
      dir.path() / "dispatcher.log");
  if (!d) Die(d.error().text);
  for (int i = 0; i < 600 && !orvella::net::Dial(location); ++i) std::this_thread::sleep_for(50ms);

  User a = Enrol("alice", tracker.URL(), location);
  User b = Enrol("bob", tracker.URL(), location);
  {
    auto profile = tarnpost::message::CreateMail(a.id->Address, orvella::UnixNow(), "profile", {});
    profile.Components.AddComponent({"tarnpost/profile/name", "Alice"});
    if (auto p = a.client->PublishMessage(profile, {}, "profile", false); !p.status) {
      Die(p.status.error().text);
    }
  }
  auto bob_mail = a.router->LookupAlias(b.alias, "MAIL");
  if (!bob_mail) Die(bob_mail.error().text);

  // A's 1,000 messages and alerts, sent by four tasks.
  std::atomic<int> next{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i; (i = next++) < n;) {
        std::string name = "m" + std::to_string(i);
        auto mail =
            tarnpost::message::CreateMail(a.id->Address, orvella::UnixNow(), name, {*bob_mail});
        mail.Components.AddComponent({"chat/text", std::string(200, 'x')});
        auto p = a.client->PublishMessage(mail, {*bob_mail}, name, true);
        if (!p.status) Die(p.status.error().text);
        auto st =
            messages::SendAlert(*a.router, p.name, *a.id, b.alias, "dispatcher@" + tracker.URL());
        if (!st) Die(st.error().text);
      }
    });
  }
  for (auto& t : senders) t.join();
  for (int i = 0; i < 600; ++i) {
    auto alerts = b.client->DownloadMessages(0, false);
    if (alerts && static_cast<int>(alerts->size()) >= n) break;
    std::this_thread::sleep_for(50ms);
  }

  // A is one of B's contacts: a stranger's alerts through one server would
  // get only that server's share of the waiting room in one pass.
  auto settings = orvella::models::CreateStore((dir.path() / "settings.db").string());
  if (!settings) Die(settings.error().text);
  auto tables = orvella::models::CreateTables(**settings).first;
  orvella::models::Address known;
  known.Alias = a.alias;
  known.Fingerprint = a.id->Address->String();
  if (!tables.at("address")->Insert(orvella::db::RowRef(&known)).Exec(**settings)) {
    Die("cannot add A as a contact");
  }

  // One fetch of every waiting alert by a fresh fetcher and message store.
  struct Fetched {
    double wall = 0, client_cpu = 0, dispatcher_cpu = 0;
    int handed = 0;
    size_t cached = 0;
  };
  auto fetch = [&] {
    messages::MessageStore::Options so;
    so.refresh_period = std::chrono::nanoseconds(0);
    messages::MessageStore store(so);
    messages::Fetcher::Options fo;
    fo.public_period = 1h;
    fo.private_period = 1h;
    fo.store = &store;
    messages::Fetcher fetcher(fo);
    messages::MessageQueue watcher(messages::kWatcherQueueCapacity);
    std::atomic<int> handed{0};
    std::thread consumer([&] {
      while (watcher.Recv()) ++handed;
    });
    fetcher.addWatcher(watcher);
    fetcher.LoadCredentials(messages::Credentials{b.client, b.router, tables, *settings, nullptr});
    fetcher.Stop();  // only the fetch below runs
    Fetched r;
    const double client0 = ProcessCpuSeconds();
    const double dispatcher0 = ProcessCpuSeconds((*d)->pid());
    auto start = std::chrono::steady_clock::now();
    fetcher.fetchPrivate(0);
    watcher.Close();
    consumer.join();  // every message handed over
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.client_cpu = ProcessCpuSeconds() - client0;
    r.dispatcher_cpu = ProcessCpuSeconds((*d)->pid()) - dispatcher0;
    r.handed = handed.load();
    r.cached = store.RetrieveAllPrivate().size();
    return r;
  };

  // The floor and the fetch in turns, the order turning about every turn,
  // each turn a repetition with its own shares.
  std::vector<double> client_shares, both_shares, rates, speedups;
  Floor f;
  bool all_handed = true;
  for (int rep = 0; rep < reps; ++rep) {
    Floor fl;
    Fetched r;
    if (rep % 2 == 0) {
      fl = MeasureFloor(200);
      r = fetch();
    } else {
      r = fetch();
      fl = MeasureFloor(200);
    }
    all_handed = all_handed && r.handed == n;
    // Per message: the "DAP-RMS" envelope and the alert inside it, the "XFM"
    // request and the stored mail that answers it.
    const double client = 3 * fl.rsa_decrypt + 3 * fl.ec_verify + fl.ec_sign + fl.rsa_encrypt;
    const double server = fl.rsa_decrypt + fl.ec_verify + fl.ec_sign + fl.rsa_encrypt;
    const double got = r.handed;
    client_shares.push_back(got * client / r.client_cpu);
    both_shares.push_back(got * (client + server) / (r.client_cpu + r.dispatcher_cpu));
    rates.push_back(got / r.wall);
    speedups.push_back((got / r.wall) * (client + server));
    f = fl;
    std::printf(
        "repetition %d: %d of %d handed over (cached %zu); wall %.3f s: %.0f messages/s; CPU: "
        "client %.3f s, dispatcher %.3f s, busy cores %.2f; floor per message client %.0f us, "
        "server %.0f us (RSA decrypt %.0f, encrypt %.0f, ECDSA sign %.0f, verify %.0f); "
        "speed-up %.2f; shares client %.2f, both sides %.2f\n",
        rep + 1, r.handed, n, r.cached, r.wall, got / r.wall, r.client_cpu, r.dispatcher_cpu,
        (r.client_cpu + r.dispatcher_cpu) / r.wall, client * 1e6, server * 1e6,
        fl.rsa_decrypt * 1e6, fl.rsa_encrypt * 1e6, fl.ec_sign * 1e6, fl.ec_verify * 1e6,
        speedups.back(), client_shares.back(), both_shares.back());
    std::fflush(stdout);
  }
  std::printf("messages/s %s; wall speed-up over both sides' floor on one core %s\n",
              bench::Show(bench::SpreadOf(rates), "%.0f").c_str(),
              bench::Show(bench::SpreadOf(speedups)).c_str());
  std::printf(
      "share of the floor per busy core: client %s (client floor / client CPU), both sides %s "
      "(both floors / client + dispatcher CPU; goal 0.6 or more)\n",
      bench::Show(bench::SpreadOf(client_shares)).c_str(),
      bench::Show(bench::SpreadOf(both_shares)).c_str());
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak memory (max RSS): %ld KiB\n", ru.ru_maxrss);
  (void)f;
  return all_handed ? 0 : 1;
}
