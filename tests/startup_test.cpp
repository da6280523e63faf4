// Runs the real orvella program and watches its start-up from the outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/net/tcp.h"
#include "testing/backend.h"
#include "testing/http_stand_in.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvella::e2e::PortFree;
using orvella::e2e::WaitServing;
using orvella::http::testing::Answer;
using orvella::http::testing::SeenRequest;
using orvella::http::testing::StandIn;

// The program, its environment and its output file; killed at the end.
class Program {
 public:
  // The inherited environment is copied with every ORV-prefixed variable dropped, so a developer's
  // own settings cannot leak in. The test's pairs are then appended. envp points into vars, so
  // vars must outlive the spawn call.
  Program(const fs::path& out, std::vector<std::pair<std::string, std::string>> env) : out_(out) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool replaced = v.starts_with("ORV");  // only what the test gives
      if (!replaced) vars.push_back(v);
    }
    for (auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // stderr is duplicated onto the already redirected fd 1, so both streams land in the one
    // output file in the order they are written.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char* argv[] = {const_cast<char*>(ORVELLA_BIN), nullptr};
    // On failure pid_ is reset to -1, so started() reports false and the destructor sends no
    // signal.
    if (posix_spawn(&pid_, ORVELLA_BIN, &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // A child not yet reaped by WaitExit is killed and waited for, so no process outlives the test
  // holding a port or a stray zombie.
  ~Program() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // The file is reread whole on every call, so WaitFor sees output as it grows.
  std::string Output() const {
    std::ifstream in(out_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits for a text in the output; false at the deadline.
  bool WaitFor(const std::string& text, std::chrono::milliseconds deadline = 15s) const {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (Output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits for the process to end; its exit status, or -1 at the deadline.
  int WaitExit(std::chrono::milliseconds deadline = 15s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A normal exit gives its code, and a signal gives 128 plus its number: SIGKILL (9) gives
        // 137. Neither can be confused with the -1 returned at the deadline.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvella-startup-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl holds the created path. TearDown removes it
    // along with all its contents.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(StartupTest, WithoutDataDirectoryItEndsBeforeListening) {
  Program p(dir_ / "out.txt", {});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.WaitExit(), 0);
  std::string out = p.Output();
  EXPECT_EQ(out, "Error Starting Server mkdir : No such file or directory\n");
}

TEST_F(StartupTest, HostGetsTheStartupNoticeAndServingBegins) {
  if (!PortFree()) GTEST_SKIP() << "127.0.0.1:7776 is in use by another program";
  auto host = StandIn::Start([](const SeenRequest&) { return Answer{200, {}, "ok"}; });
  ASSERT_TRUE(host);
  // The data directory lies two levels below a directory that does not exist. The settings.db
  // check below shows that both levels get created.
  Program p(dir_ / "out.txt", {{"ORVDATA", (dir_ / "data" / "deeper").string()},
                               {"ORVPORT", std::to_string((*host)->Port())}});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE((*host)->WaitForRequests(1, 15s)) << p.Output();
  auto seen = (*host)->Requests();
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/startup");
  EXPECT_TRUE(p.WaitFor("Running HTTP Server")) << p.Output();
  EXPECT_TRUE(WaitServing()) << p.Output();
  EXPECT_TRUE(fs::exists(dir_ / "data" / "deeper" / "settings.db"));
  std::string out = p.Output();
  EXPECT_TRUE(out.starts_with("Starting up.\n")) << out;
  EXPECT_EQ(out.find("Got error getting startup"), std::string::npos) << out;
}

TEST_F(StartupTest, DeadHostPortIsReportedAndServingGoesOn) {
  if (!PortFree()) GTEST_SKIP() << "127.0.0.1:7776 is in use by another program";
  // Port 0 lets the system choose a free port. Closing the listener leaves a port where nothing
  // listens, so the program's `/startup` request fails.
  auto dead = orvella::net::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(dead);
  std::string port = std::to_string((*dead)->Port());
  (*dead)->Close();
  Program p(dir_ / "out.txt", {{"ORVDATA", (dir_ / "data").string()}, {"ORVPORT", port}});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(
      p.WaitFor("Got error getting startup... Get \"http://localhost:" + port + "/startup\": "))
      << p.Output();
  EXPECT_TRUE(WaitServing()) << p.Output();
}

TEST_F(StartupTest, ABusyPortEndsStartUp) {
  auto busy = orvella::net::Listener::Listen("127.0.0.1", 7776);
  if (!busy) GTEST_SKIP() << "127.0.0.1:7776 is in use by another program";
  Program p(dir_ / "out.txt", {{"ORVDATA", (dir_ / "data").string()}});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.WaitExit(), 0);
  std::string out = p.Output();
  EXPECT_NE(out.find("Starting up.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Error Starting Server listen tcp 127.0.0.1:7776: "), std::string::npos)
      << out;
}

}  // namespace
