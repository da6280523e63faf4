#include "updater/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "db/row_json.h"
#include "lib/hosts/hosts.h"
#include "lib/http/http.h"
#include "lib/log/diag.h"
#include "lib/log/stop_point.h"
#include "lib/paths/path.h"
#include "lib/semver/semver.h"
#include "updater/signature.h"
#include "updater/zip.h"

extern char** environ;

namespace orvella::updater {

namespace {

constexpr uint64_t kMaxBundleBytes = uint64_t{2} << 30;

using json::Json;

// The standard reason phrase of a status code.
std::string StatusText(long code) {
  switch (code) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Deletes the path when it is a file or an empty directory.
void RemoveIfEmpty(const std::string& path) { (void)::remove(path.c_str()); }

// Gives the unpacked entries the modes the signature states: directories and
// executables 0755, other files 0644, whatever the file-creation mask made.
Status NormaliseModes(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) break;
    fs::perms mode;
    if (fs::is_directory(st)) {
      mode = static_cast<fs::perms>(0755);
    } else if (fs::is_regular_file(st)) {
      bool exec = (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                       fs::perms::others_exec)) != fs::perms::none;
      mode = static_cast<fs::perms>(exec ? 0755 : 0644);
    } else {
      continue;  // the signature check refuses it
    }
    fs::permissions(it->path(), mode, fs::perm_options::replace | fs::perm_options::nofollow, ec);
    if (ec) return Fail(SystemError("chmod " + it->path().string(), ec.value()));
  }
  if (ec) return Fail(SystemError("walk " + dir, ec.value()));
  return Ok();
}

// The unpacked directory must be ours and writable by nobody else, or its
// bundle could be swapped between the check and the move.
Status CheckPrivate(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SystemError("lstat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(dir + " is not a directory.");
  if (st.st_uid != ::geteuid()) return Fail(dir + " belongs to another user.");
  if ((st.st_mode & 022) != 0) return Fail(dir + " is writable by group or others.");
  return Ok();
}

}  // namespace

const db::RowType& Update::Describe() {
  static const db::RowType type =
      db::RowType::Record<Update>("an update", {
                                                   db::Text("Version", &Update::Version),
                                                   db::Text("Changelog", &Update::Changelog),
                                                   db::Text("Download", &Update::Download),
                                               });
  return type;
}

Json Update::ToJSON() const { return db::ToJSON(*this); }

std::pair<std::optional<Update>, UpdateStatus> CheckForUpdate(const Settings& settings,
                                                              const std::string& version,
                                                              const std::string& platform) {
  std::string url = settings.hosts.update_feed + "/api/updates/" + version + "/" + platform;
  log::Println("Checking for updates at", url);
  http::Request req;
  req.url = url;
  req.timeout_ms = settings.hosts.request_timeout_ms;
  auto res = http::Do(req);
  if (!res)
    return {std::nullopt, UpdateStatus::Failed("Couldn't get updates, got error", res.error())};
  if (res->status == 422) return {std::nullopt, UpdateStatus("No update available.", true, false)};
  if (res->status != 200) {
    return {std::nullopt,
            UpdateStatus::Failed("Error getting update feed. " + std::to_string(res->status) + " " +
                                 StatusText(res->status))};
  }
  Update u;
  auto j = json::Parse(res->body);
  Status st = j ? db::FromJSON(*j, u) : Status(Fail(j.error()));
  if (!st) {
    return {std::nullopt,
            UpdateStatus::Failed("Couldn't decode update stream, got error", st.error())};
  }
  return {u, UpdateStatus("Found update", false, true)};
}

Status ProgressManager::Write(BytesView data) {
  ORV_CHECK(writer_.Write(data));
  total_ += static_cast<int64_t>(data.size());
  if (Length > 0) (void)Progress.TrySend(static_cast<double>(total_) / static_cast<double>(Length));
  return Ok();
}

void ProgressManager::Finish() {
  // Without a length the fractions meant nothing so far; the end is known.
  if (Length <= 0) (void)Progress.TrySend(1.0);
}

std::pair<std::string, UpdateStatus> DownloadUpdate(const Settings& settings,
                                                    const std::string& url,
                                                    channel::Channel<double> progress,
                                                    int64_t max_unpack_bytes) {
  std::string file_path = settings.temp_dir + "/" + kDownloadPrefix + "XXXXXX";
  int fd = ::mkstemp(file_path.data());
  if (fd < 0) {
    return {"", UpdateStatus::Failed("Couldn't create temporary file, got error",
                                     SystemError("open " + file_path, errno))};
  }
  // The archive never outlives the download.
  struct Cleanup {
    std::string path;
    int fd;
    ~Cleanup() {
      ::close(fd);
      ::unlink(path.c_str());
    }
  } cleanup{file_path, fd};
  FdStream file(fd, /*owned=*/false);

  std::optional<ProgressManager> counter;
  bool write_failed = false;
  http::Request req;
  req.url = url;
  // A bundle is large and may come slowly: no whole-exchange limit, only a
  // stall limit, and a size bound that still keeps the disk from filling.
  req.stall_timeout_ms = settings.hosts.request_timeout_ms;
  req.connect_timeout_ms = 0;
  req.timeout_ms = 0;
  req.max_reply_bytes = kMaxBundleBytes;
  auto res = http::Do(
      req,
      [&](BytesView piece) -> Status {
        auto st = counter->Write(piece);
        if (!st) write_failed = true;
        return st;
      },
      [&](const http::Response& r) -> Status {
        int64_t length = -1;
        std::string cl = r.Get("Content-Length");
        if (!cl.empty()) {
          char* end = nullptr;
          long long v = std::strtoll(cl.c_str(), &end, 10);
          if (end && *end == '\0') length = v;
        }
        counter.emplace(file, length, progress);
        return Ok();
      });
  if (!res) {
    const char* msg = write_failed ? "Error downloading data" : "Couldn't download update";
    return {"", UpdateStatus::Failed(msg, res.error())};
  }
  if (!counter) counter.emplace(file, 0, progress);
  counter->Finish();
  log::StopPoint("update-downloaded");

  std::string dir = settings.temp_dir + "/" + kUnpackPrefix + "XXXXXX";
  if (!::mkdtemp(dir.data())) {
    return {"", UpdateStatus::Failed("Couldn't get extraction temp dir, got err",
                                     SystemError("mkdir " + dir, errno))};
  }
  // mkdtemp made it 0700: nobody else reaches what is unpacked into it.
  FileReaderAt reader(fd);
  ExtractOptions options;
  options.keep_executable = true;
  options.max_bytes = max_unpack_bytes;
  auto first = ExtractZip(reader, counter->total(), dir, options);
  Status modes = first ? NormaliseModes(dir) : Status(Fail(first.error()));
  if (!modes) {
    // What a failed unpack wrote is of no use to anyone.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) log::Println("Couldn't remove the unpacked update", dir, ec.message());
    return {"", UpdateStatus::Failed("Couldn't unzip file.", modes.error())};
  }
  log::StopPoint("update-unpacked");
  return {dir, UpdateStatus("Updated to directory", false, true)};
}

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: the host stopping this process must not stop it. It
  // gets SIGPIPE back as it was before this process ignored it.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(SystemError("fork/exec " + program, rc));
  // Nobody waits for it, but it must not linger as a zombie while we run.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return Ok();
}

UpdateStatus PlaceUpdate(const Settings& settings, const std::string& dir,
                         const std::string& app_path, const std::string& running_version) {
  log::Println("About to install update.");
  std::string app = paths::CleanPath(app_path);
  std::string bundle = paths::JoinPath(dir, kBundleName);

  // Nothing moves before the new bundle proves to come from our signer, to be
  // ours alone and to be newer than what runs.
  const char* refused = "The update's code signature was refused.";
  if (auto st = CheckPrivate(dir); !st) return UpdateStatus::Failed(refused, st.error());
  auto signer = BundleSigner(app);
  if (!signer) return UpdateStatus::Failed(refused, signer.error());
  auto version = VerifyBundle(bundle, *signer);
  if (!version) return UpdateStatus::Failed(refused, version.error());
  if (!semver::SemVer(*version).After(running_version)) {
    return UpdateStatus::Failed(
        "The update is not newer than the running version.",
        Error::Text("It is " + *version + ", the running one " +
                    (running_version.empty() ? "unknown" : running_version) + "."));
  }

  log::StopPoint("update-checked");

  std::string old = paths::JoinPath(app, "../" + std::string(kOldBundleName));
  RemoveIfEmpty(old);
  // The old bundle must have somewhere to go before anything moves.
  if (struct stat st; ::lstat(old.c_str(), &st) == 0) {
    Error e = SystemError("rename " + app + " " + old, ENOTEMPTY);
    log::Println("Error updating renaming", e.text);
    return UpdateStatus::Failed("Can't rename old orvella.", e);
  }
  // The two bundles change places in one step, so that the application
  // path always holds a whole bundle, the old one or the new; the old one
  // is then in the unpacked directory until it moves aside for the
  // relauncher, and a crash in between leaves it there for the next start
  // to remove.
  if (::renameat2(AT_FDCWD, bundle.c_str(), AT_FDCWD, app.c_str(), RENAME_EXCHANGE) == 0) {
    log::StopPoint("update-swapped");
    if (::rename(bundle.c_str(), old.c_str()) != 0) {
      // The new bundle is in place; the old one goes with dir.
      log::Println("Error updating renaming",
                   SystemError("rename " + bundle + " " + old, errno).text);
    }
  } else if (errno == EINVAL || errno == ENOSYS) {
    // A file system without the exchange: the old bundle steps aside for
    // the moment of one more rename, and comes back when that fails.
    if (::rename(app.c_str(), old.c_str()) != 0) {
      Error e = SystemError("rename " + app + " " + old, errno);
      log::Println("Error updating renaming", e.text);
      return UpdateStatus::Failed("Can't rename old orvella.", e);
    }
    if (::rename(bundle.c_str(), app.c_str()) != 0) {
      Error e = SystemError("rename " + bundle + " " + app, errno);
      log::Println("Error updating renaming (2)", e.text);
      if (::rename(old.c_str(), app.c_str()) != 0) {
        log::Println("Couldn't move the old orvella back", SystemError("rename", errno).text);
      }
      return UpdateStatus::Failed("Can't move in new orvella", e);
    }
  } else {
    Error e = SystemError("rename " + bundle + " " + app, errno);
    log::Println("Error updating renaming (2)", e.text);
    return UpdateStatus::Failed("Can't move in new orvella", e);
  }
  RemoveIfEmpty(dir);
  log::StopPoint("update-moved");

  std::string relauncher = paths::JoinPath(app, kRelauncherName);
  if (auto st = StartDetached(relauncher, {"-app=" + app, "-old=" + old}); !st) {
    log::Println("Couldn't start updater.", st.error().text);
  }
  log::StopPoint("update-handed-over");
  log::Println("Going down for update.");
  http::Request kill;
  kill.url = "http://localhost:" + settings.controller_port + "/kill";
  kill.timeout_ms = settings.hosts.request_timeout_ms;
  if (auto res = http::Do(kill); !res) log::Println("Couldn't shut down for update.");
  return UpdateStatus("", false, true);
}

UpdateStatus InstallUpdate(const Settings& settings, const std::string& dir,
                           const std::string& app, const std::string& running_version) {
  UpdateStatus st = PlaceUpdate(settings, dir, app, running_version);
  // Installed or refused, the unpacked update is of no further use, and it
  // holds some hundred MiB of the temporary directory.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) log::Println("Couldn't remove the unpacked update", dir, ec.message());
  if (st.HasError()) return st;
  std::fflush(nullptr);
  ::_exit(0);
}

void RemoveLeftovers(const Settings& settings, const std::string& app) {
  // The temporary directory is shared: only our own, by their names.
  std::vector<std::string> found;
  if (DIR* d = ::opendir(settings.temp_dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!name.starts_with(kDownloadPrefix)) continue;
      std::string path = paths::JoinPath(settings.temp_dir, name);
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid()) found.push_back(path);
    }
    ::closedir(d);
  }
  // An old bundle whose relauncher was stopped before it had deleted it.
  if (!app.empty()) found.push_back(paths::JoinPath(paths::CleanPath(app), "../" + std::string(kOldBundleName)));
  for (const auto& path : found) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) log::Println("Couldn't remove what an update left", path, ec.message());
  }
}

}  // namespace orvella::updater
