// The data site streaming one large attachment (256 MiB by default) from a
// local dispatcher to a browser-like client: the real orvella-dispatcher on
// an SQLite file with s3rver as its object store, an in-process tracker, and
// the real orvella program as the back end. Printed for each run:
//   - MiB/s of the download through the back end's HTTP server, request to
//     last byte, beside the floor: AES-256-CFB decryption and SHA-256 of the
//     same bytes with raw OpenSSL on one thread, measured before and after
//     the download in the same run (the ratio uses the better of the two);
//   - the back end's peak memory during the download above its baseline:
//     its peak RSS (VmHWM) is reset through /proc/<pid>/clear_refs just
//     before the request, so the peak is the kernel's own figure for the
//     download alone; RSS sampled every 2 ms is printed beside it.
// The back end is started afresh for every run, so each download is the
// first it serves.
//
//   datasite_bench [MiB] [runs]
#include <openssl/evp.h>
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
#include "dap/client.h"
#include "lib/base/bytes.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/log/diag.h"
#include "lib/net/tcp.h"
#include "router/router.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/identity/identity.h"
#include "tarnpost/tracker/client.h"
#include "testing/dns_responder.h"
#include "testing/http_stand_in.h"
#include "testing/memory_tracker.h"
#include "testing/provider_api.h"
#include "testing/s3rver.h"

namespace {

using namespace std::chrono_literals;
using orvella::json::Json;
using orvella::s3::testing::Child;
using orvella::s3::testing::S3rver;
using orvella::s3::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr double kMiB = 1024.0 * 1024.0;
// What the site reads at a time, and what the floor works on.
constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "datasite_bench: %s\n", what.c_str());
  std::exit(1);
}

uint16_t FreePort() {
  auto l = orvella::net::Listener::Listen("127.0.0.1", 0);
  return l ? (*l)->Port() : 0;
}

template <typename F>
bool Eventually(F done, std::chrono::milliseconds deadline = 60s) {
  auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Sets the process's peak RSS back to its current RSS.
bool ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// AES-256-CFB decryption of ciphertext and SHA-256 of what comes out, chunk
// by chunk on one context, as a streaming reader does it; MiB/s.
double Floor(const unsigned char* key, const unsigned char* iv, const std::string& ciphertext,
             std::vector<char>& plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  auto start = Clock::now();
  if (EVP_CipherInit_ex2(c, bench::Aes256Cfb(), key, iv, 0, nullptr) != 1 ||
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    Die("floor: init");
  }
  for (size_t at = 0; at < ciphertext.size(); at += kChunk) {
    int n = static_cast<int>(std::min(kChunk, ciphertext.size() - at));
    int outl = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data() + at);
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
  EVP_MD_CTX_free(md);
  EVP_CIPHER_CTX_free(c);
  return static_cast<double>(ciphertext.size()) / kMiB / s;
}

// The back end: the orvella program with its own data directory, serving at
// listen (the sites still answer to the names of port 7776).
class Backend {
 public:
  Backend(std::filesystem::path data, std::string listen,
          std::vector<std::pair<std::string, std::string>> env)
      : data_(std::move(data)), listen_(std::move(listen)), env_(std::move(env)) {}

  void Start() {
    child_.reset();
    std::filesystem::create_directories(data_);
    auto env = env_;
    env.push_back({"ORVDATA", data_.string()});
    env.push_back({"ORVLISTEN", listen_});
    auto c = Child::Start(ORVELLA_BIN, {}, env, data_ / ("out" + std::to_string(runs_++)));
    if (!c) Die(c.error().text);
    child_ = std::move(*c);
    if (!child_->WaitForOutput("Running HTTP Server", 60s)) Die("back end: " + child_->Output());
    bool up = Eventually([&] {
      orvella::http::Request r;
      r.url = "http://" + listen_ + "/anything";
      r.headers = {{"Host", "localhost:7776"}};
      r.timeout_ms = 2000;
      auto res = orvella::http::Do(r);
      return res && res->status == 200;
    });
    if (!up) Die("back end does not serve: " + child_->Output());
  }

  Json Call(const std::string& method, const std::string& path, const std::string& body = "") {
    orvella::http::Request r;
    r.method = method;
    r.url = "http://" + listen_ + path;
    r.headers = {{"Host", "api.orvella:7776"},
                 {"Origin", "http://app.orvella:7776"},
                 {"Content-Type", "application/json"}};
    r.body = body;
    r.timeout_ms = 60'000;
    auto res = orvella::http::Do(r);
    if (!res) Die(path + ": " + res.error().text);
    if (res->status != 200)
      Die(path + " answered " + std::to_string(res->status) + ": " + std::string(res->body) + "\n" +
          child_->Output());
    auto j = orvella::json::Parse(std::string(res->body));
    return j ? *j : Json(std::string(res->body));
  }

  pid_t Pid() const { return child_->pid(); }
  const std::string& Listen() const { return listen_; }

 private:
  std::filesystem::path data_;
  std::string listen_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<Child> child_;
  int runs_ = 0;
};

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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  tarnpost::tracker::testing::DnsResponder dns;
  tarnpost::tracker::SetDnsServers(dns.Server());
  tarnpost::tracker::testing::RunningTracker tracker;
  const std::string tracker_url = tracker.URL();
  TempDir dir;

  auto s3 = S3rver::Start({"dispatcher-uploads"});
  if (!s3) Die(s3.error().text);
  uint16_t dport = FreePort();
  const std::string location = "127.0.0.1:" + std::to_string(dport);
  auto dispatcher = Child::Start(
      ORVELLA_DISPATCHER_BIN,
      {"--port", std::to_string(dport), "--me", location, "--keyfile",
       (dir.path() / "dispatcher.key").string(), "--tracker", tracker_url, "--alias", "dispatcher",
       "--dbtype", "sqlite", "--db", (dir.path() / "dispatcher.db").string()},
      {{"AWS_ACCESS_KEY_ID", S3rver::kAccessKey},
       {"AWS_SECRET_ACCESS_KEY", S3rver::kSecretKey},
       {"AWS_ENDPOINT_URL_S3", (*s3)->Endpoint()}},
      dir.path() / "dispatcher.log");
  if (!dispatcher) Die(dispatcher.error().text);
  if (!Eventually([&] { return static_cast<bool>(orvella::net::Dial(location)); })) {
    Die("dispatcher does not listen: " + (*dispatcher)->Output());
  }

  // The dispatcher's keys, as the product's provider list gives them.
  auto api = orvella::e2e::StartProviderAPI(tracker_url, location);
  if (!api) Die(api.error().text + ": " + (*dispatcher)->Output());

  Backend backend(dir.path() / "data", "127.0.0.1:" + std::to_string(FreePort()),
                  {{"ORVAPI", api->URL()}, {"ORVTRACKER", tracker_url}});
  backend.Start();
  const std::string reader_name = "reader" + std::to_string(getpid());
  const std::string reader_alias = reader_name + "@" + tracker_url;
  Json made = backend.Call("POST", "/identity/new",
                           Json{{"first", "Reader"},
                                {"server", backend.Call("GET", "/servers")[0].value("id", "")},
                                {"tracker", backend.Call("GET", "/trackers")[0].value("id", "")},
                                {"alias", reader_name}}
                               .dump());
  if (made != Json{{"error", false}}) Die("/identity/new: " + made.dump());

  // The author: a user of the same dispatcher, known to the tracker.
  const std::string author_name = "author" + std::to_string(getpid());
  const std::string author_alias = author_name + "@" + tracker_url;
  auto a = tarnpost::identity::CreateIdentity();
  if (!a) Die(a.error().text);
  std::shared_ptr<tarnpost::identity::Identity> author = *a;
  author->SetLocation(location);
  auto own = std::make_shared<tarnpost::identity::Address>(*author->Address);
  own->Alias = author_alias;
  author->Address = own;
  orvella::router::Router r;
  r.Origin = author;
  r.TrackerList = {tracker_url};
  auto with_alias = std::make_shared<tarnpost::identity::Address>(*api->dispatcher);
  with_alias->Alias = api->dispatcher_alias;
  auto client = orvella::dap::CreateClient(author, with_alias, 120s);
  if (auto st = client.Register({{"name", author_name}}); !st) Die(st.error().text);
  tarnpost::tracker::Router t(tracker_url, author);
  if (auto st = t.Register(*author, author_name,
                           {{"TX", {"TX", api->dispatcher->String(), api->dispatcher_alias}}});
      !st) {
    Die(st.error().text);
  }
  auto reader = r.LookupAlias(reader_alias, "_");
  if (!reader) Die(reader.error().text);

  std::string content(mib << 20, '\0');
  std::mt19937_64 rng(16);
  for (size_t i = 0; i + 8 <= content.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&content[i], &v, 8);
  }
  auto upload_start = Clock::now();
  orvella::dap::MemorySource source(content);
  auto up = client.PublishDataMessage(source, {*reader}, "application/octet-stream", "files/bench",
                                      "bench.bin");
  if (!up.status) Die(up.status.error().text + "\n" + (*dispatcher)->Output());
  double upload_s = std::chrono::duration<double>(Clock::now() - upload_start).count();
  const std::string target = "/" + author_alias + "/" + up.name;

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

  std::printf("attachment %zu MiB (uploaded in %.1f s); %d runs, each on a fresh back end\n", mib,
              upload_s, runs);
  std::vector<double> rates, floors, ratios, peaks;
  bool all_same = true;
  for (int run = 0; run < runs; ++run) {
    if (run > 0) backend.Start();
    double floor_before = Floor(fkey, fiv, ciphertext, scratch);

    const pid_t pid = backend.Pid();
    bool reset = ResetPeak(pid);
    long base = StatusKiB(pid, "VmRSS");
    std::atomic<bool> done{false};
    std::atomic<long> sampled{base};
    std::thread sampler([&] {
      while (!done) {
        long v = StatusKiB(pid, "VmRSS");
        if (v > sampled) sampled = v;
        std::this_thread::sleep_for(2ms);
      }
    });
    Download d = Fetch(backend.Listen(), target, content, scratch);
    done = true;
    sampler.join();
    long hwm = StatusKiB(pid, "VmHWM");

    double floor_after = Floor(fkey, fiv, ciphertext, scratch);
    double floor = std::max(floor_before, floor_after);
    double rate = static_cast<double>(d.bytes) / kMiB / d.total_s;
    double body_rate = static_cast<double>(d.bytes) / kMiB / (d.total_s - d.first_byte_s);
    long peak_delta = reset ? hwm - base : -1;
    all_same = all_same && d.same;
    rates.push_back(rate);
    floors.push_back(floor);
    ratios.push_back(rate / floor);
    peaks.push_back(static_cast<double>(reset ? peak_delta : sampled - base));
    std::printf(
        "run %d: %s; %.0f MiB/s request to last byte (%.2f s, first byte after %.0f ms; body "
        "alone %.0f MiB/s); floor %.0f / %.0f MiB/s before / after: %.2f of the floor\n",
        run + 1, d.same ? "bytes identical" : "BYTES DIFFER", rate, d.total_s, d.first_byte_s * 1e3,
        body_rate, floor_before, floor_after, rate / floor);
    std::printf(
        "       back end RSS %ld KiB before; peak above it %s%ld KiB (VmHWM), %ld KiB (sampled "
        "every 2 ms)\n",
        base, reset ? "" : "(no reset: since start) ", reset ? peak_delta : hwm - base,
        sampled - base);
  }
  double peak = Median(peaks);
  std::printf(
      "median: %.0f MiB/s, floor %.0f MiB/s, ratio %.2f (target >= 0.70); peak memory above "
      "baseline %.1f MiB (target < 32)\n",
      Median(rates), Median(floors), Median(ratios), peak / 1024.0);
  return all_same ? 0 : 1;
}
