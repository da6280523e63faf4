// A legitimate request's latency while idle connections are held against
// the protocol server ("XFM" of a stored mail) and the tracker (a query by
// user name), beside its latency on an idle server.
//
// The two run in turns: requests on the idle server, then the same number
// while N connections are held (half send nothing, half the first bytes of
// a frame header and then stall, well inside the servers' 30 s read
// deadline), then idle again once the servers have let the held ones go,
// and so on. Each turn's idle_share is the idle time per request, the mean
// of the idle turns either side, over the time while held (1: the held
// connections cost a request nothing); printed with the median of the turns
// and the least and the most. Beside it: the process's threads and open
// descriptors while they are held (the client side's descriptors included:
// N of them), and both again 3 s after the last are closed (the idle thread
// wait is 2 s). The descriptor limit is raised for the run.
//
//   idle_bench [held] [requests a turn] [turns]     (default: 5000 300 5)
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

Servers& S() {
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

bool Fetch() {
  const Keys& k = K();
  auto request = server::CreateTransferMessage("note", k.requester->Address, k.server->Address,
                                               k.author->Address);
  auto conn = orvella::net::Dial("127.0.0.1:" + std::to_string(S().protocol->Port()));
  if (!conn || !(*conn)->SetTimeout(30s)) return false;
  if (!message::SignAndSendToConnection(request, *k.requester, k.server->Address, **conn)) {
    return false;
  }
  return bool(message::ReadMessageFromConnection(**conn));
}

bool Query() {
  tracker::Router router("127.0.0.1:" + std::to_string(S().directory.Port()), K().requester);
  auto found = router.LookupAlias("nobody", "_");
  return !found && found.error().kind == orvella::ErrorKind::kProtocol;
}

struct Target {
  const char* name;
  uint16_t port;
  bool (*request)();
};

// Seconds of wall time per request over count requests.
double Requests(const Target& t, int count) {
  const double start = bench::WallSeconds();
  for (int i = 0; i < count; ++i) {
    if (!t.request()) Die(std::string(t.name) + ": request failed");
  }
  return (bench::WallSeconds() - start) / count;
}

// Waits, up to a generous deadline, until the servers have let go of the
// threads the held connections took.
void AwaitThreads(int at_most) {
  for (int i = 0; i < 200 && Threads() > at_most; ++i) std::this_thread::sleep_for(50ms);
}

void Measure(const Target& t, int held, int count, int reps) {
  Requests(t, 20);  // warm
  const int idle_threads = Threads();
  std::vector<double> idle{Requests(t, count)}, loaded, shares;
  int threads_during = 0, fds_during = 0;
  for (int r = 0; r < reps; ++r) {
    {
      auto connections = Hold(t.port, held);
      std::this_thread::sleep_for(200ms);
      loaded.push_back(Requests(t, count));
      threads_during = std::max(threads_during, Threads());
      fds_during = std::max(fds_during, Descriptors());
    }
    AwaitThreads(idle_threads);
    idle.push_back(Requests(t, count));
  }
  std::printf("%s, %d requests a turn, held:%d\n", t.name, count, held);
  for (int r = 0; r < reps; ++r) {
    const double floor = (idle[r] + idle[r + 1]) / 2;
    shares.push_back(floor / loaded[r]);
    std::printf(
        "  turn %d: held:0 %.0f us a request (mean of either side), held:%d %.0f us; "
        "idle_share %.3f\n",
        r + 1, floor * 1e6, held, loaded[r] * 1e6, shares.back());
  }
  std::this_thread::sleep_for(3s);
  std::printf(
      "%s: idle_share %s (goal 0.95 or more); threads %d idle, %d during, %d 3 s after; "
      "descriptors %d during, %d 3 s after\n",
      t.name, bench::Show(bench::SpreadOf(shares), "%.3f").c_str(), idle_threads, threads_during,
      Threads(), fds_during, Descriptors());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int held = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int count = argc > 2 ? std::atoi(argv[2]) : 300;
  const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
  if (held < 0 || count < 1 || reps < 1) Die("usage: idle_bench [held] [requests] [turns]");
  rlimit limit{32768, 32768};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  S();
  Measure({"XFM fetch", S().protocol->Port(), Fetch}, held, count, reps);
  Measure({"tracker query", S().directory.Port(), Query}, held, count, reps);
  return 0;
}
