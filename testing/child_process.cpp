/*
 * Starts programs through fork and execve, with standard output and error sent to a file and
 * standard input from /dev/null, and with the child set to be killed when the parent dies. Child
 * keeps the pid and reaps it through waitpid. It caches the raw status in reaped_ and status_, so
 * Running, Wait and Stop never reap the same child twice. Output rereads the file on each call,
 * and WaitForOutput polls it. ReadFile, WriteFile and TempDir are small helpers for files and
 * directories.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orvella::s3::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<std::unique_ptr<Child>> Child::Start(
    const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env, const fs::path& output) {
  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_s{program};
  // argv[0] is the program path, which execve also uses as the file to run, so program must be a
  // path; execve does not search PATH.
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    bool overridden = false;
    // A variable from the parent is dropped when an entry overrides its name, and the overrides
    // are appended. The match includes "=", so ORVDATA does not drop ORVDATAX.
    for (const auto& [k, _] : env) overridden |= v.starts_with(k + "=");
    if (!overridden) env_s.emplace_back(v);
  }
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // These pointers point into argv_s and env_s, so those vectors must not change from here on.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string out = output.string();

  // The pid is taken before fork, so the child can tell whether the parent died before the death
  // signal was set.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Fail(SystemError("fork", errno));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would never send the signal, so the child quits
    // instead.
    if (getppid() != parent) _exit(127);
    // O_TRUNC starts the file empty on each start.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (fd < 0) _exit(127);
    dup2(fd, 1);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Start succeeds as soon as fork does; a failed exec shows only later, as exit status 127 from
  // Wait.
  return std::unique_ptr<Child>(new Child(pid, output));
}

Child::~Child() { Stop(); }

std::string Child::Output() const {
  std::ifstream in(output_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Child::Running() {
  if (reaped_) return false;
  int st = 0;
  // 0 means still running. The pid means the child has ended and is now reaped, so its status is
  // cached because a second waitpid would fail. -1 reports not running without marking the child
  // reaped.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return r == 0;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds deadline) const {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (Output().find(text) != std::string::npos) return true;
    // Once the program has ended, the output is checked once more, because the text may have been
    // written after the last check.
    if (!const_cast<Child*>(this)->Running()) return Output().find(text) != std::string::npos;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Result<int> Child::Wait(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) {
      Stop();
      return Fail("the program did not end in time");
    }
    std::this_thread::sleep_for(20ms);
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // As shells do, a child killed by a signal reports 128 plus that signal: SIGTERM, 15, gives 143.
  return 128 + WTERMSIG(status_);
}

void Child::Stop() {
  if (!Running()) return;
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + 1s;
  while (Running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  if (Running()) {
    kill(pid_, SIGKILL);
    int st = 0;
    // A blocking wait after SIGKILL reaps the child and keeps its status for Wait.
    waitpid(pid_, &st, 0);
    reaped_ = true;
    status_ = st;
  }
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // Write failures are not reported.
  std::ofstream(path, std::ios::binary) << content;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "orvella-test.XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; on failure path_ stays empty and the destructor removes
  // nothing.
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

}  // namespace orvella::s3::testing
