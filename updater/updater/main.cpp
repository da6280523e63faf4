// updater: the relauncher. After an update has put the new application
// bundle in place, it waits a moment for the old process to end, deletes the
// old bundle and opens the new one. It links nothing of the back end: only
// its command line crosses over.
//
// Opening a bundle is the launcher's job: $ORVOPEN names it, else
// "xdg-open" from the PATH. It is started without a shell and not waited for.
//
// It deletes recursively, so -old must name what the self-update leaves: a
// directory ".orvella.old" beside the -app bundle that holds a bundle's
// signature file. Anything else is refused with one line and kept.
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kAppUsage = "Location of the new application to launch.";
constexpr const char* kOldUsage = "Location of the old application to killl.";
// The names the self-update gives them (updater/update.h, updater/signature.h);
// this program links none of the back end, so they are repeated here.
constexpr const char* kOldBundleName = ".orvella.old";
constexpr const char* kSignatureFile = "orvella.sig";

// One line, whatever the paths in it hold.
void Println(const std::string& line) {
  std::string out = line;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  out += "\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Usage() {
  std::fprintf(stderr,
               "Usage of updater:\n"
               "  -app string\n"
               "    \t%s\n"
               "  -old string\n"
               "    \t%s\n",
               kAppUsage, kOldUsage);
}

// Flags as "-app value", "-app=value", with one or two dashes. Returns the
// exit code when the program must end here.
std::optional<int> Parse(int argc, char** argv, std::string& app, std::string& old) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg;
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-") && name.size() > 1) {
      name.remove_prefix(1);
    } else {
      std::fprintf(stderr, "unexpected argument: %s\n", argv[i]);
      Usage();
      return 2;
    }
    std::optional<std::string_view> value;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      Usage();
      return 0;
    }
    std::string* target = name == "app" ? &app : name == "old" ? &old : nullptr;
    if (!target) {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
                   name.data());
      Usage();
      return 2;
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%.*s\n", static_cast<int>(name.size()),
                     name.data());
        Usage();
        return 2;
      }
      value = argv[++i];
    }
    *target = std::string(*value);
  }
  return std::nullopt;
}

// What the relauncher takes from its environment, read once in main.
struct Settings {
  // The program that opens a bundle ($ORVOPEN); a name without "/" is
  // looked up on PATH.
  std::string launcher = "xdg-open";
};

Settings ReadSettings() {
  Settings s;
  if (const char* set = std::getenv("ORVOPEN"); set && *set) s.launcher = set;
  return s;
}

bool OpenApp(std::string launcher, const std::string& app) {
  std::vector<char*> argv = {launcher.data(), const_cast<char*>(app.c_str()), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The application gets SIGPIPE as a program started by hand does; this
  // process ignores it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = launcher.find('/') == std::string::npos
               ? posix_spawnp(&pid, launcher.c_str(), nullptr, &attr, argv.data(), environ)
               : posix_spawn(&pid, launcher.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

namespace fs = std::filesystem;

// Why path is not an old bundle of this application beside app; empty when
// it is one, with *checked set to the directory found, by its resolved
// parent, so that what is removed is what was checked.
std::string NotAnOldBundle(const fs::path& path, const fs::path& app, fs::path* checked) {
  std::error_code ec;
  fs::path old = fs::absolute(path, ec);
  if (ec) return ec.message();
  if (old.filename().empty()) old = old.parent_path();
  if (old.filename() != kOldBundleName) return std::string("its name is not ") + kOldBundleName;
  fs::path where = fs::canonical(old.parent_path(), ec);
  if (ec) return ec.message();
  old = where / kOldBundleName;
  fs::file_status st = fs::symlink_status(old, ec);
  if (ec || !fs::is_directory(st)) return "it is not a directory";
  // The bundle itself may be a link: it is its folder that holds the old one.
  fs::path app_path = fs::absolute(app, ec);
  if (ec) return ec.message();
  if (app_path.filename().empty()) app_path = app_path.parent_path();
  fs::path app_dir = fs::weakly_canonical(app_path.parent_path(), ec);
  if (ec) return ec.message();
  if (where != app_dir) return "it is not beside " + app.string();
  fs::file_status sig = fs::symlink_status(old / kSignatureFile, ec);
  if (ec || !fs::is_regular_file(sig)) return std::string("it holds no ") + kSignatureFile;
  *checked = old;
  return "";
}

void RemoveOldBundle(const std::string& old, const std::string& app) {
  std::error_code ec;
  // A path that does not exist counts as already deleted.
  if (fs::symlink_status(old, ec).type() == fs::file_type::not_found) return;
  fs::path checked;
  if (std::string why = NotAnOldBundle(old, app, &checked); !why.empty()) {
    Println("Not removing " + old + ", which is no old Orvella bundle: " + why + ".");
    return;
  }
  fs::remove_all(checked, ec);
  if (ec) Println("Can't remove old orvella. " + ec.message());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string app, old;
  if (auto code = Parse(argc, argv, app, old)) return *code;
  if (app.empty()) {
    std::fprintf(stderr, "updater: -app is required: the application bundle to open\n");
    Usage();
    return 2;
  }
  const Settings settings = ReadSettings();

  // The old process is still on its way out.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  if (!old.empty()) RemoveOldBundle(old, app);
  if (!OpenApp(settings.launcher, app)) Println("Error starting Orvella again.");
  return 0;
}
