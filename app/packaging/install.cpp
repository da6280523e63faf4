#include "app/packaging/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/framework/file.h"
#include "db/row_json.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "lib/log/diag.h"
#include "lib/log/format.h"
#include "lib/log/stop_point.h"
#include "updater/zip.h"

namespace orvella::packaging {

namespace {

// A tag archive is a plugin's whole site; larger than the default reply bound.
constexpr uint64_t kMaxArchiveBytes = uint64_t{256} << 20;

using json::Json;

constexpr const char* kNotARepo = "Not a valid github repo url.";
constexpr const char* kTempFilePrefix = "orvella_plugin_download_";
// Archives are unpacked below the plugin directory, beside the plugins, in a
// folder whose name is never a plugin id.
constexpr const char* kUnpackPrefix = ".orvella_plugin_extract_";
// A plugin being removed is moved into a folder of this name first.
constexpr const char* kRemovePrefix = ".orvella_plugin_remove_";

// A GitHub user or repository name that can go into URLs and an id as it is.
bool RepoName(std::string_view name) {
  return SingleName(name) && name.find_first_of("?#%\\ ") == std::string_view::npos;
}

// A new file in the temporary directory, readable and writable by the user
// only; removed (and closed) with this object.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir) {
    std::string path = dir + "/" + kTempFilePrefix + "XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) return Fail(SystemError("open " + path, errno));
    return TempFile(fd, path);
  }
  TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  ~TempFile() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace

bool SingleName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

const db::RowType& PluginUpdate::Describe() {
  // A version is its text.
  auto version = [](const Json& j, SemVer& out, const db::JSONField& field) -> Status {
    if (!j.is_string()) return Fail(field.WrongType(j, "string"));
    out = SemVer(j.get<std::string>());
    return Ok();
  };
  static const db::RowType type = db::RowType::Record<PluginUpdate>(
      "a plugin update", {
                             db::Text("Id", &PluginUpdate::Id),
                             db::Custom(
                                 "Version", &PluginUpdate::Version, "",
                                 [](const SemVer& v) { return Json(v.str()); }, version),
                             db::Text("Changelog", &PluginUpdate::Changelog),
                             db::Text("Repository", &PluginUpdate::Repository),
                         });
  return type;
}

Json PluginUpdate::ToJSON() const { return db::ToJSON(*this); }

Result<Tag> GetLatestPluginVersion(const GitHubClient& client, const std::string& user,
                                   const std::string& repo) {
  auto tags = ORV_TRY(client.ListTags(user, repo));
  for (auto& t : tags) {
    if (t.Name.starts_with("v")) return std::move(t);
  }
  return Fail("Can't install a repository without a release.");
}

Status CheckManifest(const Plugin& manifest, const Tag& tag, const std::string& user,
                     const std::string& repo) {
  std::string expected = "com.github." + user + "." + repo;
  if (manifest.Id != expected) {
    return Fail("Couldn't get plugin as ids didn't match. Expected " + expected + ", got " +
                manifest.Id);
  }
  std::string version = tag.Name.substr(tag.Name.starts_with("v") ? 1 : 0);
  if (manifest.Version != version) {
    return Fail("Plugin doesn't have correct version (" + version + ") in the manifest file (" +
                manifest.Version + ").");
  }
  return Ok();
}

Result<Plugin> VerifyPlugin(const hosts::Hosts& hosts, const Tag& tag, const std::string& user,
                            const std::string& repo) {
  std::string url = hosts.github_raw + "/" + user + "/" + repo + "/" + tag.Name + "/package.json";
  log::Println(url);
  http::Request req;
  req.url = url;
  req.timeout_ms = hosts.request_timeout_ms;
  req.max_reply_bytes = kMaxManifestBytes;
  auto res = ORV_TRY(http::Do(req));
  auto manifest = DecodeManifest(res.body);
  if (!manifest) {
    log::Println("Error decoding body");
    return Fail(manifest.error());
  }
  ORV_CHECK(CheckManifest(*manifest, tag, user, repo));
  return manifest;
}

Result<PluginUpdate> PluginUpdates(const hosts::Hosts& hosts, const Plugin& installed) {
  auto pieces = Split(installed.Id, '.');
  if (pieces.size() != 4 || pieces[0] != "com" || pieces[1] != "github" || !RepoName(pieces[2]) ||
      !RepoName(pieces[3])) {
    std::string list;
    log::AppendItem(list, pieces);
    return Fail("Unable to get plugin with malformed id (" + list + ").");
  }
  const std::string& user = pieces[2];
  const std::string& repo = pieces[3];
  GitHubClient client(hosts.github_api, hosts.request_timeout_ms);
  Tag tag = ORV_TRY(GetLatestPluginVersion(client, user, repo));
  Plugin manifest = ORV_TRY(VerifyPlugin(hosts, tag, user, repo));
  std::string changelog;
  if (tag.Message) {
    changelog = *tag.Message;
  } else if (auto commit = client.GetCommit(user, repo, tag.SHA); !commit) {
    log::Println("Couldn't get commit.", commit.error().text);
  } else if (const Json* m = json::Find(*commit, "message"); m && m->is_string()) {
    changelog = m->get<std::string>();
  }
  return PluginUpdate{manifest.Id, SemVer(manifest.Version), changelog,
                      hosts.github_web + "/" + user + "/" + repo};
}

namespace {

// A directory removed, with everything below it, with this object.
class RemoveTree {
 public:
  explicit RemoveTree(std::string path) : path_(std::move(path)) {}
  RemoveTree(const RemoveTree&) = delete;
  RemoveTree& operator=(const RemoveTree&) = delete;
  ~RemoveTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A release unpacked and checked beside the plugins, not yet in place.
struct Unpacked {
  std::unique_ptr<RemoveTree> dir;  // below the plugin directory; never listed
  std::string folder;               // the plugin's folder inside dir
  std::string id;                   // its manifest's id: where it goes
};

// The newest release of the repository, downloaded, unpacked into a
// directory of its own beside the plugins and checked. Nothing a plugin
// site serves or the listing shows has changed yet.
Result<Unpacked> FetchRelease(const Packager& packager, const std::string& repository) {
  const hosts::Hosts& hosts = packager.Hosts;
  std::string prefix = hosts.github_web + "/";
  auto pieces = Split(repository, '/');
  if (!repository.starts_with(prefix) || pieces.size() < 2) return Fail(kNotARepo);
  std::string user = pieces[pieces.size() - 2];
  std::string repo = pieces[pieces.size() - 1];
  // Both become parts of URLs and of the plugin's directory name.
  if (!RepoName(user) || !RepoName(repo)) return Fail(kNotARepo);

  GitHubClient client(hosts.github_api, hosts.request_timeout_ms);
  Tag tag = ORV_TRY(GetLatestPluginVersion(client, user, repo));
  packaging::Plugin manifest = ORV_TRY(VerifyPlugin(hosts, tag, user, repo));

  TempFile file = ORV_TRY(TempFile::Create(packager.TempDirectory));
  FdStream out(file.fd(), /*owned=*/false);
  int64_t count = 0;
  http::Request req;
  req.url = tag.ZipballURL;
  req.timeout_ms = hosts.request_timeout_ms;
  req.max_reply_bytes = kMaxArchiveBytes;
  ORV_TRY(http::Do(req, [&](BytesView piece) -> Status {
    ORV_CHECK(out.Write(piece));
    count += static_cast<int64_t>(piece.size());
    return Ok();
  }));
  log::StopPoint("plugin-downloaded");

  std::string unpack = paths::JoinPath(packager.Plugin, kUnpackPrefix) + "XXXXXX";
  if (!::mkdtemp(unpack.data())) return Fail(SystemError("mkdir " + unpack, errno));
  Unpacked result;
  result.dir = std::make_unique<RemoveTree>(unpack);

  updater::FileReaderAt reader(file.fd());
  // A repository's links come as link entries; each becomes a plain file
  // holding its target, so that nothing in a plugin points elsewhere.
  updater::ExtractOptions options;
  options.links_as_files = true;
  std::string first = ORV_TRY(updater::ExtractZip(reader, count, unpack, options));
  // A tag archive holds one folder; its name is the first entry's.
  while (first.ends_with('/')) first.pop_back();
  std::string folder = paths::JoinPath(unpack, first);
  struct stat st;
  if (!SingleName(first) || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Fail("The plugin archive does not begin with its folder.");
  // What gets installed is the archive's manifest, not the one verified above:
  // it must pass the same checks.
  std::string unpacked = paths::JoinPath(folder, "package.json");
  if (::lstat(unpacked.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail("The plugin archive has no package.json in its folder.");
  auto archived = ReadManifestFile(unpacked);
  if (!archived) return Fail("The plugin archive's package.json: " + archived.error().text);
  if (Status ok = CheckManifest(*archived, tag, user, repo); !ok)
    return Fail("The plugin archive's package.json: " + ok.error().text);
  log::StopPoint("plugin-unpacked");
  result.folder = std::move(folder);
  result.id = archived->Id;
  return result;
}

// rename(2) that never replaces what is at to.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a plugin directory is ours alone.
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Error RenameError(const std::string& from, const std::string& to, int err) {
  return SystemError("rename " + from + " " + to, err);
}

Error NotADirectoryName(const std::string& id) {
  return Error::Text("The plugin id \"" + id + "\" is not a directory name.");
}

}  // namespace

Status Packager::InstallPlugin(const std::string& repository) const {
  Unpacked release = ORV_TRY(FetchRelease(*this, repository));
  // The whole plugin appears in one step, or nothing does.
  std::string target = paths::JoinPath(Plugin, release.id);
  if (int err = RenameNoReplace(release.folder, target); err != 0)
    return Fail(RenameError(release.folder, target, err));
  log::StopPoint("plugin-installed");
  return Ok();
}

Status Packager::UninstallPlugin(const std::string& id) const {
  if (!SingleName(id)) return Fail(NotADirectoryName(id));
  std::string target = paths::JoinPath(Plugin, id);
  // The plugin leaves the listing and its site in one step, into a
  // directory of its own that is then emptied: a crash while deleting
  // leaves only that, which the next start removes.
  std::string aside = paths::JoinPath(Plugin, kRemovePrefix) + "XXXXXX";
  if (!::mkdtemp(aside.data())) return Fail(SystemError("mkdir " + aside, errno));
  RemoveTree removal(aside);
  std::string moved = paths::JoinPath(aside, "plugin");
  if (::rename(target.c_str(), moved.c_str()) != 0) {
    Error e = RenameError(target, moved, errno);
    if (e.IsNotFound()) return Ok();
    return Fail(std::move(e));
  }
  log::StopPoint("plugin-moved-out");
  std::error_code ec;
  std::filesystem::remove_all(aside, ec);
  if (ec) return Fail("unlinkat " + aside + ": " + ec.message());
  return Ok();
}

Status Packager::ExecuteUpdate(const PluginUpdate& update) const {
  if (!SingleName(update.Id)) return Fail(NotADirectoryName(update.Id));
  Unpacked release = ORV_TRY(FetchRelease(*this, update.Repository));
  if (release.id != update.Id) {
    return Fail("The update's repository holds " + release.id + ", not " + update.Id + ".");
  }
  // The new version takes the old one's place in one step; the old one is
  // left in the unpack directory, which goes with release.
  std::string target = paths::JoinPath(Plugin, release.id);
  if (::renameat2(AT_FDCWD, release.folder.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
      0) {
    log::StopPoint("plugin-swapped");
    return Ok();
  }
  int err = errno;
  if (err == ENOENT) {
    // Not installed (any more): the update installs it.
    if (int e = RenameNoReplace(release.folder, target); e != 0)
      return Fail(RenameError(release.folder, target, e));
    return Ok();
  }
  if (err != EINVAL && err != ENOSYS) return Fail(RenameError(release.folder, target, err));
  // A file system without exchange: the old version steps aside for the
  // moment of one more rename.
  std::string old = paths::JoinPath(release.dir->path(), "old");
  if (::rename(target.c_str(), old.c_str()) != 0)
    return Fail(RenameError(target, old, errno));
  if (::rename(release.folder.c_str(), target.c_str()) != 0) {
    Error e = RenameError(release.folder, target, errno);
    (void)::rename(old.c_str(), target.c_str());
    return Fail(std::move(e));
  }
  return Ok();
}

Status Packager::RemoveLeftovers() const {
  Status result = Ok();
  auto remove_matching = [&](const std::string& dir, auto&& matches) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (matches(dir, name)) names.push_back(std::move(name));
    }
    ::closedir(d);
    for (const auto& name : names) {
      std::string path = paths::JoinPath(dir, name);
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec && result) result = Fail("unlinkat " + path + ": " + ec.message());
    }
  };
  remove_matching(Plugin, [](const std::string&, const std::string& name) {
    return name.starts_with(kUnpackPrefix) || name.starts_with(kRemovePrefix);
  });
  // The temporary directory is shared: only our own archives, by their name.
  remove_matching(TempDirectory, [](const std::string& dir, const std::string& name) {
    if (!name.starts_with(kTempFilePrefix)) return false;
    struct stat st;
    std::string path = paths::JoinPath(dir, name);
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  });
  return result;
}

Result<std::vector<PluginUpdate>> Packager::CheckForPluginUpdates() const {
  auto plugins = ORV_TRY(AllPlugins());
  std::vector<PluginUpdate> out;
  for (const auto& p : plugins) {
    auto update = PluginUpdates(Hosts, p);
    if (!update) {
      log::Println("Error checking for updates on plugin", p.Id, update.error().text);
      continue;
    }
    if (update->Version.After(SemVer(p.Version))) out.push_back(std::move(*update));
  }
  return out;
}

}  // namespace orvella::packaging
