// What local processes can get from the real orvella program on port 7776:
// another user's process is served nothing on any site, and the user's own
// processes (and root) are bounded in what they make it hold: request
// bodies, JSON values and request targets.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/backend.h"
#include "testing/eventually.h"
#include "testing/ws_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvella::app::testing::Browser;
using orvella::e2e::Backend;
using orvella::e2e::Eventually;

constexpr uid_t kNobody = 65534;
constexpr const char* kSecret = "the user's own words, 0600";

// A field of /proc/<pid>/status ("VmHWM", "VmRSS") in bytes.
long StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field + ":")) continue;
    return std::stol(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

// A blocking loopback connection to 127.0.0.1:7776 with 10 s deadlines.
int Dial() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7776);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends request and reads what comes until the server closes, the header of
// an upgrade has ended, or 10 s pass; "" when the connection could not be
// made or nothing came.
std::string Ask(const std::string& request) {
  int fd = Dial();
  if (fd < 0) return "";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[16 * 1024];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.starts_with("HTTP/1.1 101") && got.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  return got;
}

// The first line of an answer, or "closed" when none came.
std::string StatusLine(const std::string& answer) {
  return answer.empty() ? "closed" : answer.substr(0, answer.find("\r\n"));
}

const char* kOrigin = "Origin: http://app.orvella:7776\r\n";

// What a client asks of each site: the user's file on the application site,
// the identities on the API site, and the "/realtime" handshake.
struct Probe {
  const char* name;
  std::string request;
  const char* served;  // the status line the user gets
};
std::vector<Probe> Probes() {
  return {
      {"app", "GET /secret.txt HTTP/1.1\r\nHost: app.orvella:7776\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"api",
       std::string("GET /identity HTTP/1.1\r\nHost: api.orvella:7776\r\n") + kOrigin +
           "Connection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"realtime",
       std::string("GET /realtime HTTP/1.1\r\nHost: api.orvella:7776\r\n") + kOrigin +
           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols"},
  };
}

// Runs the probes in a child as uid; for each, its status line and whether
// the secret came back, one line each.
std::string ProbeAs(uid_t uid) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    std::string report;
    for (const auto& p : Probes()) {
      std::string answer = Ask(p.request);
      report += std::string(p.name) + ": " + StatusLine(answer) +
                (answer.find(kSecret) != std::string::npos ? " +secret" : "") + "\n";
    }
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "child failed";
  return report;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The program, run as the user uid (root when 0), with an asset base whose
// application site holds a file only that user may read.
class LocalClients : public ::testing::Test {
 protected:
  void Start(uid_t uid) {
    if (!orvella::e2e::PortFree()) GTEST_SKIP() << "127.0.0.1:7776 is in use by another program";
    const fs::path base = dir_.path() / "base";
    fs::create_directories(base / "client");
    fs::create_directories(dir_.path() / "data");
    const fs::path secret = base / "client" / "secret.txt";
    std::ofstream(secret) << kSecret;
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    Backend::Options options{.program = ORVELLA_BIN,
                             .data = dir_.path() / "data",
                             .log = dir_.path() / "out.txt",
                             .env = {{"ORVBASE", base.string()}}};
    if (uid != 0) {
      for (const fs::path& p : {dir_.path(), dir_.path() / "data", secret}) {
        ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
      }
      const std::string id = std::to_string(uid);
      options.launcher = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                          "--inh-caps=-all"};
    }
    program_ = std::make_unique<Backend>(std::move(options));
    auto started = program_->Start();
    if (program_->AddressTaken()) GTEST_SKIP() << "127.0.0.1:7776 was taken by another program";
    ASSERT_TRUE(started) << started.error().text;
  }
  void TearDown() override {
    if (program_) program_->Stop();
  }
  long Peak() const { return StatusBytes(program_->pid(), "VmHWM"); }

  orvella::s3::testing::TempDir dir_;
  std::unique_ptr<Backend> program_;
};

// The program runs as a user of its own: a client of that user, and root,
// get every site; the same client as another user gets its connections
// closed unanswered, and never the user's file.
TEST_F(LocalClients, OnlyTheUsersOwnProcessesAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  const uid_t user = 62000 + static_cast<uid_t>(::getpid() % 3000);
  Start(user);
  if (HasFatalFailure() || IsSkipped()) return;

  std::string served;
  for (const auto& p : Probes()) served += std::string(p.name) + ": " + p.served + "\n";
  const std::string as_user = ProbeAs(user);
  EXPECT_EQ(as_user, std::string(served).insert(served.find('\n'), " +secret"));
  const std::string as_root = ProbeAs(0);
  EXPECT_EQ(as_root, std::string(served).insert(served.find('\n'), " +secret"));

  const std::string before = program_->Output();
  EXPECT_EQ(ProbeAs(kNobody), "app: closed\napi: closed\nrealtime: closed\n");
  const std::string lines = program_->Output().substr(before.size());
  EXPECT_EQ(Count(lines, "http: refused a connection from 127.0.0.1:"), 3u) << lines;
  EXPECT_EQ(Count(lines, "belongs to uid 65534"), 3u) << lines;
  // No request was read: none reached a site.
  EXPECT_EQ(lines.find(" on "), std::string::npos) << lines;
  EXPECT_EQ(lines.find("WebSocket"), std::string::npos) << lines;

  EXPECT_EQ(ProbeAs(user), as_user);  // serving goes on
}

// Sixteen clients each announce an API body of 64 MiB - 1 and send half of
// it: the bodies that fit in the budget are read, the rest are answered 503
// at once, and the program holds less than the budget.
TEST_F(LocalClients, BodiesPastTheBudgetAre503) {
  Start(0);
  if (HasFatalFailure() || IsSkipped()) return;
  constexpr int kClients = 16;
  constexpr size_t kLength = (64u << 20) - 1, kSent = 32u << 20;
  constexpr long kBudget = 256l << 20;
  const long peak_before = Peak();
  const std::string piece(1 << 20, 'x');
  std::vector<int> open;
  int refused = 0, read = 0;
  for (int i = 0; i < kClients; ++i) {
    int fd = Dial();
    ASSERT_GE(fd, 0);
    open.push_back(fd);
    std::string head = std::string("POST /identity/new HTTP/1.1\r\nHost: api.orvella:7776\r\n") +
                       kOrigin + "Content-Length: " + std::to_string(kLength) + "\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    // Sends the half body while watching for an answer: a refused body is
    // answered before the server reads it.
    size_t sent = 0;
    bool answered = false;
    while (sent < kSent && !answered) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      ASSERT_GT(::poll(&p, 1, 10'000), 0);
      if (p.revents & POLLIN) {
        answered = true;
        break;
      }
      ssize_t n = ::send(fd, piece.data(), std::min(piece.size(), kSent - sent),
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) answered = true;  // closed after its answer
    }
    if (answered) {
      char buf[256] = {};
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      EXPECT_GT(n, 0);
      EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 503 ")) << buf;
      ++refused;
    } else {
      ++read;
    }
  }
  EXPECT_EQ(read, 4);  // 256 MiB / 64 MiB
  EXPECT_EQ(refused, kClients - 4);
  const long grown = Peak() - peak_before;
  RecordProperty("grown_mib", std::to_string(grown >> 20));
  EXPECT_LT(grown, kBudget) << "the program grew by " << (grown >> 20) << " MiB";
  for (int fd : open) ::close(fd);

  // What the bodies took comes back as their clients leave: the largest
  // body is read again beside another one under way.
  const std::string body(kLength, ' ');
  int held = Dial();
  ASSERT_GE(held, 0);
  std::string head = std::string("POST /identity/new HTTP/1.1\r\nHost: api.orvella:7776\r\n") +
                     kOrigin + "Content-Length: " + std::to_string(kLength) + "\r\n\r\nx";
  ASSERT_EQ(::send(held, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  EXPECT_TRUE(Eventually([&] { return program_->Call("/identity/new", body).status != 503; }));
  ::close(held);
}

// Texts of hundreds of thousands of empty arrays, on every "/realtime"
// connection at once and in API bodies: each is refused before it is parsed,
// and the program holds little more than the texts.
TEST_F(LocalClients, JSONOfManyValuesIsRefused) {
  Start(0);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string arrays = "[[]";
  for (int i = 1; i < 349'000; ++i) arrays += ",[]";
  arrays += "]";
  const std::string frame = R"({"type":"x","data":)" + arrays + "}";
  const long peak_before = Peak();
  const std::string before = program_->Output();

  std::vector<std::unique_ptr<Browser>> open;
  for (int i = 0; i < 32; ++i) open.push_back(Browser::Connect(7776));
  for (auto& b : open) b->Send(frame);
  // The reader takes its messages in order: the answer to a small one says
  // the large one has been dealt with.
  for (auto& b : open) {
    b->Send(R"({"type":"ping","data":null})");
    EXPECT_EQ(b->ReadJSON()["type"], "gotIt");
  }
  for (auto& b : open) b->Close();

  std::vector<std::thread> posts;
  for (int i = 0; i < 16; ++i) {
    posts.emplace_back([&] {
      auto r = program_->Call("/contacts/add", arrays);
      EXPECT_EQ(r.status, 500) << r.body;
    });
  }
  for (auto& t : posts) t.join();

  const long grown = Peak() - peak_before;
  RecordProperty("grown_mib", std::to_string(grown >> 20));
  EXPECT_LT(grown, 160l << 20) << "the program grew by " << (grown >> 20) << " MiB";
  const std::string lines = program_->Output().substr(before.size());
  EXPECT_EQ(Count(lines, "json: more than 32768 values"), 32u + 16u) << lines.substr(0, 4096);
}

// A target of 1 MB on the application and data sites is answered 414 and
// adds next to nothing to the log.
TEST_F(LocalClients, LongTargetsGet414AndABoundedLog) {
  Start(0);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string before = program_->Output();
  for (const char* host : {"app", "data"}) {
    for (int i = 0; i < 5; ++i) {
      std::string answer =
          Ask("GET /" + std::string(1'000'000, 'a') + " HTTP/1.1\r\nHost: " + host +
              ".orvella:7776\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(StatusLine(answer), "HTTP/1.1 414 URI Too Long") << host;
    }
  }
  EXPECT_LT(program_->Output().size() - before.size(), 4096u);
  EXPECT_EQ(StatusLine(Ask("GET /secret.txt HTTP/1.1\r\nHost: app.orvella:7776\r\n"
                           "Connection: close\r\n\r\n")),
            "HTTP/1.1 200 OK");
}

}  // namespace
