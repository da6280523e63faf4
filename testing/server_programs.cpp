// Starts orvella-tracker and orvella-dispatcher for end-to-end tests.
#include "testing/server_programs.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "lib/net/tcp.h"
#include "testing/pg_fixture.h"

namespace orvella::e2e {

namespace {

using namespace std::chrono_literals;
using s3::testing::Child;
using s3::testing::S3rver;

// The bucket orvella-dispatcher keeps uploads in (dispatcher::kUploadBucket).
constexpr const char* kUploadBucket = "dispatcher-uploads";
// Starts on a fresh free port before giving up.
constexpr int kPortAttempts = 3;

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// The inodes of the sockets listening on port, from /proc/net/tcp{,6}.
std::set<std::string> ListeningInodes(uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether the listener on port is the program's own: a port taken from
// FreePort can be taken by another test's server before the program binds
// it, and a dial alone would then find that server.
bool ListensOn(pid_t pid, uint16_t port) {
  std::set<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return false;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return true;  // not ours to look into: take the dial's word
  bool found = false;
  while (dirent* e = ::readdir(fds)) {
    char target[PATH_MAX];
    std::string link = dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    std::string text(target, static_cast<size_t>(n));
    if (text.starts_with("socket:[") && inodes.contains(text.substr(8, text.size() - 9))) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

// The program started, and listening; else why not, with what it wrote.
Result<std::unique_ptr<Child>> StartListening(
    const std::string& program, uint16_t port, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env, const std::filesystem::path& log) {
  auto child = ORV_TRY(Child::Start(program, args, env, log));
  if (!WaitUntilListening(port, *child)) {
    return Fail(program + " did not listen on " + Loopback(port) + ":\n" + child->Output());
  }
  return child;
}

}  // namespace

uint16_t FreePort() {
  // Below the kernel's range for the local ends of connections: a port the
  // kernel hands out is soon the local end of some test's connection, and a
  // server that binds every address then finds it taken.
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  if (low > 12000) {
    std::uniform_int_distribution<int> in(10000, low - 1);
    for (int attempt = 0; attempt < 64; ++attempt) {
      const auto port = static_cast<uint16_t>(in(pick));
      if (net::Listener::Listen("0.0.0.0", port)) return port;
    }
  }
  auto l = net::Listener::Listen("127.0.0.1", 0);
  return l ? (*l)->Port() : 0;
}

bool WaitUntilListening(uint16_t port, Child& program, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (net::Dial(Loopback(port)) && ListensOn(program.pid(), port)) return true;
    if (!program.Running()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

Result<std::unique_ptr<TrackerProgram>> TrackerProgram::Start(const Options& options) {
  std::string db = ORV_TRY(sql::testing::FreshPostgresDatabase(options.database_prefix));
  std::unique_ptr<TrackerProgram> t(new TrackerProgram);
  t->key_file_ = options.dir / "tracker.key";
  // Another test may take the free port first: then try another.
  Result<std::unique_ptr<Child>> child = Fail("not started");
  for (int attempt = 0; attempt < kPortAttempts && !child; ++attempt) {
    t->port_ = FreePort();
    std::vector<std::string> args = {"--port", std::to_string(t->port_), "--db", db, "--keyfile",
                                     t->key_file_.string()};
    args.insert(args.end(), options.flags.begin(), options.flags.end());
    child = StartListening(options.program.empty() ? ORVELLA_TRACKER_BIN : options.program,
                           t->port_, args, {}, options.dir / "tracker.log");
  }
  t->child_ = ORV_TRY(std::move(child));
  return t;
}

std::string TrackerProgram::Url() const { return Loopback(port_); }

Result<std::unique_ptr<DispatcherProgram>> DispatcherProgram::Start(Options options) {
  std::unique_ptr<DispatcherProgram> d(new DispatcherProgram);
  const bool own_port = options.port == 0;
  const bool own_location = options.location.empty();
  if (own_port) options.port = FreePort();
  if (own_location) options.location = Loopback(options.port);
  if (options.db.empty()) {
    if (options.dbtype == "sqlite") {
      options.db = (options.dir / (options.alias + ".db")).string();
    } else {
      options.db = ORV_TRY(sql::testing::FreshPostgresDatabase(options.alias));
    }
  }
  if (options.s3_endpoint.empty()) {
    d->s3_ = ORV_TRY(S3rver::Start({kUploadBucket}));
    options.s3_endpoint = d->s3_->Endpoint();
  }
  d->key_file_ = options.dir / (options.alias + ".key");
  d->options_ = std::move(options);
  Status launched = d->Launch();
  // Another test may take a free port first: then try another.
  for (int attempt = 1; attempt < kPortAttempts && !launched && own_port; ++attempt) {
    d->options_.port = FreePort();
    if (own_location) d->options_.location = Loopback(d->options_.port);
    launched = d->Launch();
  }
  ORV_CHECK(launched);
  return d;
}

Status DispatcherProgram::Launch() {
  const Options& o = options_;
  std::string log = o.alias + (starts_ ? "." + std::to_string(starts_) : "") + ".log";
  ++starts_;
  std::vector<std::string> args = {"--port",    std::to_string(o.port),
                                   "--me",      o.location,
                                   "--keyfile", key_file_.string(),
                                   "--tracker", o.tracker,
                                   "--alias",   o.alias,
                                   "--dbtype",  o.dbtype,
                                   "--db",      o.db};
  args.insert(args.end(), o.flags.begin(), o.flags.end());
  std::vector<std::pair<std::string, std::string>> env = {
      {"AWS_ACCESS_KEY_ID", S3rver::kAccessKey},
      {"AWS_SECRET_ACCESS_KEY", S3rver::kSecretKey},
      {"AWS_ENDPOINT_URL_S3", o.s3_endpoint}};
  env.insert(env.end(), o.env.begin(), o.env.end());
  child_ = ORV_TRY(StartListening(o.program.empty() ? ORVELLA_DISPATCHER_BIN : o.program, o.port,
                                  args, env, o.dir / log));
  return {};
}

long StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

Status DispatcherProgram::Restart() {
  child_->Stop();
  return Launch();
}

std::string DispatcherProgram::Url() const { return Loopback(options_.port); }

}  // namespace orvella::e2e
