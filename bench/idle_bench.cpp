// A legitimate request's latency while idle connections are held against
// the protocol server ("XFM" of a stored mail) and the tracker (a query by
// user name), beside its latency on an idle server.
//
// held:N opens N connections first (half send nothing, half the first bytes
// of a frame header and then stall) and keeps them for the whole run, well
// inside the servers' 30 s read deadline. Counters: the process's threads
// and open descriptors while they are held (the client side's descriptors
// included: N of them), and both again 3 s after they are closed (the idle
// thread wait is 2 s). The descriptor limit is raised for the run.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench/stored_mail.h"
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

void Run(benchmark::State& state, uint16_t port, bool (*request)()) {
  const int count = static_cast<int>(state.range(0));
  auto held = Hold(port, count);
  std::this_thread::sleep_for(200ms);
  for (auto _ : state) {
    if (!request()) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["threads_during"] = Threads();
  state.counters["fds_during"] = Descriptors();
  held.clear();
  std::this_thread::sleep_for(3s);
  state.counters["threads_after"] = Threads();
  state.counters["fds_after"] = Descriptors();
}

void BM_XfmWhileHeld(benchmark::State& state) { Run(state, S().protocol->Port(), Fetch); }
void BM_TrackerQueryWhileHeld(benchmark::State& state) { Run(state, S().directory.Port(), Query); }

BENCHMARK(BM_XfmWhileHeld)
    ->ArgName("held")
    ->Arg(0)
    ->Arg(5000)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrackerQueryWhileHeld)
    ->ArgName("held")
    ->Arg(0)
    ->Arg(5000)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  rlimit limit{32768, 32768};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  S();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
