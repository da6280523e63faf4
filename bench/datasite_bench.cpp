// The data site streaming one large attachment (256 MiB by default) from a
// local dispatcher to a browser-like client: the real orvella-dispatcher on
// an SQLite file with s3rver as its object store, an in-process tracker, and
// the real orvella program as the back end. Each run starts the back end
// afresh and makes two downloads, each in turn with the floor (floor,
// download, download, floor; the next run the other way about): AES-256-CFB
// decryption and SHA-256 of the same bytes with raw OpenSSL on one thread,
// chunk by chunk into one chunk's buffer, on one of the back end's cores.
// Printed for each run:
//   - MiB/s of the downloads through the back end's HTTP server, request to
//     last byte, over the floor's MiB/s: the ratio;
//   - the back end's CPU time over the downloads (every thread, from its
//     /proc/<pid>/stat) per MiB beside the floor's: cpu_share, the floor's
//     over the back end's;
//   - the back end's peak memory during a download above its baseline: its
//     peak RSS (VmHWM) is reset through /proc/<pid>/clear_refs just before
//     each request; RSS sampled every 2 ms is printed beside it.
// Given 4 cores or more (`taskset`), the back end gets two of them, the
// dispatcher with s3rver one, and this process (client, tracker) the rest;
// with fewer, every program shares them and only cpu_share tells our cost.
// The medians are of the runs' figures, with the least and the most in
// brackets.
//
//   datasite_bench [MiB] [runs]
#include <openssl/evp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/raw_openssl.h"
#include "bench/turns.h"
#include "lib/base/bytes.h"
#include "lib/json/json.h"
#include "lib/log/diag.h"
#include "lib/net/tcp.h"
#include "tarnpost/tracker/client.h"
#include "testing/backend.h"
#include "testing/data_author.h"
#include "testing/dns_responder.h"
#include "testing/memory_tracker.h"
#include "testing/provider_api.h"
#include "testing/server_programs.h"

namespace {

using namespace std::chrono_literals;
using orvella::json::Json;
using orvella::s3::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
// What the site reads at a time, and what the floor works on.
constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "datasite_bench: %s\n", what.c_str());
  std::exit(1);
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKiB(pid_t pid, const std::string& field) {
  long bytes = orvella::e2e::StatusBytes(pid, field);
  return bytes < 0 ? -1 : bytes / 1024;
}

// Sets the process's peak RSS back to its current RSS.
bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Downloads in a run, each in turn with a floor.
constexpr int kTurns = 2;

std::vector<int> back_cores, floor_cores, server_cores, client_cores;

// Moves this thread to cores; what it starts after inherits them.
void OnCores(const std::vector<int>& cores) {
  if (cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

struct FloorRun {
  double mib_per_s = 0;
  double cpu_per_mib = 0;  // this thread's CPU seconds
};

// AES-256-CFB decryption of ciphertext and SHA-256 of what comes out, chunk
// by chunk on one context into one chunk's buffer, as a streaming reader
// does it.
FloorRun Floor(const unsigned char* key, const unsigned char* iv, const std::string& ciphertext) {
  std::vector<char> plain(kChunk);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  auto start = Clock::now();
  const double cpu_start = bench::ThreadCpuSeconds();
  if (EVP_CipherInit_ex2(c, bench::Aes256Cfb(), key, iv, 0, nullptr) != 1 ||
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    Die("floor: init");
  }
  for (size_t at = 0; at < ciphertext.size(); at += kChunk) {
    int n = static_cast<int>(std::min(kChunk, ciphertext.size() - at));
    int outl = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    if (EVP_CipherUpdate(c, out, &outl, reinterpret_cast<const unsigned char*>(&ciphertext[at]),
                         n) != 1 ||
        EVP_DigestUpdate(md, out, static_cast<size_t>(outl)) != 1) {
      Die("floor: update");
    }
  }
  unsigned char digest[32];
  unsigned int dl = 0;
  if (EVP_DigestFinal_ex(md, digest, &dl) != 1) Die("floor: final");
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = bench::ThreadCpuSeconds() - cpu_start;
  EVP_MD_CTX_free(md);
  EVP_CIPHER_CTX_free(c);
  const double mib = static_cast<double>(ciphertext.size()) / kMiB;
  return {mib / s, cpu / mib};
}

struct Download {
  double total_s = 0;       // request sent to last byte
  double first_byte_s = 0;  // request sent to the first body byte
  size_t bytes = 0;
  bool same = false;
};

// GET of target on the data site over one connection, the body read into out.
Download Fetch(const std::string& listen, const std::string& target, const std::string& expected,
               std::vector<char>& out) {
  Download d;
  auto start = Clock::now();
  auto conn = orvella::net::Dial(listen);
  if (!conn) Die(conn.error().text);
  (void)(*conn)->SetTimeout(120s);
  std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: data.orvella:7776\r\nConnection: close\r\n\r\n";
  if (auto st = (*conn)->Write(orvella::BytesView(req.data(), req.size())); !st) {
    Die(st.error().text);
  }
  std::string head;
  size_t end = std::string::npos;
  std::vector<char> buf(1 << 20);
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    auto n = (*conn)->Read(std::span<char>(buf.data(), 4096));
    if (!n || *n == 0) Die("no answer head: " + head);
    head.append(buf.data(), *n);
  }
  if (head.rfind("HTTP/1.1 200", 0) != 0) Die("answer: " + head.substr(0, end));
  size_t cl = head.find("Content-Length: ");
  if (cl == std::string::npos) Die("no Content-Length: " + head.substr(0, end));
  size_t length = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
  if (length != expected.size()) Die("Content-Length " + std::to_string(length));
  size_t got = head.size() - (end + 4);
  std::memcpy(out.data(), head.data() + end + 4, got);
  bool first = got > 0;
  if (first) d.first_byte_s = std::chrono::duration<double>(Clock::now() - start).count();
  while (got < length) {
    auto n =
        (*conn)->Read(std::span<char>(out.data() + got, std::min(out.size() - got, buf.size())));
    if (!n) Die("body: " + n.error().text);
    if (*n == 0) break;
    if (!first) {
      first = true;
      d.first_byte_s = std::chrono::duration<double>(Clock::now() - start).count();
    }
    got += *n;
  }
  d.total_s = std::chrono::duration<double>(Clock::now() - start).count();
  d.bytes = got;
  d.same = got == expected.size() && std::memcmp(out.data(), expected.data(), got) == 0;
  return d;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  // With 4 cores or more given: two for the back end (it reads ahead on a
  // second thread), one for the dispatcher and its object store, the rest
  // for this process (the client and the tracker). A program started from
  // a thread inherits that thread's cores.
  const std::vector<int> allowed = bench::AllowedCores();
  const bool own_cores = allowed.size() >= 4;
  if (own_cores) {
    back_cores = {allowed[0], allowed[1]};
    floor_cores = {allowed[0]};
    server_cores = {allowed[2]};
    client_cores.assign(allowed.begin() + 3, allowed.end());
  } else {
    back_cores = floor_cores = server_cores = client_cores = allowed;
  }
  OnCores(client_cores);
  tarnpost::tracker::testing::DnsResponder dns;
  tarnpost::tracker::SetDnsServers(dns.Server());
  tarnpost::tracker::testing::RunningTracker tracker;
  const std::string tracker_url = tracker.URL();
  TempDir dir;

  orvella::e2e::DispatcherProgram::Options options;
  options.dir = dir.path();
  options.tracker = tracker_url;
  options.dbtype = "sqlite";
  OnCores(server_cores);
  auto dispatcher = orvella::e2e::DispatcherProgram::Start(options);
  OnCores(client_cores);
  if (!dispatcher) Die(dispatcher.error().text);
  const std::string location = (*dispatcher)->Location();

  // The dispatcher's keys, as the product's provider list gives them.
  auto api = orvella::e2e::StartProviderAPI(tracker_url, location);
  if (!api) Die(api.error().text + ": " + (*dispatcher)->Output());

  // The back end beside any on port 7776 (the sites still answer to its names).
  orvella::e2e::Backend backend({.program = ORVELLA_BIN,
                                 .listen = "127.0.0.1:" + std::to_string(orvella::e2e::FreePort()),
                                 .data = dir.path() / "data",
                                 .env = {{"ORVAPI", api->URL()}, {"ORVTRACKER", tracker_url}}});
  OnCores(back_cores);
  if (auto st = backend.Start(); !st) Die("back end: " + st.error().text);
  OnCores(client_cores);
  const std::string reader_name = "reader" + std::to_string(getpid());
  const std::string reader_alias = reader_name + "@" + tracker_url;
  orvella::e2e::Reply made = backend.NewIdentity({{"first", "Reader"}, {"alias", reader_name}});
  if (made.json() != Json{{"error", false}}) Die("/identity/new: " + made.body + backend.Output());

  // The author: a user of the same dispatcher, known to the tracker.
  auto author =
      orvella::e2e::DataAuthor::Start("author" + std::to_string(getpid()), tracker_url, location,
                                      api->dispatcher, api->dispatcher_alias, reader_alias, 120s);
  if (!author) Die(author.error().text);

  std::string content(mib << 20, '\0');
  std::mt19937_64 rng(16);
  for (size_t i = 0; i + 8 <= content.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&content[i], &v, 8);
  }
  auto upload_start = Clock::now();
  auto target = (*author)->Publish(content, "application/octet-stream", "files/bench", "bench.bin");
  if (!target) Die(target.error().text + "\n" + (*dispatcher)->Output());
  double upload_s = std::chrono::duration<double>(Clock::now() - upload_start).count();

  // The floor's input: the same bytes under a key and IV of its own.
  unsigned char fkey[32], fiv[16];
  for (auto& b : fkey) b = static_cast<unsigned char>(rng());
  for (auto& b : fiv) b = static_cast<unsigned char>(rng());
  std::string ciphertext(content.size(), '\0');
  {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int outl = 0;
    if (EVP_CipherInit_ex2(c, bench::Aes256Cfb(), fkey, fiv, 1, nullptr) != 1 ||
        EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(ciphertext.data()), &outl,
                         reinterpret_cast<const unsigned char*>(content.data()),
                         static_cast<int>(content.size())) != 1) {
      Die("encrypting the floor's input");
    }
    EVP_CIPHER_CTX_free(c);
  }
  std::vector<char> scratch(content.size());

  std::printf(
      "attachment %zu MiB (uploaded in %.1f s); %d runs of %d downloads, each run on a fresh back "
      "end; %s\n",
      mib, upload_s, runs, kTurns,
      own_cores ? "back end, servers and client each on cores of their own"
                : "fewer than 4 cores given: every program shares them (see cpu_share)");
  std::vector<double> rates, floors, ratios, cpu_shares, peaks;
  bool all_same = true;
  for (int run = 0; run < runs; ++run) {
    if (run > 0) {
      OnCores(back_cores);
      if (auto st = backend.Start(); !st) Die("back end: " + st.error().text);
      OnCores(client_cores);
    }
    const pid_t pid = backend.pid();
    double floor_s = 0, floor_cpu = 0, floor_mib = 0;
    double dl_s = 0, dl_first = 0, backend_cpu = 0, dl_mib = 0;
    long peak_delta = -1, peak_sampled = 0, base = 0;
    bool reset_all = true;
    auto floor_turn = [&] {
      // On a core of the back end's, idle then: the same hardware as its own.
      OnCores(floor_cores);
      FloorRun f = Floor(fkey, fiv, ciphertext);
      OnCores(client_cores);
      const double mib_done = static_cast<double>(ciphertext.size()) / kMiB;
      floor_s += mib_done / f.mib_per_s;
      floor_cpu += f.cpu_per_mib * mib_done;
      floor_mib += mib_done;
    };
    auto download_turn = [&] {
      bool reset = ResetPeak(pid);
      reset_all = reset_all && reset;
      base = StatusKiB(pid, "VmRSS");
      std::atomic<bool> done{false};
      std::atomic<long> sampled{base};
      std::thread sampler([&] {
        while (!done) {
          long v = StatusKiB(pid, "VmRSS");
          if (v > sampled) sampled = v;
          std::this_thread::sleep_for(2ms);
        }
      });
      const double cpu0 = bench::ProcessCpuSeconds(pid);
      Download d = Fetch(backend.Address(), *target, content, scratch);
      backend_cpu += bench::ProcessCpuSeconds(pid) - cpu0;
      done = true;
      sampler.join();
      long hwm = StatusKiB(pid, "VmHWM");
      peak_delta = std::max(peak_delta, reset ? hwm - base : -1);
      peak_sampled = std::max(peak_sampled, sampled - base);
      all_same = all_same && d.same;
      dl_s += d.total_s;
      dl_first += d.first_byte_s;
      dl_mib += static_cast<double>(d.bytes) / kMiB;
    };
    // Floor and download in turns, the order turning about every turn.
    for (int t = 0; t < kTurns; ++t) {
      if ((t + run) % 2 == 0) {
        floor_turn();
        download_turn();
      } else {
        download_turn();
        floor_turn();
      }
    }
    const double floor = floor_mib / floor_s;
    const double rate = dl_mib / dl_s;
    // The floor's CPU per MiB over the back end's, every thread of it.
    const double cpu_share = (floor_cpu / floor_mib) / (backend_cpu / dl_mib);
    rates.push_back(rate);
    floors.push_back(floor);
    ratios.push_back(rate / floor);
    cpu_shares.push_back(cpu_share);
    peaks.push_back(static_cast<double>(reset_all ? peak_delta : peak_sampled));
    std::printf(
        "run %d: %s; %.0f MiB/s request to last byte (first byte after %.0f ms); floor %.0f "
        "MiB/s: %.2f of the floor; back end CPU %.2f ms a MiB, floor %.2f ms: cpu_share %.2f\n",
        run + 1, all_same ? "bytes identical" : "BYTES DIFFER", rate, dl_first / kTurns * 1e3,
        floor, rate / floor, backend_cpu * 1e3 / dl_mib, floor_cpu * 1e3 / floor_mib, cpu_share);
    std::printf(
        "       back end RSS %ld KiB before; peak above it %s%ld KiB (VmHWM), %ld KiB (sampled "
        "every 2 ms)\n",
        base, reset_all ? "" : "(no reset) ", peak_delta, peak_sampled);
  }
  double peak = bench::SpreadOf(peaks).median;
  std::printf(
      "median: %.0f MiB/s, floor %.0f MiB/s, ratio %s (goal 0.70 or more%s); cpu_share %s (goal "
      "0.60 or more); peak memory above baseline %.1f MiB (goal under 32)\n",
      bench::SpreadOf(rates).median, bench::SpreadOf(floors).median,
      bench::Show(bench::SpreadOf(ratios)).c_str(), own_cores ? "" : "; needs 4 cores given",
      bench::Show(bench::SpreadOf(cpu_shares)).c_str(), peak / 1024.0);
  return all_same ? 0 : 1;
}
