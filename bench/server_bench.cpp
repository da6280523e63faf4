// "XFM" fetches of a stored 1 KiB mail from one protocol server on
// loopback, with 1, 2 and all cores' worth of client threads, beside the
// crypto the server cannot avoid per request: one RSA-2048 OAEP decryption
// (the request's AES key) and one ECDSA P-256 verification.
//
// The server runs in a child process, so that its CPU time is its own and
// not the clients'. Each fetch run reports:
//   server_cpu_us   server CPU time (user + system) per fetch;
//   floor_us        CPU time of the crypto floor per fetch, on one thread,
//                   measured before and after each run;
//   crypto_share    floor_us / server_cpu_us: the server's fetches per
//                   CPU-second as a part of the floor's (the target is 0.8);
//   server_cores    server CPU time over wall time: the cores it kept busy;
//   vs_floor        fetches/s over threads x the one-thread floor rate.
// With replayed:1 each client thread signs and encrypts its request once
// and sends the same bytes every time (the server accepts a request within
// 600 s of its clock, far longer than a run), so the clients cost only
// connect, write and read; replayed:0 signs and encrypts every request anew.
//
// BM_XfmFetchOnCores pins the server to the first k cores (k = 1, 2, 4...
// up to half of them) and eight replayed client threads per server core to
// the rest, so that the server's cores stay busy. Its vs_floor is fetches/s
// over floor_per_s, the floor's rate on k threads pinned to the same k cores
// (the mean of one second before and one after), that is the share of the
// floor per core; its crypto_share compares the server's CPU time per fetch
// with the floor's CPU time per operation on those cores, which the
// machine's other load moves less. Unpinned, a server core idles between requests, and on a
// virtual machine a core that was idle runs the next request's crypto
// markedly slower, which the unpinned crypto_share counts against the server.
// The server logs through the standard logger as deployed, to /dev/null.
// Each fetch case runs five repetitions, each of them floor, fetches, floor,
// and prints the median of the repetitions' figures with the least (_min)
// and the most (_max). Build in Release or RelWithDebInfo and run
// `server_bench`; the machine's other load shows in server_cores and
// vs_floor, less in crypto_share.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/raw_openssl.h"
#include "bench/stored_mail.h"
#include "lib/base/bytes.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/server/records.h"
#include "tarnpost/server/server.h"
#include "tarnpost/wire/frame.h"

namespace {

using bench::Aes256Cfb;
using bench::OaepParams;
using bench::RawCfb;

using bench::K;
using bench::Keys;
using namespace tarnpost;
using namespace std::chrono_literals;
using orvella::Bytes;

// One stored message; the default sinks of BasicServer.
class OneMessageStore : public server::BasicServer {
 public:
  std::optional<message::EncryptedMessage> RetrieveMessageForUser(
      const std::string& name, const server::AddressPtr& author,
      const server::AddressPtr&) override {
    if (name != "note" || !author || author->String() != K().author->Address->String()) {
      return std::nullopt;
    }
    return K().stored;
  }
};

// The server as a child process; closing the control pipe stops it.
class ServerProcess {
 public:
  void Start() {
    int control[2], report[2];
    if (pipe(control) != 0 || pipe(report) != 0) throw std::runtime_error("pipe");
    K();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(control[1]);
      close(report[0]);
      Serve(control[0], report[1]);
    }
    close(control[0]);
    close(report[1]);
    control_ = control[1];
    uint16_t port = 0;
    if (read(report[0], &port, sizeof port) != sizeof port || port == 0) {
      throw std::runtime_error("the server did not start");
    }
    close(report[0]);
    location_ = "127.0.0.1:" + std::to_string(port);
    if (clock_getcpuclockid(pid_, &cpu_clock_) != 0) throw std::runtime_error("cpu clock");
  }

  void Stop() {
    if (pid_ <= 0) return;
    close(control_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  const std::string& location() const { return location_; }

  // Moves every thread of the server onto cores; threads started later
  // inherit it from the thread that starts them.
  void Pin(const cpu_set_t& cores) const {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) throw std::runtime_error("no task list");
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      (void)sched_setaffinity(static_cast<pid_t>(std::stoi(e->d_name)), sizeof cores, &cores);
    }
    closedir(d);
  }

  // The server's user and system time so far.
  double CpuSeconds() const {
    timespec ts{};
    clock_gettime(cpu_clock_, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }

 private:
  [[noreturn]] static void Serve(int control, int report) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    auto s = std::make_shared<server::Server>();
    s->Key = K().server;
    s->Delegate = std::make_shared<OneMessageStore>();
    s->Start = orvella::channel::Channel<bool>::Make(0);
    s->Quit = orvella::channel::Channel<bool>::Make(0);
    std::thread serving([s] { (void)s->StartServer("0"); });
    uint16_t port = s->Start.RecvFor(10s).value_or(false) ? s->Port() : 0;
    (void)!write(report, &port, sizeof port);
    char byte;
    while (read(control, &byte, 1) > 0) {
    }
    s->Quit.Send(true);
    serving.join();
    _exit(0);  // connection threads may still be closing
  }

  pid_t pid_ = 0;
  int control_ = -1;
  clockid_t cpu_clock_{};
  std::string location_;
};

ServerProcess& Server() {
  static ServerProcess p;
  return p;
}

Bytes RequestFrame() {
  const Keys& k = K();
  server::TransferMessage request = server::CreateTransferMessage(
      "note", k.requester->Address, k.server->Address, k.author->Address);
  auto encrypted = message::SignMessage(request, *k.requester)->EncryptWithKey(k.server->Address);
  return wire::PrefixBytes(*encrypted->ToBytes());
}

// One fetch on a fresh connection; true when the stored frame came back.
bool Fetch(const Bytes& request) {
  auto conn = orvella::net::Dial(Server().location());
  if (!conn || !(*conn)->SetTimeout(10s) || !(*conn)->Write(request)) return false;
  auto reply = wire::ReadBytes(**conn);
  return reply && *reply == K().stored_payload;
}

// The server's crypto per fetch, straight through OpenSSL: the RSA-OAEP
// unwrap of a 32-byte key and the ECDSA verification of a digest.
struct FloorInputs {
  Bytes wrapped;
  Bytes der;
  unsigned char digest[32];
};
const FloorInputs& Floor() {
  static const FloorInputs in = [] {
    FloorInputs in;
    const Keys& k = K();
    RAND_bytes(in.digest, sizeof in.digest);
    auto key = crypto::EncryptDataWithRandomAESKey("x")->key;
    in.wrapped = *crypto::EncryptAESKey(key, k.server->EncryptionKey.Public());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k.requester->SigningKey.get(), nullptr);
    unsigned char der[80];
    size_t len = sizeof der;
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, der, &len, in.digest, sizeof in.digest);
    EVP_PKEY_CTX_free(ctx);
    in.der.assign(reinterpret_cast<char*>(der), len);
    return in;
  }();
  return in;
}

bool FloorOnce() {
  const FloorInputs& in = Floor();
  OSSL_PARAM params[4];
  OaepParams(params);
  EVP_PKEY_CTX* d = EVP_PKEY_CTX_new_from_pkey(nullptr, K().server->EncryptionKey.get(), nullptr);
  unsigned char key[256];
  size_t key_len = sizeof key;
  bool ok = EVP_PKEY_decrypt_init_ex(d, params) == 1 &&
            EVP_PKEY_decrypt(d, key, &key_len, orvella::U8(in.wrapped), in.wrapped.size()) == 1 &&
            key_len == 32;
  EVP_PKEY_CTX_free(d);
  // The requester's key as the server holds it: read from its signature's form.
  static const crypto::EcPublicKey requester =
      *crypto::BytesToKey(crypto::KeyToBytes(K().requester->Address->SigningKey));
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new_from_pkey(nullptr, requester.get(), nullptr);
  ok = ok && EVP_PKEY_verify_init(v) == 1 &&
       EVP_PKEY_verify(v, orvella::U8(in.der), in.der.size(), in.digest, sizeof in.digest) == 1;
  EVP_PKEY_CTX_free(v);
  return ok;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of one floor operation on this thread, measured now: each
// run measures it before and after itself, on the machine as it is then.
double FloorCpuSeconds() {
  constexpr int kRounds = 500;
  FloorOnce();
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kRounds; ++i) {
    if (!FloorOnce()) throw std::runtime_error("floor crypto failed");
  }
  return (ThreadCpuSeconds() - start) / kRounds;
}

void BM_ServerCryptoFloor(benchmark::State& state) {
  for (auto _ : state) {
    if (!FloorOnce()) {
      state.SkipWithError("crypto failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_XfmFetch(benchmark::State& state) {
  const bool replayed = state.range(0) != 0;
  const Bytes ready = RequestFrame();
  double floor = 0, cpu_before = 0;
  std::chrono::steady_clock::time_point wall_before;
  if (state.thread_index() == 0) {
    floor = FloorCpuSeconds();
    cpu_before = Server().CpuSeconds();
    wall_before = std::chrono::steady_clock::now();
  }
  for (auto _ : state) {
    if (!Fetch(replayed ? ready : RequestFrame())) {
      state.SkipWithError("fetch failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
  // Let the server finish closing the last connections it served.
  std::this_thread::sleep_for(50ms);
  floor = (floor + FloorCpuSeconds()) / 2;
  const double fetches = static_cast<double>(state.iterations()) * state.threads();
  const double server_cpu = Server().CpuSeconds() - cpu_before;
  state.counters["server_cpu_us"] = server_cpu / fetches * 1e6;
  state.counters["floor_us"] = floor * 1e6;
  state.counters["crypto_share"] = floor * fetches / server_cpu;
  state.counters["server_cores"] = server_cpu / wall.count();
  state.counters["vs_floor"] = floor * fetches / wall.count() / state.threads();
}

cpu_set_t Cores(int from, int to) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = from; c < to; ++c) CPU_SET(c, &set);
  return set;
}

int CoreCount() { return static_cast<int>(std::thread::hardware_concurrency()); }

// The floor on k threads pinned to the first k cores, the cores the server
// gets, sharing what they share: operations per second, and CPU seconds
// per operation.
struct FloorOnCores {
  double per_second;
  double cpu_seconds;
};
FloorOnCores FloorRateOn(int cores) {
  std::atomic<long> done{0};
  std::atomic<double> cpu{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < cores; ++i) {
    threads.emplace_back([&, i] {
      const cpu_set_t one = Cores(i, i + 1);
      sched_setaffinity(0, sizeof one, &one);
      const double cpu_start = ThreadCpuSeconds();
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) n += FloorOnce() ? 1 : 0;
      done += n;
      double used = ThreadCpuSeconds() - cpu_start;
      for (double seen = cpu.load(); !cpu.compare_exchange_weak(seen, seen + used);) {
      }
    });
  }
  std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  const double n = static_cast<double>(done);
  return {n / wall.count(), cpu.load() / n};
}

void BM_XfmFetchOnCores(benchmark::State& state) {
  const int server_cores = static_cast<int>(state.range(0));
  const Bytes ready = RequestFrame();
  FloorOnCores floor{};
  double cpu_before = 0;
  std::chrono::steady_clock::time_point wall_before;
  if (state.thread_index() == 0) {
    floor = FloorRateOn(server_cores);
    Server().Pin(Cores(0, server_cores));
  }
  const cpu_set_t clients = Cores(server_cores, CoreCount());
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  sched_setaffinity(0, sizeof clients, &clients);
  if (state.thread_index() == 0) {
    // Let the server's threads settle on their cores.
    for (int i = 0; i < 20; ++i) Fetch(ready);
    cpu_before = Server().CpuSeconds();
    wall_before = std::chrono::steady_clock::now();
  }
  for (auto _ : state) {
    if (!Fetch(ready)) {
      state.SkipWithError("fetch failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  sched_setaffinity(0, sizeof before, &before);
  if (state.thread_index() != 0) return;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
  std::this_thread::sleep_for(50ms);
  const double fetches = static_cast<double>(state.iterations()) * state.threads();
  const double server_cpu = Server().CpuSeconds() - cpu_before;
  Server().Pin(Cores(0, CoreCount()));
  // The machine's other load changes over a run: the floor before and after.
  const FloorOnCores after = FloorRateOn(server_cores);
  const double floor_rate = (floor.per_second + after.per_second) / 2;
  const double floor_cpu = (floor.cpu_seconds + after.cpu_seconds) / 2;
  state.counters["server_cpu_us"] = server_cpu / fetches * 1e6;
  state.counters["server_cores"] = server_cpu / wall.count();
  state.counters["floor_per_s"] = floor_rate;
  state.counters["floor_us"] = floor_cpu * 1e6;
  // Per CPU-second of the server, against the floor on the same cores.
  state.counters["crypto_share"] = floor_cpu * fetches / server_cpu;
  state.counters["vs_floor"] = fetches / wall.count() / floor_rate;
}

double Least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Most(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// Each repetition is floor, fetches, floor; the median of five repetitions'
// figures, with the least and the most.
void Repeated(benchmark::internal::Benchmark* b) {
  b->Repetitions(5)
      ->ComputeStatistics("min", Least)
      ->ComputeStatistics("max", Most)
      ->DisplayAggregatesOnly(true);
}

// Registered in main: each server core count has its own client count.
void RegisterOnCores() {
  for (int k = 1; k <= CoreCount() / 2; k *= 2) {
    benchmark::RegisterBenchmark("BM_XfmFetchOnCores", BM_XfmFetchOnCores)
        ->ArgName("server_cores")
        ->Arg(k)
        ->Threads(8 * k)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond)
        ->Apply(Repeated);
  }
}

void ThreadCounts(benchmark::internal::Benchmark* b) {
  const int cores = CoreCount();
  b->Threads(1);
  if (cores >= 2) b->Threads(2);
  if (cores > 2) b->Threads(cores);
}

BENCHMARK(BM_ServerCryptoFloor)->Apply(ThreadCounts)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_XfmFetch)
    ->ArgName("replayed")
    ->Arg(1)
    ->Arg(0)
    ->Apply(ThreadCounts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(Repeated);

}  // namespace

int main(int argc, char** argv) {
  // Forked before any thread exists.
  Server().Start();
  RegisterOnCores();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Server().Stop();
  return 0;
}
