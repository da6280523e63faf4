// "XFM" fetches of a stored 1 KiB mail from one protocol server on
// loopback, with 1, 2 and all cores' worth of client threads, beside a floor
// server that pays what any server of this protocol pays per request: one
// loopback TCP connection accepted, the request frame read, one RSA-2048
// OAEP decryption (the request's AES key) and one ECDSA P-256 verification,
// the stored frame written and the connection closed, on raw blocking
// sockets with threads made once.
//
// Both servers run in child processes, so that each one's CPU time is its
// own; every client thread fetches from them in turns of eight, the order
// turning about every turn. Each run reports:
//   server_cpu_us   our server's CPU time (user + system) per fetch;
//   floor_us        the floor server's CPU time per fetch;
//   crypto_us       of that, its crypto alone (its threads' CPU clocks);
//   tcp_share       floor_us / server_cpu_us, the headline (goal 0.9);
//   crypto_share    crypto_us / server_cpu_us;
//   vs_floor        our fetches/s over the floor's, each over the wall time
//                   of its own turns.
// With replayed:1 each client thread signs and encrypts its request once
// and sends the same bytes every time (the server accepts a request within
// 600 s of its clock, far longer than a run), so the clients cost only
// connect, write and read; replayed:0 signs and encrypts every request anew.
//
// Every core named below is one of the cores this process was given
// (`taskset`), counted in their order. BM_XfmFetchOnCores pins both servers
// to the first k of them (k = 1, 2, 4... up to all) and eight replayed
// client threads per server core to the rest (to all of them when k takes
// every core), and puts the servers back on all given cores after.
// The server logs through the standard logger as deployed, to /dev/null.
// Each fetch case runs five repetitions and prints the median of the
// repetitions' figures with the least (_min) and the most (_max). Build in
// Release or RelWithDebInfo and run `server_bench`.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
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
#include "bench/raw_tcp.h"
#include "bench/stored_mail.h"
#include "bench/turns.h"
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

// The allowed cores of this process, as it was started (`taskset`): every
// pinning below stays within them.
const std::vector<int>& Allowed() {
  static const std::vector<int> cores = [] {
    std::vector<int> v = bench::AllowedCores();
    if (v.empty()) v.push_back(0);
    return v;
  }();
  return cores;
}

// The allowed cores from index `from` up to (not including) `to`.
cpu_set_t Cores(size_t from, size_t to) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (size_t i = from; i < to && i < Allowed().size(); ++i) CPU_SET(Allowed()[i], &set);
  return set;
}
cpu_set_t AllAllowed() { return Cores(0, Allowed().size()); }
int CoreCount() { return static_cast<int>(Allowed().size()); }

bool FloorOnce();

// CPU time the floor server spends in its crypto, shared across the fork.
struct FloorCounters {
  std::atomic<int64_t> crypto_ns{0};
};
FloorCounters* Counters() {
  static FloorCounters* c = [] {
    void* m = mmap(nullptr, sizeof(FloorCounters), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::runtime_error("mmap");
    return new (m) FloorCounters;
  }();
  return c;
}

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A server in a child process; closing the control pipe stops it. Ours is
// the protocol server; the floor is what any server of this protocol pays
// per fetch: threads blocked in accept on raw sockets, each reading the
// request frame, doing the request's crypto (RSA-OAEP unwrap, ECDSA verify)
// and writing the stored frame, then closing.
class ServerProcess {
 public:
  explicit ServerProcess(bool floor) : floor_(floor) {}

  void Start() {
    int control[2], report[2];
    if (pipe(control) != 0 || pipe(report) != 0) throw std::runtime_error("pipe");
    K();
    Counters();
    FloorOnce();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(control[1]);
      close(report[0]);
      if (floor_) ServeFloor(control[0], report[1]);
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

  [[noreturn]] static void ServeFloor(int control, int report) {
    uint16_t port = 0;
    const int listen_fd = bench::RawListen(port);
    const Bytes reply = wire::PrefixBytes(K().stored_payload);
    // A thread for each client thread of the largest case (eight per given
    // core), so that no client waits in the backlog; no more, as more would
    // spread the wake-ups over threads gone cold.
    for (int i = 0; i < 8 * CoreCount(); ++i) {
      std::thread([listen_fd, &reply] {
        std::string body;
        while (true) {
          const int fd = bench::RawAccept(listen_fd);
          if (fd < 0) continue;
          char header[wire::kFrameHeaderSize];
          bool ok = bench::RawRead(fd, header, sizeof header);
          if (ok) {
            body.resize(orvella::GetUint32(orvella::BytesView(header + 2, 4)));
            ok = bench::RawRead(fd, body.data(), body.size());
          }
          if (ok) {
            const int64_t t0 = ThreadCpuNs();
            ok = FloorOnce();
            Counters()->crypto_ns += ThreadCpuNs() - t0;
          }
          if (ok) bench::RawWrite(fd, reply.data(), reply.size());
          ::close(fd);
        }
      }).detach();
    }
    (void)!write(report, &port, sizeof port);
    char byte;
    while (read(control, &byte, 1) > 0) {
    }
    _exit(0);
  }

  const bool floor_;
  pid_t pid_ = 0;
  int control_ = -1;
  clockid_t cpu_clock_{};
  std::string location_;
};

ServerProcess& Server() {
  static ServerProcess p(false);
  return p;
}
ServerProcess& FloorServer() {
  static ServerProcess p(true);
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
bool Fetch(const ServerProcess& to, const Bytes& request) {
  auto conn = orvella::net::Dial(to.location());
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

void BM_ServerCryptoFloor(benchmark::State& state) {
  for (auto _ : state) {
    if (!FloorOnce()) {
      state.SkipWithError("crypto failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// What a run of fetches cost each server: CPU seconds of its process, and
// per client thread the fetches made and the wall time they took.
struct Side {
  std::atomic<long> fetches{0};
  std::atomic<int64_t> wall_ns{0};
  double cpu_before = 0;
  int64_t crypto_before = 0;
};
struct Run {
  Side ours, floor;
};
Run& TheRun() {
  static Run r;
  return r;
}

// Each client thread fetches in turns of kTurn from our server and from the
// floor server, the order turning about every turn, so that both see the
// machine alike; each thread's turns are its own.
constexpr int kTurn = 8;

int64_t WallNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

bool Turn(const ServerProcess& to, Side& side, bool replayed, const Bytes& ready) {
  const int64_t t0 = WallNs();
  for (int i = 0; i < kTurn; ++i) {
    if (!Fetch(to, replayed ? ready : RequestFrame())) return false;
  }
  side.wall_ns += WallNs() - t0;
  side.fetches += kTurn;
  return true;
}

void Begin(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  Run& r = TheRun();
  r.ours.fetches = r.floor.fetches = 0;
  r.ours.wall_ns = r.floor.wall_ns = 0;
  r.ours.cpu_before = Server().CpuSeconds();
  r.floor.cpu_before = FloorServer().CpuSeconds();
  r.floor.crypto_before = Counters()->crypto_ns.load();
}

void Loop(benchmark::State& state, bool replayed, const Bytes& ready) {
  Run& r = TheRun();
  bool floor_first = state.thread_index() % 2 == 1;
  for (auto _ : state) {
    bool ok;
    if (floor_first) {
      ok = Turn(FloorServer(), r.floor, replayed, ready) && Turn(Server(), r.ours, replayed, ready);
    } else {
      ok = Turn(Server(), r.ours, replayed, ready) && Turn(FloorServer(), r.floor, replayed, ready);
    }
    if (!ok) {
      state.SkipWithError("fetch failed");
      break;
    }
    floor_first = !floor_first;
  }
  state.SetItemsProcessed(state.iterations() * 2 * kTurn);
}

void End(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  // Let both servers finish closing the last connections they served.
  std::this_thread::sleep_for(50ms);
  Run& r = TheRun();
  const double ours_n = static_cast<double>(r.ours.fetches.load());
  const double floor_n = static_cast<double>(r.floor.fetches.load());
  const double ours_cpu = Server().CpuSeconds() - r.ours.cpu_before;
  const double floor_cpu = FloorServer().CpuSeconds() - r.floor.cpu_before;
  const double crypto =
      static_cast<double>(Counters()->crypto_ns.load() - r.floor.crypto_before) * 1e-9;
  // Per thread, fetches over the wall time of its own turns: the rates.
  const double ours_rate = ours_n / (static_cast<double>(r.ours.wall_ns.load()) * 1e-9);
  const double floor_rate = floor_n / (static_cast<double>(r.floor.wall_ns.load()) * 1e-9);
  state.counters["server_cpu_us"] = ours_cpu / ours_n * 1e6;
  state.counters["floor_us"] = floor_cpu / floor_n * 1e6;
  state.counters["crypto_us"] = crypto / floor_n * 1e6;
  state.counters["tcp_share"] = (floor_cpu / floor_n) / (ours_cpu / ours_n);
  state.counters["crypto_share"] = (crypto / floor_n) / (ours_cpu / ours_n);
  state.counters["vs_floor"] = ours_rate / floor_rate;
}

void BM_XfmFetch(benchmark::State& state) {
  const bool replayed = state.range(0) != 0;
  const Bytes ready = RequestFrame();
  Begin(state);
  Loop(state, replayed, ready);
  End(state);
}

// Both servers pinned to the first k allowed cores, the client threads to
// the rest of them (to all of them when none is left).
void BM_XfmFetchOnCores(benchmark::State& state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const Bytes ready = RequestFrame();
  if (state.thread_index() == 0) {
    Server().Pin(Cores(0, k));
    FloorServer().Pin(Cores(0, k));
  }
  const cpu_set_t clients =
      k < Allowed().size() ? Cores(k, Allowed().size()) : AllAllowed();
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  sched_setaffinity(0, sizeof clients, &clients);
  if (state.thread_index() == 0) {
    // Let the servers' threads settle on their cores.
    for (int i = 0; i < 20; ++i) Fetch(Server(), ready), Fetch(FloorServer(), ready);
  }
  Begin(state);
  Loop(state, true, ready);
  End(state);
  sched_setaffinity(0, sizeof before, &before);
  if (state.thread_index() == 0) {
    Server().Pin(AllAllowed());
    FloorServer().Pin(AllAllowed());
  }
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
  for (int k = 1; k <= CoreCount(); k *= 2) {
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
  FloorServer().Start();
  RegisterOnCores();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The floor server was forked after ours and holds a copy of our
  // control pipe's end: it goes first, or ours never sees the pipe close.
  FloorServer().Stop();
  Server().Stop();
  return 0;
}
