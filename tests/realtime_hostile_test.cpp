// "/realtime" on the real orvella program, against clients that take what
// they can: more connections than the channel takes, messages never
// finished, and (run as a user of its own whose thread limit the test
// lowers) threads that cannot be started. Each ends alone, and the program
// goes on serving.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>  // Boost 1.74's Asio misses it with GCC 12 in C++23
#include <vector>

#include "testing/backend.h"
#include "testing/ws_client.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Entries of /proc/<pid>/<what>: "task" counts threads, "fd" descriptors.
size_t Count(pid_t pid, const char* what) {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/" + what);
       it != fs::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}
size_t Threads(pid_t pid) { return Count(pid, "task"); }

using orvella::app::testing::Browser;
using orvella::e2e::Backend;

class RealtimeThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as a user of its own";
    if (!orvella::e2e::PortFree()) GTEST_SKIP() << "127.0.0.1:7776 is in use by another program";
    // A user id nothing else runs as, so that its thread count is the program's.
    uid_ = 61000 + static_cast<int>(getpid() % 4000);
    fs::create_directories(dir_.path() / "data");
    for (const fs::path& p : {dir_.path(), dir_.path() / "data"}) {
      ASSERT_EQ(chown(p.c_str(), uid_, uid_), 0);
    }
    const std::string id = std::to_string(uid_);
    program_ = std::make_unique<Backend>(
        Backend::Options{.program = ORVELLA_BIN,
                         .data = dir_.path() / "data",
                         .log = dir_.path() / "out.txt",
                         .launcher = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                      "--clear-groups", "--inh-caps=-all"}});
    auto started = program_->Start();
    ASSERT_TRUE(started) << started.error().text;
  }
  void TearDown() override {
    if (program_) program_->Stop();
  }

  // At most `threads` threads for the program from now on (none: as many
  // as its hard limit). Set by a process of the program's user, since only
  // that user may change it here.
  void LimitThreads(std::optional<size_t> threads) {
    const pid_t target = program_->pid();
    const uid_t uid = static_cast<uid_t>(uid_);
    pid_t setter = fork();
    ASSERT_GE(setter, 0);
    if (setter == 0) {
      rlimit limit{};
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
      if (prlimit(target, RLIMIT_NPROC, nullptr, &limit) != 0) _exit(3);
      limit.rlim_cur = threads ? static_cast<rlim_t>(*threads) : limit.rlim_max;
      _exit(prlimit(target, RLIMIT_NPROC, &limit, nullptr) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(setter, &status, 0), setter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // The API site answers (any status).
  bool ApiAnswers() const { return program_->Call("/nothing-here", "", "POST", 10'000).status > 0; }

  int uid_ = 0;
  orvella::s3::testing::TempDir dir_;
  std::unique_ptr<Backend> program_;
};

// The program as a browser's host starts it.
class RealtimeLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvella::e2e::PortFree()) GTEST_SKIP() << "127.0.0.1:7776 is in use by another program";
    program_ = std::make_unique<Backend>(Backend::Options{
        .program = ORVELLA_BIN, .data = dir_.path() / "data", .log = dir_.path() / "out.txt"});
    auto started = program_->Start();
    if (program_->AddressTaken()) GTEST_SKIP() << "127.0.0.1:7776 was taken by another program";
    ASSERT_TRUE(started) << started.error().text;
  }
  void TearDown() override {
    if (program_) program_->Stop();
  }
  orvella::s3::testing::TempDir dir_;
  std::unique_ptr<Backend> program_;
};

// A local program that opens connection after connection gets the channel's
// share and no more: the rest are refused, the program's threads and
// descriptors stay bounded, and the API answers throughout.
TEST_F(RealtimeLimitsTest, ConnectionsPastTheCapAreRefused) {
  const pid_t pid = program_->pid();
  const size_t threads = Threads(pid), descriptors = Count(pid, "fd");
  std::vector<std::unique_ptr<Browser>> open;
  size_t refused = 0;
  for (int i = 0; i < 200; ++i) {
    auto b = std::make_unique<Browser>();
    if (b->TryConnect(7776)) {
      open.push_back(std::move(b));
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(open.size(), 32u);
  EXPECT_EQ(refused, 168u);
  EXPECT_NE(program_->Call("/nothing-here", "", "POST", 10'000).status, 0) << program_->Output();
  // Three threads and four descriptors a connection, and a few to spare.
  EXPECT_LE(Threads(pid), threads + 3 * 32 + 8);
  EXPECT_LE(Count(pid, "fd"), descriptors + 4 * 32 + 16);
  for (auto& b : open) {
    b->TrySend(R"({"type":"hello","data":null})");
    EXPECT_EQ(b->ReadFor(10s), "{\"data\":null,\"type\":\"gotIt\"}\n");
  }
  EXPECT_NE(program_->Output().find("connections are open already"), std::string::npos);
}

// Clients that start a large message and never finish it are closed after
// the message deadline, and what they held is given back.
TEST_F(RealtimeLimitsTest, UnfinishedMessagesAreClosed) {
  const pid_t pid = program_->pid();
  const size_t threads = Threads(pid), descriptors = Count(pid, "fd");
  std::vector<std::unique_ptr<Browser>> open;
  for (int i = 0; i < 20; ++i) {
    auto b = std::make_unique<Browser>();
    ASSERT_TRUE(b->TryConnect(7776));
    // A text frame announcing 1,000,000 bytes (masked, as a client's frames
    // are, with a 64-bit length), then half of it.
    std::string frame = "\x81\xff";
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>((uint64_t{1'000'000} >> shift) & 0xff);
    frame += std::string(4, '\0');  // the mask
    frame += std::string(500'000, ' ');
    asio::write(b->ws.next_layer(), asio::buffer(frame));
    open.push_back(std::move(b));
  }
  // Each is closed by the program within the deadline: its read ends.
  const auto closed_by = std::chrono::steady_clock::now() + 30s;
  for (auto& b : open) {
    std::array<char, 256> buf;
    beast::error_code ec;
    auto read = std::async(std::launch::async, [&] {
      for (;;) {
        b->ws.next_layer().read_some(asio::buffer(buf), ec);
        if (ec) return;
      }
    });
    EXPECT_EQ(read.wait_until(closed_by), std::future_status::ready) << "a connection was left open";
    if (read.wait_for(0s) != std::future_status::ready) b->ws.next_layer().close();
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while ((Threads(pid) > threads + 2 || Count(pid, "fd") > descriptors + 2) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(Threads(pid), threads + 2);
  EXPECT_LE(Count(pid, "fd"), descriptors + 2);
  EXPECT_NE(program_->Call("/nothing-here", "", "POST", 10'000).status, 0);
}

// Each of the connection's threads in turn cannot be started: that
// connection ends (or is never answered) and the program serves on.
TEST_F(RealtimeThreadsTest, AConnectionWhoseThreadCannotStartEndsAlone) {
  for (size_t spare = 1; spare <= 4; ++spare) {
    const size_t threads = Threads(program_->pid());
    LimitThreads(threads + spare);
    Browser b;
    if (b.TryConnect(7776)) {
      b.TrySend(R"({"type":"hello","data":null})");
      std::optional<std::string> reply = b.ReadFor(10s);
      // Either all of its threads started, or the connection has ended.
      if (reply) {
        EXPECT_EQ(*reply, "{\"data\":null,\"type\":\"gotIt\"}\n") << spare;
      }
    }
    b.ws.next_layer().close();
    LimitThreads(std::nullopt);
    ASSERT_TRUE(program_->Running()) << "with " << spare << " threads to spare\n"
                                     << program_->Output();
    EXPECT_TRUE(ApiAnswers()) << spare;
  }
  EXPECT_NE(program_->Output().find("WebSocket connection closed: cannot start its thread:"),
            std::string::npos)
      << program_->Output();
  // With threads to be had again, a connection works.
  Browser b;
  ASSERT_TRUE(b.TryConnect(7776));
  b.TrySend(R"({"type":"hello","data":null})");
  EXPECT_EQ(b.ReadFor(10s), "{\"data\":null,\"type\":\"gotIt\"}\n");
}

// An upload whose task cannot be started is refused on its connection with
// the usual "uploadError"; the connection goes on.
TEST_F(RealtimeThreadsTest, AnUploadWhoseTaskCannotStartIsRefused) {
  Browser b;
  ASSERT_TRUE(b.TryConnect(7776));
  b.TrySend(R"({"type":"hello","data":null})");
  ASSERT_EQ(b.ReadFor(10s), "{\"data\":null,\"type\":\"gotIt\"}\n");
  LimitThreads(Threads(program_->pid()));
  b.TrySend(R"({"type":"uploadFile","data":{"id":"u1"}})");
  EXPECT_EQ(b.ReadFor(10s), "{\"data\":{\"id\":\"u1\"},\"type\":\"uploadingFile\"}\n");
  EXPECT_EQ(b.ReadFor(10s),
            "{\"data\":{\"id\":\"u1\",\"error\":\"The upload cannot be started now.\"},"
            "\"type\":\"uploadError\"}\n");
  LimitThreads(std::nullopt);
  ASSERT_TRUE(program_->Running()) << program_->Output();
  b.TrySend(R"({"type":"hello","data":null})");
  EXPECT_EQ(b.ReadFor(10s), "{\"data\":null,\"type\":\"gotIt\"}\n");
  EXPECT_TRUE(ApiAnswers());
}

}  // namespace
