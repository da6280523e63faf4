// A legitimate request's latency while idle connections are held against
// the protocol server ("XFM" of a stored mail) and the tracker (a query by
// user name), beside its latency on an idle server.
//
// Two alike sets of servers in this process: one idle, and one that holds N
// connections for the whole measurement (half send nothing, half the first
// bytes of a frame header and then stall, well inside the servers' 30 s
// read deadline). Requests go to each in short turns (idle, held, held,
// idle, idle, held, ...), each turn timed on the process's CPU clock (every thread:
// the client, and both servers, idle or not) and on the wall clock. A
// repetition sums its turns; idle_share is the idle server's CPU time over
// the held one's for the same requests, latency_share the same for wall
// time (1: the held connections cost a request nothing); printed with the
// median of the repetitions and the least and the most. Beside them: the
// process's threads and open descriptors while the connections are held
// (the client side's descriptors included: N of them), and both again 3 s
// after they are closed (the idle thread wait is 2 s). The descriptor limit
// is raised for the run. The whole process runs on one core, so that the
// two servers' threads never sit on cores of different speeds (see
// bench::PinToOneCore): a request needs no more than one core at a time.
//
//   idle_bench [held] [requests a turn] [turns] [repetitions]
//              (default: 5000 20 15 5)
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/stored_mail.h"
#include "bench/turns.h"
#include "lib/net/tcp.h"
#include "tarnpost/message/exchange.h"
#include "tarnpost/message/mail.h"
#include "tarnpost/server/records.h"
#include "tarnpost/server/server.h"
#include "tarnpost/tracker/client.h"
#include "tarnpost/tracker/tracker.h"

namespace {

using bench::K;
using bench::Keys;
using namespace tarnpost;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "idle_bench: %s\n", what.c_str());
  std::exit(1);
}

class OneMessageStore : public server::BasicServer {
 public:
  std::optional<message::EncryptedMessage> RetrieveMessageForUser(
      const std::string&, const server::AddressPtr&, const server::AddressPtr&) override {
    return K().stored;
  }
  void LogMessage(const std::vector<std::string>&) override {}
  void HandleError(const server::ServerError&) override {}
};

class QuietTracker : public tracker::BasicTracker {
 public:
  void LogMessage(const std::vector<std::string>&) override {}
  void HandleError(const tracker::TrackerError&) override {}
};

struct Servers {
  std::shared_ptr<server::Server> protocol = std::make_shared<server::Server>();
  std::thread serving;
  tracker::Tracker directory;
  std::thread tracking;

  Servers() {
    protocol->Key = K().server;
    protocol->Delegate = std::make_shared<OneMessageStore>();
    protocol->Start = orvella::channel::Channel<bool>::Make(0);
    protocol->Quit = orvella::channel::Channel<bool>::Make(0);
    serving = std::thread([s = protocol] { (void)s->StartServer("0"); });
    if (!protocol->Start.RecvFor(10s).value_or(false)) throw std::runtime_error("no server");
    directory.Key = K().server;
    directory.Delegate = std::make_shared<QuietTracker>();
    if (!directory.Listen("0")) throw std::runtime_error("no tracker");
    tracking = std::thread([this] { directory.Serve(); });
  }
  ~Servers() {
    protocol->Quit.Send(true);
    serving.join();
    directory.Close();
    tracking.join();
  }
};

// Two alike: one idle, one holding the connections.
Servers& Idle() {
  static Servers s;
  return s;
}
Servers& Loaded() {
  static Servers s;
  return s;
}

int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int Descriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::vector<std::unique_ptr<orvella::net::Conn>> Hold(uint16_t port, int count) {
  std::vector<std::unique_ptr<orvella::net::Conn>> held;
  for (int i = 0; i < count; ++i) {
    auto c = orvella::net::Dial("127.0.0.1:" + std::to_string(port));
    if (!c) throw std::runtime_error(c.error().text);
    if (i % 2) (void)(*c)->Write(std::string("TP\x00", 3));
    held.push_back(std::move(*c));
  }
  return held;
}

bool Fetch(Servers& s) {
  const Keys& k = K();
  auto request = server::CreateTransferMessage("note", k.requester->Address, k.server->Address,
                                               k.author->Address);
  auto conn = orvella::net::Dial("127.0.0.1:" + std::to_string(s.protocol->Port()));
  if (!conn || !(*conn)->SetTimeout(30s)) return false;
  if (!message::SignAndSendToConnection(request, *k.requester, k.server->Address, **conn)) {
    return false;
  }
  return bool(message::ReadMessageFromConnection(**conn));
}

bool Query(Servers& s) {
  tracker::Router router("127.0.0.1:" + std::to_string(s.directory.Port()), K().requester);
  auto found = router.LookupAlias("nobody", "_");
  return !found && found.error().kind == orvella::ErrorKind::kProtocol;
}

struct Target {
  const char* name;
  uint16_t (*port)(Servers&);
  bool (*request)(Servers&);
};

struct Cost {
  double cpu = 0, wall = 0;  // seconds over the requests
};

Cost Requests(const Target& t, Servers& s, int count) {
  const double c0 = bench::ProcessCpuSeconds(), w0 = bench::WallSeconds();
  for (int i = 0; i < count; ++i) {
    if (!t.request(s)) Die(std::string(t.name) + ": request failed");
  }
  return {bench::ProcessCpuSeconds() - c0, bench::WallSeconds() - w0};
}

void Measure(const Target& t, int held, int count, int turns, int reps) {
  Requests(t, Idle(), 20);  // warm
  Requests(t, Loaded(), 20);
  const int idle_threads = Threads();
  const int fds_before = Descriptors();
  auto connections = Hold(t.port(Loaded()), held);
  // Until the server holds every one: the kernel hands a silent connection
  // over only after a second.
  for (int i = 0; i < 100 && Descriptors() < fds_before + 2 * held; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);
  std::vector<double> shares, latency_shares;
  std::printf("%s: %d repetitions of %d turns of %d requests each way, held:%d\n", t.name, reps,
              turns, count, held);
  for (int r = 0; r < reps; ++r) {
    Cost idle, loaded;
    for (int turn = 0; turn < turns; ++turn) {
      // Which goes first alternates, so that neither always follows the other.
      Cost i, l;
      if (turn % 2 == 0) {
        i = Requests(t, Idle(), count);
        l = Requests(t, Loaded(), count);
      } else {
        l = Requests(t, Loaded(), count);
        i = Requests(t, Idle(), count);
      }
      idle.cpu += i.cpu;
      idle.wall += i.wall;
      loaded.cpu += l.cpu;
      loaded.wall += l.wall;
    }
    const double n = static_cast<double>(count) * turns;
    shares.push_back(idle.cpu / loaded.cpu);
    latency_shares.push_back(idle.wall / loaded.wall);
    std::printf(
        "  repetition %d: held:0 %.0f us CPU, %.0f us wall a request; held:%d %.0f us CPU, %.0f "
        "us wall; idle_share %.3f, latency_share %.3f\n",
        r + 1, idle.cpu / n * 1e6, idle.wall / n * 1e6, held, loaded.cpu / n * 1e6,
        loaded.wall / n * 1e6, shares.back(), latency_shares.back());
  }
  const int threads_during = Threads(), fds_during = Descriptors();
  connections.clear();
  std::this_thread::sleep_for(3s);
  std::printf(
      "%s: idle_share %s (goal 0.95 or more); latency_share %s; threads %d idle, %d during, %d "
      "3 s after; descriptors %d during, %d 3 s after\n",
      t.name, bench::Show(bench::SpreadOf(shares), "%.3f").c_str(),
      bench::Show(bench::SpreadOf(latency_shares), "%.3f").c_str(), idle_threads, threads_during,
      Threads(), fds_during, Descriptors());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int held = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int count = argc > 2 ? std::atoi(argv[2]) : 20;
  const int turns = argc > 3 ? std::atoi(argv[3]) : 15;
  const int reps = argc > 4 ? std::atoi(argv[4]) : 5;
  if (held < 0 || count < 1 || turns < 1 || reps < 1) {
    Die("usage: idle_bench [held] [requests a turn] [turns] [repetitions]");
  }
  rlimit limit{32768, 32768};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Both servers and the client on one core, started there.
  const int core = bench::PinToOneCore();
  std::printf("on core %d alone (both servers and the client)\n", core);
  Idle();
  Loaded();
  Measure({"XFM fetch", [](Servers& s) { return s.protocol->Port(); }, Fetch}, held, count, turns,
          reps);
  Measure({"tracker query", [](Servers& s) { return s.directory.Port(); }, Query}, held, count,
          turns, reps);
  return 0;
}
