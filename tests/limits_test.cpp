// What an outside peer can make the tracker and the dispatcher spend, with
// both as real programs on PostgreSQL and s3rver: frames that announce a
// large length, and more connections than the programs have descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "dap/client.h"
#include "lib/net/tcp.h"
#include "tarnpost/tracker/client.h"
#include "testing/child_process.h"
#include "testing/memory_tracker.h"
#include "testing/server_programs.h"

namespace {

using namespace std::chrono_literals;
using orvella::Result;
using orvella::e2e::DispatcherProgram;
using orvella::e2e::TrackerProgram;
using orvella::s3::testing::TempDir;
using tarnpost::identity::AddressPtr;
using tarnpost::identity::Identity;
namespace dap = orvella::dap;

// The resident memory of a process, in bytes.
long RssBytes(pid_t pid) { return orvella::e2e::StatusBytes(pid, "VmRSS"); }

size_t CountLines(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TrackerProgram::Start({.dir = dir_.path(), .database_prefix = "limitstracker"});
    ASSERT_TRUE(t) << t.error().text;
    tracker_ = std::move(*t);
    tracker_url_ = tracker_->Url();
    auto d = DispatcherProgram::Start({.dir = dir_.path(), .tracker = tracker_url_});
    ASSERT_TRUE(d) << d.error().text;
    dispatcher_ = std::move(*d);
  }

  // A lookup the tracker answers ("not found" is an answer too).
  bool TrackerServes() {
    auto user = tarnpost::identity::CreateIdentity();
    if (!user) return false;
    tarnpost::tracker::Router t(tracker_url_, *user);
    auto found = t.LookupAlias("nobody", "_");
    return found || found.error().kind == orvella::ErrorKind::kProtocol;
  }

  // A registration the dispatcher accepts.
  bool DispatcherServes() {
    auto user = tarnpost::identity::CreateIdentity();
    if (!user) return false;
    tarnpost::tracker::Router t(tracker_url_, *user);
    auto server = t.LookupAlias("dispatcher", "_");
    if (!server) return false;
    dap::Client client = dap::CreateClient(*user, *server, 10s);
    return bool(client.Register({{"name", "limits"}}));
  }

  static bool Eventually(const std::function<bool()>& served) {
    for (int i = 0; i < 40; ++i) {
      if (served()) return true;
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<TrackerProgram> tracker_;
  std::unique_ptr<DispatcherProgram> dispatcher_;
  std::string tracker_url_;
  tarnpost::tracker::testing::Watchdog watchdog_{240s};
};

// Six 6-byte headers announcing 64 MiB each: memory follows the bytes that
// came, not the length announced.
TEST_F(Limits, AnnouncedLengthsCostNoMemory) {
  for (auto [program, port] : {std::pair{&tracker_->Process(), tracker_->Port()},
                               std::pair{&dispatcher_->Process(), dispatcher_->Port()}}) {
    const long before = RssBytes(program->pid());
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<orvella::net::Conn>> held;
    for (int i = 0; i < 6; ++i) {
      auto c = orvella::net::Dial("127.0.0.1:" + std::to_string(port));
      ASSERT_TRUE(c);
      ASSERT_TRUE((*c)->Write(std::string("TP\x04\x00\x00\x00", 6)));
      held.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(1s);
    const long after = RssBytes(program->pid());
    EXPECT_LT(after - before, 16L << 20) << "port " << port;
  }
  EXPECT_TRUE(TrackerServes());
  EXPECT_TRUE(DispatcherServes());
}

// With few descriptors left, more connections than fit: both programs keep
// running, report the failed accepts on a few lines, and serve again once
// the connections have gone.
TEST_F(Limits, OutOfDescriptorsKeepsServing) {
  for (auto [program, port] : {std::pair{&tracker_->Process(), tracker_->Port()},
                               std::pair{&dispatcher_->Process(), dispatcher_->Port()}}) {
    int open_now = 0;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(program->pid()) + "/fd")) {
      (void)e;
      ++open_now;
    }
    rlimit limit{static_cast<rlim_t>(open_now + 16), static_cast<rlim_t>(open_now + 16)};
    ASSERT_EQ(prlimit(program->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    std::vector<std::unique_ptr<orvella::net::Conn>> held;
    for (int i = 0; i < 100; ++i) {
      auto c = orvella::net::Dial("127.0.0.1:" + std::to_string(port));
      if (c) held.push_back(std::move(*c));
    }
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(program->Running());
    // About one line a second, not one per failed accept.
    const std::string log = program->Output();
    const size_t lines = CountLines(log, "Accepting New Client");
    EXPECT_GE(lines, 1u) << "port " << port;
    EXPECT_LE(lines, 6u) << "port " << port;
    held.clear();
  }
  EXPECT_TRUE(Eventually([&] { return TrackerServes(); }));
  EXPECT_TRUE(Eventually([&] { return DispatcherServes(); }));
}

}  // namespace
