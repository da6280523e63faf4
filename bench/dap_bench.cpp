// "DAP-MSG" round trips (client and account server on loopback, the real
// protocol server with the DAP handler, both in this process), from one
// client thread and from eight, beside what each round trip cannot avoid.
//
// The floors, on as many threads at once as the round trips use:
//   tcp_share (the headline): pairs of threads, a client and a server, that
//     pay what any pair speaking this protocol pays: the crypto (the request
//     and the reply each signed, verified, and hybrid-encrypted and
//     decrypted once), one half each, and one loopback TCP connection set
//     up, one frame each way and closed, with raw blocking sockets;
//   two_thread_share: the crypto alone on pairs that hand each other the
//     turn through a condition variable;
//   crypto_share: the crypto alone on one thread per client.
// They run in short turns with the round trips, in an order that turns
// about every other turn, each timed on the process's CPU clock (every
// thread: clients, server, ended connection threads); a repetition sums its
// turns, and its share is the floor's CPU time over the round trips' for
// the same number of round trips. The server writes its log lines as
// deployed, to /dev/null. The clients and the server keep to cores of
// their own (see PlaceFor). Printed: each repetition, and the median of the
// repetitions' shares with the least and the most.
//
//   dap_bench [round trips per client a turn] [turns] [repetitions]
//             (default: 10 with one client, 3 each with eight; 12; 7)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/raw_tcp.h"
#include "bench/turns.h"
#include "dap/client.h"
#include "dap/handler.h"
#include "lib/log/diag.h"
#include "tarnpost/crypto/crypto.h"
#include "tarnpost/server/server.h"

namespace {

using namespace orvella;
using namespace orvella::dap;
namespace crypto = tarnpost::crypto;

int g_complaints = STDERR_FILENO;  // standard error before /dev/null took its place

[[noreturn]] void Die(const std::string& what) {
  dprintf(g_complaints, "dap_bench: %s\n", what.c_str());
  std::exit(1);
}

std::shared_ptr<const Identity> MakeIdentity() {
  auto id = tarnpost::identity::CreateIdentity();
  if (!id) Die(id.error().text);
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
  // LogMessage is the default one: the server logs as deployed (main sends
  // standard error to /dev/null).
};

// Twice (request and reply): ECDSA P-256 sign and verify, AES-256-CFB with
// a fresh key, RSA-2048 OAEP wrap and unwrap. One half is what one side
// does for one message.
// Each side holds the other's public keys as read from their bytes, as the
// round trips do (reading them is no part of the floor).
struct Side {
  std::shared_ptr<const Identity> id = MakeIdentity();
  crypto::EcPublicKey signing = *crypto::BytesToKey(crypto::KeyToBytes(id->Address->SigningKey));
  crypto::RsaPublicKey encryption =
      *crypto::BytesToRSA(crypto::RSAToBytes(id->Address->EncryptionKey));
};
struct FloorKeys {
  Side a, b;
  Bytes body = Bytes(400, 'x');  // about the size of a signed DAP-MSG request
};
const FloorKeys& FK() {
  static const FloorKeys k;
  return k;
}

bool FloorHalf(const Side& from, const Side& to) {
  const Bytes& body = FK().body;
  Bytes digest = crypto::HashSHA(body);
  auto sig = crypto::SignPayload(from.id->SigningKey, digest);
  auto sealed = crypto::EncryptDataWithRandomAESKey(body);
  auto wrapped = crypto::EncryptAESKey(sealed->key, to.encryption);
  auto opened = crypto::HybridDecryption(to.id->EncryptionKey, *wrapped, sealed->ciphertext);
  return crypto::VerifyPayload(from.signing, crypto::HashSHA(*opened), sig->r, sig->s);
}

// Where each side runs, the same for the round trips and every floor: the
// clients on as many of the given cores as there are clients, up to half
// of them, the server on as many of the rest (all on one core when only one
// is given). On a virtual machine a round trip costs far more CPU time when
// its threads wander over many cores than over a few, and which cores they
// meet changes from turn to turn; so that a path and its floor are timed
// alike, neither side may wander.
enum class Role { kClient, kServer };
struct Placement {
  cpu_set_t client, server;
  std::string text;
};
Placement g_placement;

void PlaceFor(int clients) {
  Placement& p = g_placement;
  CPU_ZERO(&p.client);
  CPU_ZERO(&p.server);
  const std::vector<int> cores = bench::AllowedCores();
  if (cores.empty()) Die("no cores given");
  const size_t half = std::max<size_t>(1, cores.size() / 2);
  const size_t each = std::min<size_t>(half, static_cast<size_t>(clients));
  auto list = [&](size_t from, size_t to) {
    std::string text = std::to_string(cores[from]);
    for (size_t i = from + 1; i < to; ++i) text += "," + std::to_string(cores[i]);
    return text;
  };
  if (cores.size() == 1) {
    CPU_SET(cores[0], &p.client);
    p.server = p.client;
    p.text = "clients and server on core " + list(0, 1);
    return;
  }
  // half + each never passes the last core: each is at most half.
  for (size_t i = 0; i < each; ++i) {
    CPU_SET(cores[i], &p.client);
    CPU_SET(cores[half + i], &p.server);
  }
  p.text = std::string(each > 1 ? "clients on cores " : "clients on core ") + list(0, each) +
           ", server on " + list(half, half + each);
}
// Binds the calling thread, and the threads it starts after, to a side.
void Place(Role role) {
  const cpu_set_t& set = role == Role::kServer ? g_placement.server : g_placement.client;
  (void)sched_setaffinity(0, sizeof set, &set);
}

// One account server for every client thread of a run.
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
      Die("server did not start");
    }
    address = std::make_shared<tarnpost::identity::Address>(*key->Address);
    address->Location = "127.0.0.1:" + std::to_string(server->Port());
  }
  ~DapServer() {
    server->Quit.Send(true);
    serving.join();
  }
};

// Threads that each run their job when told and wait, idle, between turns,
// so that no turn pays for starting threads.
class Crew {
 public:
  using Job = std::function<std::string(int index, int trips)>;  // "" or what failed
  // Thread i runs on the server's cores when serves(i), else on the clients'.
  Crew(int count, Job job, std::function<bool(int)> serves = {}) : job_(std::move(job)) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, i, server = serves && serves(i)] {
        Place(server ? Role::kServer : Role::kClient);
        Work(i);
      });
    }
  }
  ~Crew() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    go_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Every thread runs its job for trips round trips; returns when all have.
  void Run(int trips) {
    std::unique_lock lock(mu_);
    trips_ = trips;
    running_ = static_cast<int>(threads_.size());
    ++turn_;
    go_.notify_all();
    done_.wait(lock, [&] { return running_ == 0; });
    if (!failure_.empty()) Die(failure_);
  }

 private:
  void Work(int i) {
    long seen = 0;
    while (true) {
      int trips;
      {
        std::unique_lock lock(mu_);
        go_.wait(lock, [&] { return quit_ || turn_ != seen; });
        if (quit_) return;
        seen = turn_;
        trips = trips_;
      }
      std::string failed = job_(i, trips);
      std::lock_guard lock(mu_);
      if (!failed.empty()) failure_ = failed;
      if (--running_ == 0) done_.notify_all();
    }
  }

  Job job_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable go_, done_;
  long turn_ = 0;
  int trips_ = 0;
  int running_ = 0;
  bool quit_ = false;
  std::string failure_;
};

// Two threads that take turns, as a client and a server do: one half of the
// round trip's crypto each, handed over and back.
struct HandOver {
  std::mutex mu;
  std::condition_variable turn;
  long step = 0;  // even: the first side's half; odd: the second's

  std::string Half(int side, int trips) {
    const Side& a = FK().a;
    const Side& b = FK().b;
    for (int i = 0; i < trips; ++i) {
      std::unique_lock lock(mu);
      turn.wait(lock, [&] { return step % 2 == side; });
      lock.unlock();
      bool ok = side == 0 ? FloorHalf(a, b) : FloorHalf(b, a);
      if (!ok) return "floor crypto failed";
      lock.lock();
      ++step;
      turn.notify_all();
    }
    return "";
  }
};

// What any client and server of this protocol pay per round trip: the
// crypto, one half each, and one loopback TCP connection set up, a frame
// each way and closed, with raw blocking sockets (the hand-over between the
// two threads is the connection itself).
struct TcpPair {
  int listen_fd = -1;
  uint16_t port = 0;
  // About the sizes of a DAP-MSG request and of its empty list's reply.
  const std::string request = std::string(1200, 'q');
  const std::string reply = std::string(800, 'r');

  TcpPair() {
    listen_fd = bench::RawListen(port);
    if (listen_fd < 0) Die("floor listener");
  }
  ~TcpPair() { ::close(listen_fd); }

  std::string Half(int side, int trips) {
    const Side& a = FK().a;
    const Side& b = FK().b;
    std::string got;
    for (int i = 0; i < trips; ++i) {
      if (side == 0) {
        if (!FloorHalf(a, b)) return "floor crypto failed";
        int fd = bench::RawConnect(port);
        if (fd < 0) return "floor connect failed";
        bool ok = bench::RawWriteFrame(fd, request) && bench::RawReadFrame(fd, got);
        ::close(fd);
        if (!ok || got.size() != reply.size()) return "floor client failed";
      } else {
        int fd = bench::RawAccept(listen_fd);
        if (fd < 0) return "floor accept failed";
        bool ok = bench::RawReadFrame(fd, got) && got.size() == request.size() &&
                  FloorHalf(b, a) && bench::RawWriteFrame(fd, reply);
        ::close(fd);
        if (!ok) return "floor server failed";
      }
    }
    return "";
  }
};

struct Sums {
  double tcp = 0, two = 0, one = 0, path = 0, wall = 0;
};

void Measure(const DapServer& dap, int count, int trips, int chunks, int reps) {
  // The round trips from count client threads, each with an identity of its
  // own; the floor on count pairs of threads that hand over, and on count
  // threads alone: the same work on as many threads at once.
  std::vector<Client> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(CreateClient(MakeIdentity(), dap.address, std::chrono::seconds(30)));
  }
  Crew path(count, [&](int i, int n) -> std::string {
    for (int t = 0; t < n; ++t) {
      auto list = clients[i].DownloadMessages(0, false);
      if (!list) return list.error().text;
    }
    return "";
  });
  std::vector<std::unique_ptr<HandOver>> pairs;
  for (int i = 0; i < count; ++i) pairs.push_back(std::make_unique<HandOver>());
  auto second_of_pair = [](int i) { return i % 2 == 1; };
  Crew two(2 * count, [&](int i, int n) { return pairs[i / 2]->Half(i % 2, n); }, second_of_pair);
  std::vector<std::unique_ptr<TcpPair>> tcp_pairs;
  for (int i = 0; i < count; ++i) tcp_pairs.push_back(std::make_unique<TcpPair>());
  Crew tcp(2 * count, [&](int i, int n) { return tcp_pairs[i / 2]->Half(i % 2, n); },
           second_of_pair);
  Crew one(count, [&](int, int n) -> std::string {
    for (int t = 0; t < n; ++t) {
      if (!FloorHalf(FK().a, FK().b) || !FloorHalf(FK().b, FK().a)) return "floor failed";
    }
    return "";
  });
  auto cpu = [](Crew& crew, int n) {
    const double start = bench::ProcessCpuSeconds();
    crew.Run(n);
    return bench::ProcessCpuSeconds() - start;
  };
  // Each client's first trips warm up its connection path and keys.
  path.Run(5);
  tcp.Run(5);
  two.Run(5);
  one.Run(5);

  const double made = static_cast<double>(trips) * count * chunks;
  std::vector<double> tcp_shares, two_shares, one_shares, cpus;
  std::printf("%d client thread%s: %d turns of %d round trips each way, %d repetitions; %s\n",
              count, count > 1 ? "s" : "", chunks, trips * count, reps, g_placement.text.c_str());
  for (int r = 0; r < reps; ++r) {
    Sums sum;
    auto run_path = [&] {
      const double w0 = bench::WallSeconds();
      sum.path += cpu(path, trips);
      sum.wall += bench::WallSeconds() - w0;
    };
    for (int c = 0; c < chunks; ++c) {
      // The order turns about every other turn, so that no side always
      // follows the same one.
      if (c % 2 == 0) {
        sum.tcp += cpu(tcp, trips);
        run_path();
        sum.two += cpu(two, trips);
        sum.one += cpu(one, trips);
      } else {
        sum.one += cpu(one, trips);
        sum.two += cpu(two, trips);
        run_path();
        sum.tcp += cpu(tcp, trips);
      }
    }
    tcp_shares.push_back(sum.tcp / sum.path);
    two_shares.push_back(sum.two / sum.path);
    one_shares.push_back(sum.one / sum.path);
    cpus.push_back(sum.path / made * 1e6);
    std::printf(
        "  repetition %d: cpu_us %.0f (wall %.0f us a trip); tcp_floor_us %.0f, "
        "two_thread_floor_us %.0f, floor_us %.0f; tcp_share %.3f, two_thread_share %.3f, "
        "crypto_share %.3f\n",
        r + 1, sum.path / made * 1e6, sum.wall / made * 1e6, sum.tcp / made * 1e6,
        sum.two / made * 1e6, sum.one / made * 1e6, tcp_shares.back(), two_shares.back(),
        one_shares.back());
  }
  std::printf(
      "clients=%d: tcp_share %s (goal 0.9 or more); two_thread_share %s; crypto_share "
      "(one-thread floor) %s; cpu_us %s\n",
      count, bench::Show(bench::SpreadOf(tcp_shares), "%.3f").c_str(),
      bench::Show(bench::SpreadOf(two_shares), "%.3f").c_str(),
      bench::Show(bench::SpreadOf(one_shares), "%.3f").c_str(),
      bench::Show(bench::SpreadOf(cpus), "%.0f").c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::atoi(argv[1]) : 0;
  const int chunks = argc > 2 ? std::atoi(argv[2]) : 12;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 7;
  if (trips < 0 || chunks < 1 || reps < 1) Die("usage: dap_bench [trips] [turns] [repetitions]");
  orvella::log::SetDiagnosticSink([](std::string_view) {});
  // The server's lines go where a deployed one's may: a file that costs a write.
  g_complaints = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (g_complaints < 0 || null < 0 || dup2(null, STDERR_FILENO) < 0) Die("cannot quiet the log");
  close(null);
  FK();
  cpu_set_t given;
  if (sched_getaffinity(0, sizeof given, &given) != 0) Die("cannot read the cores given");
  // A turn of some 10 to 25 round trips: short enough that the machine's
  // drift moves both sides alike, long enough that the clocks' reads and
  // the wake-ups between turns count for little.
  for (int count : {1, 8}) {
    PlaceFor(count);
    // The server's threads, and those they start, keep to its cores.
    Place(Role::kServer);
    DapServer dap;
    (void)sched_setaffinity(0, sizeof given, &given);
    Measure(dap, count, trips > 0 ? trips : count == 1 ? 10 : 3, chunks, reps);
  }
  return 0;
}
