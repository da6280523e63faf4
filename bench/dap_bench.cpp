// "DAP-MSG" round trips (client and account server on loopback, the real
// protocol server with the DAP handler), from one client thread and from
// eight, beside the bare crypto that each round trip cannot avoid: the
// request and the reply are each signed, verified, and hybrid-encrypted and
// decrypted once. The floor is measured on one thread and on two threads
// that take turns (what any client and server pair pays for the hand-over).
#include <benchmark/benchmark.h>
#include <time.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dap/client.h"
#include "dap/handler.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/server/server.h"

namespace {

using namespace orvella;
using namespace orvella::dap;
namespace crypto = tarnpost::crypto;

std::shared_ptr<const Identity> MakeIdentity() {
  auto id = tarnpost::identity::CreateIdentity();
  if (!id) throw std::runtime_error(id.error().text);
  return *id;
}

// A store with nothing in it and quiet sinks.
class EmptyStore : public Delegate, public tarnpost::server::BasicServer {
 public:
  Result<Bytes> GetData(const std::string&, const std::string&) override { return Bytes(); }
  Result<ResponseMessageList> GetMessages(uint64_t, const std::string&, bool) override {
    return ResponseMessageList();
  }
  Result<ResponseMessageList> GetSentMessages(uint64_t, const std::string&, bool) override {
    return ResponseMessageList();
  }
  Status PublishDataMessage(const std::string&, const std::vector<std::string>&, const std::string&,
                            EncryptedMessage, uint64_t, ReadVerifier&) override {
    return Ok();
  }
  Status PublishMessage(const std::string&, const std::vector<std::string>&, const std::string&,
                        EncryptedMessage, bool) override {
    return Ok();
  }
  Status Register(const std::string&, const std::map<std::string, Bytes>&) override { return Ok(); }
  Status SetData(const std::string&, const std::string&, const Bytes&) override { return Ok(); }
  Status Unregister(const std::string&, const std::map<std::string, Bytes>&) override {
    return Ok();
  }
  Status UpdateMessage(const std::string&, const std::string&, EncryptedMessage) override {
    return Ok();
  }
  void HandleError(const tarnpost::server::ServerError&) override {}
  void LogMessage(const std::vector<std::string>&) override {}
};

// Twice (request and reply): ECDSA P-256 sign and verify, AES-256-CFB with
// a fresh key, RSA-2048 OAEP wrap and unwrap. One half is what one side
// does for one message.
struct FloorKeys {
  std::shared_ptr<const Identity> a = MakeIdentity();
  std::shared_ptr<const Identity> b = MakeIdentity();
  Bytes body = Bytes(400, 'x');  // about the size of a signed DAP-MSG request
};
const FloorKeys& FK() {
  static const FloorKeys k;
  return k;
}

bool FloorHalf(const Identity& from, const Identity& to) {
  const Bytes& body = FK().body;
  Bytes digest = crypto::HashSHA(body);
  auto sig = crypto::SignPayload(from.SigningKey, digest);
  auto sealed = crypto::EncryptDataWithRandomAESKey(body);
  auto wrapped = crypto::EncryptAESKey(sealed->key, to.EncryptionKey.Public());
  auto opened = crypto::HybridDecryption(to.EncryptionKey, *wrapped, sealed->ciphertext);
  return crypto::VerifyPayload(from.SigningKey.Public(), crypto::HashSHA(*opened), sig->r, sig->s);
}

bool FloorOnce() { return FloorHalf(*FK().a, *FK().b) && FloorHalf(*FK().b, *FK().a); }

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds of one floor round trip on this thread, measured now.
double FloorCpuSeconds() {
  constexpr int kRounds = 100;
  FloorOnce();
  const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < kRounds; ++i) FloorOnce();
  return (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start) / kRounds;
}

// The same round trip on two threads that take turns, as client and server
// do: one half each, handed over and back. Process CPU seconds per round trip.
double TwoThreadFloorCpuSeconds() {
  constexpr int kRounds = 100;
  std::mutex mu;
  std::condition_variable turn;
  int step = 0;  // even: the first thread's half; odd: the second's
  const double start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::unique_lock lock(mu);
      turn.wait(lock, [&] { return step == 2 * i + 1; });
      lock.unlock();
      FloorHalf(*FK().b, *FK().a);
      lock.lock();
      ++step;
      turn.notify_all();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    FloorHalf(*FK().a, *FK().b);
    std::unique_lock lock(mu);
    ++step;
    turn.notify_all();
    turn.wait(lock, [&] { return step == 2 * i + 2; });
  }
  other.join();
  return (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start) / kRounds;
}

// One account server for every run and client thread.
struct DapServer {
  std::shared_ptr<const Identity> key = MakeIdentity();
  std::shared_ptr<EmptyStore> store = std::make_shared<EmptyStore>();
  std::shared_ptr<tarnpost::server::Server> server = std::make_shared<tarnpost::server::Server>();
  std::thread serving;
  std::shared_ptr<tarnpost::identity::Address> address;

  DapServer() {
    server->Key = key;
    server->Delegate = store;
    server->Handlers = {std::make_shared<Handler>(key, store)};
    server->Start = channel::Channel<bool>::Make(0);
    server->Quit = channel::Channel<bool>::Make(0);
    serving = std::thread([s = server] { (void)s->StartServer("0"); });
    if (!server->Start.RecvFor(std::chrono::seconds(10)).value_or(false)) {
      throw std::runtime_error("server did not start");
    }
    address = std::make_shared<tarnpost::identity::Address>(*key->Address);
    address->Location = "127.0.0.1:" + std::to_string(server->Port());
  }
  ~DapServer() {
    server->Quit.Send(true);
    serving.join();
  }
};
DapServer& Dap() {
  static DapServer d;
  return d;
}

// Where the client threads of one run meet: once each has made its keys, and
// once thread 0 has measured the floors.
class Meeting {
 public:
  void Wait(int threads) {
    std::unique_lock lock(mu_);
    const long round = round_;
    if (++arrived_ == threads) {
      arrived_ = 0;
      ++round_;
      all_.notify_all();
      return;
    }
    all_.wait(lock, [&] { return round_ != round; });
  }

 private:
  std::mutex mu_;
  std::condition_variable all_;
  int arrived_ = 0;
  long round_ = 0;
};
Meeting& Meet() {
  static Meeting m;
  return m;
}

// Counters (thread 0): cpu_us, the process's CPU time (clients and server)
// per round trip; floor_us, the floor round trip on one thread, measured
// before and after the run; two_thread_floor_us, the same crypto on two
// threads taking turns; crypto_share and two_thread_share, the floors over
// cpu_us. The floors and the starting CPU time are taken when every client
// thread has made its keys and none has started, so that no other thread's
// work is counted in them.
void BM_DapMsgRoundTrip(benchmark::State& state) {
  Client client = CreateClient(MakeIdentity(), Dap().address, std::chrono::seconds(10));
  double floor = 0, two = 0, cpu_before = 0;
  Meet().Wait(state.threads());
  if (state.thread_index() == 0) {
    floor = FloorCpuSeconds();
    two = TwoThreadFloorCpuSeconds();
    cpu_before = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  }
  Meet().Wait(state.threads());
  for (auto _ : state) {
    auto list = client.DownloadMessages(0, false);
    if (!list) {
      state.SkipWithError(list.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() != 0) return;
  const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_before;
  const double trips = static_cast<double>(state.iterations()) * state.threads();
  floor = (floor + FloorCpuSeconds()) / 2;
  two = (two + TwoThreadFloorCpuSeconds()) / 2;
  state.counters["cpu_us"] = cpu / trips * 1e6;
  state.counters["floor_us"] = floor * 1e6;
  state.counters["two_thread_floor_us"] = two * 1e6;
  state.counters["crypto_share"] = floor * trips / cpu;
  state.counters["two_thread_share"] = two * trips / cpu;
}
BENCHMARK(BM_DapMsgRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RoundTripCryptoFloor(benchmark::State& state) {
  for (auto _ : state) {
    if (!FloorOnce()) state.SkipWithError("crypto failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripCryptoFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
