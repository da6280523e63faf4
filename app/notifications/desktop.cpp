// The notifier program runs through posix_spawnp with an argument vector:
// message texts come from other users and must never reach a shell.
#include "app/notifications/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/stream.h"
#include "lib/log/diag.h"

// The child gets this process's environment as it stands, passed explicitly to posix_spawnp.
extern char** environ;

namespace orvella::notifications {
namespace {

// Keeps the diagnostic line one line whatever the texts hold.
std::string EscapeControls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20 || u == 0x7F) {
      // Other control bytes become \x and two hex digits, high nibble first: byte 0x1B gives
      // "\x1b" and 0x7F gives "\x7f".
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string FindOnPath(const std::string& name, const std::string& path) {
  if (name.empty()) return "";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry, as in "a::b" or a leading or trailing ":", stands for the current directory;
    // an empty path is one such entry and checks "./name".
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    // Only an executable regular file counts, so a directory or a non-executable file of that name
    // is skipped: "/nonexistent:/d" tries /nonexistent/name, then /d/name.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) return "";
    start = end + 1;
  }
}

Notifier::Settings Notifier::FromEnvironment(const Environment& env) {
  Settings s;
  s.program = env("ORVNOTIFIER");
  // When the lookup finds nothing, the program stays empty and notifications fall back to
  // diagnostic lines.
  if (s.program.empty()) s.program = FindOnPath("notify-send", env("PATH"));
  if (std::string id = env("ORVBUNDLEID"); !id.empty()) s.bundle_id = id;
  return s;
}

Status Notifier::Show(const DesktopNotification& n) const {
  if (settings_.program.empty()) {
    log::Println("Notification:", EscapeControls(n.Title), "-", EscapeControls(n.Message),
                 "(" + EscapeControls(n.Group) + ")");
    return Ok();
  }

  std::vector<std::string> args = {settings_.program,
                                   "--app-name=" + n.Sender,
                                   "--hint=string:x-orvella-group:" + n.Group,
                                   "--",  // a title that starts with "-" is no option
                                   n.Title,
                                   n.Message};
  std::vector<char*> argv;
  // The pointers point into args, which lives until the call returns, so they stay valid for the
  // spawn; argv[0] is the program as configured.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);  // none of our sockets
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, settings_.program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number instead of setting errno, so rc carries the cause.
  if (rc != 0) return Fail(SystemError("start notifier " + settings_.program, rc));

  // Wait for it, but not for ever: a fetch task is waiting on this.
  auto deadline = std::chrono::steady_clock::now() + settings_.deadline;
  auto pause = std::chrono::microseconds(500);
  int status = 0;
  for (;;) {
    // Polling with WNOHANG lets the deadline be checked between polls; the pause doubles from 0.5
    // ms up to a 50 ms cap: 0.5, 1, 2, 4, 8, 16, 32, 50, 50 ms.
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return Fail(SystemError("wait for notifier", errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // The killed child is reaped with a blocking wait, retried on EINTR, so it is not left as a
      // zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Fail(Error::Timeout("notifier " + settings_.program + " did not finish in time"));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(50000));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) {
    return Fail("notifier " + settings_.program + " exited with status " +
                std::to_string(WEXITSTATUS(status)));
  }
  // Without WUNTRACED, waitpid reports only children that have ended, so a child that did not exit
  // was ended by a signal.
  return Fail("notifier " + settings_.program + " ended by signal " +
              std::to_string(WTERMSIG(status)));
}

namespace {

// Never destroyed: fetch tasks may still show notifications at exit.
std::atomic<const Notifier*> started{nullptr};

}  // namespace

void StartDesktopNotifier(Notifier::Settings settings) {
  // A later call replaces the notifier that DesktopNotifier hands out from then on.
  started.store(new Notifier(std::move(settings)));
}

const Notifier& DesktopNotifier() {
  // Created once on first use, even under concurrent first calls, as any function-local static is;
  // it has no program, so notifications made before StartDesktopNotifier become diagnostic lines.
  static const Notifier* lines = new Notifier(Notifier::Settings{});
  const Notifier* n = started.load();
  return n ? *n : *lines;
}

}  // namespace orvella::notifications
